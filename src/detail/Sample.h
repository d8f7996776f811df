// The void-aware blend of two samples and the bilinear sample built on it.
#ifndef MAP2D_DETAIL_SAMPLE_H
#define MAP2D_DETAIL_SAMPLE_H

#include "Grid.h"

namespace Map2DDetail {

// Void-aware blend of samples a and b with weights wa and wb (wa + wb = 1): a void whose
// weight exceeds one half makes the result void, a lighter void is ignored and the other
// sample taken whole (not renormalised).
inline double Blend(double a, double wa, double b, double wb)
{
   if (a == 0) return wa > 0.5 ? 0.0 : b;
   if (b == 0) return wb > 0.5 ? 0.0 : a;
   return a * wa + b * wb;
}

// The same value as Blend(a, wa, b, wb) from the same arithmetic, with the cases chosen by
// selects rather than jumps so that a row loop keeps no data-dependent branch.
inline double BlendSelect(double a, double wa, double b, double wb)
{
   const double mixed = a * wa + b * wb;
   const double bVoid = wb > 0.5 ? 0.0 : a;
   const double aVoid = wa > 0.5 ? 0.0 : b;
   const double r = b == 0 ? bVoid : mixed;
   return a == 0 ? aVoid : r;
}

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

} // namespace Map2DDetail

#endif
