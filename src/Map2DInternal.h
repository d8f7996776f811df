// Shared internals of Map2D: messages, the pixel grid, direct pixel access, the void-aware
// blend and bilinear sample, and argument checks. Used by every implementation file; not
// installed and not seen by the dictionary.
#ifndef MAP2D_INTERNAL_H
#define MAP2D_INTERNAL_H

#include "Map2D.h"

#include <TAxis.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace Map2DDetail {

// ---- Messages ----------------------------------------------------------------------------
// Named Report* because inside a member function an unqualified Error or Warning would find
// TObject::Error and TObject::Warning, which write ROOT's "Error in <...>:" form instead.
//
// One line on standard error, flushed: "Error in Map2D::<operation> - <text>".
void ReportError(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "Warning in Map2D::<operation> - <text>".
void ReportWarning(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The field solvers' form: "Map2D::<operation> <kind> - <text>", kind "error" or "warning".
void ReportSolver(const char* operation, const char* kind, const char* format, ...)
   __attribute__((format(printf, 3, 4)));

// ---- Voids and the blend -------------------------------------------------------------------
inline bool IsVoid(double z) { return z == 0; }

// Void-aware blend of samples a and b with weights wa and wb (wa + wb = 1): a void whose
// weight exceeds one half makes the result void, a lighter void is ignored and the other
// sample taken whole (not renormalised).
inline double Blend(double a, double wa, double b, double wb)
{
   if (a == 0) return wa > 0.5 ? 0.0 : b;
   if (b == 0) return wb > 0.5 ? 0.0 : a;
   return a * wa + b * wb;
}

// ---- Grid ----------------------------------------------------------------------------------
struct Grid {
   int nx, ny;
   double xmin, xmax, ymin, ymax;
   double wx, wy; // pixel width and height from the limits and bin counts
   explicit Grid(const TH1& h)
      : nx(h.GetXaxis()->GetNbins()), ny(h.GetYaxis()->GetNbins()), xmin(h.GetXaxis()->GetXmin()),
        xmax(h.GetXaxis()->GetXmax()), ymin(h.GetYaxis()->GetXmin()), ymax(h.GetYaxis()->GetXmax()),
        wx((xmax - xmin) / nx), wy((ymax - ymin) / ny)
   {
   }
   double CentreX(int i) const { return (i - 0.5) * wx + xmin; }
   double CentreY(int j) const { return (j - 0.5) * wy + ymin; }
   long long Pixels() const { return (long long)nx * ny; }
};

// ---- Direct pixel access -------------------------------------------------------------------
// A TH2D keeps its (nx + 2) x (ny + 2) bins, outside ring included, in one array with x
// varying fastest: bin (i, j) is element i + (nx + 2) j.
template <class T>
struct PixelsT {
   T* data;
   int nx, ny, stride;
   T& operator()(int i, int j) const { return data[i + (long)stride * j]; }
   T* Row(int j) const { return data + (long)stride * j; }
};
using Pixels = PixelsT<double>;
using ConstPixels = PixelsT<const double>;

inline Pixels PixelsOf(TH2D& h)
{
   const int nx = h.GetNbinsX(), ny = h.GetNbinsY();
   return Pixels{h.GetArray(), nx, ny, nx + 2};
}
inline ConstPixels PixelsOf(const TH2D& h)
{
   const int nx = h.GetNbinsX(), ny = h.GetNbinsY();
   return ConstPixels{h.GetArray(), nx, ny, nx + 2};
}

// After writing pixels directly: what SetBinContent does to the statistics, in bulk (the
// cached sums are invalidated and the entries count grows by the number of writes).
void ContentsWritten(TH1& h, long long writes);

// ---- Void-aware bilinear sample ------------------------------------------------------------
// Where a continuous pixel coordinate falls along one axis of n pixels: the two pixels to
// blend and the weight of the first. Positions outside 0..n (NaN included) are outside,
// so no out-of-range double ever reaches an integer conversion.
struct AxisStep {
   int k0, k1;
   double w0;
   bool inside;
};
inline AxisStep Locate(double u, int n)
{
   AxisStep s{1, 1, 1.0, false};
   if (!(u >= 0 && u <= n)) return s;
   int k0 = int(u + 0.5);
   if (k0 < 1) k0 = 1;
   s.k0 = k0;
   s.k1 = k0 < n ? k0 + 1 : k0;
   s.w0 = s.k1 - u - 0.5;
   s.inside = true;
   return s;
}

// The sample of S between columns sx.k0, sx.k1 and rows sy.k0, sy.k1: blend along x in
// each row, then along y. Outside the source's area it is a void.
inline double Sample(const ConstPixels& S, const AxisStep& sx, const AxisStep& sy)
{
   if (!sx.inside || !sy.inside) return 0;
   const double* r0 = S.Row(sy.k0);
   const double* r1 = S.Row(sy.k1);
   const double p = Blend(r0[sx.k0], sx.w0, r0[sx.k1], 1 - sx.w0);
   const double q = Blend(r1[sx.k0], sx.w0, r1[sx.k1], 1 - sx.w0);
   return Blend(p, sy.w0, q, 1 - sy.w0);
}
inline double Sample(const ConstPixels& S, double u, double v)
{
   return Sample(S, Locate(u, S.nx), Locate(v, S.ny));
}

// ---- Argument checks -----------------------------------------------------------------------
// Each writes the operation's error line and returns false when the check fails.
bool NotNull(const char* operation, const void* map, const char* what = "argument map");
bool SameBinCounts(const TH1& a, const TH1& b);
// Bin counts and exactly equal limits on both axes (a NaN limit never matches).
bool SameAxes(const TH1& a, const TH1& b);
// Refuses a map bearing one of the work-map names the operation is about to use.
bool NotNamedLike(const char* operation, const TH1& map, std::initializer_list<const char*> names);

// The largest map the library makes, and the largest dense system the solvers build.
constexpr long long kMaxPixels = 1LL << 27;

inline bool Finite(double x) { return std::isfinite(x); }
// True when x truncates to a value that an int holds.
inline bool FitsInt(double x) { return x > -2147483648.0 && x < 2147483648.0; }

// ---- Assignment keeping the map's identity ---------------------------------------------------
// The histogram assignment (binning, axes, contents, statistics) that keeps the target's own
// name and title: the plain assignment renames the caller's map after the source, so that
// two maps share a name and a later copy() under that name could delete the wrong one.
inline void AssignGridKeepingName(TH2D& target, const TH2D& source)
{
   const TString name = target.GetName(), title = target.GetTitle();
   target = source;
   target.SetName(name);
   target.SetTitle(title);
}

} // namespace Map2DDetail

#endif
