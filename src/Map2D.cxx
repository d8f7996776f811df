// The map model: constructors, the naming copy, pixel-wise combination (Add, Flood, Mask,
// ZeroSuppress) and the resampling Fill; with the shared message and check helpers.
#include "Map2DInternal.h"

#include <TDirectory.h>
#include <TROOT.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

using namespace Map2DDetail;

const Double_t Map2D::zunit2xy = 0.001;

Double_t sqr(Double_t x)
{
   return x * x;
}

// ---- Shared helpers ----------------------------------------------------------------------

namespace Map2DDetail {

static void WriteLine(const char* head, const char* format, va_list args)
{
   char text[1024];
   vsnprintf(text, sizeof text, format, args);
   // One line: a description never carries its own line breaks.
   for (char* c = text; *c; ++c)
      if (*c == '\n' || *c == '\r') *c = ' ';
   fprintf(stderr, "%s%s\n", head, text);
   fflush(stderr);
}

void ReportError(const char* operation, const char* format, ...)
{
   char head[128];
   snprintf(head, sizeof head, "Error in Map2D::%s - ", operation);
   va_list args;
   va_start(args, format);
   WriteLine(head, format, args);
   va_end(args);
}

void ReportWarning(const char* operation, const char* format, ...)
{
   char head[128];
   snprintf(head, sizeof head, "Warning in Map2D::%s - ", operation);
   va_list args;
   va_start(args, format);
   WriteLine(head, format, args);
   va_end(args);
}

void ReportSolver(const char* operation, const char* kind, const char* format, ...)
{
   char head[128];
   snprintf(head, sizeof head, "Map2D::%s %s - ", operation, kind);
   va_list args;
   va_start(args, format);
   WriteLine(head, format, args);
   va_end(args);
}

void ContentsWritten(TH1& h, long long writes)
{
   Double_t zero[TH1::kNstat] = {0};
   h.PutStats(zero);
   h.SetEntries(h.GetEntries() + double(writes));
}

bool NotNull(const char* operation, const void* map, const char* what)
{
   if (map) return true;
   ReportError(operation, "%s is a null pointer.", what);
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

bool NotNamedLike(const char* operation, const TH1& map, std::initializer_list<const char*> names)
{
   for (const char* name : names) {
      if (strcmp(map.GetName(), name) == 0) {
         ReportError(operation, "a map named \"%s\" cannot be processed, the name is used for a work map; rename it first.",
               name);
         return false;
      }
   }
   return true;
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

Map2D* Map2D::copy(const char* name) const
{
   TObject* old = gROOT->FindObject(name);
   // The map being copied is never deleted: a copy of a map under its own name simply makes
   // a second map of that name. Nor is an object that was not made with new (a histogram on
   // the caller's stack): deleting it would crash; it is left registered beside the copy.
   if (old && old != this && old->IsOnHeap()) {
      ReportWarning("copy", "overwriting existing map named %s", name);
      delete old;
   }
   Map2D* m = new Map2D(*this);
   m->SetName(name);
   return m;
}

// ---- Pixel-wise combination --------------------------------------------------------------
// Each pixel depends only on the same pixel of the maps involved, so the loops may run in
// memory order (rows of contiguous x) without changing any result.

Map2D& Map2D::Add(const Map2D* map, Double_t c)
{
   if (!NotNull("Add", map)) return *this;
   if (!SameBinCounts(*this, *map)) {
      ReportError("Add", "source and destination histograms have different dimensions, cannot add them");
      return *this;
   }
   Pixels t = PixelsOf(*this);
   ConstPixels m = PixelsOf(*map);
   for (int j = 1; j <= t.ny; ++j) {
      double* tr = t.Row(j);
      const double* mr = m.Row(j);
      for (int i = 1; i <= t.nx; ++i) tr[i] = c * mr[i] + tr[i];
   }
   ContentsWritten(*this, (long long)t.nx * t.ny);
   return *this;
}

Map2D& Map2D::Add(const Map2D* map1, const Map2D* map2, Double_t c1, Double_t c2)
{
   if (!NotNull("Add", map1, "first argument map") || !NotNull("Add", map2, "second argument map")) return *this;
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
   for (int j = 1; j <= t.ny; ++j) {
      double* tr = t.Row(j);
      const double *ar = a.Row(j), *br = b.Row(j);
      for (int i = 1; i <= t.nx; ++i) tr[i] = c1 * ar[i] + c2 * br[i];
   }
   ContentsWritten(*this, (long long)t.nx * t.ny);
   return *this;
}

Map2D& Map2D::Flood(Double_t value, Double_t xlow, Double_t ylow, Double_t xhigh, Double_t yhigh)
{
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
   long long writes = 0;
   for (int j = 1; j <= t.ny; ++j) {
      if (!row[j]) continue;
      double* tr = t.Row(j);
      for (int i = 1; i <= t.nx; ++i)
         if (column[i]) {
            tr[i] = value;
            ++writes;
         }
   }
   if (writes) ContentsWritten(*this, writes);
   return *this;
}

Map2D& Map2D::Mask(const Map2D* map, Int_t neg, Double_t value)
{
   if (!NotNull("Mask", map)) return *this;
   if (!SameBinCounts(*this, *map)) {
      ReportError("Mask", "argument map has different pixel dimensions from the object being masked.");
      return *this;
   }
   Pixels t = PixelsOf(*this);
   ConstPixels m = PixelsOf(*map);
   const bool keepWhereData = (neg == 0);
   for (int j = 1; j <= t.ny; ++j) {
      double* tr = t.Row(j);
      const double* mr = m.Row(j);
      for (int i = 1; i <= t.nx; ++i) {
         const bool selected = keepWhereData ? !IsVoid(mr[i]) : IsVoid(mr[i]);
         if (!selected)
            tr[i] = 0;
         else if (value != 0)
            tr[i] = value;
      }
   }
   ContentsWritten(*this, (long long)t.nx * t.ny);
   return *this;
}

Int_t Map2D::ZeroSuppress(Double_t threshold, Double_t zero)
{
   Pixels t = PixelsOf(*this);
   Int_t replaced = 0;
   for (int j = 1; j <= t.ny; ++j) {
      double* tr = t.Row(j);
      for (int i = 1; i <= t.nx; ++i) {
         const double v = tr[i];
         if (!IsVoid(v) && threshold > v) {
            tr[i] = zero;
            ++replaced;
         }
      }
   }
   if (replaced) ContentsWritten(*this, replaced);
   return replaced;
}

// ---- Resampling fill ---------------------------------------------------------------------

Map2D& Map2D::Fill(const Map2D* map)
{
   if (!NotNull("Fill", map, "source map")) return *this;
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
   std::vector<AxisStep> cols(g.nx + 1), rows(g.ny + 1);
   for (int i = 1; i <= g.nx; ++i) cols[i] = Locate((((i - 0.5) * g.wx + g.xmin) - s.xmin) / s.wx, s.nx);
   for (int j = 1; j <= g.ny; ++j) rows[j] = Locate((((j - 0.5) * g.wy + g.ymin) - s.ymin) / s.wy, s.ny);
   Pixels t = PixelsOf(*this);
   long long writes = 0;
   for (int j = 1; j <= g.ny; ++j) {
      if (!rows[j].inside) continue;
      double* tr = t.Row(j);
      for (int i = 1; i <= g.nx; ++i) {
         const double z = Sample(S, cols[i], rows[j]);
         if (!IsVoid(z)) {
            tr[i] = z;
            ++writes;
         }
      }
   }
   if (writes) ContentsWritten(*this, writes);
   return *this;
}
