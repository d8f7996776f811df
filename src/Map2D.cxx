// The map model: constructors, the naming copy, pixel-wise combination (Add, Flood, Mask,
// ZeroSuppress) and the resampling Fill; with the shared check helpers.
#include "Map2D.h"
#include "detail/Messages.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/Sample.h"
#include "detail/Lanes.h"
#include "detail/RowSampler.h"
#include "detail/MapBuilders.h"
#include "detail/WorkMapNames.h"
#include "detail/HistogramStorage.h"
#include "detail/Threads.h"

#include <TDirectory.h>
#include <TError.h>
#include <TH1D.h>
#include <TMath.h>
#include <TList.h>
#include <TError.h>
#include <TROOT.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <utility>
#include <typeinfo>
#include <vector>

using namespace Map2DDetail;

const Double_t Map2D::zunit2xy = 0.001;

Double_t sqr(Double_t x)
{
   return x * x;
}

void Map2DPixels::ContentsWritten(TH1& h, long long writes)
{
   Double_t zero[TH1::kNstat] = {0};
   h.PutStats(zero);
   h.SetEntries(h.GetEntries() + double(writes));
}

// The helpers of the members, declared here and defined after them.
namespace {
template <class L, bool kKeepWhereData, bool kTakeValue>
void MaskRow(double* target, const double* mask, int n, double value);
template <class L>
void AddRows(double* target, const double* a, const double* b, int n, double c1, double c2);
inline void FillValues(double* row, int n, double value);
template <class L>
long long SuppressRow(double* row, int n, double threshold, double zero);
template <class L>
long long CopyDataRow(double* target, const double* source, int n);
Map2D& CopyDataPixels(Map2D& self, const Map2D& map);
long long SampleRows(const Pixels& t, const ConstPixels& S, const ColumnSteps& cols, const std::vector<AxisStep>& rows,
                     int j0, int j1);
} // namespace

// ---- Constructors and the naming copy ----------------------------------------------------

Map2D::Map2D() : TH2D()
{
   SetStats(kFALSE);
}

Map2D::Map2D(const Map2D& m) : TH2D(m)
{
   SetStats(kFALSE);
}

Map2D::Map2D(const TH2D& h) : TH2D(h)
{
   SetStats(kFALSE);
}

Map2D::~Map2D() {}

const std::vector<std::string>& Map2D::WorkMapNames()
{
   static const std::vector<std::string> names(std::begin(WorkMapName::kAll), std::end(WorkMapName::kAll));
   return names;
}

// ---- The histogram's own overloads -------------------------------------------------------

Map2D& Map2D::Add(std::nullptr_t map, Double_t c)
{
   return Add(static_cast<const Map2D*>(map), c);
}

void Map2D::Normalize(Option_t* option)
{
   TH2D::Normalize(option);
}

Int_t Map2D::Fill(Double_t x)
{
   return TH2D::Fill(x);
}

Int_t Map2D::Fill(const char* name, Double_t w)
{
   return TH2D::Fill(name, w);
}

Map2D* Map2D::copy(const char* name) const
{
   TObject* old = gROOT->FindObject(name);
   // The map being copied is never deleted: a copy of a map under its own name simply makes
   // a second map of that name. Nor is an object that was not made with new (a histogram on
   // the caller's stack): deleting it would crash; it is left registered beside the copy.
   if (old && old != this) {
      if (old->IsOnHeap()) {
         ReportWarning("copy", "overwriting existing map named %s", name);
         delete old;
      } else {
         ReportWarning("copy", "the object named %s was not made with new and cannot be deleted; it is left in place",
                       name);
      }
   }
   Map2D* m = NewCopyOf(*this);
   m->SetName(name);
   // Registered like a histogram the caller made: in the current directory, when histograms
   // join one.
   RegisterInCurrentDirectory(*m);
   return m;
}

// ---- Pixel-wise combination --------------------------------------------------------------
// Each pixel depends only on the same pixel of the maps involved, so the loops may run in
// memory order (rows of contiguous x) without changing any result.

Map2D& Map2D::Add(const Map2D* map, Double_t c)
{
   if (!NotNull("Add", map) || !ArrayMatchesAxes("Add", this) || !ArrayMatchesAxes("Add", map, "argument map"))
      return *this;
   if (!SameBinCounts(*this, *map)) {
      ReportError("Add", "source and destination histograms have different dimensions, cannot add them");
      return *this;
   }
   Pixels t = PixelsOf(*this);
   ConstPixels m = PixelsOf(*map);
   // Each pixel is computed alone: blocks of rows over ROOT's pool where it has threads.
   ForEachPixelPassBlock(1, t.ny, [&](int j0, int j1) {
      WithLanes([&](auto lanes) {
         for (int j = j0; j <= j1; ++j) AddScaledRow<decltype(lanes)>(t.Row(j) + 1, m.Row(j) + 1, t.nx, c);
      });
   });
   ContentsWritten(*this, (long long)t.nx * t.ny);
   return *this;
}

Map2D& Map2D::Add(const Map2D* map1, const Map2D* map2, Double_t c1, Double_t c2)
{
   if (!NotNull("Add", map1, "first argument map") || !NotNull("Add", map2, "second argument map")) return *this;
   if (!ArrayMatchesAxes("Add", this) || !ArrayMatchesAxes("Add", map1, "first argument map") ||
       !ArrayMatchesAxes("Add", map2, "second argument map"))
      return *this;
   if (!SameBinCounts(*map1, *map2)) {
      ReportError("Add", "two source histograms have different dimensions, cannot add them");
      return *this;
   }
   if (!SameBinCounts(*this, *map1)) {
      const TAxis *ax = map1->GetXaxis(), *ay = map1->GetYaxis();
      SetBins(ax->GetNbins(), ax->GetXmin(), ax->GetXmax(), ay->GetNbins(), ay->GetXmin(), ay->GetXmax());
      // Re-binning may keep old contents in the array; the outside ring must read as voids.
      std::fill(GetArray(), GetArray() + GetSize(), 0.0);
      if (GetSumw2N()) GetSumw2()->Reset();
   }
   Pixels t = PixelsOf(*this);
   ConstPixels a = PixelsOf(*map1), b = PixelsOf(*map2);
   WithLanes([&](auto lanes) {
      for (int j = 1; j <= t.ny; ++j) AddRows<decltype(lanes)>(t.Row(j) + 1, a.Row(j) + 1, b.Row(j) + 1, t.nx, c1, c2);
   });
   ContentsWritten(*this, (long long)t.nx * t.ny);
   return *this;
}

Map2D& Map2D::Flood(Double_t value, Double_t xlow, Double_t ylow, Double_t xhigh, Double_t yhigh)
{
   if (!ArrayMatchesAxes("Flood", this)) return *this;
   Pixels t = PixelsOf(*this);
   // A pixel is left alone when xlow > x, x > xhigh, ylow > y or y > yhigh; a NaN bound
   // therefore excludes nothing along its side.
   std::vector<char> column(t.nx + 1), row(t.ny + 1);
   // The centres as ROOT's axes give them (GetBinCenter), the ones a user compares bounds with.
   for (int i = 1; i <= t.nx; ++i) {
      const double x = GetXaxis()->GetBinCenter(i);
      column[i] = !(xlow > x || x > xhigh);
   }
   for (int j = 1; j <= t.ny; ++j) {
      const double y = GetYaxis()->GetBinCenter(j);
      row[j] = !(ylow > y || y > yhigh);
   }
   // The selected columns as runs of consecutive pixels (one run for the usual ordered axis),
   // each filled whole in every selected row.
   std::vector<std::pair<int, int>> runs; // [first, last + 1)
   for (int i = 1; i <= t.nx; ++i) {
      if (!column[i]) continue;
      if (!runs.empty() && runs.back().second == i)
         runs.back().second = i + 1;
      else
         runs.emplace_back(i, i + 1);
   }
   long long perRow = 0;
   for (const auto& run : runs) perRow += run.second - run.first;
   long long writes = 0;
   for (int j = 1; j <= t.ny; ++j) {
      if (!row[j]) continue;
      double* tr = t.Row(j);
      for (const auto& run : runs) FillValues(tr + run.first, run.second - run.first, value);
      writes += perRow;
   }
   if (writes) ContentsWritten(*this, writes);
   return *this;
}

Map2D& Map2D::Mask(const Map2D* map, Int_t neg, Double_t value)
{
   if (!NotNull("Mask", map) || !ArrayMatchesAxes("Mask", this) || !ArrayMatchesAxes("Mask", map, "argument map"))
      return *this;
   if (!SameBinCounts(*this, *map)) {
      ReportError("Mask", "argument map has different pixel dimensions from the object being masked.");
      return *this;
   }
   Pixels t = PixelsOf(*this);
   ConstPixels m = PixelsOf(*map);
   const bool keepWhereData = (neg == 0);
   // One branch-free row pass per case: a selected pixel keeps its value (or takes value when
   // it is not 0), any other becomes a void. Each pixel is computed alone, in blocks of rows.
   ForEachPixelPassBlock(1, t.ny, [&](int j0, int j1) {
      WithLanes([&](auto lanes) {
         typedef decltype(lanes) L;
         for (int j = j0; j <= j1; ++j) {
            double* tr = t.Row(j) + 1;
            const double* mr = m.Row(j) + 1;
            if (keepWhereData && value == 0)
               MaskRow<L, true, false>(tr, mr, t.nx, value);
            else if (keepWhereData)
               MaskRow<L, true, true>(tr, mr, t.nx, value);
            else if (value == 0)
               MaskRow<L, false, false>(tr, mr, t.nx, value);
            else
               MaskRow<L, false, true>(tr, mr, t.nx, value);
         }
      });
   });
   ContentsWritten(*this, (long long)t.nx * t.ny);
   return *this;
}

Int_t Map2D::ZeroSuppress(Double_t threshold, Double_t zero)
{
   if (!ArrayMatchesAxes("ZeroSuppress", this)) return 0;
   Pixels t = PixelsOf(*this);
   long long replaced = 0;
   WithLanes([&](auto lanes) {
      for (int j = 1; j <= t.ny; ++j) replaced += SuppressRow<decltype(lanes)>(t.Row(j) + 1, t.nx, threshold, zero);
   });
   if (replaced) ContentsWritten(*this, replaced);
   return Int_t(replaced);
}

// ---- Resampling fill ---------------------------------------------------------------------

Map2D& Map2D::Fill(const Map2D* map)
{
   if (!NotNull("Fill", map, "source map") || !ArrayMatchesAxes("Fill", this) ||
       !ArrayMatchesAxes("Fill", map, "source map"))
      return *this;
   // On an identical grid every pixel centre is a source pixel's centre, where the sample is
   // that pixel's value; the general path below reaches it through the coordinates, whose
   // rounding can put the centre a hair off and blend in a neighbour.
   if (SameAxes(*this, *map)) return CopyDataPixels(*this, *map);
   const Grid g(*this), s(*map);
   // Filling from itself reads a snapshot, so that pixels written earlier in the pass are
   // not read back as source.
   std::vector<double> snapshot;
   ConstPixels S = PixelsOf(*map);
   if (map == this) {
      snapshot.assign(S.data, S.data + map->GetSize());
      S.data = snapshot.data();
   }
   // The source coordinate of a pixel centre depends on its column alone (u) or its row
   // alone (v): locate each once.
   ColumnSteps cols(g.nx);
   std::vector<AxisStep> rows(g.ny + 1);
   for (int i = 1; i <= g.nx; ++i) cols.Set(i, Locate((PixelCentre(i, g.wx, g.xmin) - s.xmin) / s.wx, s.nx));
   for (int j = 1; j <= g.ny; ++j) rows[j] = Locate((PixelCentre(j, g.wy, g.ymin) - s.ymin) / s.wy, s.ny);
   Pixels t = PixelsOf(*this);
   // Rows in blocks (see ForEachPixelPassBlock), the writes counted by block.
   std::vector<long long> blockWrites(PixelPassBlocks(1, g.ny), 0);
   ForEachPixelPassBlock(1, g.ny, [&](int j0, int j1) {
      blockWrites[(j0 - 1) / kRowsPerPassBlock] = SampleRows(t, S, cols, rows, j0, j1);
   });
   long long writes = 0;
   for (long long w : blockWrites) writes += w;
   if (writes) ContentsWritten(*this, writes);
   return *this;
}

// ---- Shared helpers ----------------------------------------------------------------------

namespace Map2DDetail {

namespace {
bool ProcessorHasWideLanes()
{
#ifdef MAP2D_WIDE_LANES
   // Checks the operating system's support for the wider registers too.
   __builtin_cpu_init();
   return __builtin_cpu_supports("avx2");
#else
   return false;
#endif
}
std::atomic<bool> wideLanesOn{true};
} // namespace

bool WideLanes()
{
   static const bool available = ProcessorHasWideLanes();
   return available && wideLanesOn.load(std::memory_order_relaxed);
}

bool SetWideLanes(bool on)
{
   wideLanesOn.store(on, std::memory_order_relaxed);
   return WideLanes();
}

bool NotNull(const char* operation, const void* map, const char* what)
{
   if (map) return true;
   ReportError(operation, "%s is a null pointer.", what);
   return false;
}

void TakeBufferedEntries(const TH2D& map)
{
   // SetBuffer fills the bins from the entries not yet in them, then drops the buffer.
   if (map.GetBuffer()) const_cast<TH2D&>(map).SetBuffer(0);
}

bool PixelArrayMatchesAxes(const TH2D& map)
{
   const long long nx = map.GetXaxis()->GetNbins(), ny = map.GetYaxis()->GetNbins();
   const long long bins = (nx + 2) * (ny + 2);
   const TArrayD& array = map;
   return nx >= 1 && ny >= 1 && map.GetNcells() == bins && array.GetSize() == bins;
}

bool ArrayMatchesAxes(const char* operation, const TH2D* map, const char* what)
{
   if (!map) return true;
   TakeBufferedEntries(*map);
   if (PixelArrayMatchesAxes(*map)) return true;
   const long long nx = map->GetXaxis()->GetNbins(), ny = map->GetYaxis()->GetNbins();
   const long long bins = (nx + 2) * (ny + 2);
   const TArrayD& array = *map;
   ReportError(operation,
               "%s does not match its axes: its pixel array holds %d bins where %lld x %lld pixels need %lld (an "
               "axis was changed after the map was made; SetBins changes both).",
               what, array.GetSize(), nx, ny, bins);
   return false;
}

bool SameBinCounts(const TH1& a, const TH1& b)
{
   return a.GetNbinsX() == b.GetNbinsX() && a.GetNbinsY() == b.GetNbinsY();
}

bool SameAxes(const TH1& a, const TH1& b)
{
   const TAxis *ax = a.GetXaxis(), *ay = a.GetYaxis(), *bx = b.GetXaxis(), *by = b.GetYaxis();
   return SameBinCounts(a, b) && ax->GetXmin() == bx->GetXmin() && ax->GetXmax() == bx->GetXmax() &&
          ay->GetXmin() == by->GetXmin() && ay->GetXmax() == by->GetXmax();
}

long long CountDataPixels(const ConstPixels& S)
{
   std::vector<long long> counts(PixelPassBlocks(1, S.ny), 0);
   ForEachPixelPassBlock(1, S.ny, [&](int j0, int j1) {
      long long n = 0;
      for (int j = j0; j <= j1; ++j) {
         const double* row = S.Row(j);
         for (int i = 1; i <= S.nx; ++i) n += !IsVoid(row[i]);
      }
      counts[(j0 - 1) / kRowsPerPassBlock] = n;
   });
   long long n = 0;
   for (long long c : counts) n += c;
   return n;
}

// ---- Work and result maps ----------------------------------------------------------------

void AssignGridKeepingName(TH2D& target, const TH2D& source)
{
   if (&target == &source) return;
   const TString name = target.GetName(), title = target.GetTitle();
   // The name the directory's list knows the target by is back before anything reads the list.
   AssignOutsideDirectories(target, source);
   target.TNamed::SetNameTitle(name, title);
}

void RegisterInCurrentDirectory(TH1& h)
{
   TDirectory* current = TDirectory::CurrentDirectory();
   if (!TH1::AddDirectoryStatus() || !current) return;
   JoinDirectory(h, current);
}

namespace {

// A new map with m's grid and everything else the copy constructor gives it but the pixels,
// its pixel array zeros when zeroed and unspecified otherwise; null, having made nothing, for
// a map holding an entry buffer, which the caller then copies the usual way.
Map2D* NewWithGridOf(const TH2D& m, bool zeroed)
{
   Map2D* r = new Map2D();
   SetPixelStorage(*r, m.GetNcells(), zeroed);
   if (!CopyAllButPixels(m, *r)) {
      delete r;
      return nullptr;
   }
   r->SetNameTitle(m.GetName(), m.GetTitle()); // r is in no directory: a plain renaming
   r->SetStats(kFALSE);                        // as the map's copy constructor does
   return r;
}

} // namespace

void ClearOutside(const Pixels& P, int iFirst, int iLast, int jFirst, int jLast)
{
   for (int j = 0; j <= P.ny + 1; ++j) {
      double* row = P.Row(j);
      if (j < jFirst || j > jLast) {
         std::fill(row, row + P.stride, 0.0);
         continue;
      }
      std::fill(row, row + iFirst, 0.0);
      std::fill(row + iLast + 1, row + P.stride, 0.0);
   }
}

Map2D* NewDetachedCopy(const TH2D& h)
{
   TDirectory::TContext outside(nullptr); // the copy constructor registers in the current one
   return new Map2D(h);
}

Map2D* NewEmptyLike(const Map2D& m)
{
   Map2D* r = NewWithGridOf(m, true);
   if (!r) {
      r = NewDetachedCopy(m);
      r->Reset("");
      return r;
   }
   // The histogram part of the reset: the pixels are zeros already.
   r->TH2::Reset("");
   return r;
}

Map2D* NewLikeForOverwrite(const Map2D& m)
{
   Map2D* r = NewWithGridOf(m, false);
   if (!r) return NewEmptyLike(m);
   r->TH2::Reset(""); // the statistics' part of the reset; only the ring is cleared here
   const Pixels P = PixelsOf(*r);
   ClearOutside(P, 1, P.nx, 1, P.ny);
   return r;
}

Map2D* NewZeroedLike(const TH2D& h)
{
   Map2D* r = NewWithGridOf(h, true);
   return r ? r : NewDetachedCopy(h);
}

Map2D* NewCopyOf(const Map2D& m)
{
   const TList* functions = m.GetListOfFunctions();
   if (functions && functions->GetSize() != 0) return NewDetachedCopy(m);
   Map2D* r = NewWithGridOf(m, false);
   if (!r) return NewDetachedCopy(m);
   CopyValues(r->GetArray(), m.GetArray(), size_t(m.GetNcells()));
   return r;
}

void DeleteWorkMap(Map2D* m)
{
   if (!m) return;
   KeepPixelStorage(*m);
   delete m;
}

void TakeContents(Map2D& target, Map2D& result)
{
   if (&target == &result) return;
   if (target.GetSize() != result.GetSize() || !CopyAllButPixels(result, target)) {
      AssignGridKeepingName(target, result);
      return;
   }
   CopyValues(target.GetArray(), result.GetArray(), size_t(target.GetSize()));
}

namespace {

// CopyAllButPixels(source, target), which keeps the target's name and title and leaves its
// pixels as they were; returns true. Where that cannot be done (an entry buffer), the
// assignment keeping them and a Reset instead, so every pixel is void; returns false.
bool GridButPixelsKeepingName(TH2D& target, const TH2D& source)
{
   if (!CopyAllButPixels(source, target)) {
      AssignGridKeepingName(target, source);
      target.Reset("");
      return false;
   }
   return true;
}

} // namespace

void AssignForOverwriteKeepingName(TH2D& target, const TH2D& source, int columns, int rows)
{
   if (!GridButPixelsKeepingName(target, source)) return;
   target.TH2::Reset(""); // the statistics' part of the reset; the pixels are cleared below
   ClearOutside(PixelsOf(target), 1, columns, 1, rows);
}

} // namespace Map2DDetail

// ---- The members' helpers ---------------------------------------------------------------

namespace {

// One row of Mask: a pixel selected by the mask (data where kKeepWhereData, void elsewhere)
// keeps its value, or takes value when kTakeValue; any other becomes a void. Pixel i reads
// only index i of both rows, so a map masked by itself works the same.
template <class L, bool kKeepWhereData, bool kTakeValue>
void MaskRow(double* target, const double* mask, int n, double value)
{
   typedef typename L::D D;
   const D zero = L::Splat(0), values = L::Splat(value);
   int i = 0;
   for (; i + L::N <= n; i += L::N) {
      const D m = L::Load(mask + i);
      const typename L::M selected = kKeepWhereData ? (m != zero) : (m == zero);
      const D kept = kTakeValue ? values : L::Load(target + i);
      L::Store(target + i, L::Select(selected, kept, zero));
   }
   for (; i < n; ++i) {
      const bool selected = kKeepWhereData ? !IsVoid(mask[i]) : IsVoid(mask[i]);
      target[i] = selected ? (kTakeValue ? value : target[i]) : 0.0;
   }
}

// target[i] = c1 * a[i] + c2 * b[i] along a row.
template <class L>
void AddRows(double* target, const double* a, const double* b, int n, double c1, double c2)
{
   const typename L::D c1v = L::Splat(c1), c2v = L::Splat(c2);
   int i = 0;
   for (; i + L::N <= n; i += L::N) L::Store(target + i, c1v * L::Load(a + i) + c2v * L::Load(b + i));
   for (; i < n; ++i) target[i] = c1 * a[i] + c2 * b[i];
}

// row[0..n-1] = value. Long runs use the processor's string store (x86-64), which writes
// whole cache lines at a time; short ones four pixels a store pair at a time (the scalar fill
// that the build's -O2 makes of std::fill stores one pixel per instruction).
inline void FillValues(double* row, int n, double value)
{
#if defined(__x86_64__)
   if (n >= 64) {
      uint64_t pattern;
      std::memcpy(&pattern, &value, sizeof pattern);
      size_t count = size_t(n);
      __asm__ volatile("rep stosq" : "+D"(row), "+c"(count) : "a"(pattern) : "memory");
      return;
   }
#endif
   const Double2 v = Splat2(value);
   int i = 0;
   for (; i + 4 <= n; i += 4) {
      Store2(row + i, v);
      Store2(row + i + 2, v);
   }
   for (; i < n; ++i) row[i] = value;
}

// Replaces the data values below threshold by zero along one row; returns how many. Every
// pixel is written (unchanged ones with their own value) so that the loop has no branch.
template <class L>
long long SuppressRow(double* row, int n, double threshold, double zero)
{
   typedef typename L::D D;
   const D voids = L::Splat(0), thresholds = L::Splat(threshold), replacement = L::Splat(zero);
   typename L::M counts = {};
   int i = 0;
   for (; i + L::N <= n; i += L::N) {
      const D v = L::Load(row + i);
      const typename L::M low = L::And(v != voids, thresholds > v);
      L::Store(row + i, L::Select(low, replacement, v));
      counts += low;
   }
   long long replaced = CountOf<L>(counts);
   for (; i < n; ++i) {
      const double v = row[i];
      const bool low = !IsVoid(v) & (threshold > v);
      row[i] = low ? zero : v;
      replaced += low;
   }
   return replaced;
}

// target[i] = source[i] wherever source[i] is data, along a row; returns how many.
template <class L>
long long CopyDataRow(double* target, const double* source, int n)
{
   typedef typename L::D D;
   const D zero = L::Splat(0);
   typename L::M counts = {};
   int i = 0;
   for (; i + L::N <= n; i += L::N) {
      const D z = L::Load(source + i);
      const typename L::M data = z != zero;
      L::Store(target + i, L::Select(data, z, L::Load(target + i)));
      counts += data;
   }
   long long written = CountOf<L>(counts);
   for (; i < n; ++i) {
      if (IsVoid(source[i])) continue;
      target[i] = source[i];
      ++written;
   }
   return written;
}

// Fill from a map of this map's own grid: the data pixels copied as they are.
Map2D& CopyDataPixels(Map2D& self, const Map2D& map)
{
   Pixels t = PixelsOf(self);
   const ConstPixels m = PixelsOf(map);
   // Each pixel is copied alone, in blocks of rows; the counts are whole numbers, added exactly.
   std::vector<long long> writesIn(PixelPassBlocks(1, t.ny), 0);
   ForEachPixelPassBlock(1, t.ny, [&](int j0, int j1) {
      long long writes = 0;
      WithLanes([&](auto lanes) {
         for (int j = j0; j <= j1; ++j) writes += CopyDataRow<decltype(lanes)>(t.Row(j) + 1, m.Row(j) + 1, t.nx);
      });
      writesIn[(j0 - 1) / kRowsPerPassBlock] = writes;
   });
   long long writes = 0;
   for (long long w : writesIn) writes += w;
   if (writes) ContentsWritten(self, writes);
   return self;
}

// Fill's rows j0..j1 from the source rows they sample: the data samples (not the voids) are
// written over each row, and counted.
long long SampleRows(const Pixels& t, const ConstPixels& S, const ColumnSteps& cols, const std::vector<AxisStep>& rows,
                     int j0, int j1)
{
   long long writes = 0;
   WithLanes([&](auto lanes) {
      typedef decltype(lanes) L;
      typedef typename L::D D;
      RowSampler<L> sampler(S, cols, t.nx);
      const D zero = L::Splat(0);
      for (int j = j0; j <= j1; ++j) {
         if (!rows[j].inside) continue;
         double* row = t.Row(j);
         // The next row's target pixels (and source row) are asked for while this row is done.
         const double* nextRow = j < j1 ? t.Row(j + 1) : row;
         typename L::M counts = {};
         sampler.ForEachSample(
            rows[j], j < j1 ? &rows[j + 1] : nullptr,
            [&](int i, D z) {
               PrefetchForWrite(nextRow + i);
               const typename L::M data = z != zero;
               L::Store(row + i, L::Select(data, z, L::Load(row + i)));
               counts += data;
            },
            [&](int i, double z) {
               if (IsVoid(z)) return;
               row[i] = z;
               ++writes;
            });
         writes += CountOf<L>(counts);
      }
   });
   return writes;
}

} // namespace
