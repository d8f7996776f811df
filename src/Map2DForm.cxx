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

std::vector<Term> TermsOf(int xdegree, int ydegree);
std::vector<std::vector<double>> LegendreAtCentres(int degree, int n);
bool Usable(double z);
long long CountUsable(const ConstPixels& P);
void NormalEquations(const ConstPixels& P, const std::vector<Term>& terms, const std::vector<std::vector<double>>& px,
                     const std::vector<std::vector<double>>& py, TMatrixDSym& A, TVectorD& r);
void SumRows(const ConstPixels& P, int j0, int j1, const std::vector<Term>& terms,
             const std::vector<std::vector<double>>& px, const std::vector<std::vector<double>>& py, double* A,
             double* r);
long long SubtractFit(const Pixels& W, int j0, int j1, const std::vector<Term>& terms, const TVectorD& c,
                      const std::vector<std::vector<double>>& px, const std::vector<std::vector<double>>& py);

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
   const long long n = CountUsable(P);
   if (n < M) {
      ReportError(op, "degrees %d and %d need at least %d finite data pixels, the map has %lld; map left unchanged.",
                  xdegree, ydegree, M, n);
      return *this;
   }
   const auto px = LegendreAtCentres(xdegree, P.nx), py = LegendreAtCentres(ydegree, P.ny);
   TMatrixDSym A(M);
   TVectorD c(M);
   NormalEquations(P, terms, px, py, A, c);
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

long long CountUsable(const ConstPixels& P)
{
   const LineBlocks rows(P.ny, P.nx);
   std::vector<long long> counts(rows.count, 0);
   ForEachBlock(rows.count, [&](int b) {
      for (int j = rows.First(b); j <= rows.Last(b); ++j) {
         const double* row = P.Row(j);
         for (int i = 1; i <= P.nx; ++i) counts[b] += Usable(row[i]);
      }
   });
   long long n = 0;
   for (long long c : counts) n += c;
   return n;
}

// The normal equations A c = r of the fit. Each row's sums over x are taken first (products
// of the x polynomials, and with z), then spread over the terms with the row's y values: a
// pixel costs a few multiply-adds whatever the number of terms. The rows are summed in fixed
// blocks (LineBlocks), each block's lower triangle and right side apart, then added up block
// after block: the same sums whatever the number of threads.
void NormalEquations(const ConstPixels& P, const std::vector<Term>& terms, const std::vector<std::vector<double>>& px,
                     const std::vector<std::vector<double>>& py, TMatrixDSym& A, TVectorD& r)
{
   const int M = int(terms.size());
   const LineBlocks rows(P.ny, P.nx);
   // Block b's A(t, s), s <= t, at [b][t * M + s], and its r(t) at [b][M * M + t].
   std::vector<std::vector<double>> sums(rows.count);
   ForEachBlock(rows.count, [&](int b) {
      sums[b].assign(size_t(M) * M + M, 0.0);
      SumRows(P, rows.First(b), rows.Last(b), terms, px, py, sums[b].data(), sums[b].data() + M * M);
   });
   for (const std::vector<double>& s : sums)
      for (int t = 0; t < M; ++t) {
         r(t) += s[M * M + t];
         for (int u = 0; u <= t; ++u) A(t, u) += s[t * M + u];
      }
   for (int t = 0; t < M; ++t)
      for (int u = 0; u < t; ++u) A(u, t) = A(t, u);
}

// Adds rows j0..j1 to the lower triangle A (A[t * M + s], s <= t) and the right side r.
void SumRows(const ConstPixels& P, int j0, int j1, const std::vector<Term>& terms,
             const std::vector<std::vector<double>>& px, const std::vector<std::vector<double>>& py, double* A,
             double* r)
{
   const int nxp = int(px.size()), M = int(terms.size());
   std::vector<double> xx(nxp * nxp), xz(nxp);
   for (int j = j0; j <= j1; ++j) {
      std::fill(xx.begin(), xx.end(), 0.0);
      std::fill(xz.begin(), xz.end(), 0.0);
      const double* row = P.Row(j);
      bool any = false;
      for (int i = 1; i <= P.nx; ++i) {
         const double z = row[i];
         if (!Usable(z)) continue;
         any = true;
         for (int a = 0; a < nxp; ++a) {
            const double pa = px[a][i - 1];
            xz[a] += pa * z;
            for (int c = 0; c <= a; ++c) xx[a * nxp + c] += pa * px[c][i - 1];
         }
      }
      if (!any) continue;
      for (int t = 0; t < M; ++t) {
         const Term& u = terms[t];
         const double yu = py[u.b][j - 1];
         r[t] += yu * xz[u.a];
         for (int s = 0; s <= t; ++s) {
            const Term& v = terms[s];
            const int hi = std::max(u.a, v.a), lo = std::min(u.a, v.a);
            A[t * M + s] += yu * py[v.b][j - 1] * xx[hi * nxp + lo];
         }
      }
   }
}

// Subtracts the fit with coefficients c from the finite data pixels of rows j0..j1; returns
// how many it wrote. The fit's value at (i, j) is sum over terms of c_t Px_a(i) Py_b(j): per
// row, first the coefficient of each x polynomial.
long long SubtractFit(const Pixels& W, int j0, int j1, const std::vector<Term>& terms, const TVectorD& c,
                      const std::vector<std::vector<double>>& px, const std::vector<std::vector<double>>& py)
{
   const int M = int(terms.size());
   std::vector<double> cx(px.size());
   long long writes = 0;
   for (int j = j0; j <= j1; ++j) {
      std::fill(cx.begin(), cx.end(), 0.0);
      for (int t = 0; t < M; ++t) cx[terms[t].a] += c(t) * py[terms[t].b][j - 1];
      double* row = W.Row(j);
      for (int i = 1; i <= W.nx; ++i) {
         if (!Usable(row[i])) continue;
         double fit = 0;
         for (size_t a = 0; a < cx.size(); ++a) fit += cx[a] * px[a][i - 1];
         row[i] -= fit;
         ++writes;
      }
   }
   return writes;
}

} // namespace
