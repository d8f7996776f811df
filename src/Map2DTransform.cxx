// Geometric transforms: translation (Shift), scaling (Rescale), resizing (Resize) and
// rotation (Rotate). The protected helpers build their output in a new result map; the
// public operations assign it to this map and delete it.
#include "Map2D.h"
#include "detail/Messages.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/Sample.h"
#include "detail/Lanes.h"
#include "detail/RowSampler.h"
#include "detail/MapBuilders.h"
#include "detail/HistogramStorage.h"
#include "detail/Threads.h"

#include <TDirectory.h>
#include <TList.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Map2DDetail;

namespace {

// Assigns a helper's result to the map and deletes it; name, title and axes stay.
Map2D& TakeResult(Map2D& self, Map2D* result);

// Where a shift takes the map's pixels: the whole-pixel part (ix, iy, from ceil()), the
// blend weights, dz, and the rectangle of destination pixels it covers.
struct ShiftPlan {
   enum Outcome { kRefused, kAllVoid, kWrite } outcome = kRefused;
   int ix = 0, iy = 0;
   double fx = 0, fy = 0, gx = 1, gy = 1, dz = 0;
   int iFirst = 1, iLast = 0, jFirst = 1, jLast = 0;
};

ShiftPlan PlanShift(const Map2D& m, double dx, double dy, double dz);
// The shifted pixels of S written into R (which may be S); returns the number written.
long long ShiftPixels(const ConstPixels& S, const Pixels& R, const ShiftPlan& p);

struct TiltPlan;
// The rescaled pixels of S written into R (which may be S). With a tilt, the heights of S are
// tilted as they are read (as if S held the tilt's work map), and the tilt's warning written.
void RescalePixels(const ConstPixels& S, const Pixels& R, const Grid& g, double sx, double sy, double sz, double x0,
                   double y0, double z0, const TiltPlan* tilt = nullptr);
// Whether rescale takes these arguments; RescaleArgumentsUsable also writes rescale's line
// when it does not.
bool RescaleArgumentsAllowed(double sx, double sy, double sz, double x0, double y0, double z0);
bool RescaleArgumentsUsable(double sx, double sy, double sz, double x0, double y0, double z0);
// What m.rescale(...) returns; with a tilt, what the rescale of the tilt's work map returns.
Map2D* RescaledCopy(const Map2D& m, double sx, double sy, double sz, double x0, double y0, double z0,
                    const TiltPlan* tilt = nullptr);

// The name, pixel counts and limits of a resized map.
std::string ResizedName(const char* name);
long long CountFrom(double span);
void OneVoidPixel(const TAxis& axis, double w, double& lo, double& hi);
// What new Map2D(frame) makes for the frame TH2D(name, title, nx, x.lo, x.hi, ny, y.lo, y.hi)
// (limits that are not finite set as FrameLimits sets them).
Map2D* NewResizedMap(const std::string& name, const char* title, int nx, const FrameLimits& x, int ny,
                     const FrameLimits& y);

constexpr double kPi = 3.141592653589793;

// The pivot height of the tilts.
double PivotHeight(const ConstPixels& S);
// The two tilts differ only in their axis: about x the rise of a pixel depends on its row
// and the warning is written at most once per call; about y it depends on its column (the
// side of larger x falls), and the warning is written for every pixel concerned.
struct TiltAxis {
   const char* operation;
   bool alongRows; // the rise depends on j, else on i
   bool warnOnce;
};
constexpr TiltAxis kTiltAboutX{"rotateX", true, true};
constexpr TiltAxis kTiltAboutY{"rotateY", false, false};

// What a tilt does to each height z: (z - z0) c + rise + z0 for data, a void for a void.
struct TiltOfHeights {
   double z0, c, s, pixel, zunit2xy;
   double Height(double z, double rise) const { return IsVoid(z) ? 0.0 : (z - z0) * c + rise + z0; }
};

// A tilt's heights (turned, not yet foreshortened), made row by row as the foreshortening
// reads them: no work map of them is written. Where the arguments are refused, usable is
// false and refused holds the unchanged copy the helper returns.
struct TiltPlan {
   const TiltAxis* axis = nullptr;
   TiltOfHeights tilt{};
   std::vector<double> rise; // of each row about x, of each column about y
   bool usable = false;
   Map2D* refused = nullptr;
};

TiltPlan PlanTilt(const Map2D& m, const TiltAxis& axis, double thetarad, double position, double z0);
// Pixels 1..nx of row k of the tilt's work map, from the row in of the map.
void TiltedRow(const TiltPlan& t, int k, const double* in, double* out, int nx);
// The tilt's warnings for the pixels of rows j0..j1 of S.
long long TooFarInRows(const TiltPlan& t, const ConstPixels& S, int j0, int j1);
void ReportTooFar(const TiltPlan& t, long long far);
// self = the tilt of source (rotateX or rotateY), taken as TakeResult takes a result.
void TiltInto(Map2D& self, const Map2D& source, const TiltAxis& axis, double thetarad, double position, double z0);

} // namespace

// ---- Translation ---------------------------------------------------------------------------

Map2D* Map2D::shift(Double_t dx, Double_t dy, Double_t dz) const
{
   if (!ArrayMatchesAxes("shift", this)) return NewDetachedCopy(*this); // an unchanged copy
   const ShiftPlan p = PlanShift(*this, dx, dy, dz);
   if (p.outcome == ShiftPlan::kRefused) return NewCopyOf(*this); // an unchanged copy
   if (p.outcome == ShiftPlan::kAllVoid) return NewEmptyLike(*this);
   Map2D* result = NewLikeForOverwrite(*this);
   ContentsWritten(*result, ShiftPixels(PixelsOf(*this), PixelsOf(*result), p));
   return result;
}

Map2D& Map2D::Shift(Double_t dx, Double_t dy, Double_t dz)
{
   if (!ArrayMatchesAxes("Shift", this)) return *this;
   if (!Finite(dx) || !Finite(dy) || !Finite(dz)) {
      ReportError("Shift", "shift distances must be finite numbers.");
      return *this;
   }
   // Written into the map's own pixel array (a pointer to it stays valid).
   const ShiftPlan p = PlanShift(*this, dx, dy, dz);
   if (p.outcome == ShiftPlan::kRefused) return *this;
   const Pixels P = PixelsOf(*this);
   long long writes = 0;
   if (p.outcome == ShiftPlan::kAllVoid)
      std::fill(P.data, P.data + GetNcells(), 0.0);
   else
      writes = ShiftPixels(P, P, p);
   ResultWrittenInPlace(*this, writes);
   return *this;
}

// ---- Scaling -------------------------------------------------------------------------------

Map2D* Map2D::rescale(Double_t sx, Double_t sy, Double_t sz, Double_t x0, Double_t y0, Double_t z0) const
{
   return RescaledCopy(*this, sx, sy, sz, x0, y0, z0);
}

Map2D& Map2D::Rescale(Double_t sx, Double_t sy, Double_t sz)
{
   if (!ArrayMatchesAxes("Rescale", this)) return *this;
   if (sx == 0 || sy == 0 || !Finite(sx) || !Finite(sy) || !Finite(sz)) {
      ReportError("Rescale", "scale factors along x and y must be finite and non-zero, and the z factor finite.");
      return *this;
   }
   const Grid g(*this);
   const double x0 = (g.xmin + g.xmax) / 2, y0 = (g.ymin + g.ymax) / 2;
   // Written into the map's own pixel array (a pointer to it stays valid).
   if (!RescaleArgumentsUsable(sx, sy, sz, x0, y0, 0)) return *this;
   const Pixels P = PixelsOf(*this);
   RescalePixels(P, P, g, sx, sy, sz, x0, y0, 0);
   ResultWrittenInPlace(*this, g.Pixels());
   return *this;
}

// ---- Resizing ------------------------------------------------------------------------------

Map2D& Map2D::Resize(Double_t xlow, Double_t ylow, Double_t xhigh, Double_t yhigh, Int_t pixels) const
{
   const std::string name = ResizedName(GetName());
   const double wx = GetXaxis()->GetBinWidth(1), wy = GetYaxis()->GetBinWidth(1);
   double x0, y0, nxSpan, nySpan;
   if (pixels != 0) {
      nxSpan = std::trunc(xhigh - xlow) + 1;
      nySpan = std::trunc(yhigh - ylow) + 1;
      x0 = GetXaxis()->GetXmin() + (xlow - 1) * wx;
      y0 = GetYaxis()->GetXmin() + (ylow - 1) * wy;
   } else {
      nxSpan = std::trunc((xhigh - xlow) / wx + 0.999);
      nySpan = std::trunc((yhigh - ylow) / wy + 0.999);
      x0 = xlow;
      y0 = ylow;
   }
   long long nx = CountFrom(nxSpan), ny = CountFrom(nySpan);
   double x1 = nx * wx + x0, y1 = ny * wy + y0;
   const bool matches = ArrayMatchesAxes("Resize", this);
   const bool fits =
      matches && nx > 0 && ny > 0 && nx * ny <= kMaxPixels && Finite(x0) && Finite(y0) && Finite(x1) && Finite(y1);
   if (!fits) {
      if (matches)
         ReportError("Resize", "the bounds give no map of 1 to %lld pixels; returning a map of one void pixel.",
                     kMaxPixels);
      nx = ny = 1;
      OneVoidPixel(*GetXaxis(), wx, x0, x1);
      OneVoidPixel(*GetYaxis(), wy, y0, y1);
   }
   // A map whose own limits are not finite leaves them so for its one void pixel. Registered
   // where the copy constructor of its frame would register it.
   Map2D* resized = NewResizedMap(name, GetTitle(), int(nx), FrameLimits(x0, x1), int(ny), FrameLimits(y0, y1));
   TDirectory* dir = TDirectory::CurrentDirectory();
   if (TH1::AddDirectoryStatus() && dir && !resized->GetDirectory()) resized->SetDirectory(dir);
   if (fits) resized->Fill(this);
   return *resized;
}

// ---- Rotation ------------------------------------------------------------------------------

Map2D& Map2D::Rotate(Double_t phi, Double_t theta, Double_t psi, Int_t degrees)
{
   if (!ArrayMatchesAxes("Rotate", this)) return *this;
   if (!Finite(phi) || !Finite(theta) || !Finite(psi)) {
      ReportError("Rotate", "rotation angles must be finite numbers.");
      return *this;
   }
   const Grid g(*this);
   const double x0 = (g.xmin + g.xmax) / 2, y0 = (g.ymin + g.ymax) / 2;
   const double f = degrees != 0 ? kPi / 180 : 1.0; // pi/180 rounds to the double nearest it
   const double a = std::cos(phi * f) * theta;
   const double b = std::sin(phi * f) * theta;
   // The pivot height serves the tilts alone.
   const double z0 = a != 0 || b != 0 ? PivotHeight(PixelsOf(static_cast<const TH2D&>(*this))) : 0.0;

   // Each step works on the result of the one before, which it then replaces; the centre
   // and pivot of this map serve every step.
   Map2D* last = nullptr;
   auto source = [&]() -> const Map2D* { return last ? last : this; };
   auto replaceLast = [&](Map2D* next) {
      DeleteWorkMap(last);
      last = next;
   };
   // A tilt that is the last step writes its result into this map's own pixels (see TiltInto).
   if (a != 0) {
      if (b == 0 && psi == 0) {
         TiltInto(*this, *this, kTiltAboutX, a * f, y0, z0);
         return *this;
      }
      replaceLast(source()->rotateX(a * f, y0, z0));
   }
   if (b != 0) {
      if (psi == 0) {
         TiltInto(*this, *source(), kTiltAboutY, b * f, x0, z0);
         DeleteWorkMap(last);
         return *this;
      }
      replaceLast(source()->rotateY(b * f, x0, z0));
   }
   if (psi != 0) replaceLast(source()->rotateZ(psi * f, x0, y0));
   return last ? TakeResult(*this, last) : *this;
}

Map2D* Map2D::rotateX(Double_t thetarad, Double_t y0, Double_t z0) const
{
   const TiltPlan t = PlanTilt(*this, kTiltAboutX, thetarad, y0, z0);
   if (!t.usable) return t.refused;
   // Foreshorten toward y = y0; the shift each point would get from its own height is not
   // applied (the warning says when it exceeds a pixel).
   return RescaledCopy(*this, 1, t.tilt.c, 1, 0, y0, 0, &t);
}

Map2D* Map2D::rotateY(Double_t thetarad, Double_t x0, Double_t z0) const
{
   const TiltPlan t = PlanTilt(*this, kTiltAboutY, thetarad, x0, z0);
   if (!t.usable) return t.refused;
   return RescaledCopy(*this, t.tilt.c, 1, 1, x0, 0, 0, &t);
}

namespace {

// TakeResult(self, source.rotateX(...)) or, about y, of rotateY, without the copy of the
// result's pixels: the foreshortening writes self's pixels itself (reading source, which may
// be self, as rescale reads a map in place), and self takes all but the pixels from the result
// map rescale would have made (every member, bit for bit, as TakeContents leaves them). Where
// TakeContents would not copy in bulk, or rescale would refuse its arguments, the helpers'
// own way is taken.
void TiltInto(Map2D& self, const Map2D& source, const TiltAxis& axis, double thetarad, double position, double z0)
{
   const TiltPlan t = PlanTilt(source, axis, thetarad, position, z0);
   if (!t.usable) {
      TakeResult(self, t.refused);
      return;
   }
   const double sx = axis.alongRows ? 1 : t.tilt.c, sy = axis.alongRows ? t.tilt.c : 1;
   const double x0 = axis.alongRows ? 0 : position, y0 = axis.alongRows ? position : 0;
   const bool usable = PixelArrayMatchesAxes(source) && RescaleArgumentsAllowed(sx, sy, 1, x0, y0, 0);
   if (usable && self.GetSize() == source.GetSize()) {
      Map2D* frame = NewLikeForOverwrite(source); // rescale's result, but for its pixels
      const Grid g(source);
      ContentsWritten(*frame, g.Pixels());
      // Before self's members change: source may be self.
      const ConstPixels S = PixelsOf(source);
      if (CopyAllButPixels(*frame, self)) {
         RescalePixels(S, PixelsOf(self), g, sx, sy, 1, x0, y0, 0, &t);
         DeleteWorkMap(frame);
         return;
      }
      DeleteWorkMap(frame);
   }
   TakeResult(self, RescaledCopy(source, sx, sy, 1, x0, y0, 0, &t));
}

} // namespace

Map2D* Map2D::rotateZ(Double_t phirad, Double_t x0, Double_t y0) const
{
   if (!ArrayMatchesAxes("rotateZ", this)) return NewDetachedCopy(*this); // an unchanged copy
   if (!Finite(phirad) || !Finite(x0) || !Finite(y0)) {
      ReportError("rotateZ", "the angle and the centre must be finite numbers.");
      return NewCopyOf(*this); // an unchanged copy
   }
   Map2D* result = NewLikeForOverwrite(*this);
   const Grid g(*this);
   const double c = std::cos(phirad), s = std::sin(phirad);
   ConstPixels S = PixelsOf(*this);
   Pixels R = PixelsOf(*result);
   // Each destination centre is turned back by the angle: xs = du c + dv s + x0 and
   // ys = dv c - du s + y0. The products with du depend on the column alone.
   std::vector<double> duc(g.nx + 1), dus(g.nx + 1);
   for (int i = 1; i <= g.nx; ++i) {
      const double du = PixelCentre(i, g.wx, g.xmin) - x0;
      duc[i] = du * c;
      dus[i] = du * s;
   }
   ForEachPixelPassBlock(1, g.ny, [&](int j0, int j1) {
      for (int j = j0; j <= j1; ++j) {
         const double dv = PixelCentre(j, g.wy, g.ymin) - y0;
         const double dvs = dv * s, dvc = dv * c;
         double* out = R.Row(j);
         for (int i = 1; i <= g.nx; ++i) {
            const double xs = duc[i] + dvs + x0;
            const double ys = dvc - dus[i] + y0;
            // Positions outside the map's area (or not a number) sample as voids.
            out[i] = Sample(S, (xs - g.xmin) / g.wx, (ys - g.ymin) / g.wy);
         }
      }
   });
   ContentsWritten(*result, g.Pixels());
   return result;
}

// ---- Helpers -------------------------------------------------------------------------------

namespace {

// Assigns a helper's result to the map and deletes it; name, title and axes stay. The
// result's pixels are moved in, not copied.
Map2D& TakeResult(Map2D& self, Map2D* result)
{
   TakeContents(self, *result);
   DeleteWorkMap(result);
   return self;
}

// The void-aware x-blend of one source row between columns k and k + 1 (weights g and f),
// reading columns outside 1..nx as voids.
inline double RowBlend(const ConstPixels& S, const double* row, int k, double g, double f)
{
   const double a = (row && k >= 1 && k <= S.nx) ? row[k] : 0.0;
   const double b = (row && k + 1 >= 1 && k + 1 <= S.nx) ? row[k + 1] : 0.0;
   return Blend(a, g, b, f);
}

// out[n] = RowBlend(S, row, k0 + n, g, f) for n = 0..width-1: the columns whose two reads
// both lie in 1..nx (all but a few at the ends) take a branch-free loop, which asks for the
// same columns of the row after (nextRow, when there is one) on the way.
template <class L>
void BlendRow(const ConstPixels& S, const double* row, const double* nextRow, int k0, int width, double g, double f,
              double* out)
{
   if (!row) {
      std::fill(out, out + width, 0.0); // two voids blend to a void
      return;
   }
   // The n with 1 <= k0 + n and k0 + n + 1 <= nx, first..last.
   const int first = std::max(0, 1 - k0), last = std::min(width - 1, S.nx - 1 - k0);
   if (first > last) {
      for (int n = 0; n < width; ++n) out[n] = RowBlend(S, row, k0 + n, g, f);
      return;
   }
   for (int n = 0; n < first; ++n) out[n] = RowBlend(S, row, k0 + n, g, f);
   const double* at = row + k0;
   const double* ahead = (nextRow ? nextRow : row) + k0;
   const typename L::D gv = L::Splat(g), fv = L::Splat(f);
   int n = first;
   for (; n + L::N - 1 <= last; n += L::N) {
      PrefetchForRead(ahead + n);
      L::Store(out + n, BlendSelectN<L>(L::Load(at + n), gv, L::Load(at + n + 1), fv));
   }
   for (; n <= last; ++n) out[n] = BlendSelect(at[n], g, at[n + 1], f);
   for (n = last + 1; n < width; ++n) out[n] = RowBlend(S, row, k0 + n, g, f);
}

// A destination row of the shift from the x-blends of its two source rows; the same columns
// of the next destination row (nextOut) are asked for on the way.
template <class L>
inline void ShiftedRow(const double* lower, const double* upper, int width, double gy, double fy, double dz,
                       double* out, const double* nextOut)
{
   typedef typename L::D D;
   const D gyv = L::Splat(gy), fyv = L::Splat(fy), dzv = L::Splat(dz), zero = L::Splat(0);
   int n = 0;
   for (; n + L::N <= width; n += L::N) {
      PrefetchForWrite(nextOut + n);
      const D r = BlendSelectN<L>(L::Load(lower + n), gyv, L::Load(upper + n), fyv);
      L::Store(out + n, L::Select(r == zero, zero, r + dzv));
   }
   for (; n < width; ++n) {
      const double r = BlendSelect(lower[n], gy, upper[n], fy);
      out[n] = IsVoid(r) ? 0.0 : r + dz;
   }
}

// ---- Translation ---------------------------------------------------------------------------

ShiftPlan PlanShift(const Map2D& m, double dx, double dy, double dz)
{
   ShiftPlan p;
   if (!Finite(dx) || !Finite(dy) || !Finite(dz)) {
      ReportError("shift", "shift distances must be finite numbers.");
      return p;
   }
   const Grid g(m);
   // The shift in pixels (division first), split into ceil() and the remainder.
   const double sx = g.nx * (dx / (g.xmax - g.xmin));
   const double sy = g.ny * (dy / (g.ymax - g.ymin));
   if (std::isnan(sx) || std::isnan(sy)) {
      ReportError("shift", "the map's axes have no extent, cannot shift it.");
      return p;
   }
   // A shift by more than the map's extent leaves every pixel void (and must not reach an
   // integer conversion).
   p.outcome = ShiftPlan::kAllVoid;
   if (std::fabs(sx) > g.nx + 1 || std::fabs(sy) > g.ny + 1) return p;
   p.ix = int(std::ceil(sx));
   p.iy = int(std::ceil(sy));
   p.fx = p.ix - sx;
   p.fy = p.iy - sy;
   p.gx = 1 - p.fx;
   p.gy = 1 - p.fy;
   p.dz = dz;
   p.iFirst = p.ix > 0 ? p.ix : 1;
   p.iLast = p.ix < 0 ? g.nx + p.ix + 1 : g.nx;
   p.jFirst = p.iy > 0 ? p.iy : 1;
   p.jLast = p.iy < 0 ? g.ny + p.iy + 1 : g.ny;
   if (p.iFirst > p.iLast || p.jFirst > p.jLast) return p;
   p.outcome = ShiftPlan::kWrite;
   return p;
}

// The source rows first..last that a block of destination rows reads (null outside the
// source): rows ownFirst..ownLast straight from the source, the others from copies written
// at copies (CopiesOf rows of S.stride values).
class ShiftSource {
public:
   static long long CopiesOf(const ConstPixels& S, int first, int last, int ownFirst, int ownLast)
   {
      long long copies = 0;
      for (int sj = std::max(first, 1); sj <= std::min(last, S.ny); ++sj) copies += sj < ownFirst || sj > ownLast;
      return copies;
   }
   void Take(const ConstPixels& S, int first, int last, int ownFirst, int ownLast, double* copies)
   {
      first_ = first;
      rows_.assign(last - first + 1, nullptr);
      for (int sj = std::max(first, 1); sj <= std::min(last, S.ny); ++sj) {
         if (sj >= ownFirst && sj <= ownLast) {
            rows_[sj - first] = S.Row(sj);
            continue;
         }
         std::memcpy(copies, S.Row(sj), sizeof(double) * S.stride);
         rows_[sj - first] = copies;
         copies += S.stride;
      }
   }
   const double* Row(int sj) const
   {
      return sj >= first_ && sj - first_ < int(rows_.size()) ? rows_[sj - first_] : nullptr;
   }

private:
   int first_ = 0;
   std::vector<const double*> rows_;
};

// Destination rows j0..j1 of the shift (see ShiftPixels), their source rows read from source;
// each row's pixels left and right of iFirst..iLast are voided once it is written.
void ShiftRows(const ConstPixels& S, const ShiftSource& source, const Pixels& R, const ShiftPlan& p, int j0, int j1)
{
   // Row-wise form of the column walk: the x-blend of a source row is computed once per
   // column and carried to the next destination row, so every destination pixel costs two
   // source reads and two blends after the first row.
   const int width = p.iLast - p.iFirst + 1;
   const int k0 = p.iFirst - p.ix;
   std::vector<double> carried(width), fresh(width);
   const bool upwards = p.iy <= 0;
   const int step = upwards ? 1 : -1;
   const int jBegin = upwards ? j0 : j1, jEnd = (upwards ? j1 : j0) + step;
   // The source row blended before the loop, and the one blended for each destination row j
   // (offsets from j - iy).
   const int carriedOffset = upwards ? 0 : 1, freshOffset = upwards ? 1 : 0;
   WithLanes([&](auto lanes) {
      typedef decltype(lanes) L;
      BlendRow<L>(S, source.Row(jBegin - p.iy + carriedOffset), nullptr, k0, width, p.gx, p.fx, carried.data());
      for (int j = jBegin; j != jEnd; j += step) {
         const int next = j + step != jEnd ? j + step : j;
         BlendRow<L>(S, source.Row(j - p.iy + freshOffset), source.Row(next - p.iy + freshOffset), k0, width, p.gx,
                     p.fx, fresh.data());
         const double* lower = upwards ? carried.data() : fresh.data();
         const double* upper = upwards ? fresh.data() : carried.data();
         double* out = R.Row(j);
         ShiftedRow<L>(lower, upper, width, p.gy, p.fy, p.dz, out + p.iFirst, R.Row(next) + p.iFirst);
         // In place, source row j has had its last read (see ShiftPixels).
         std::fill(out, out + p.iFirst, 0.0);
         std::fill(out + p.iLast + 1, out + R.stride, 0.0);
         carried.swap(fresh);
      }
   });
}

// The destination rows of a block of an in-place shift split over the pool: each block copies
// the |iy| + 1 rows it reads beyond its own, so the blocks grow with the shift (to a limit, to
// keep enough of them for the threads) and the copies stay a small part of the map.
inline int InPlaceShiftBlockRows(int iy)
{
   return std::min(4 * kRowsPerPassBlock, std::max(kRowsPerPassBlock, 4 * (std::abs(iy) + 1)));
}

// Writes the shifted pixels iFirst..iLast x jFirst..jLast of R from S and voids the others
// (outside ring included); returns the number written. R may be S itself: destination row j
// blends source rows j - iy and j - iy + 1, each blended along x into a row buffer before
// anything is written over it, so the rows run upwards when iy <= 0 (every row read lies at
// or above the one written) and downwards otherwise (at or below it), and no source row is
// written before its last read. Either way the same blends give the same bits.
//
// Under implicit multithreading the destination rows are shared out in blocks, each run in
// that order; in place, a block reads the source rows outside its own from copies taken
// before any block writes, since the block owning such a row may already have written it.
long long ShiftPixels(const ConstPixels& S, const Pixels& R, const ShiftPlan& p)
{
   const bool split = PixelPassBlocks(p.jFirst, p.jLast) > 1, inPlace = S.data == R.data;
   const int perBlock = inPlace ? InPlaceShiftBlockRows(p.iy) : kRowsPerPassBlock;
   const int blocks = split ? (p.jLast - p.jFirst + perBlock) / perBlock : 1;
   const bool copyOthers = inPlace && blocks > 1;
   auto rowsOf = [&](int b, int& j0, int& j1) {
      j0 = p.jFirst + b * perBlock;
      j1 = blocks == 1 ? p.jLast : std::min(p.jLast, j0 + perBlock - 1);
   };
   // Every block's copies in one scratch array, block after block.
   std::vector<long long> firstCopy(blocks + 1, 0);
   for (int b = 0; b < blocks; ++b) {
      int j0, j1;
      rowsOf(b, j0, j1);
      firstCopy[b + 1] =
         firstCopy[b] + (copyOthers ? ShiftSource::CopiesOf(S, j0 - p.iy, j1 - p.iy + 1, j0, j1) : 0);
   }
   const ScratchValues copies(Int_t(firstCopy[blocks] * S.stride));
   std::vector<ShiftSource> sources(blocks);
   ForEachBlock(blocks, [&](int b) {
      int j0, j1;
      rowsOf(b, j0, j1);
      sources[b].Take(S, j0 - p.iy, j1 - p.iy + 1, copyOthers ? j0 : 1, copyOthers ? j1 : S.ny,
                      copies.Data() + firstCopy[b] * S.stride);
   });
   ForEachBlock(blocks, [&](int b) {
      int j0, j1;
      rowsOf(b, j0, j1);
      ShiftRows(S, sources[b], R, p, j0, j1);
   });
   // The rows outside jFirst..jLast are the uncovered ones, voids; cleared once every source
   // row has been read.
   for (int j = 0; j <= R.ny + 1; ++j)
      if (j < p.jFirst || j > p.jLast) std::fill(R.Row(j), R.Row(j) + R.stride, 0.0);
   return (long long)(p.iLast - p.iFirst + 1) * (p.jLast - p.jFirst + 1);
}

// ---- Scaling -------------------------------------------------------------------------------

// The order in which rescale writes its destination rows over the source they are read from,
// and the source rows it must keep a copy of first.
//
// Destination row j samples source rows rows[j].k0 and rows[j].k1 (when inside). Writing row
// j over the source is safe once no row written later reads source row j; otherwise that
// source row is copied aside first. Of four orders (upwards, downwards, from the edges to the
// middle, from the middle to the edges) the one needing the fewest copies is taken: none for
// a stretch or shrink without mirroring, where the rows are read nearer to (stretch) or
// farther from (shrink) the middle than where they are written.
struct RowOrder {
   std::vector<int> order; // destination rows in the order written
   std::vector<char> keep; // keep[j]: copy source row j aside before writing row j
   long long kept = 0;
};

// PlanRowOrder's choice for the destination rows first..last alone, whose reads of rows
// outside first..last go to copies: the orders turn about the map's middle row where it lies
// among them (else they run upwards or downwards), and only reads of rows first..last count.
RowOrder PlanRowOrder(const std::vector<AxisStep>& rows, int first, int last, int ny)
{
   const int middle = std::min(std::max(ny / 2, first - 1), last);
   std::vector<std::vector<int>> candidates(4);
   for (int j = first; j <= last; ++j) candidates[0].push_back(j);
   for (int j = last; j >= first; --j) candidates[1].push_back(j);
   for (int j = last; j > middle; --j) candidates[2].push_back(j);
   for (int j = first; j <= middle; ++j) candidates[2].push_back(j);
   for (int j = middle + 1; j <= last; ++j) candidates[3].push_back(j);
   for (int j = middle; j >= first; --j) candidates[3].push_back(j);
   auto own = [&](int k) { return k >= first && k <= last; };
   RowOrder best;
   std::vector<int> lastRead(ny + 2), position(ny + 2);
   for (std::vector<int>& order : candidates) {
      std::fill(lastRead.begin(), lastRead.end(), -1);
      for (int at = 0; at < int(order.size()); ++at) {
         const int j = order[at];
         position[j] = at;
         if (!rows[j].inside) continue;
         if (own(rows[j].k0)) lastRead[rows[j].k0] = at;
         if (own(rows[j].k1)) lastRead[rows[j].k1] = at;
      }
      RowOrder r;
      r.keep.assign(ny + 2, 0);
      for (int j = first; j <= last; ++j)
         if (lastRead[j] > position[j]) {
            r.keep[j] = 1;
            ++r.kept;
         }
      if (best.order.empty() || r.kept < best.kept) {
         r.order = std::move(order);
         best = std::move(r);
      }
      if (best.kept == 0) break;
   }
   return best;
}

// Where rescale samples the source: each column's position depends on i alone and each
// row's on j alone; the scaling of z; and the tilt of the heights read, if any.
struct RescaleSteps {
   ColumnSteps cols;
   std::vector<AxisStep> rows;
   double sz, z0;
   const TiltPlan* tilt;
   RescaleSteps(const Grid& g, double sx, double sy, double sz_, double x0, double y0, double z0_,
                const TiltPlan* tilt_)
      : cols(g.nx), rows(g.ny + 2), sz(sz_), z0(z0_), tilt(tilt_)
   {
      for (int i = 1; i <= g.nx; ++i) {
         const double xs = (PixelCentre(i, g.wx, g.xmin) - x0) / sx + x0;
         cols.Set(i, Locate((xs - g.xmin) / g.wx, g.nx));
      }
      for (int j = 1; j <= g.ny; ++j) {
         const double ys = (PixelCentre(j, g.wy, g.ymin) - y0) / sy + y0;
         rows[j] = Locate((ys - g.ymin) / g.wy, g.ny);
      }
   }
};

// The destination rows j0..j1 of rescale. In place they go in PlanRowOrder's order, the rows
// it names copied aside before they are written over, so every sample reads the source as it
// was and gives the same bits as into a separate map.
void RescaleRows(const ConstPixels& S, const Pixels& R, const RescaleSteps& t, int j0, int j1)
{
   const bool inPlace = S.data == R.data;
   // The source rows as the sampler reads them: in S, or in the copies kept aside.
   std::vector<const double*> sourceRows(S.ny + 2);
   for (int k = 0; k <= S.ny + 1; ++k) sourceRows[k] = S.Row(k);
   RowOrder plan;
   if (inPlace) {
      plan = PlanRowOrder(t.rows, j0, j1, S.ny);
   } else {
      for (int j = j0; j <= j1; ++j) plan.order.push_back(j);
   }
   const std::unique_ptr<double[]> keptRows(new double[size_t(plan.kept) * S.stride]); // copied in below
   long long nextKept = 0;
   const double sz = t.sz, z0 = t.z0;
   // The tilted heights of the source row being blended.
   std::vector<double> tilted(t.tilt ? S.nx + 2 : 0, 0.0);
   PrepareRow tiltRow;
   if (t.tilt)
      tiltRow = [&](int k, const double* row) {
         TiltedRow(*t.tilt, k, row, tilted.data(), S.nx);
         return tilted.data();
      };
   WithLanes([&](auto lanes) {
      typedef decltype(lanes) L;
      typedef typename L::D D;
      RowSampler<L> sampler(S, t.cols, S.nx, sourceRows.data(), tiltRow);
      const D szv = L::Splat(sz), z0v = L::Splat(z0);
      for (size_t at = 0; at < plan.order.size(); ++at) {
         const int j = plan.order[at];
         const bool last = at + 1 == plan.order.size();
         const int jNext = last ? j : plan.order[at + 1];
         double* out = R.Row(j);
         if (inPlace && plan.keep[j]) {
            double* copy = keptRows.get() + nextKept++ * S.stride;
            std::memcpy(copy, S.Row(j), sizeof(double) * S.stride);
            sourceRows[j] = copy;
         }
         if (!t.rows[j].inside) {
            // Voids, scaled as every sample is.
            const double scaledVoid = (0.0 - z0) * sz + z0;
            std::fill(out + 1, out + 1 + S.nx, scaledVoid);
            continue;
         }
         // z -> (z - z0) sz + z0 as each sample is written; the next row's result pixels
         // (and source row) are asked for meanwhile.
         const double* nextOut = R.Row(jNext);
         sampler.ForEachSample(
            t.rows[j], last ? nullptr : &t.rows[jNext],
            [&](int i, D z) {
               PrefetchForWrite(nextOut + i);
               L::Store(out + i, (z - z0v) * szv + z0v);
            },
            [&](int i, double z) { out[i] = (z - z0) * sz + z0; });
      }
   });
}

// Writes the rescaled pixels 1..nx x 1..ny of R from S (z -> (z - z0) sz + z0) and voids the
// outside ring. R may be S itself (see RescaleRows). Under implicit multithreading the rows
// are shared out in blocks; in place, where each block would read rows the others write, the
// blocks write scratch rows, copied into S once every block is done. A tilt's warnings are
// counted on each block's own rows of S before any is written over.
void RescalePixels(const ConstPixels& S, const Pixels& R, const Grid& g, double sx, double sy, double sz, double x0,
                   double y0, double z0, const TiltPlan* tilt)
{
   const RescaleSteps t(g, sx, sy, sz, x0, y0, z0, tilt);
   const int blocks = PixelPassBlocks(1, g.ny);
   auto rowsOf = [&](int b, int& j0, int& j1) {
      j0 = 1 + b * kRowsPerPassBlock;
      j1 = blocks == 1 ? g.ny : std::min(g.ny, j0 + kRowsPerPassBlock - 1);
   };
   std::vector<long long> tooFar(blocks, 0);
   const bool inPlace = S.data == R.data;
   if (blocks == 1) {
      if (tilt) tooFar[0] = TooFarInRows(*tilt, S, 1, g.ny);
      RescaleRows(S, R, t, 1, g.ny);
   } else {
      const ScratchValues scratch(inPlace ? R.stride * (R.ny + 2) : 0);
      const Pixels W{inPlace ? scratch.Data() : R.data, R.nx, R.ny, R.stride};
      ForEachBlock(blocks, [&](int b) {
         int j0, j1;
         rowsOf(b, j0, j1);
         if (tilt) tooFar[b] = TooFarInRows(*tilt, S, j0, j1);
         RescaleRows(S, W, t, j0, j1);
      });
      if (inPlace) CopyValues(R.Row(1), W.Row(1), std::size_t(R.stride) * R.ny);
   }
   ClearOutside(R, 1, g.nx, 1, g.ny);
   if (!tilt) return;
   long long far = 0;
   for (long long f : tooFar) far += f;
   ReportTooFar(*tilt, far);
}

Map2D* RescaledCopy(const Map2D& m, double sx, double sy, double sz, double x0, double y0, double z0,
                    const TiltPlan* tilt)
{
   if (!ArrayMatchesAxes("rescale", &m)) return NewDetachedCopy(m);        // an unchanged copy
   if (!RescaleArgumentsUsable(sx, sy, sz, x0, y0, z0)) return NewCopyOf(m); // an unchanged copy
   Map2D* result = NewLikeForOverwrite(m);
   const Grid g(m);
   RescalePixels(PixelsOf(m), PixelsOf(*result), g, sx, sy, sz, x0, y0, z0, tilt);
   ContentsWritten(*result, g.Pixels());
   return result;
}

bool RescaleArgumentsAllowed(double sx, double sy, double sz, double x0, double y0, double z0)
{
   return sx != 0 && sy != 0 && Finite(sx) && Finite(sy) && Finite(sz) && Finite(x0) && Finite(y0) && Finite(z0);
}

bool RescaleArgumentsUsable(double sx, double sy, double sz, double x0, double y0, double z0)
{
   if (!RescaleArgumentsAllowed(sx, sy, sz, x0, y0, z0)) {
      ReportError("rescale",
                  "scale factors along x and y must be finite and non-zero, and the centre and z factor finite.");
      return false;
   }
   return true;
}

// ---- Resizing ------------------------------------------------------------------------------

// The name of a resized map: the base (up to the last "_r") plus "_r<k>", the first k not
// held by the current directory.
std::string ResizedName(const char* name)
{
   std::string base(name);
   const size_t cut = base.rfind("_r");
   if (cut != std::string::npos) base.resize(cut);
   TDirectory* dir = TDirectory::CurrentDirectory();
   const TList* registered = dir ? dir->GetList() : nullptr;
   // Built as a string of any length (a fixed buffer would cut the suffix off a long name,
   // and every k would then give the same name), and looked up in the directory's list
   // itself: the directory's own FindObject misses names of 2048 characters or more, and
   // gROOT's reads a name holding '/' as a path.
   std::string candidate;
   for (int k = 1; k <= 99999998; ++k) {
      candidate = base + "_r" + std::to_string(k);
      if (!registered || !registered->FindObject(candidate.c_str())) break;
   }
   return candidate;
}

// Pixel count along one axis from a span in pixels (already truncated by the caller's
// formula), or 0 when it is not a count the library makes.
long long CountFrom(double span)
{
   if (!(span >= 1) || span > double(kMaxPixels)) return 0;
   return (long long)span;
}

// The edges lo..hi of the one void pixel of a refused request along an axis: one pixel of
// width w from lo, or from the map's low edge when lo is not finite; a pixel whose far edge
// would not be finite (pixels of infinite width) spans the map's whole axis instead, so that
// the new map's limits are finite.
void OneVoidPixel(const TAxis& axis, double w, double& lo, double& hi)
{
   if (!Finite(lo) || !Finite(lo + w)) lo = axis.GetXmin();
   hi = lo + w;
   if (!Finite(hi)) {
      lo = axis.GetXmin();
      hi = axis.GetXmax();
   }
}

// Made from a frame of one pixel, which the new map spreads over nx x ny zeros written in
// blocks: a frame of nx x ny pixels would have its zeros written, and dropped again, in this
// thread, and copying it would write them once more. Where the one-pixel frame is not a plain
// one (an entry buffer, from limits in the wrong order), the frame is made whole.
Map2D* NewResizedMap(const std::string& name, const char* title, int nx, const FrameLimits& x, int ny,
                     const FrameLimits& y)
{
   auto newFromFrame = [&](int frameNx, int frameNy) {
      TH2D frame(name.c_str(), title, frameNx, x.BuildLo(), x.BuildHi(), frameNy, y.BuildLo(), y.BuildHi());
      x.SetOn(*frame.GetXaxis());
      y.SetOn(*frame.GetYaxis());
      return NewZeroedLike(frame); // without copying the frame's zeros bin by bin
   };
   Map2D* resized = newFromFrame(1, 1);
   if ((nx == 1 && ny == 1) || SpreadSingleBin(*resized, nx, ny)) return resized;
   delete resized;
   return newFromFrame(nx, ny);
}

// ---- Rotation ------------------------------------------------------------------------------

// Pixel (i, j) of the map, or a void for a position outside 1..nx by 1..ny.
inline double PixelOrVoid(const ConstPixels& S, int i, int j)
{
   return (i >= 1 && i <= S.nx && j >= 1 && j <= S.ny) ? S(i, j) : 0.0;
}

// The range of k for which lo <= c0 + sign*k <= hi (sign +1 or -1).
struct KRange {
   long long lo, hi;
};
inline KRange RangeOf(long long c0, int sign, long long lo, long long hi)
{
   return sign > 0 ? KRange{lo - c0, hi - c0} : KRange{c0 - hi, c0 - lo};
}

// The k of ring r around (ic, jc) worth visiting: the walk visits, for k = -r..r-1, the pixels
// (ic+k, jc-r), (ic+r, jc+k), (ic-k, jc+r), (ic-r, jc-k) in that order, and only the k for
// which at least one of the four lies in the map add anything (the rest are voids), so a ring
// costs at most a few times the map's shorter side, not 8r. False when the ring lies wholly
// outside the map.
bool RingSpan(const ConstPixels& S, int ic, int jc, int r, KRange& span)
{
   const long long R = r;
   const bool bottom = jc - R >= 1 && jc - R <= S.ny, right = ic + R >= 1 && ic + R <= S.nx;
   const bool top = jc + R >= 1 && jc + R <= S.ny, left = ic - R >= 1 && ic - R <= S.nx;
   if (!bottom && !right && !top && !left) return false;
   long long kLo = R, kHi = -R - 1; // the hull of the sides' ranges, within -r..r-1
   auto widen = [&](bool side, KRange k) {
      if (!side) return;
      if (k.lo < kLo) kLo = k.lo;
      if (k.hi > kHi) kHi = k.hi;
   };
   widen(bottom, RangeOf(ic, +1, 1, S.nx));
   widen(right, RangeOf(jc, +1, 1, S.ny));
   widen(top, RangeOf(ic, -1, 1, S.nx));
   widen(left, RangeOf(jc, -1, 1, S.ny));
   span = KRange{std::max(kLo, -R), std::min(kHi, R - 1)};
   return true;
}

// The four pixels of ring r visited for k, in walk order, into v.
inline void RingPixels(const ConstPixels& S, int ic, int jc, int r, int k, double* v)
{
   v[0] = PixelOrVoid(S, ic + k, jc - r);
   v[1] = PixelOrVoid(S, ic + r, jc + k);
   v[2] = PixelOrVoid(S, ic - k, jc + r);
   v[3] = PixelOrVoid(S, ic - r, jc - k);
}

// Adds the data among the values v[0..count-1] to sum and n, one after the other.
inline void AddData(const double* v, long long count, double& sum, long long& n)
{
   for (long long m = 0; m < count; ++m)
      if (!IsVoid(v[m])) {
         sum += v[m];
         ++n;
      }
}

// The pivot height of the tilts: the centre pixel (nx/2, ny/2), void or not, counted once,
// then whole rings of data around it until at least a tenth of the map's data pixels
// (integer division) have been gathered. Positions outside the map are voids. Once the
// rings have covered the map, n holds every data pixel (and the centre), which is at least a
// tenth of them, so the loop ends there at the latest; the stop at a ring wholly outside
// the map is a guard that never changes the result.
//
// A ring's sides along y read one pixel per row, a cache line and often a page apart, so a
// walk ring after ring waits on memory for most of its pixels. Where the pool has threads,
// the rings are read in batches, each ring's pixels copied in walk order by a block of its
// own; the sum then runs over the copies ring after ring, as the walk would, and gives its
// bits.
double PivotHeight(const ConstPixels& S)
{
   const long long tenth = CountDataPixels(S) / 10;
   const int ic = S.nx / 2, jc = S.ny / 2;
   double sum = PixelOrVoid(S, ic, jc);
   long long n = 1;
   if (PixelPassBlocks(1, S.ny) == 1) {
      double v[4];
      KRange span;
      for (int r = 1; tenth > n; ++r) {
         if (!RingSpan(S, ic, jc, r, span)) break;
         for (long long k = span.lo; k <= span.hi; ++k) {
            RingPixels(S, ic, jc, r, int(k), v);
            AddData(v, 4, sum, n);
         }
      }
      return sum / n;
   }
   // Rings r..r + count - 1 at a time: at first every ring that the walk is sure to take (ring
   // r is taken while the rings inside it, at most 4 r (r - 1) pixels and the centre, hold
   // fewer than a tenth), then a quarter more at a time, up to kMaxBatchValues values held.
   constexpr long long kMaxBatchValues = 1 << 20;
   std::vector<int> rings;
   std::vector<KRange> spans;
   std::vector<long long> offsets; // ring b's values at [offsets[b], offsets[b + 1])
   std::unique_ptr<double[]> values; // written by the blocks before it is read
   long long held = 0;
   int r = 1;
   long long sure = 1;
   while (sure < tenth && 1 + 4 * sure * (sure + 1) < tenth) ++sure;
   long long count = sure;
   while (tenth > n) {
      rings.clear();
      spans.clear();
      offsets.assign(1, 0);
      bool outside = false; // the batch ends at a ring wholly outside the map
      for (; (long long)rings.size() < count && (rings.empty() || offsets.back() < kMaxBatchValues); ++r) {
         KRange span;
         if (!RingSpan(S, ic, jc, r, span)) {
            outside = true;
            break;
         }
         rings.push_back(r);
         spans.push_back(span);
         offsets.push_back(offsets.back() + 4 * std::max(0LL, span.hi - span.lo + 1));
      }
      if (offsets.back() > held) {
         held = offsets.back();
         values.reset(new double[held]);
      }
      ForEachBlock(int(rings.size()), [&](int b) {
         double* v = values.get() + offsets[b];
         for (long long k = spans[b].lo; k <= spans[b].hi; ++k, v += 4) RingPixels(S, ic, jc, rings[b], int(k), v);
      });
      for (std::size_t b = 0; b < rings.size() && tenth > n; ++b)
         AddData(values.get() + offsets[b], offsets[b + 1] - offsets[b], sum, n);
      if (outside) break;
      count = std::max(8LL, sure / 4);
   }
   return sum / n;
}

// The tilt warning's condition: the height's own shift along the tilt, |(z - z0) s| zunit2xy,
// exceeds one pixel.
inline bool TiltTooFar(double z, double z0, double s, double pixel, double zunit2xy)
{
   return std::fabs((z - z0) * s) * zunit2xy > pixel;
}

// Pixels 1..nx of a row of a tilt's work map from the row in of the map, the rise rowRise of
// every pixel or, where rises is given, rises[i] of pixel i.
template <class L>
void TiltRow(const double* in, double* out, int nx, double rowRise, const double* rises, const TiltOfHeights& t)
{
   typedef typename L::D D;
   const D z0 = L::Splat(t.z0), c = L::Splat(t.c), zero = L::Splat(0), rowRises = L::Splat(rowRise);
   int i = 1;
   for (; i + L::N - 1 <= nx; i += L::N) {
      const D z = L::Load(in + i);
      const D rise = rises ? L::Load(rises + i) : rowRises;
      L::Store(out + i, L::Select(z == zero, zero, (z - z0) * c + rise + z0));
   }
   for (; i <= nx; ++i) out[i] = t.Height(in[i], rises ? rises[i] : rowRise);
}

// How many of a row's pixels 1..nx (voids included) the tilt takes too far.
template <class L>
long long TooFarInRow(const double* in, int nx, const TiltOfHeights& t)
{
   typedef typename L::D D;
   typedef typename L::M M;
   const D z0 = L::Splat(t.z0), s = L::Splat(t.s), pixel = L::Splat(t.pixel), zunit2xy = L::Splat(t.zunit2xy);
   M magnitude;
   for (int l = 0; l < L::N; ++l) magnitude[l] = 0x7fffffffffffffffLL; // clears the sign: fabs
   M far = {};
   int i = 1;
   for (; i + L::N - 1 <= nx; i += L::N)
      far += (D)((M)((L::Load(in + i) - z0) * s) & magnitude) * zunit2xy > pixel;
   long long count = CountOf<L>(far);
   for (; i <= nx; ++i) count += TiltTooFar(in[i], t.z0, t.s, t.pixel, t.zunit2xy);
   return count;
}

TiltPlan PlanTilt(const Map2D& m, const TiltAxis& axis, double thetarad, double position, double z0)
{
   TiltPlan t;
   if (!ArrayMatchesAxes(axis.operation, &m)) {
      t.refused = NewDetachedCopy(m); // an unchanged copy
      return t;
   }
   if (!Finite(thetarad) || !Finite(position)) {
      ReportError(axis.operation, "the angle and the axis position must be finite numbers.");
      t.refused = NewCopyOf(m); // an unchanged copy
      return t;
   }
   const Grid g(m);
   const double c = std::cos(thetarad), s = std::sin(thetarad);
   // The rise of each row, (yj s)/zunit2xy, or of each column, -(xi s)/zunit2xy (adding the
   // negation subtracts, to the bit).
   const int n = axis.alongRows ? g.ny : g.nx;
   const double lo = axis.alongRows ? g.ymin : g.xmin, hi = axis.alongRows ? g.ymax : g.xmax;
   t.rise.resize(n + 1);
   for (int k = 1; k <= n; ++k) {
      // Written (k - 0.5)(hi - lo)/n, not PixelCentre's (k - 0.5) w: the two differ in
      // round-off, and this form decides the bits of the tilted heights.
      const double d = (k - 0.5) * (hi - lo) / n + lo - position;
      t.rise[k] = axis.alongRows ? (d * s) / Map2D::zunit2xy : -((d * s) / Map2D::zunit2xy);
   }
   t.axis = &axis;
   t.tilt = TiltOfHeights{z0, c, s, axis.alongRows ? g.wy : g.wx, Map2D::zunit2xy};
   t.usable = true;
   return t;
}

void TiltedRow(const TiltPlan& t, int k, const double* in, double* out, int nx)
{
   const bool alongRows = t.axis->alongRows;
   WithLanes([&](auto lanes) {
      TiltRow<decltype(lanes)>(in, out, nx, alongRows ? t.rise[k] : 0.0, alongRows ? nullptr : t.rise.data(), t.tilt);
   });
}

long long TooFarInRows(const TiltPlan& t, const ConstPixels& S, int j0, int j1)
{
   long long far = 0;
   WithLanes([&](auto lanes) {
      for (int j = j0; j <= j1; ++j) far += TooFarInRow<decltype(lanes)>(S.Row(j), S.nx, t.tilt);
   });
   return far;
}

void ReportTooFar(const TiltPlan& t, long long far)
{
   if (t.axis->warnOnce) far = std::min(far, 1LL);
   for (long long k = 0; k < far; ++k)
      ReportWarning(t.axis->operation, "loss of accuracy trying to rotate too far away from normal.");
}

} // namespace
