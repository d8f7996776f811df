// Height parameters of a surface (ISO 25178-2): the moments and extremes of the data pixels'
// heights about their mean.
#include "Map2D.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/Threads.h"

#include <cmath>
#include <limits>
#include <vector>

using namespace Map2DDetail;

namespace {

// The sums of one block of rows, combined over the blocks in their order.
struct HeightSums {
   double sum = 0;
   long long n = 0;
   double a = 0, q = 0, c = 0, k = 0; // sums of |h|, h^2, h^3, h^4
   double hi = -std::numeric_limits<double>::infinity(), lo = std::numeric_limits<double>::infinity();
   bool nonFinite = false;
};

void SumHeights(const ConstPixels& P, int j0, int j1, HeightSums& s);
void SumMoments(const ConstPixels& P, int j0, int j1, double mean, HeightSums& s);
Map2D::SurfaceParameters NotANumber(Map2D::SurfaceParameters s);

} // namespace

Map2D::SurfaceParameters Map2D::HeightParameters() const
{
   SurfaceParameters s;
   if (!ArrayMatchesAxes("HeightParameters", this)) return NotANumber(s);
   const ConstPixels P = PixelsOf(static_cast<const TH2D&>(*this));
   const LineBlocks rows(P.ny, P.nx);
   std::vector<HeightSums> blocks(rows.count);
   ForEachBlock(rows.count, [&](int b) { SumHeights(P, rows.First(b), rows.Last(b), blocks[b]); });
   double sum = 0;
   for (const HeightSums& b : blocks) {
      sum += b.sum;
      s.n += b.n;
   }
   if (s.n == 0) return NotANumber(s);
   // Heights from the mean, in a second pass: the central moments directly, without the
   // cancellation of moments about zero.
   const double mean = sum / s.n;
   ForEachBlock(rows.count, [&](int b) { SumMoments(P, rows.First(b), rows.Last(b), mean, blocks[b]); });
   HeightSums m;
   for (const HeightSums& b : blocks) {
      m.a += b.a;
      m.q += b.q;
      m.c += b.c;
      m.k += b.k;
      m.hi = std::max(m.hi, b.hi);
      m.lo = std::min(m.lo, b.lo);
      m.nonFinite |= b.nonFinite;
   }
   if (m.nonFinite) return NotANumber(s);
   const double n = double(s.n), m2 = m.q / n;
   s.Sa = m.a / n;
   s.Sq = std::sqrt(m2);
   s.Ssk = m.c / n / (m2 * s.Sq);
   s.Sku = m.k / n / (m2 * m2);
   if (m2 == 0) s.Ssk = s.Sku = std::numeric_limits<double>::quiet_NaN();
   s.Sp = m.hi;
   s.Sv = 0.0 - m.lo; // +0, not -0, for a flat map
   s.Sz = m.hi - m.lo;
   return s;
}

namespace {

// The sum and count of the data pixels of rows j0..j1.
void SumHeights(const ConstPixels& P, int j0, int j1, HeightSums& s)
{
   // Summed in locals: the block's sums in memory could alias the pixels.
   double sum = 0;
   long long n = 0;
   for (int j = j0; j <= j1; ++j) {
      const double* row = P.Row(j);
      for (int i = 1; i <= P.nx; ++i)
         if (!IsVoid(row[i])) {
            sum += row[i];
            ++n;
         }
   }
   s.sum = sum;
   s.n = n;
}

// The moments and extremes of the heights h = z - mean of the data pixels of rows j0..j1.
void SumMoments(const ConstPixels& P, int j0, int j1, double mean, HeightSums& s)
{
   double a = 0, q = 0, c = 0, k = 0, hi = s.hi, lo = s.lo;
   bool nonFinite = false;
   for (int j = j0; j <= j1; ++j) {
      const double* row = P.Row(j);
      for (int i = 1; i <= P.nx; ++i) {
         if (IsVoid(row[i])) continue;
         const double h = row[i] - mean, h2 = h * h;
         nonFinite |= !std::isfinite(h);
         a += std::fabs(h);
         q += h2;
         c += h2 * h;
         k += h2 * h2;
         if (h > hi) hi = h;
         if (h < lo) lo = h;
      }
   }
   s.a = a;
   s.q = q;
   s.c = c;
   s.k = k;
   s.hi = hi;
   s.lo = lo;
   s.nonFinite = nonFinite;
}

// The parameters of a map refused, without data or with a non-finite height (n kept).
Map2D::SurfaceParameters NotANumber(Map2D::SurfaceParameters s)
{
   const double nan = std::numeric_limits<double>::quiet_NaN();
   s.Sa = s.Sq = s.Ssk = s.Sku = s.Sp = s.Sv = s.Sz = nan;
   return s;
}

} // namespace
