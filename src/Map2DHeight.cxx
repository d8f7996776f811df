// Height parameters of a surface (ISO 25178-2): the moments and extremes of the data pixels'
// heights about their mean.
#include "Map2D.h"
#include "detail/Checks.h"
#include "detail/Grid.h"

#include <cmath>
#include <limits>

using namespace Map2DDetail;

Map2D::SurfaceParameters Map2D::HeightParameters() const
{
   SurfaceParameters s;
   const double nan = std::numeric_limits<double>::quiet_NaN();
   if (!ArrayMatchesAxes("HeightParameters", this)) {
      s.Sa = s.Sq = s.Ssk = s.Sku = s.Sp = s.Sv = s.Sz = nan;
      return s;
   }
   const ConstPixels P = PixelsOf(static_cast<const TH2D&>(*this));
   double sum = 0;
   for (int j = 1; j <= P.ny; ++j) {
      const double* row = P.Row(j);
      for (int i = 1; i <= P.nx; ++i)
         if (!IsVoid(row[i])) {
            sum += row[i];
            ++s.n;
         }
   }
   if (s.n == 0) {
      s.Sa = s.Sq = s.Ssk = s.Sku = s.Sp = s.Sv = s.Sz = nan;
      return s;
   }
   // Heights from the mean, in a second pass: the central moments directly, without the
   // cancellation of moments about zero.
   const double mean = sum / s.n;
   double a = 0, q = 0, c = 0, k = 0, hi = -std::numeric_limits<double>::infinity(), lo = -hi;
   bool nonFinite = false;
   for (int j = 1; j <= P.ny; ++j) {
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
   if (nonFinite) {
      s.Sa = s.Sq = s.Ssk = s.Sku = s.Sp = s.Sv = s.Sz = nan;
      return s;
   }
   const double n = double(s.n), m2 = q / n;
   s.Sa = a / n;
   s.Sq = std::sqrt(m2);
   s.Ssk = c / n / (m2 * s.Sq);
   s.Sku = k / n / (m2 * m2);
   if (m2 == 0) s.Ssk = s.Sku = nan;
   s.Sp = hi;
   s.Sv = 0.0 - lo; // +0, not -0, for a flat map
   s.Sz = hi - lo;
   return s;
}
