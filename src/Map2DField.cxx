// Vector-field operators: gradient, divergence and curl removal.
//
// A field is a pair of maps on one grid: Vx(i,j) sits on the link from pixel (i,j) to
// (i+1,j) and Vy(i,j) on the link from (i,j) to (i,j+1). The gradient therefore takes forward
// differences and the divergence backward ones, so that one after the other gives the
// five-point Laplacian.
#include "Map2D.h"
#include "detail/Messages.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/Lanes.h"
#include "detail/MapBuilders.h"
#include "detail/HistogramStorage.h"
#include "detail/Threads.h"

#include <TROOT.h>

#include <algorithm>
#include <vector>

using namespace Map2DDetail;

namespace {

class ColumnStrip;

constexpr int kStripColumns = 16;

void AssignRingForOverwriteKeepingName(Map2D& target, const Map2D& source);
template <class L>
inline typename L::D LinkDifference(typename L::D here, typename L::D next, typename L::D d);
template <class L, bool kX, bool kY>
long long ForwardDifferences(const ConstPixels& Z, const Pixels& GX, const Pixels& GY, double dx, double dy, int j0,
                             int j1);
template <class L, bool kSum>
void BackwardDifferences(const ConstPixels& X, const ConstPixels& Y, const Pixels& D, double wx, double wy, int j0,
                         int j1, double* sum);
double SumByRows(const ConstPixels& D);
template <class Complete, class Measured, class Step>
void RebuildLine(std::vector<double>& line, int links, Complete complete, Measured measured, Step step);
void RebuildRows(const ConstPixels& X, const ConstPixels& Y, const Pixels& T, double dx, double dy, bool inPlace);
void RebuildColumns(const ConstPixels& X, const ConstPixels& Y, const Pixels& T, double dx, double dy, bool inPlace);

// Columns i0 .. i0+columns-1 of a map, copied column by column: a walk up a column then reads
// memory in order, and the map's rows are read a few cache lines at a time.
class ColumnStrip {
public:
   ColumnStrip(const ConstPixels& P, int i0, int columns) : i0_(i0), ny_(P.ny), v_(size_t(columns) * P.ny)
   {
      for (int j = 1; j <= ny_; ++j) {
         const double* row = P.Row(j) + i0;
         for (int c = 0; c < columns; ++c) v_[size_t(c) * ny_ + (j - 1)] = row[c];
      }
   }
   double operator()(int i, int j) const { return v_[size_t(i - i0_) * ny_ + (j - 1)]; }

private:
   int i0_, ny_;
   std::vector<double> v_;
};

} // namespace

Int_t Map2D::Gradient(Map2D* Vx, Map2D* Vy) const
{
   if (!Vx && !Vy) return 0;
   if (!ArrayMatchesAxes("Gradient", this) || !ArrayMatchesAxes("Gradient", Vx, "Vx") ||
       !ArrayMatchesAxes("Gradient", Vy, "Vy"))
      return 0;
   if (Vx == this || Vy == this) {
      ReportError("Gradient", "Vx and Vy must be maps other than this one.");
      return 0;
   }
   if (Vx == Vy) {
      ReportError("Gradient", "Vx and Vy must be two different maps.");
      return 0;
   }
   // Every link but those of the last column and row is written below.
   const int columns = GetNbinsX() - 1, rows = GetNbinsY() - 1;
   if (Vx) AssignForOverwriteKeepingName(*Vx, *this, columns, rows);
   if (Vy) AssignForOverwriteKeepingName(*Vy, *this, columns, rows);
   const double dx = GetXaxis()->GetBinWidth(1), dy = GetYaxis()->GetBinWidth(1);

   ConstPixels Z = PixelsOf(*this);
   const Pixels GX = Vx ? PixelsOf(*Vx) : Pixels{}, GY = Vy ? PixelsOf(*Vy) : Pixels{};
   // The rows are computed alone, in blocks; the counts of the blocks are added.
   std::vector<long long> counts(std::max(Z.ny, 1), 0);
   ForEachLineBlock(1, Z.ny, Z.nx, [&](int j0, int j1) {
      WithLanes([&](auto lanes) {
         typedef decltype(lanes) L;
         if (Vx && Vy)
            counts[j0] = ForwardDifferences<L, true, true>(Z, GX, GY, dx, dy, j0, j1);
         else if (Vx)
            counts[j0] = ForwardDifferences<L, true, false>(Z, GX, GY, dx, dy, j0, j1);
         else
            counts[j0] = ForwardDifferences<L, false, true>(Z, GX, GY, dx, dy, j0, j1);
      });
   });
   long long nonZero = 0;
   for (long long c : counts) nonZero += c;

   const long long writes = (long long)(Z.nx - 1) * (Z.ny - 1);
   if (Vx && writes) ContentsWritten(*Vx, writes);
   if (Vy && writes) ContentsWritten(*Vy, writes);
   return Int_t(nonZero);
}

Double_t Map2D::Divergence(const Map2D* Vx, const Map2D* Vy)
{
   if (!NotNull("Divergence", Vx, "Vx") || !NotNull("Divergence", Vy, "Vy")) return 0;
   if (!ArrayMatchesAxes("Divergence", this) || !ArrayMatchesAxes("Divergence", Vx, "Vx") ||
       !ArrayMatchesAxes("Divergence", Vy, "Vy"))
      return 0;
   if (Vx == this || Vy == this) {
      ReportError("Divergence", "Vx and Vy must be maps other than this one.");
      return 0;
   }
   const Grid g(*Vx);
   if (!SameAxes(*Vx, *Vy)) {
      ReportError("Divergence", "the two input maps have different pixel dimensions or axis bounds.");
      return 0;
   }
   AssignRingForOverwriteKeepingName(*this, *Vx);

   ConstPixels X = PixelsOf(*Vx), Y = PixelsOf(*Vy);
   Pixels D = PixelsOf(*this);
   std::fill(D.Row(1) + 1, D.Row(1) + 1 + D.nx, 0.0);
   // Under implicit multithreading the rows are computed alone, in blocks, and summed
   // afterwards in this thread; otherwise in one pass that sums as it goes, in the same order.
   double sum = 0;
   if (ROOT::IsImplicitMTEnabled()) {
      ForEachLineBlock(2, D.ny + 1, D.nx, [&](int j0, int j1) {
         WithLanes([&](auto lanes) {
            BackwardDifferences<decltype(lanes), false>(X, Y, D, g.wx, g.wy, j0, j1, nullptr);
         });
      });
      sum = SumByRows(D);
   } else {
      WithLanes([&](auto lanes) { BackwardDifferences<decltype(lanes), true>(X, Y, D, g.wx, g.wy, 2, D.ny + 1, &sum); });
   }
   ContentsWritten(*this, (long long)D.nx * D.ny);
   return sum * g.wx * g.wy;
}

Map2D& Map2D::Uncurl(const Map2D* Vx, const Map2D* Vy, Int_t comp)
{
   if (!NotNull("Uncurl", Vx, "Vx") || !NotNull("Uncurl", Vy, "Vy")) return *this;
   if (!ArrayMatchesAxes("Uncurl", this) || !ArrayMatchesAxes("Uncurl", Vx, "Vx") ||
       !ArrayMatchesAxes("Uncurl", Vy, "Vy"))
      return *this;
   if (!SameAxes(*Vx, *this) || !SameAxes(*Vy, *this)) {
      ReportError("Uncurl", "the input maps have different pixel dimensions or axis bounds.");
      return *this;
   }
   const Grid g(*this);
   const double dx = g.wx, dy = g.wy;
   // This map may be Vx or Vy: a line is written only after its reads and those of the line
   // before (see RebuildRows and RebuildColumns).
   ConstPixels X = PixelsOf(*Vx), Y = PixelsOf(*Vy);
   Pixels T = PixelsOf(*this);
   const bool inPlace = this == Vx || this == Vy;
   long long writes = 0;
   if (comp == 0) {
      RebuildColumns(X, Y, T, dx, dy, inPlace);
      writes = (long long)(g.nx - 1) * g.ny;
   } else {
      RebuildRows(X, Y, T, dx, dy, inPlace);
      writes = (long long)g.nx * (g.ny - 1);
   }
   if (writes > 0) ContentsWritten(*this, writes);
   return *this;
}

// ---- Helpers ------------------------------------------------------------------------------

namespace {

// AssignGridKeepingName(target, source) for a target whose pixels 1..nx x 1..ny are all
// written next: only the outside ring of the source's pixels is copied, the pixels inside
// hold whatever their memory held.
void AssignRingForOverwriteKeepingName(Map2D& target, const Map2D& source)
{
   if (!CopyAllButPixels(source, target)) {
      AssignGridKeepingName(target, source);
      return;
   }
   ConstPixels S = PixelsOf(source);
   Pixels T = PixelsOf(target);
   std::copy(S.Row(0), S.Row(0) + S.stride, T.Row(0));
   std::copy(S.Row(S.ny + 1), S.Row(S.ny + 1) + S.stride, T.Row(T.ny + 1));
   for (int j = 1; j <= S.ny; ++j) {
      T(0, j) = S(0, j);
      T(T.nx + 1, j) = S(S.nx + 1, j);
   }
}

// The forward difference (next - here) / d of a link, 0 where the product of its two samples
// is 0 (a void at either end), L::N links at a time.
template <class L>
inline typename L::D LinkDifference(typename L::D here, typename L::D next, typename L::D d)
{
   const typename L::D zero = L::Splat(0);
   return L::Select(next * here == zero, zero, (next - here) / d);
}

// The forward differences of rows j0..j1-1 (within 1..ny-1), columns 1..nx-1; a link
// touching a void (a product of the two samples equal to 0) gets 0. Returns the number of
// pixels with a non-zero component. The pixels are independent, so the rows run in memory
// order, L::N pixels at a time (the divisions dominate, and the vector unit does L::N at once).
template <class L, bool kX, bool kY>
long long ForwardDifferences(const ConstPixels& Z, const Pixels& GX, const Pixels& GY, double dx, double dy, int j0,
                             int j1)
{
   typedef typename L::D D;
   const D dxv = L::Splat(dx), dyv = L::Splat(dy), zero = L::Splat(0);
   long long nonZero = 0;
   for (int j = j0; j < j1; ++j) {
      const double* z = Z.Row(j);
      const double* up = Z.Row(j + 1);
      double* gx = kX ? GX.Row(j) : nullptr;
      double* gy = kY ? GY.Row(j) : nullptr;
      typename L::M counts = {};
      int i = 1;
      for (; i + L::N - 1 < Z.nx; i += L::N) {
         const D here = L::Load(z + i);
         D cx = zero, cy = zero;
         if (kX) {
            cx = LinkDifference<L>(here, L::Load(z + i + 1), dxv);
            L::Store(gx + i, cx);
         }
         if (kY) {
            cy = LinkDifference<L>(here, L::Load(up + i), dyv);
            L::Store(gy + i, cy);
         }
         counts += (typename L::M)((cx != zero) | (cy != zero));
      }
      nonZero += CountOf<L>(counts);
      for (; i < Z.nx; ++i) {
         double cx = 0, cy = 0;
         if (kX) {
            cx = (z[i + 1] * z[i] == 0) ? 0.0 : (z[i + 1] - z[i]) / dx;
            gx[i] = cx;
         }
         if (kY) {
            cy = (up[i] * z[i] == 0) ? 0.0 : (up[i] - z[i]) / dy;
            gy[i] = cy;
         }
         if (cx != 0 || cy != 0) ++nonZero;
      }
   }
   return nonZero;
}

// Divergence rows j0..j1-1 (within 2..ny) of D from the backward differences; a pixel
// without its four links gets +0. With kSum, each pixel is also added to *sum as it is
// written, in row order (the same sum SumByRows takes afterwards); a template flag, so that
// the pass without the sum pays no test per pixel.
template <class L, bool kSum>
void BackwardDifferences(const ConstPixels& X, const ConstPixels& Y, const Pixels& D, double wx, double wy, int j0,
                         int j1, double* sum)
{
   typedef typename L::D V;
   const V wxv = L::Splat(wx), wyv = L::Splat(wy), zero = L::Splat(0);
   double total = kSum ? *sum : 0;
   for (int j = j0; j < j1; ++j) {
      const double *x = X.Row(j), *y = Y.Row(j), *yDown = Y.Row(j - 1);
      double* d = D.Row(j);
      d[1] = 0;
      int i = 2;
      for (; i + L::N - 1 <= D.nx; i += L::N) {
         const V a = L::Load(x + i), b = L::Load(x + i - 1), c = L::Load(y + i), e = L::Load(yDown + i);
         const V div = L::Select(a * b * e * c == zero, zero, (a - b) / wxv + (c - e) / wyv);
         L::Store(d + i, div);
         if (kSum)
            for (int l = 0; l < L::N; ++l) total += div[l];
      }
      for (; i <= D.nx; ++i) {
         const double a = x[i], b = x[i - 1], c = y[i], e = yDown[i];
         if (a * b * e * c == 0) {
            d[i] = 0;
            continue;
         }
         d[i] = (a - b) / wx + (c - e) / wy;
         if (kSum) total += d[i];
      }
   }
   if (kSum) *sum = total;
}

// The sum of pixels 2..nx x 2..ny of D taken pixel by pixel in row order (the order its
// rounding follows). A pixel without its four links adds +0, which leaves the sum's bits as
// they were (it is never -0).
double SumByRows(const ConstPixels& D)
{
   double sum = 0;
   for (int j = 2; j <= D.ny; ++j) {
      const double* d = D.Row(j);
      for (int i = 2; i <= D.nx; ++i) sum += d[i];
   }
   return sum;
}

// One line of the curl-free rebuild. Along the line, pixel k (1-based) of the rebuilt
// component R is measured as measured(k) and its neighbour k+1 differs from it by step(k)
// when plaquette k is complete (complete(k)). Chains start at the first pixel of each run of
// complete plaquettes with the measured value; the line's offset is the mean residual
// (measured - rebuilt) of all its samples. line[k-1] ends holding pixel k, 0 for a void.
template <class Complete, class Measured, class Step>
void RebuildLine(std::vector<double>& line, int links, Complete complete, Measured measured, Step step)
{
   std::fill(line.begin(), line.end(), 0.0);
   double residuals = 0, samples = 0;
   for (int k = 1; k <= links; ++k) {
      if (!complete(k)) {
         line[k] = 0;
         continue;
      }
      if (line[k - 1] == 0) {
         line[k - 1] = measured(k);
         samples += 1;
      }
      line[k] = line[k - 1] + step(k);
      residuals += measured(k + 1) - line[k];
      samples += 1;
   }
   const double offset = samples > 0 ? residuals / samples : 0.0;
   for (double& v : line)
      if (v != 0) v += offset;
}

// Vy rebuilt along rows 1 .. ny-1 of T from the steps of Vx between rows j and j + 1 (ratio
// dx/dy). Row j reads the inputs' rows j and j + 1 only and is made alone, so the rows are
// shared out in blocks. When T is one of the inputs (inPlace), the first row of each block is
// written only once every block is done: the last row of the block before reads it.
void RebuildRows(const ConstPixels& X, const ConstPixels& Y, const Pixels& T, double dx, double dy, bool inPlace)
{
   std::vector<std::vector<double>> held(inPlace ? T.ny : 0);
   ForEachLineBlock(1, T.ny, T.nx, [&](int j0, int j1) {
      std::vector<double> line(T.nx);
      for (int j = j0; j < j1; ++j) {
         RebuildLine(
            line, T.nx - 1, [&](int i) { return CompletePlaquette(X, Y, i, j); }, [&](int i) { return Y(i, j); },
            [&](int i) { return (X(i, j + 1) - X(i, j)) * dx / dy; });
         if (inPlace && j == j0)
            held[j] = line;
         else
            std::copy(line.begin(), line.end(), T.Row(j) + 1);
      }
   });
   for (int j = 0; j < int(held.size()); ++j)
      if (!held[j].empty()) std::copy(held[j].begin(), held[j].end(), T.Row(j) + 1);
}

// Vx rebuilt up columns 1 .. nx-1 of T from the steps of Vy between columns i and i + 1, in
// strips of kStripColumns columns: each strip copies the columns it reads (its own and the
// next one), rebuilds them and writes them back row by row. Strips are made alone and shared
// out in blocks; when T is one of the inputs (inPlace), the first column of each strip is
// written only once every strip is done, as in RebuildRows.
void RebuildColumns(const ConstPixels& X, const ConstPixels& Y, const Pixels& T, double dx, double dy, bool inPlace)
{
   const int nx = T.nx, ny = T.ny;
   const int strips = (nx - 1 + kStripColumns - 1) / kStripColumns;
   std::vector<std::vector<double>> held(inPlace ? std::max(strips, 0) : 0);
   ForEachLineBlock(0, strips, kStripColumns * ny, [&](int s0, int s1) {
      std::vector<double> line(ny), rebuilt(size_t(kStripColumns) * ny);
      for (int s = s0; s < s1; ++s) {
         const int i0 = 1 + s * kStripColumns, i1 = std::min(nx, i0 + kStripColumns);
         const ColumnStrip x(X, i0, i1 - i0 + 1), y(Y, i0, i1 - i0 + 1);
         for (int i = i0; i < i1; ++i) {
            RebuildLine(
               line, ny - 1, [&](int j) { return CompletePlaquette(x, y, i, j); }, [&](int j) { return x(i, j); },
               [&](int j) { return (y(i + 1, j) - y(i, j)) * dy / dx; });
            std::copy(line.begin(), line.end(), rebuilt.begin() + size_t(i - i0) * ny);
         }
         const int c0 = inPlace ? 1 : 0;
         if (inPlace) held[s].assign(rebuilt.begin(), rebuilt.begin() + ny);
         for (int j = 1; j <= ny; ++j) {
            double* row = T.Row(j) + i0;
            for (int c = c0; c < i1 - i0; ++c) row[c] = rebuilt[size_t(c) * ny + (j - 1)];
         }
      }
   });
   for (int s = 0; s < int(held.size()); ++s)
      for (int j = 1; j <= ny; ++j) T(1 + s * kStripColumns, j) = held[s][j - 1];
}

} // namespace
