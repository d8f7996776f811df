// Form removal: the least-squares polynomial over the data pixels, subtracted from them. The
// terms are products of Legendre polynomials in the pixel coordinates mapped onto [-1, 1],
// nearly orthogonal over a regular grid, so the normal equations stay well conditioned for
// every degree allowed. They are solved through ROOT's singular value decomposition, at most
// 66 x 66: its singular values tell a layout of data that leaves some term free (which a
// Cholesky decomposition would report in a framework message of its own) from a fit.
#include "Map2D.h"
#include "detail/Messages.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/Threads.h"

#include <TDecompSVD.h>
#include <TMatrixDSym.h>
#include <TVectorD.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using namespace Map2DDetail;

// The helpers of the operations, declared here and defined after them.
namespace {

constexpr int kMaxDegree = 10;
// Beyond this condition number of the normal equations (the ratio of their extreme singular
// values) the data do not fix every term: the coefficients would carry more round-off than
// signal.
constexpr double kMaxCondition = 1e12;

struct Term {
   int a, b; // the degrees along x and along y
};

// The x polynomials P_0 .. P_{count - 1} pixel after pixel, P_a at pixel i at
// values[(i - 1) * count + a]: a row's pass reads them in one stream.
struct XPolynomials {
   int count;
   std::vector<double> values;
};

std::vector<Term> TermsOf(int xdegree, int ydegree);
std::vector<std::vector<double>> LegendreAtCentres(int degree, int n);
XPolynomials PixelByPixel(const std::vector<std::vector<double>>& px);
long long NormalEquations(const ConstPixels& P, const std::vector<Term>& terms, const XPolynomials& px,
                          const std::vector<std::vector<double>>& py, TMatrixDSym& A, TVectorD& r);
long long SumRows(const ConstPixels& P, int j0, int j1, const std::vector<Term>& terms, const XPolynomials& px,
                  const std::vector<std::vector<double>>& py, double* A, double* r);
long long SubtractFit(const Pixels& W, int j0, int j1, const std::vector<Term>& terms, const TVectorD& c,
                      const XPolynomials& px, const std::vector<std::vector<double>>& py);

} // namespace

Map2D& Map2D::RemovePolynomial(Int_t xdegree, Int_t ydegree)
{
   const char* op = "RemovePolynomial";
   if (!ArrayMatchesAxes(op, this)) return *this;
   if (xdegree < 0 || ydegree < 0 || xdegree > kMaxDegree || ydegree > kMaxDegree) {
      ReportError(op, "the degrees must lie in 0..%d, got %d and %d; map left unchanged.", kMaxDegree, xdegree,
                  ydegree);
      return *this;
   }
   const ConstPixels P = PixelsOf(static_cast<const TH2D&>(*this));
   const std::vector<Term> terms = TermsOf(xdegree, ydegree);
   const int M = int(terms.size());
   const XPolynomials px = PixelByPixel(LegendreAtCentres(xdegree, P.nx));
   const auto py = LegendreAtCentres(ydegree, P.ny);
   TMatrixDSym A(M);
   TVectorD c(M);
   // The usable pixels are counted in the same pass as the sums.
   const long long n = NormalEquations(P, terms, px, py, A, c);
   if (n < M) {
      ReportError(op, "degrees %d and %d need at least %d finite data pixels, the map has %lld; map left unchanged.",
                  xdegree, ydegree, M, n);
      return *this;
   }
   for (int t = 0; t < M; ++t)
      if (!std::isfinite(c(t))) {
         ReportError(op, "the heights are too large for the fit's sums (they overflow); map left unchanged.");
         return *this;
      }
   TDecompSVD svd(A);
   const bool decomposed = svd.Decompose();
   const TVectorD& sigma = svd.GetSig();
   if (!decomposed || !(sigma(0) <= kMaxCondition * sigma(M - 1))) {
      ReportError(op,
                  "the data pixels do not fix every term of degrees %d and %d (they lie too nearly on a "
                  "line or a curve of those degrees); map left unchanged.",
                  xdegree, ydegree);
      return *this;
   }
   svd.Solve(c);

   const Pixels W = PixelsOf(*this);
   const LineBlocks rows(W.ny, W.nx);
   std::vector<long long> written(rows.count, 0);
   ForEachBlock(rows.count, [&](int b) { written[b] = SubtractFit(W, rows.First(b), rows.Last(b), terms, c, px, py); });
   long long writes = 0;
   for (long long w : written) writes += w;
   ContentsWritten(*this, writes);
   return *this;
}

namespace {

// x^a y^b with a <= xdegree, b <= ydegree and a + b <= max(xdegree, ydegree).
std::vector<Term> TermsOf(int xdegree, int ydegree)
{
   std::vector<Term> terms;
   const int total = std::max(xdegree, ydegree);
   for (int b = 0; b <= ydegree; ++b)
      for (int a = 0; a <= xdegree && a + b <= total; ++a) terms.push_back({a, b});
   return terms;
}

// P_0 .. P_degree at the centres of n pixels spanning [-1, 1]: element [d][k - 1] for pixel k.
std::vector<std::vector<double>> LegendreAtCentres(int degree, int n)
{
   std::vector<std::vector<double>> P(degree + 1, std::vector<double>(n));
   for (int k = 1; k <= n; ++k) {
      // The centre in [-1, 1] coordinates, (2k - 1)/n - 1, not through PixelCentre: this form
      // decides the bits of the fitted terms.
      const double s = (2.0 * k - 1) / n - 1;
      P[0][k - 1] = 1;
      if (degree >= 1) P[1][k - 1] = s;
      for (int d = 1; d < degree; ++d)
         P[d + 1][k - 1] = ((2 * d + 1) * s * P[d][k - 1] - d * P[d - 1][k - 1]) / (d + 1);
   }
   return P;
}

bool Usable(double z)
{
   return !IsVoid(z) && std::isfinite(z);
}

// The products of the x polynomials over the usable pixels of one row (their lower triangle,
// [a (a + 1) / 2 + c] for c <= a) and their products with z; returns the row's usable pixels.
// N is fixed when compiled so that the sums are locals kept in registers while the row is
// walked (through arrays in memory each addition waited for the last one's store); each sum
// still adds its terms pixel after pixel, as a plain loop does.
template <int N>
long long SumRowProducts(const double* row, int nx, const double* p, double* xxOut, double* xzOut)
{
   double xx[N * (N + 1) / 2] = {}, xz[N] = {};
   long long n = 0;
   for (int i = 1; i <= nx; ++i, p += N) {
      const double z = row[i];
      if (!Usable(z)) continue;
      ++n;
#pragma GCC unroll 16
      for (int a = 0; a < N; ++a) {
         xz[a] += p[a] * z;
#pragma GCC unroll 16
         for (int c = 0; c <= a; ++c) xx[a * (a + 1) / 2 + c] += p[a] * p[c];
      }
   }
   std::copy(xx, xx + N * (N + 1) / 2, xxOut);
   std::copy(xz, xz + N, xzOut);
   return n;
}

// Subtracts sum over a of cx[a] P_a(i) from the usable pixels of one row; returns how many it
// wrote.
template <int N>
long long SubtractRowFit(double* row, int nx, const double* p, const double* cxIn)
{
   double cx[N];
   std::copy(cxIn, cxIn + N, cx);
   long long writes = 0;
   for (int i = 1; i <= nx; ++i, p += N) {
      if (!Usable(row[i])) continue;
      double fit = 0;
#pragma GCC unroll 16
      for (int a = 0; a < N; ++a) fit += cx[a] * p[a];
      row[i] -= fit;
      ++writes;
   }
   return writes;
}

// The row kernels for count x polynomials, count = 1 .. kMaxDegree + 1.
struct RowKernels {
   long long (*sum)(const double*, int, const double*, double*, double*);
   long long (*subtract)(double*, int, const double*, const double*);
};
template <int... K>
RowKernels KernelsFor(int count, std::integer_sequence<int, K...>)
{
   static const RowKernels kKernels[] = {{SumRowProducts<K + 1>, SubtractRowFit<K + 1>}...};
   return kKernels[count - 1];
}
RowKernels KernelsFor(int count)
{
   return KernelsFor(count, std::make_integer_sequence<int, kMaxDegree + 1>());
}

XPolynomials PixelByPixel(const std::vector<std::vector<double>>& px)
{
   const int count = int(px.size()), n = int(px[0].size());
   XPolynomials x{count, std::vector<double>(size_t(count) * n)};
   for (int i = 0; i < n; ++i)
      for (int a = 0; a < count; ++a) x.values[size_t(i) * count + a] = px[a][i];
   return x;
}

// The normal equations A c = r of the fit; returns the number of usable pixels. Each row's
// sums over x are taken first (products of the x polynomials, and with z), then spread over
// the terms with the row's y values: a pixel costs a few multiply-adds whatever the number of
// terms. The rows are summed in fixed blocks (LineBlocks), each block's count, lower triangle
// and right side apart, then added up block after block: the same sums whatever the number of
// threads.
long long NormalEquations(const ConstPixels& P, const std::vector<Term>& terms, const XPolynomials& px,
                          const std::vector<std::vector<double>>& py, TMatrixDSym& A, TVectorD& r)
{
   const int M = int(terms.size());
   const LineBlocks rows(P.ny, P.nx);
   // Block b's A(t, s), s <= t, at [b][t * M + s], and its r(t) at [b][M * M + t].
   std::vector<std::vector<double>> sums(rows.count);
   std::vector<long long> counts(rows.count, 0);
   ForEachBlock(rows.count, [&](int b) {
      sums[b].assign(size_t(M) * M + M, 0.0);
      counts[b] = SumRows(P, rows.First(b), rows.Last(b), terms, px, py, sums[b].data(), sums[b].data() + M * M);
   });
   long long n = 0;
   for (long long count : counts) n += count;
   for (const std::vector<double>& s : sums)
      for (int t = 0; t < M; ++t) {
         r(t) += s[M * M + t];
         for (int u = 0; u <= t; ++u) A(t, u) += s[t * M + u];
      }
   for (int t = 0; t < M; ++t)
      for (int u = 0; u < t; ++u) A(u, t) = A(t, u);
   return n;
}

// Adds rows j0..j1 to the lower triangle A (A[t * M + s], s <= t) and the right side r;
// returns their usable pixels.
long long SumRows(const ConstPixels& P, int j0, int j1, const std::vector<Term>& terms, const XPolynomials& px,
                  const std::vector<std::vector<double>>& py, double* A, double* r)
{
   const int nxp = px.count, M = int(terms.size());
   const RowKernels kernels = KernelsFor(nxp);
   std::vector<double> xx(nxp * (nxp + 1) / 2), xz(nxp);
   long long n = 0;
   for (int j = j0; j <= j1; ++j) {
      const long long usable = kernels.sum(P.Row(j), P.nx, px.values.data(), xx.data(), xz.data());
      if (usable == 0) continue;
      n += usable;
      for (int t = 0; t < M; ++t) {
         const Term& u = terms[t];
         const double yu = py[u.b][j - 1];
         r[t] += yu * xz[u.a];
         for (int s = 0; s <= t; ++s) {
            const Term& v = terms[s];
            const int hi = std::max(u.a, v.a), lo = std::min(u.a, v.a);
            A[t * M + s] += yu * py[v.b][j - 1] * xx[hi * (hi + 1) / 2 + lo];
         }
      }
   }
   return n;
}

// Subtracts the fit with coefficients c from the finite data pixels of rows j0..j1; returns
// how many it wrote. The fit's value at (i, j) is sum over terms of c_t Px_a(i) Py_b(j): per
// row, first the coefficient of each x polynomial.
long long SubtractFit(const Pixels& W, int j0, int j1, const std::vector<Term>& terms, const TVectorD& c,
                      const XPolynomials& px, const std::vector<std::vector<double>>& py)
{
   const int M = int(terms.size());
   const RowKernels kernels = KernelsFor(px.count);
   std::vector<double> cx(px.count);
   long long writes = 0;
   for (int j = j0; j <= j1; ++j) {
      std::fill(cx.begin(), cx.end(), 0.0);
      for (int t = 0; t < M; ++t) cx[terms[t].a] += c(t) * py[terms[t].b][j - 1];
      writes += kernels.subtract(W.Row(j), W.nx, px.values.data(), cx.data());
   }
   return writes;
}

} // namespace
