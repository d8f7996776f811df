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

bool ArrayMatchesAxes(const char* operation, const TH2D* map, const char* what)
{
   if (!map) return true;
   const long long nx = map->GetXaxis()->GetNbins(), ny = map->GetYaxis()->GetNbins();
   const long long bins = (nx + 2) * (ny + 2);
   const TArrayD& array = *map;
   if (nx >= 1 && ny >= 1 && map->GetNcells() == bins && array.fN == bins) return true;
   ReportError(operation,
               "%s does not match its axes: its pixel array holds %d bins where %lld x %lld pixels need %lld (an "
               "axis was changed after the map was made; SetBins changes both).",
               what, array.fN, nx, ny, bins);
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

// ---- Whole-map copies without per-bin work -----------------------------------------------

namespace {

// The framework's protected histogram fields, reached through member pointers taken in a
// derived class (the one way C++ allows outside the class tree's own members).
struct HistogramFields : TH2D {
   static constexpr Int_t TH1::*Ncells = &HistogramFields::fNcells;
   static constexpr Short_t TH1::*BarOffset = &HistogramFields::fBarOffset;
   static constexpr Short_t TH1::*BarWidth = &HistogramFields::fBarWidth;
   static constexpr Double_t TH1::*Entries = &HistogramFields::fEntries;
   static constexpr Double_t TH1::*Tsumw = &HistogramFields::fTsumw;
   static constexpr Double_t TH1::*Tsumw2 = &HistogramFields::fTsumw2;
   static constexpr Double_t TH1::*Tsumwx = &HistogramFields::fTsumwx;
   static constexpr Double_t TH1::*Tsumwx2 = &HistogramFields::fTsumwx2;
   static constexpr Double_t TH1::*Maximum = &HistogramFields::fMaximum;
   static constexpr Double_t TH1::*Minimum = &HistogramFields::fMinimum;
   static constexpr Double_t TH1::*NormFactor = &HistogramFields::fNormFactor;
   static constexpr TArrayD TH1::*Contour = &HistogramFields::fContour;
   static constexpr TArrayD TH1::*Sumw2 = &HistogramFields::fSumw2;
   static constexpr TString TH1::*Option = &HistogramFields::fOption;
   static constexpr Int_t TH1::*BufferSize = &HistogramFields::fBufferSize;
   static constexpr Double_t* TH1::*Buffer = &HistogramFields::fBuffer;
   static constexpr TDirectory* TH1::*Directory = &HistogramFields::fDirectory;
   static constexpr Int_t TH1::*Dimension = &HistogramFields::fDimension;
   static constexpr TH1::EBinErrorOpt TH1::*BinStatErrOpt = &HistogramFields::fBinStatErrOpt;
   static constexpr Double_t TH2::*Scalefactor = &HistogramFields::fScalefactor;
   static constexpr Double_t TH2::*Tsumwy = &HistogramFields::fTsumwy;
   static constexpr Double_t TH2::*Tsumwy2 = &HistogramFields::fTsumwy2;
   static constexpr Double_t TH2::*Tsumwxy = &HistogramFields::fTsumwxy;
   static constexpr Bool_t (TH1::*StatOverflowsBehaviour)() const = &HistogramFields::GetStatOverflowsBehaviour;
};

// Pixel arrays that the library's own work and result maps gave up when they were deleted,
// kept per thread for the next map of the same size: repeated operations on a large map
// then reuse warm memory instead of faulting in and clearing fresh pages on every call. At
// most two arrays per thread (a pass of FillVoids makes two work maps) and 128 MB for all
// threads together are kept; arrays of less than 1 MB are not worth keeping. A thread's
// arrays are freed when it ends, or by Release.
class SpareArrays {
public:
   static constexpr size_t kSmallest = size_t(1) << 17, kLargestTotal = size_t(1) << 24; // values
   ~SpareArrays() { Release(); }
   // Takes ownership of pixels (n values), dropping the oldest spare when there are too many.
   void Keep(double* pixels, Int_t n)
   {
      if (size_t(n) < kSmallest || size_t(n) > kLargestTotal / 2) {
         delete[] pixels;
         return;
      }
      Drop(spares_[1]);
      spares_[1] = spares_[0];
      spares_[0] = Spare{};
      if (keptByAll_.fetch_add(size_t(n)) + size_t(n) > kLargestTotal) { // over the bound for all threads
         keptByAll_.fetch_sub(size_t(n));
         delete[] pixels;
         return;
      }
      spares_[0] = Spare{pixels, n};
   }
   // An array of n values (contents left from its last use), or nullptr.
   double* Take(Int_t n)
   {
      for (Spare& s : spares_) {
         if (s.pixels && s.n == n) {
            double* pixels = s.pixels;
            keptByAll_.fetch_sub(size_t(n));
            s = Spare{};
            return pixels;
         }
      }
      return nullptr;
   }
   void Release()
   {
      for (Spare& s : spares_) Drop(s);
   }

private:
   struct Spare {
      double* pixels = nullptr;
      Int_t n = 0;
   };
   static void Drop(Spare& s)
   {
      if (!s.pixels) return;
      delete[] s.pixels;
      keptByAll_.fetch_sub(size_t(s.n));
      s = Spare{};
   }
   Spare spares_[2];
   static std::atomic<size_t> keptByAll_; // values kept by every thread's spares
};

std::atomic<size_t> SpareArrays::keptByAll_{0};

thread_local SpareArrays tSpareArrays;

// Replaces the array's storage by room for n values, zeros when zeroed: a kept array of that
// size if there is one, else fresh memory. (Fresh memory is not offered transparent huge
// pages: the kernel may then stall the first touch to compact memory, which made first calls
// several times slower, while repeated calls reuse kept arrays anyway.)
void SetPixelStorage(TArrayD& array, Int_t n, bool zeroed)
{
   const size_t bytes = size_t(n) * sizeof(double);
   double* pixels = tSpareArrays.Take(n);
   if (!pixels) pixels = new double[n];
   if (zeroed) std::memset(pixels, 0, bytes);
   delete[] array.fArray;
   array.fArray = pixels;
   array.fN = n;
}

void SetZeroedPixels(TArrayD& array, Int_t n)
{
   SetPixelStorage(array, n, true);
}

void CopyAxis(const TAxis& from, TAxis& to, TH1& parent)
{
   from.Copy(to);
   to.SetParent(&parent);
}

} // namespace

bool CopyAllButPixels(const TH2D& from, TH2D& to)
{
   using F = HistogramFields;
   if (&from == &to) return true;
   if (from.*F::Buffer || to.*F::Buffer) return false;
   // The object's bits and identifier as the histogram assignment copies them; the name, title
   // and directory stay to's own, so that the directory's list (hashed by name) is never
   // touched.
   from.TObject::Copy(to);
   to.*F::Dimension = from.*F::Dimension;
   to.*F::NormFactor = from.*F::NormFactor;
   to.*F::Ncells = from.*F::Ncells;
   to.*F::BarOffset = from.*F::BarOffset;
   to.*F::BarWidth = from.*F::BarWidth;
   to.*F::Option = from.*F::Option;
   to.*F::BinStatErrOpt = from.*F::BinStatErrOpt;
   to.*F::BufferSize = from.*F::BufferSize;
   const Int_t n = from.*F::Ncells;
   if (to.fN != n) SetZeroedPixels(to, n);
   to.*F::Entries = from.*F::Entries;
   to.*F::Tsumw = from.*F::Tsumw;
   to.*F::Tsumw2 = from.*F::Tsumw2;
   to.*F::Tsumwx = from.*F::Tsumwx;
   to.*F::Tsumwx2 = from.*F::Tsumwx2;
   to.*F::Maximum = from.*F::Maximum;
   to.*F::Minimum = from.*F::Minimum;
   from.TAttLine::Copy(to);
   from.TAttFill::Copy(to);
   from.TAttMarker::Copy(to);
   CopyAxis(*from.GetXaxis(), *to.GetXaxis(), to);
   CopyAxis(*from.GetYaxis(), *to.GetYaxis(), to);
   CopyAxis(*from.GetZaxis(), *to.GetZaxis(), to);
   (from.*F::Contour).Copy(to.*F::Contour);
   (from.*F::Sumw2).Copy(to.*F::Sumw2);
   to.*F::Scalefactor = from.*F::Scalefactor;
   to.*F::Tsumwy = from.*F::Tsumwy;
   to.*F::Tsumwy2 = from.*F::Tsumwy2;
   to.*F::Tsumwxy = from.*F::Tsumwxy;
   return true;
}

void AssignGridKeepingName(TH2D& target, const TH2D& source)
{
   using F = HistogramFields;
   if (&target == &source) return;
   const TString name = target.GetName(), title = target.GetTitle();
   // The assignment would take the target out of its directory's list and add it to the
   // current directory's, replacing any object of the same name there. The target stays in
   // its list instead, untouched: the framework is told it belongs nowhere while it copies,
   // with no current directory, and the name the list knows it by is back before anything
   // reads the list.
   TDirectory* home = target.*F::Directory;
   target.*F::Directory = nullptr;
   {
      TDirectory::TContext outside(nullptr);
      target = source;
   }
   target.TNamed::SetNameTitle(name, title);
   target.*F::Directory = home;
}

void RegisterInCurrentDirectory(TH1& h)
{
   using F = HistogramFields;
   TDirectory* current = TDirectory::CurrentDirectory();
   if (!TH1::AddDirectoryStatus() || !current) return;
   // Beside any object of the same name: SetDirectory would take that one out of the list.
   h.GetListOfFunctions()->UseRWLock();
   current->Append(&h, kFALSE);
   h.*F::Directory = current;
}

void ResultWrittenInPlace(TH2D& m, long long writes)
{
   using F = HistogramFields;
   // What a cleared result map (the histogram part of Reset) carries into the map once every
   // pixel has been written: bin errors zeroed, contour levels gone, statistics to be
   // recomputed, one entry per write.
   if (m.GetSumw2N()) (m.*F::Sumw2).Reset();
   (m.*F::Contour).Set(0);
   Double_t zero[TH1::kNstat] = {0};
   m.PutStats(zero);
   m.SetEntries(double(writes));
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
   r->SetStats(kFALSE); // as the map's copy constructor does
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

Map2D* NewResultLike(const Map2D& m)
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
   std::memcpy(r->GetArray(), m.GetArray(), sizeof(double) * size_t(m.GetNcells()));
   return r;
}

bool FillInBulk(TH1D& h, const TH2D& map)
{
   using F = HistogramFields;
   const TAxis* axis = h.GetXaxis();
   const bool plain = typeid(h) == typeid(TH1D) && !h.GetBuffer() && !axis->CanExtend() &&
                      axis->GetXbins()->fN == 0 && axis->GetNbins() >= 1;
   if (!plain) return false;
   const ConstPixels P = PixelsOf(map);
   for (int j = 1; j <= P.ny; ++j) {
      const double* row = P.Row(j);
      for (int i = 1; i <= P.nx; ++i)
         if (!Finite(row[i])) return false;
   }
   const int nbins = axis->GetNbins();
   const double low = axis->GetXmin(), high = axis->GetXmax();
   const bool overflowsCount = (h.*F::StatOverflowsBehaviour)();
   double* contents = h.GetArray();
   double* squares = h.GetSumw2N() ? h.GetSumw2()->GetArray() : nullptr;
   double entries = h.*F::Entries, sumw = h.*F::Tsumw, sumw2 = h.*F::Tsumw2, sumwx = h.*F::Tsumwx,
          sumwx2 = h.*F::Tsumwx2;
   // What Fill(z) does for each data value, column by column: the entry, the bin (the axis's
   // rule for equal bins: below the low edge the underflow, from the high edge on the
   // overflow, a value below the high edge never past the last bin), its content and squared
   // weight, and the sums, which leave out the underflow and overflow unless the histogram
   // counts them.
   for (int i = 1; i <= P.nx; ++i) {
      for (int j = 1; j <= P.ny; ++j) {
         const double z = P(i, j);
         if (IsVoid(z)) continue;
         entries += 1;
         int bin = z < low ? 0 : !(z < high) ? nbins + 1 : 1 + int(nbins * (z - low) / (high - low));
         if (z < high && bin > nbins) bin = nbins; // a value just below the high edge, rounded up
         contents[bin] += 1;
         if (squares) squares[bin] += 1;
         if ((bin == 0 || bin > nbins) && !overflowsCount) continue;
         sumw += 1;
         sumw2 += 1;
         sumwx += z;
         sumwx2 += z * z;
      }
   }
   h.*F::Entries = entries;
   h.*F::Tsumw = sumw;
   h.*F::Tsumw2 = sumw2;
   h.*F::Tsumwx = sumwx;
   h.*F::Tsumwx2 = sumwx2;
   return true;
}

void ReleaseSpareArrays()
{
   tSpareArrays.Release();
}

void DeleteWorkMap(Map2D* m)
{
   if (!m) return;
   TArrayD& pixels = *m;
   if (pixels.fArray) tSpareArrays.Keep(pixels.fArray, pixels.fN);
   pixels.fArray = nullptr;
   pixels.fN = 0;
   delete m;
}

namespace {

// How ResetStats sets the entries of a histogram without bin errors, from the sum of the bins
// its statistics count and the sum of every bin, outside ring included. ROOT releases differ
// (6.38 takes the magnitude of the first, 6.40 the second, its magnitude when the outside ring
// is counted), so the rule of the ROOT this library runs with is found by asking it.
enum class EntriesRule { kCountedMagnitude, kAllBins, kAllBinsMagnitude, kUnknown };

double EntriesBy(EntriesRule rule, double counted, double all, bool overflowsCount)
{
   switch (rule) {
   case EntriesRule::kCountedMagnitude: return TMath::Abs(counted);
   case EntriesRule::kAllBins: return overflowsCount ? TMath::Abs(all) : all;
   case EntriesRule::kAllBinsMagnitude: return TMath::Abs(all);
   case EntriesRule::kUnknown: break;
   }
   return 0;
}

// The rule that gives ResetStats' entries on small histograms whose sums tell the rules apart
// (exact in binary, so the order of the additions does not matter); kUnknown when none does.
EntriesRule RunningEntriesRule()
{
   struct Probe {
      double inside, corner, outside;
   };
   const Probe probes[] = {{1.5, -4, 2}, {1.5, 4, 2}, {-1.5, 0, -2}, {1.5, 0, -2}};
   const EntriesRule rules[] = {EntriesRule::kCountedMagnitude, EntriesRule::kAllBins,
                                EntriesRule::kAllBinsMagnitude};
   bool fits[3] = {true, true, true};
   for (const Probe& p : probes) {
      for (const bool overflowsCount : {false, true}) {
         TH2D h; // made by the default constructor: registered in no directory
         h.SetBins(2, 0, 1, 2, 0, 1);
         h.SetBinContent(1, 1, p.inside);
         h.SetBinContent(2, 2, p.corner);
         h.SetBinContent(0, 1, p.outside);
         if (overflowsCount) h.SetStatOverflows(TH1::EStatOverflows::kConsider);
         h.SetEntries(7);
         h.ResetStats();
         Double_t stats[TH1::kNstat] = {0};
         h.GetStats(stats);
         const double all = p.inside + p.corner + p.outside, entries = h.GetEntries();
         for (int r = 0; r < 3; ++r) {
            const double ours = EntriesBy(rules[r], stats[0], all, overflowsCount);
            if (ours != entries || std::signbit(ours) != std::signbit(entries)) fits[r] = false;
         }
      }
   }
   for (int r = 0; r < 3; ++r)
      if (fits[r]) return rules[r];
   return EntriesRule::kUnknown;
}

EntriesRule EntriesRuleOfResetStats()
{
   static const EntriesRule rule = RunningEntriesRule();
   return rule;
}

} // namespace

void ResetStatsInBulk(Map2D& m)
{
   const TAxis *ax = m.GetXaxis(), *ay = m.GetYaxis();
   const bool plain = typeid(m) == typeid(Map2D) && m.GetSumw2N() == 0 && m.GetBufferSize() == 0 &&
                      !ax->TestBit(TAxis::kAxisRange) && !ay->TestBit(TAxis::kAxisRange) &&
                      !const_cast<TAxis*>(ax)->GetLabels() && !const_cast<TAxis*>(ay)->GetLabels();
   const EntriesRule entriesRule = EntriesRuleOfResetStats();
   if (!plain || entriesRule == EntriesRule::kUnknown) {
      m.ResetStats();
      return;
   }
   const ConstPixels P = PixelsOf(static_cast<const Map2D&>(m));
   int x0 = 1, x1 = P.nx, y0 = 1, y1 = P.ny;
   const bool overflowsCount = (m.*HistogramFields::StatOverflowsBehaviour)();
   if (overflowsCount) {
      x0 = 0;
      x1 = P.nx + 1;
      y0 = 0;
      y1 = P.ny + 1;
   }
   std::vector<double> xc(P.nx + 2);
   for (int i = x0; i <= x1; ++i) xc[i] = ax->GetBinCenter(i);
   // The sums of the framework's statistics loop, in its order: rows, then columns; without
   // bin errors a bin's squared error is its content, so its second sum is the first one.
   // The sum of every bin, outside ring included, in bin order (the framework's
   // GetSumOfAllWeights(true)), for the entries where ROOT's rule takes it: the same walk
   // through the array, so it is taken in the same loop, as one more independent chain of
   // additions.
   double s0 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, all = 0;
   const auto addAll = [&all](const double* from, const double* to) {
      for (const double* c = from; c < to; ++c) all += *c;
   };
   for (int j = 0; j <= P.ny + 1; ++j) {
      const double* row = P.Row(j);
      if (j < y0 || j > y1) {
         addAll(row, row + P.nx + 2);
         continue;
      }
      const double y = ay->GetBinCenter(j);
      addAll(row, row + x0);
      for (int i = x0; i <= x1; ++i) {
         const double w = row[i], x = xc[i];
         const double wx = w * x, wy = w * y;
         s0 += w;
         all += w;
         s2 += wx;
         s3 += wx * x;
         s4 += wy;
         s5 += wy * y;
         s6 += wx * y;
      }
      addAll(row + x1 + 1, row + P.nx + 2);
   }
   Double_t stats[TH1::kNstat] = {s0, s0, s2, s3, s4, s5, s6};
   m.PutStats(stats);
   m.SetEntries(EntriesBy(entriesRule, s0, all, overflowsCount));
}

void TakeContents(Map2D& target, Map2D& result)
{
   if (&target == &result) return;
   TArrayD &to = target, &from = result;
   if (to.fN != from.fN || !CopyAllButPixels(result, target)) {
      AssignGridKeepingName(target, result);
      return;
   }
   std::memcpy(to.fArray, from.fArray, sizeof(double) * size_t(to.fN));
}

namespace {

// CopyAllButPixels(source, target), which keeps the target's name and title; returns true. Where
// that cannot be done (an entry buffer), the assignment keeping them and a Reset instead;
// returns false.
bool GridKeepingName(TH2D& target, const TH2D& source)
{
   if (!CopyAllButPixels(source, target)) {
      AssignGridKeepingName(target, source);
      target.Reset("");
      return false;
   }
   return true;
}

} // namespace

void ClearedGridKeepingName(TH2D& target, const TH2D& source)
{
   if (GridKeepingName(target, source)) target.Reset("");
}

void ClearedGridForInterior(TH2D& target, const TH2D& source, int columns, int rows)
{
   if (!GridKeepingName(target, source)) return;
   target.TH2::Reset(""); // the statistics' part of the reset; the pixels are cleared below
   ClearOutside(PixelsOf(target), 1, columns, 1, rows);
}

} // namespace Map2DDetail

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

// target[i] = c * source[i] + target[i], and target[i] = c1 * a[i] + c2 * b[i], along a row.
template <class L>
void AddRow(double* target, const double* source, int n, double c)
{
   const typename L::D cv = L::Splat(c);
   int i = 0;
   for (; i + L::N <= n; i += L::N) L::Store(target + i, cv * L::Load(source + i) + L::Load(target + i));
   for (; i < n; ++i) target[i] = c * source[i] + target[i];
}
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

} // namespace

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
   WithLanes([&](auto lanes) {
      for (int j = 1; j <= t.ny; ++j) AddRow<decltype(lanes)>(t.Row(j) + 1, m.Row(j) + 1, t.nx, c);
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
      if (fSumw2.fN) fSumw2.Reset();
   }
   Pixels t = PixelsOf(*this);
   ConstPixels a = PixelsOf(*map1), b = PixelsOf(*map2);
   WithLanes([&](auto lanes) {
      for (int j = 1; j <= t.ny; ++j)
         AddRows<decltype(lanes)>(t.Row(j) + 1, a.Row(j) + 1, b.Row(j) + 1, t.nx, c1, c2);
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
   // it is not 0), any other becomes a void.
   WithLanes([&](auto lanes) {
      typedef decltype(lanes) L;
      for (int j = 1; j <= t.ny; ++j) {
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

namespace {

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
   long long writes = 0;
   WithLanes([&](auto lanes) {
      for (int j = 1; j <= t.ny; ++j) writes += CopyDataRow<decltype(lanes)>(t.Row(j) + 1, m.Row(j) + 1, t.nx);
   });
   if (writes) ContentsWritten(self, writes);
   return self;
}

} // namespace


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
   for (int i = 1; i <= g.nx; ++i) cols.Set(i, Locate((((i - 0.5) * g.wx + g.xmin) - s.xmin) / s.wx, s.nx));
   for (int j = 1; j <= g.ny; ++j) rows[j] = Locate((((j - 0.5) * g.wy + g.ymin) - s.ymin) / s.wy, s.ny);
   Pixels t = PixelsOf(*this);
   long long writes = 0;
   WithLanes([&](auto lanes) {
      typedef decltype(lanes) L;
      typedef typename L::D D;
      RowSampler<L> sampler(S, cols, g.nx);
      const D zero = L::Splat(0);
      for (int j = 1; j <= g.ny; ++j) {
         if (!rows[j].inside) continue;
         // The data samples (not the voids) are written over the row, and counted.
         double* row = t.Row(j);
         // The next row's target pixels (and source row) are asked for while this row is done.
         const double* nextRow = j < g.ny ? t.Row(j + 1) : row;
         typename L::M counts = {};
         sampler.ForEachSample(
            rows[j], j < g.ny ? &rows[j + 1] : nullptr,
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
   if (writes) ContentsWritten(*this, writes);
   return *this;
}
