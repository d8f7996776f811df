// References for the field solvers written from their definitions and solved by ROOT's dense
// TDecompSVD: the Green's function's patch system and the harmonic fit. The solver tests
// compare the library with them; the benchmark's solver table times them beside it.
// Header-only, with nothing of the test framework, so that both can include it.
#ifndef MAP2D_TESTS_SVDREFERENCES_H
#define MAP2D_TESTS_SVDREFERENCES_H

#include "Map2D.h"

#include <TAxis.h>
#include <TDecompSVD.h>
#include <TMatrixD.h>
#include <TVectorD.h>

#include <cmath>
#include <vector>

namespace svdref {

inline double PixelWidth(const TAxis* a)
{
   return (a->GetXmax() - a->GetXmin()) / a->GetNbins();
}

/// The centre of pixel i (any integer, outside the map too) along an axis.
inline double Centre(const TAxis* a, int i)
{
   return a->GetXmin() + (i - 0.5) * PixelWidth(a);
}

/// ln(r)/(2 pi) about (x0, y0) at the centre of pixel (i, j), r^2 raised by 1e-50.
inline double FreeSpace(const Map2D& m, int i, int j, double x0, double y0)
{
   const double X = Centre(m.GetXaxis(), i) - x0, Y = Centre(m.GetYaxis(), j) - y0;
   return std::log(X * X + Y * Y + 1e-50) / (4 * M_PI);
}

/// The Green's function's patch of n x n pixels from pixel (i1, j1), source in pixel (i0, j0)
/// at (x0, y0): the whole n^2 x n^2 system as written out in the definition (variable (p, q)
/// is element q*n + p, its equation row p*n + q; border rows fix the map's value, or the
/// free-space value outside the map), solved by ROOT's dense SVD. Empty when the
/// decomposition fails.
inline std::vector<double> DenseSvdPatchSolution(const Map2D& m, int n, int i1, int j1, int i0, int j0, double x0,
                                                 double y0)
{
   const double dx = PixelWidth(m.GetXaxis()), dy = PixelWidth(m.GetYaxis());
   const int N = n * n;
   TMatrixD A(N, N);
   TVectorD b(N);
   for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q) {
         const int row = p * n + q, k = q * n + p, i = i1 + p, j = j1 + q;
         if (p == 0 || q == 0 || p == n - 1 || q == n - 1) {
            A(row, k) = 1;
            b[row] = FreeSpace(m, i, j, x0, y0); // the map's value where the patch is on the map
         } else {
            A(row, k) = -2 / (dy * dy) - 2 / (dx * dx);
            A(row, k - n) = A(row, k + n) = 1 / (dy * dy);
            A(row, k - 1) = A(row, k + 1) = 1 / (dx * dx);
            b[row] = i == i0 && j == j0 ? 1 / (dx * dy) : 0;
         }
      }
   TDecompSVD svd(A, 0);
   if (!svd.Decompose()) return {};
   svd.Solve(b);
   return std::vector<double>(b.GetMatrixArray(), b.GetMatrixArray() + N);
}

/// The harmonic fit as defined: F_k = pow(s, n/2) cos(n phi) or sin(n phi), n = (k + 1)/2,
/// about the map's centre, at the samples (pixels where selected(i, j), i outer, j inner, at
/// the axes' bin centres), solved by ROOT's TDecompSVD: its rank count and the fitted function
/// at every pixel centre.
struct RootFit {
   int rank = 0, samples = 0;
   std::vector<double> atPixels; // pixel (i, j) at (i - 1)*ny + j - 1
};

template <class Selected>
RootFit RootHarmonicFit(const Map2D& m, Selected selected)
{
   const TAxis *ax = m.GetXaxis(), *ay = m.GetYaxis();
   const int nx = ax->GetNbins(), ny = ay->GetNbins();
   const double W = ax->GetXmax() - ax->GetXmin(), H = ay->GetXmax() - ay->GetXmin();
   const double xc = (ax->GetXmin() + ax->GetXmax()) / 2, yc = (ay->GetXmin() + ay->GetXmax()) / 2;
   const double R2 = (W * W + H * H) / 4;
   std::vector<double> xs, ys, zs;
   for (int i = 1; i <= nx; ++i)
      for (int j = 1; j <= ny; ++j)
         if (selected(i, j)) {
            xs.push_back(ax->GetBinCenter(i));
            ys.push_back(ay->GetBinCenter(j));
            zs.push_back(m.GetBinContent(i, j));
         }
   const int P = int(xs.size());
   auto F = [&](int k, double x, double y) {
      const double X = x - xc, Y = y - yc, s = (X * X + Y * Y) / R2, phi = std::atan2(Y, X);
      const int n = (k + 1) / 2;
      return std::pow(s, n / 2.0) * (k % 2 == 0 ? std::cos(n * phi) : std::sin(n * phi));
   };
   TMatrixD A(P, P);
   TVectorD a(P);
   for (int p = 0; p < P; ++p) {
      for (int k = 0; k < P; ++k) A(p, k) = F(k, xs[p], ys[p]);
      a[p] = zs[p];
   }
   TDecompSVD svd(A, 0);
   RootFit fit;
   if (!svd.Decompose()) return fit;
   svd.Solve(a);
   while (fit.rank < P && !(svd.GetSig()[fit.rank] < 1e-300)) ++fit.rank;
   auto value = [&](double x, double y) {
      double v = 0;
      for (int k = 0; k < P; ++k) v += F(k, x, y) * a[k];
      return v;
   };
   fit.samples = P;
   for (int i = 1; i <= nx; ++i)
      for (int j = 1; j <= ny; ++j) fit.atPixels.push_back(value(Centre(ax, i), Centre(ay, j)));
   return fit;
}

} // namespace svdref

#endif
