// Field solvers: one relaxation sweep of Poisson's equation (PoissonIter), the Green's
// function of the five-point Laplacian (GreensFunction), the harmonic fit of given values
// (LaplaceSolve) and the direct Poisson solution built from the last two (PoissonSolve).
// Sign convention throughout: laplacian(phi) = +rho.
#include "Map2D.h"
#include "detail/Messages.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/MapBuilders.h"
#include "detail/WorkMapNames.h"
#include "detail/Threads.h"
#include "detail/Svd.h"
#include "detail/Lanes.h"

#include <TDecompSparse.h>
#include <TDirectory.h>
#include <TError.h>
#include <TMatrixD.h>
#include <TMatrixDSparse.h>
#include <TVectorD.h>
#include <TVirtualFFT.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>
#include <typeinfo>
#include <vector>

using namespace Map2DDetail;

namespace {

class OutsideDirectories;
struct WorkMapDeleter;
struct FreeSpace;
struct Patch;
class PatchSystem;
struct Samples;
class FftSuperposition;

// The largest fit LaplaceSolve makes: its P x P system may hold at most kMaxPixels elements.
constexpr long long kMaxFitSamples = 11585;
static_assert(kMaxFitSamples * kMaxFitSamples <= kMaxPixels && (kMaxFitSamples + 1) * (kMaxFitSamples + 1) > kMaxPixels,
              "kMaxFitSamples is the largest P with P*P <= kMaxPixels");
using WorkMap = std::unique_ptr<Map2D, WorkMapDeleter>;

// The width of the strips of columns in which CollectSamples looks for its samples.
constexpr int kSampleStrip = 64;

// The FFT's transforms are at most this many points (each of the five arrays it holds then
// takes 128 MB); larger ones are summed directly.
constexpr double kMaxFftPoints = double(1 << 24);

WorkMap NewWorkMap(const char* name, const char* title, int nx, double xmin, double xmax, int ny, double ymin,
                   double ymax);
bool LaplacianUsable(const char* operation, const Grid& g);
bool RelaxationUsable(const char* operation, const Grid& g);
bool CoefficientsFinite(const char* operation, const Grid& g, bool finite);
double BasisRadiusSquared(double width, double height);
bool BasisUsable(const char* operation, const TH1& m);
bool SameGridAs(const char* operation, const Map2D& self, const Map2D* other, const char* what);
bool FitSizeAccepted(const char* operation, long long samples);
double RelaxInto(const ConstPixels& phi, const ConstPixels& rho, const ConstPixels* mask, const Grid& g,
                 const Pixels& delta);
double RelaxInPlace(const Pixels& phi, const ConstPixels& rho, const ConstPixels* mask, const Grid& g);
int PixelHolding(double u);
inline bool OnMap(int i, int j, const Grid& g);
Patch PatchAround(int i0, int j0, const Grid& g, bool& warned);
bool GreenArguments(const Grid& g, double x0, double y0);
bool GreenPatch(const Grid& g, double x0, double y0, int& i0, int& j0, Patch& patch);
inline bool IsSample(const ConstPixels& map, const ConstPixels* mask, int i, int j);
long long CountSamples(const Map2D& m, const Map2D* mask);
Samples CollectSamples(const Map2D& m, const Map2D* mask, long long count);
Int_t RankOf(const std::vector<double>& sig);
template <class Term>
void EachHarmonic(double re, double im, int count, Term term);
long long CountDataOfSum(const Map2D& m, const Map2D& add, double c);
void Superpose(const ConstPixels& rho, const ConstPixels& G, const Pixels& phi);
long long CountSources(const ConstPixels& rho, bool& finite);
int FftLength(int n);
void Superposition(const ConstPixels& rho, const ConstPixels& G, const Pixels& phi);

// While it lives, new histograms join no directory. The solvers' work maps are made under
// it, so they never replace (or get replaced by) a user's object of the same name and
// nothing is left registered once they are deleted. It empties this thread's current
// directory rather than turning TH1::AddDirectory off, which would be seen by every thread.
class OutsideDirectories {
public:
   OutsideDirectories() : current_(nullptr) {}
   OutsideDirectories(const OutsideDirectories&) = delete;
   OutsideDirectories& operator=(const OutsideDirectories&) = delete;

private:
   TDirectory::TContext current_;
};

// Work maps hand their pixel array on for reuse when deleted.
struct WorkMapDeleter {
   void operator()(Map2D* m) const { DeleteWorkMap(m); }
};

// ---- Green's function ------------------------------------------------------------------------

// ln(r)/(2 pi) about (x0, y0) at the centre of pixel (i, j), with 1e-50 added to r^2 so that
// a centre on the source stays finite. Pixel numbers outside 1..nx, 1..ny give the value at
// the position such a pixel would have.
struct FreeSpace {
   const Grid& g;
   double x0, y0;
   double c = 8 * std::acos(0.0); // 4 pi
   double operator()(int i, int j) const
   {
      const double X = PixelCentre(i, g.wx, g.xmin) - x0;
      const double Y = PixelCentre(j, g.wy, g.ymin) - y0;
      return std::log(X * X + Y * Y + 1e-50) / c;
   }
};

// The square patch of n x n pixels whose first pixel is (i1, j1).
struct Patch {
   int n, i1, j1;
};

// The five-point discrete Poisson problem on the patch for a unit charge spread over the
// source pixel, with the patch border fixed: border pixels take the map's value, or the
// free-space value where the patch reaches outside the map. The border's equations only say
// that a border variable equals its value, so the system solved is the interior one, the
// border values moved to the right-hand side: the same solution with (n - 2)^2 unknowns and
// a symmetric matrix of five diagonals, which a sparse factorisation solves in milliseconds
// where a dense decomposition of all n^2 takes minutes. Interior pixel (p, q), p, q = 1 ..
// n - 2, is unknown (q - 1)*(n - 2) + p - 1.
class PatchSystem {
public:
   PatchSystem(const Patch& patch, int i0, int j0, const Grid& g, const ConstPixels& map, const FreeSpace& freeSpace)
      : n_(patch.n), m_(patch.n - 2), border_(std::size_t(patch.n) * patch.n), b_(m_ * m_)
   {
      for (int q = 0; q < n_; ++q)
         for (int p = 0; p < n_; ++p) {
            if (Inside(p, q)) continue;
            const int i = patch.i1 + p, j = patch.j1 + q;
            border_[q * n_ + p] = OnMap(i, j, g) ? map(i, j) : freeSpace(i, j);
         }
      const double centre = -2 / (g.wy * g.wy) - 2 / (g.wx * g.wx);
      const double alongY = 1 / (g.wy * g.wy), alongX = 1 / (g.wx * g.wx);
      const double charge = 1 / (g.wx * g.wy);
      std::vector<int> rows, columns;
      std::vector<double> values;
      const std::size_t nonZeros = std::size_t(5) * m_ * m_;
      rows.reserve(nonZeros);
      columns.reserve(nonZeros);
      values.reserve(nonZeros);
      for (int q = 1; q <= m_; ++q)
         for (int p = 1; p <= m_; ++p) {
            const int row = Unknown(p, q);
            const bool source = patch.i1 + p == i0 && patch.j1 + q == j0;
            double rhs = source ? charge : 0;
            // Neighbours in increasing unknown order, as the sparse matrix keeps them.
            const struct {
               int p, q;
               double weight;
            } terms[] = {
               {p, q - 1, alongY}, {p - 1, q, alongX}, {p, q, centre}, {p + 1, q, alongX}, {p, q + 1, alongY}};
            for (const auto& t : terms) {
               if (Inside(t.p, t.q)) {
                  rows.push_back(row);
                  columns.push_back(Unknown(t.p, t.q));
                  values.push_back(t.weight);
               } else {
                  rhs -= t.weight * border_[t.q * n_ + t.p];
               }
            }
            b_[row] = rhs;
         }
      A_.ResizeTo(m_ * m_, m_ * m_);
      A_.SetMatrixArray(int(values.size()), rows.data(), columns.data(), values.data());
   }

   // Solves the system; false when the factorisation fails.
   bool Solve()
   {
      QuietROOT quiet;
      TDecompSparse solver(A_, 0);
      return solver.Decompose() && solver.Solve(b_);
   }

   // The solution at patch pixel (p, q): the border's own value on the border.
   double operator()(int p, int q) const { return Inside(p, q) ? b_[Unknown(p, q)] : border_[q * n_ + p]; }

private:
   bool Inside(int p, int q) const { return p >= 1 && p <= m_ && q >= 1 && q <= m_; }
   int Unknown(int p, int q) const { return (q - 1) * m_ + p - 1; }

   int n_, m_;
   std::vector<double> border_; // patch pixel (p, q) at q*n + p; only the border's are set
   TMatrixDSparse A_;
   TVectorD b_;
};

// ---- Laplace boundary-value fit --------------------------------------------------------------

// The samples of a fit: pixel-centre positions (the axes' bin centres) and values, in the
// order of collection (i outer, j inner).
struct Samples {
   std::vector<double> x, y, z;
};

// The superposition as a linear convolution of rho with G, by FFT: rho and G zero-padded to
// Lx x Ly >= (2nx - 1) x (2ny - 1), so that the circular convolution's points (k - 1 + nx - 1,
// l - 1 + ny - 1) are the sums of Superpose without wrap-around. Each is the direct sum to a
// round-off of a few eps * log2(Lx Ly) * (sum of |s|) * max |G|. The transforms are planned
// with FFTW's estimate (no timing), so the same call gives the same bits in every run.
class FftSuperposition {
public:
   FftSuperposition(int nx, int ny) : nx_(nx), ny_(ny), Lx_(FftLength(2 * nx - 1)), Ly_(FftLength(2 * ny - 1)) {}
   ~FftSuperposition()
   {
      std::lock_guard<std::mutex> planning(FftPlannerLock());
      delete forward_;
      delete inverse_;
   }
   FftSuperposition(const FftSuperposition&) = delete;
   FftSuperposition& operator=(const FftSuperposition&) = delete;

   // The transforms' points, the measure of their cost against a direct sum's.
   double Points() const { return double(Lx_) * Ly_; }

   // phi = the superposition of G weighted by rho; false (phi untouched) when ROOT gives no
   // FFTW transforms.
   bool Run(const ConstPixels& rho, const ConstPixels& G, const Pixels& phi)
   {
      if (!Plan()) return false;
      const std::size_t half = std::size_t(Lx_) * (Ly_ / 2 + 1);
      std::vector<double> kernel(2 * half), source(2 * half);
      Spectrum(G, 2 * nx_ - 1, 2 * ny_ - 1, kernel.data());
      Spectrum(rho, nx_, ny_, source.data());
      for (std::size_t p = 0; p < half; ++p) {
         const double ar = source[2 * p], ai = source[2 * p + 1], br = kernel[2 * p], bi = kernel[2 * p + 1];
         source[2 * p] = ar * br - ai * bi;
         source[2 * p + 1] = ar * bi + ai * br;
      }
      inverse_->SetPoints(source.data());
      inverse_->Transform();
      const double* out = inverse_->GetPointsReal();
      const double scale = 1.0 / (double(Lx_) * Ly_);
      for (int l = 1; l <= ny_; ++l) {
         double* row = phi.Row(l);
         for (int k = 1; k <= nx_; ++k) row[k] = out[std::size_t(k - 2 + nx_) * Ly_ + (l - 2 + ny_)] * scale;
      }
      return true;
   }

private:
   bool Plan()
   {
      std::lock_guard<std::mutex> planning(FftPlannerLock());
      const char* name = TVirtualFFT::GetDefaultFFT();
      if (name && *name && std::strcmp(name, "fftw") != 0) return false;
      Int_t n[2] = {Lx_, Ly_};
      forward_ = TVirtualFFT::FFT(2, n, "R2C ES K");
      inverse_ = TVirtualFFT::FFT(2, n, "C2R ES K");
      return forward_ && inverse_;
   }

   // The spectrum of pixels 1..nx x 1..ny of M, zero-padded (point (p, q) at p*Ly + q).
   void Spectrum(const ConstPixels& M, int nx, int ny, double* spectrum)
   {
      double* in = forward_->GetPointsReal(kTRUE);
      std::fill(in, in + std::size_t(Lx_) * Ly_, 0.0);
      for (int j = 1; j <= ny; ++j) {
         const double* row = M.Row(j);
         for (int i = 1; i <= nx; ++i) in[std::size_t(i - 1) * Ly_ + (j - 1)] = row[i];
      }
      forward_->Transform();
      forward_->GetPoints(spectrum);
   }

   int nx_, ny_, Lx_, Ly_;
   TVirtualFFT* forward_ = nullptr;
   TVirtualFFT* inverse_ = nullptr;
};

} // namespace

Double_t Map2D::PoissonIter(const Map2D* rho, const Map2D* mask)
{
   if (!ArrayMatchesAxes("PoissonIter", this) || !ArrayMatchesAxes("PoissonIter", rho, "source map") ||
       !ArrayMatchesAxes("PoissonIter", mask, "mask"))
      return 0;
   // Reading the other maps by this map's pixel numbers needs equal pixel counts.
   if (!SameGridAs("PoissonIter", *this, rho, "source map") || !SameGridAs("PoissonIter", *this, mask, "mask"))
      return 0;
   const Grid g(rho ? static_cast<const TH1&>(*rho) : static_cast<const TH1&>(*this));
   if (rho && !RelaxationUsable("PoissonIter", g)) return 0;
   // Where Add is this class's own and neither the source nor the mask is this map, the sweep
   // adds its corrections as it goes, as Add would add them: one pass over the pixels in
   // place of three (the work map's, the sweep's and Add's), and the same bits.
   if (rho && rho != this && mask != this && typeid(*this) == typeid(Map2D)) {
      const ConstPixels M = mask ? PixelsOf(*mask) : ConstPixels{};
      const double largest = RelaxInPlace(PixelsOf(*this), PixelsOf(*rho), mask ? &M : nullptr, g);
      ContentsWritten(*this, g.Pixels());
      return largest;
   }
   // The corrections go into a map of the same grid whose pixel array is a kept one where one
   // fits: no new array to fault in, and free again on every sweep. The sweep writes every
   // pixel of it; without a source nothing is relaxed and every correction is 0.
   WorkMap delta(rho ? NewLikeForOverwrite(*rho) : NewEmptyLike(*this));
   delta->SetNameTitle(WorkMapName::kCorrection, "delta");
   double largest = 0;
   if (rho) {
      const ConstPixels M = mask ? PixelsOf(*mask) : ConstPixels{};
      largest = RelaxInto(PixelsOf(static_cast<const Map2D&>(*this)), PixelsOf(*rho), mask ? &M : nullptr, g,
                          PixelsOf(*delta));
   }
   Add(delta.get(), 1);
   return largest;
}

Bool_t Map2D::GreensFunction(Double_t x0, Double_t y0)
{
   if (!ArrayMatchesAxes("GreensFunction", this)) return kFALSE;
   const Grid g(*this);
   if (!GreenArguments(g, x0, y0)) return kFALSE;

   const FreeSpace freeSpace{g, x0, y0};
   Pixels T = PixelsOf(*this);
   for (int j = 1; j <= g.ny; ++j) {
      double* row = T.Row(j);
      for (int i = 1; i <= g.nx; ++i) row[i] = freeSpace(i, j);
   }
   ContentsWritten(*this, g.Pixels());

   int i0 = 0, j0 = 0;
   Patch patch{0, 0, 0};
   if (!GreenPatch(g, x0, y0, i0, j0, patch)) return kFALSE;

   PatchSystem system(patch, i0, j0, g, PixelsOf(static_cast<const Map2D&>(*this)), freeSpace);
   if (!system.Solve()) {
      ReportSolver("GreensFunction", "error", "TDecompSVD method Decompose failed, unable to continue.");
      return kFALSE;
   }

   // Only pixels of the map take their solution; the rest of the patch (outside ring
   // included) was scaffolding for the discrete problem.
   long long writes = 0;
   for (int p = 0; p < patch.n; ++p)
      for (int q = 0; q < patch.n; ++q) {
         const int i = patch.i1 + p, j = patch.j1 + q;
         if (!OnMap(i, j, g)) continue;
         T(i, j) = system(p, q);
         ++writes;
      }
   ContentsWritten(*this, writes);
   return kTRUE;
}

Int_t Map2D::LaplaceSolve(const Map2D* mask)
{
   if (!ArrayMatchesAxes("LaplaceSolve", this) || !ArrayMatchesAxes("LaplaceSolve", mask, "mask")) return 0;
   // The polar harmonics 1, (r/R)^n sin(n phi), (r/R)^n cos(n phi) about the map's centre,
   // R being half the map's diagonal, so that none exceeds 1 in magnitude on the map.
   class basis_function {
   public:
      explicit basis_function(const Map2D* m)
         : nx(m->GetNbinsX()), ny(m->GetNbinsY()), xmin(m->GetXaxis()->GetXmin()), xmax(m->GetXaxis()->GetXmax()),
           ymin(m->GetYaxis()->GetXmin()), ymax(m->GetYaxis()->GetXmax()), W(xmax - xmin), H(ymax - ymin),
           xc((xmin + xmax) / 2), yc((ymin + ymax) / 2), dx((xmax - xmin) / nx), dy((ymax - ymin) / ny),
           R2(BasisRadiusSquared(W, H)), R(std::sqrt(R2))
      {}

      // Basis function number i at (x, y), as defined.
      double F(int i, double x, double y) const
      {
         if (i < 0) {
            ReportSolver("LaplaceSolve::basis_function", "error", "method F called with negative index i = %d", i);
            return 0;
         }
         const double X = x - xc, Y = y - yc;
         const double s = (X * X + Y * Y) / R2, phi = std::atan2(Y, X);
         const int n = (i + 1) / 2;
         const double radial = std::pow(s, n / 2.0);
         return i % 2 == 0 ? radial * std::cos(n * phi) : radial * std::sin(n * phi);
      }
      // The same at the centre of pixel (ix, iy).
      double F(int i, int ix, int iy) const { return F(i, CentreX(ix), CentreY(iy)); }

      // F(0 .. count-1) at (x, y) to round-off, handed in increasing k to term(k, value).
      // sum over k of F(k, x, y)*a[k], accumulated from 0 in increasing k.
      double Combination(double x, double y, const double* a, int count) const
      {
         double v = 0;
         EachHarmonic((x - xc) / R, (y - yc) / R, count, [&](int k, double f) { v += f * a[k]; });
         return v;
      }
      // Row p of the fit's matrix, stored column by column: A[k*P + p] = F(k, x, y).
      void Row(double x, double y, int P, int p, double* A) const
      {
         EachHarmonic((x - xc) / R, (y - yc) / R, P, [&](int k, double f) { A[(std::size_t)k * P + p] = f; });
      }
      double CentreX(int ix) const { return PixelCentre(ix, dx, xmin); }
      double CentreY(int iy) const { return PixelCentre(iy, dy, ymin); }

   private:
      int nx, ny;
      double xmin, xmax, ymin, ymax;
      double W, H;
      double xc, yc;
      double dx, dy;
      double R2, R;
   };

   if (!SameGridAs("LaplaceSolve", *this, mask, "mask")) return 0;
   const long long count = CountSamples(*this, mask);
   if (!FitSizeAccepted("LaplaceSolve", count) || !BasisUsable("LaplaceSolve", *this)) return 0;
   const Samples samples = CollectSamples(*this, mask, count);
   const int P = int(count);
   const basis_function basis(this);

   // One row per sample, one column per basis function, stored column by column.
   std::vector<double> A((std::size_t)P * P), coefficients(samples.z), singular(P);
   for (int p = 0; p < P; ++p) basis.Row(samples.x[p], samples.y[p], P, p, A.data());
   if (!SvdSolve(P, A.data(), coefficients.data(), singular.data())) {
      ReportSolver("LaplaceSolve", "error", "TDecompSVD method Decompose failed, unable to continue.");
      return 0;
   }
   std::vector<double>().swap(A);
   const Int_t rank = RankOf(singular);
   const double* c = coefficients.data();

   // Every pixel takes the fitted function at its centre, whatever the rank; each is
   // evaluated alone, so the rows are shared out in blocks.
   Pixels T = PixelsOf(*this);
   ForEachLineBlock(1, T.ny + 1, long(T.nx) * P, [&](int j0, int j1) {
      for (int j = j0; j < j1; ++j) {
         const double y = basis.CentreY(j);
         double* row = T.Row(j);
         for (int i = 1; i <= T.nx; ++i) row[i] = basis.Combination(basis.CentreX(i), y, c, P);
      }
   });
   ContentsWritten(*this, (long long)T.nx * T.ny);

   // The report: each sample's value and the fit there.
   if (Shown(kInfo)) {
      for (int p = 0; p < P; ++p)
         printf("point %d: input %f output %f\n", p, samples.z[p], basis.Combination(samples.x[p], samples.y[p], c, P));
      fflush(stdout);
   }
   return rank;
}

Int_t Map2D::PoissonSolve(const Map2D* rho, const Map2D* mask)
{
   if (!NotNull("PoissonSolve", rho, "source map")) return 0;
   if (!ArrayMatchesAxes("PoissonSolve", this) || !ArrayMatchesAxes("PoissonSolve", rho, "source map") ||
       !ArrayMatchesAxes("PoissonSolve", mask, "mask"))
      return 0;
   if (!SameGridAs("PoissonSolve", *this, rho, "source map") || !SameGridAs("PoissonSolve", *this, mask, "mask"))
      return 0;
   const Grid g(*rho);
   // The Green's function is built on rho's grid and the harmonic fit on this map's: both are
   // checked now, before this map is touched.
   if (!LaplacianUsable("PoissonSolve", g) || !BasisUsable("PoissonSolve", *this)) return 0;
   const long long greenPixels = (2LL * g.nx - 1) * (2LL * g.ny - 1);
   if (greenPixels > kMaxPixels) {
      ReportError("PoissonSolve",
                  "the Green's function map would have %lld pixels, more than the limit of %lld; the map is "
                  "unchanged.",
                  greenPixels, kMaxPixels);
      return 0;
   }
   // A mask other than this map fixes the fit's samples now; otherwise they are the data
   // pixels of this map once the particular solution is subtracted, counted below.
   const bool maskSetsSamples = mask && mask != this;
   if (maskSetsSamples && !FitSizeAccepted("PoissonSolve", CountDataPixels(PixelsOf(*mask)))) return 0;

   const double hx = (g.xmax - g.xmin) - g.wx / 2, hy = (g.ymax - g.ymin) - g.wy / 2;
   auto G = NewWorkMap(WorkMapName::kGreen, "2D Green's Function", 2 * g.nx - 1, -hx, hx, 2 * g.ny - 1, -hy, hy);
   std::unique_ptr<Map2D> particular;
   {
      OutsideDirectories detached;
      particular = std::make_unique<Map2D>(*rho);
   }
   particular->Reset("");
   bool finite = true;
   if (CountSources(PixelsOf(*rho), finite) > 0) {
      G->GreensFunction(0, 0); // on failure G still holds the free-space function
      Superposition(PixelsOf(*rho), PixelsOf(static_cast<const Map2D&>(*G)), PixelsOf(*particular));
   } else {
      // Nothing to superpose: G is not needed, only what computing it would have said.
      const Grid green(*G);
      int i0 = 0, j0 = 0;
      Patch patch{0, 0, 0};
      if (GreenArguments(green, 0, 0)) GreenPatch(green, 0, 0, i0, j0, patch);
   }
   G.reset();

   const double area = g.wx * g.wy;
   if (!maskSetsSamples && !FitSizeAccepted("PoissonSolve", CountDataOfSum(*this, *particular, -area))) return 0;
   Add(particular.get(), -area);
   const Int_t rank = LaplaceSolve(mask);
   Add(particular.get(), area);
   return rank;
}

// ---- Helpers ------------------------------------------------------------------------------

namespace {

// A work map as a copy of a new TH2D makes it, all pixels 0; its pixel array is a kept one
// where one fits (repeated sweeps of one size allocate no new array for it).
WorkMap NewWorkMap(const char* name, const char* title, int nx, double xmin, double xmax, int ny, double ymin,
                   double ymax)
{
   OutsideDirectories detached;
   const FrameLimits x(xmin, xmax), y(ymin, ymax);
   TH2D frame(name, title, nx, x.BuildLo(), x.BuildHi(), ny, y.BuildLo(), y.BuildHi());
   x.SetOn(*frame.GetXaxis());
   y.SetOn(*frame.GetYaxis());
   return WorkMap(NewZeroedLike(frame));
}

// The five-point Laplacian's coefficients 1/dx^2 and 1/dy^2 and the unit charge 1/(dx dy)
// must be finite: pixels whose squares underflow (or of no size, or not a number) would hand
// infinities to the decomposition. One error line and false otherwise.
bool LaplacianUsable(const char* operation, const Grid& g)
{
   return CoefficientsFinite(operation, g,
                             Finite(1 / (g.wx * g.wx)) && Finite(1 / (g.wy * g.wy)) && Finite(1 / (g.wx * g.wy)));
}

// Whether the relaxation's coefficients dx^2, dy^2, dx^2 dy^2 and 2 (dx^2 + dy^2) are finite,
// the last one not 0, so that a relaxed pixel is finite wherever its neighbours and source
// are; else the error line.
bool RelaxationUsable(const char* operation, const Grid& g)
{
   const double dx2 = g.wx * g.wx, dy2 = g.wy * g.wy;
   const double denominator = 2 * (dx2 + dy2);
   return CoefficientsFinite(
      operation, g, Finite(dx2) && Finite(dy2) && Finite(dx2 * dy2) && Finite(denominator) && denominator != 0);
}

// The error line of the two checks above when finite is false; returns finite.
bool CoefficientsFinite(const char* operation, const Grid& g, bool finite)
{
   if (finite) return true;
   ReportError(operation,
               "pixels of %g by %g give the five-point Laplacian no finite coefficients; the map is "
               "unchanged.",
               g.wx, g.wy);
   return false;
}

// The squared radius of LaplaceSolve's harmonic basis: half the diagonal of a map of this
// width and height.
double BasisRadiusSquared(double width, double height)
{
   return (width * width + height * height) / 4;
}

// The basis needs a finite radius above 0: with an extent whose square underflows or
// overflows every basis function would be NaN. One error line and false otherwise.
bool BasisUsable(const char* operation, const TH1& m)
{
   const double W = m.GetXaxis()->GetXmax() - m.GetXaxis()->GetXmin();
   const double H = m.GetYaxis()->GetXmax() - m.GetYaxis()->GetXmin();
   const double R2 = BasisRadiusSquared(W, H);
   if (R2 > 0 && Finite(R2)) return true;
   ReportError(operation,
               "an extent of %g by %g gives the harmonic basis no finite radius above 0; the map is "
               "unchanged.",
               W, H);
   return false;
}

// One error line and false when other has pixel counts different from self's.
bool SameGridAs(const char* operation, const Map2D& self, const Map2D* other, const char* what)
{
   if (!other || SameBinCounts(self, *other)) return true;
   ReportError(operation, "%s has different pixel dimensions from this map, cannot continue.", what);
   return false;
}

// One error line and false when a fit of this many samples cannot be made: none at all, or a
// dense system beyond the library's limit.
bool FitSizeAccepted(const char* operation, long long samples)
{
   if (samples == 0) {
      ReportError(operation, "no sample to fit (the mask selects no pixel, or the map holds no data); "
                             "the map is unchanged.");
      return false;
   }
   if (samples > kMaxFitSamples) {
      ReportError(operation,
                  "%lld samples would need a %lld x %lld system, more than the limit of %lld elements "
                  "(%lld samples); the map is unchanged.",
                  samples, samples, samples, kMaxPixels, kMaxFitSamples);
      return false;
   }
   return true;
}

// ---- Poisson relaxation ----------------------------------------------------------------------

// One Jacobi sweep over the interior of phi: the correction of every relaxed pixel goes into
// delta, whose other pixels 1..nx x 1..ny are set to 0. phi is only read, so every pixel sees
// the map as it was before the sweep and the visiting order cannot change a result: the rows
// are shared out in blocks. Returns the largest absolute content of delta's pixels, as
// TH1::GetMaximum and TH1::GetMinimum with plus and minus the largest float as bounds find it:
// contents at or beyond the bounds (and NaN) are not considered. The largest and smallest are
// found per block of rows and then over the blocks: a maximum and a minimum do not depend on
// the order in which they are taken. (Pixel 1 of every row is 0, so both start from 0.)
// The relaxation's constants for a grid.
struct Relaxation {
   double dx2, dy2, dx2dy2, denominator;
   explicit Relaxation(const Grid& g)
      : dx2(g.wx * g.wx), dy2(g.wy * g.wy), dx2dy2(dx2 * dy2), denominator(2 * (dx2 + dy2))
   {}
};

// The corrections of interior row j (pixels 2..nx - 1) into out, which holds zeros, from the
// rows below, at and above it; high and low follow the largest and smallest correction
// within the framework's bounds (0 included).
inline void RelaxRow(const Relaxation& x, const double* down, const double* mid, const double* up,
                     const double* source, const double* fixed, int nx, double* out, double& high, double& low)
{
   const double bound = 3.4028234663852886e38;
   for (int i = 2; i <= nx - 1; ++i) {
      const double s = source[i];
      if (s == 0) continue;
      const double c = mid[i], l = mid[i - 1], r = mid[i + 1], d = down[i], u = up[i];
      const bool free = fixed ? fixed[i] == 0 : c == 0;
      if (!free) continue;
      const double relaxed = ((l + r) * x.dy2 + (d + u) * x.dx2 - s * x.dx2dy2) / x.denominator;
      if (l * r * d * u == 0) continue; // a neighbour is a void
      const double v = relaxed - c;
      out[i] = v;
      if (v > high && v < bound) high = v;
      if (v < low && v > -bound) low = v;
   }
}

// The larger magnitude of the extreme corrections of the blocks.
double LargestCorrection(const std::vector<double>& largest, const std::vector<double>& smallest)
{
   const double high = *std::max_element(largest.begin(), largest.end());
   const double low = *std::min_element(smallest.begin(), smallest.end());
   return std::fabs(high) > std::fabs(low) ? std::fabs(high) : std::fabs(low);
}

double RelaxInto(const ConstPixels& phi, const ConstPixels& rho, const ConstPixels* mask, const Grid& g,
                 const Pixels& delta)
{
   const Relaxation x(g);
   const LineBlocks rows(g.ny, g.nx);
   std::vector<double> largest(rows.count, 0.0), smallest(rows.count, 0.0);
   ForEachBlock(rows.count, [&](int b) {
      double high = 0, low = 0;
      for (int j = rows.First(b); j <= rows.Last(b); ++j) {
         double* out = delta.Row(j);
         std::fill(out + 1, out + g.nx + 1, 0.0);
         if (j == 1 || j == g.ny) continue;
         RelaxRow(x, phi.Row(j - 1), phi.Row(j), phi.Row(j + 1), rho.Row(j), mask ? mask->Row(j) : nullptr, g.nx, out,
                  high, low);
      }
      largest[b] = high;
      smallest[b] = low;
   });
   return LargestCorrection(largest, smallest);
}

// The sweep of RelaxInto with Add(delta, 1) done row by row: each pixel p of rows 1..ny
// becomes 1 * d + p, d its correction (0 where none is made). Every correction is computed
// from the pixels as they were before the sweep: a row, as it was, is kept aside before it is
// written, for the row after it; where the rows go in blocks, each block first takes copies
// of the row below it and the row above it, which the blocks beside it may write before it
// reads them.
double RelaxInPlace(const Pixels& phi, const ConstPixels& rho, const ConstPixels* mask, const Grid& g)
{
   const Relaxation x(g);
   const int blocks = PixelPassBlocks(1, g.ny);
   auto rowsOf = [&](int b, int& j0, int& j1) {
      j0 = 1 + b * kRowsPerPassBlock;
      j1 = blocks == 1 ? g.ny : std::min(g.ny, j0 + kRowsPerPassBlock - 1);
   };
   const std::size_t width = phi.stride;
   // Block b's row below at [2 b width], its row above at [(2 b + 1) width]: copied in below
   // where they exist.
   const std::unique_ptr<double[]> edges(blocks > 1 ? new double[2 * blocks * width] : nullptr);
   if (blocks > 1)
      ForEachBlock(blocks, [&](int b) {
         int j0, j1;
         rowsOf(b, j0, j1);
         if (j0 > 1) std::memcpy(edges.get() + 2 * b * width, phi.Row(j0 - 1), sizeof(double) * width);
         if (j1 < g.ny) std::memcpy(edges.get() + (2 * b + 1) * width, phi.Row(j1 + 1), sizeof(double) * width);
      });
   std::vector<double> largest(blocks, 0.0), smallest(blocks, 0.0);
   ForEachBlock(blocks, [&](int b) {
      int j0, j1;
      rowsOf(b, j0, j1);
      std::vector<double> before(width), corrections(width);
      const double* down = blocks > 1 ? edges.get() + 2 * b * width : nullptr;
      const double* above = blocks > 1 ? edges.get() + (2 * b + 1) * width : nullptr;
      double high = 0, low = 0;
      WithLanes([&](auto lanes) {
         for (int j = j0; j <= j1; ++j) {
            double* row = phi.Row(j);
            std::fill(corrections.begin(), corrections.end(), 0.0);
            if (j != 1 && j != g.ny)
               RelaxRow(x, down, row, j < j1 ? phi.Row(j + 1) : above, rho.Row(j), mask ? mask->Row(j) : nullptr,
                        g.nx, corrections.data(), high, low);
            if (j < j1) {
               std::copy(row, row + width, before.begin());
               down = before.data();
            }
            AddScaledRow<decltype(lanes)>(row + 1, corrections.data() + 1, g.nx, 1);
         }
      });
      largest[b] = high;
      smallest[b] = low;
   });
   return LargestCorrection(largest, smallest);
}

// The pixel number trunc(u) + 1 holding the continuous pixel coordinate u. A position too
// far out for an int conversion, or not a number, gets pixel 0, which the edge test refuses.
int PixelHolding(double u)
{
   return (u > -1e9 && u < 1e9) ? int(u) + 1 : 0;
}

inline bool OnMap(int i, int j, const Grid& g)
{
   return i >= 1 && i <= g.nx && j >= 1 && j <= g.ny;
}

// The patch around the source pixel: 35 x 35, shortened (still centred on the source) when
// it reaches past the map's edge; warned is set when it had to be shortened.
Patch PatchAround(int i0, int j0, const Grid& g, bool& warned)
{
   Patch p{35, i0 - 35 / 2, j0 - 35 / 2};
   warned = p.i1 < 0 || p.i1 + p.n >= g.nx || p.j1 < 0 || p.j1 + p.n >= g.ny;
   if (!warned) return p;
   int m = 0;
   if (-p.i1 > m) m = -p.i1;
   if (-p.j1 > m) m = -p.j1;
   if (p.n + p.i1 - g.nx >= m) m = p.n + p.i1 - g.nx + 1;
   if (p.n + p.j1 - g.ny >= m) m = p.n + p.j1 - g.ny + 1;
   p.n -= m;
   p.i1 = i0 - p.n / 2;
   p.j1 = j0 - p.n / 2;
   return p;
}

// The checks and messages of GreensFunction before its solve, in its order. GreenArguments:
// the source position and the pixels (error line and false when unusable, the map untouched).
bool GreenArguments(const Grid& g, double x0, double y0)
{
   if (!Finite(x0) || !Finite(y0)) {
      ReportError("GreensFunction", "the source position must be finite; the map is unchanged.");
      return false;
   }
   return LaplacianUsable("GreensFunction", g);
}

// GreenPatch: the source pixel and the patch around it; the edge error and false when the
// source is too close to the edge, the near-edge warning when the patch had to be shortened.
bool GreenPatch(const Grid& g, double x0, double y0, int& i0, int& j0, Patch& patch)
{
   i0 = PixelHolding((x0 - g.xmin) / g.wx);
   j0 = PixelHolding((y0 - g.ymin) / g.wy);
   if (i0 <= 2 || i0 > g.nx - 4 || j0 <= 2 || j0 > g.ny - 4) {
      ReportSolver("GreensFunction", "error",
                   "computing the Green's function with x0,y0 too close to the edge of the map, cannot continue.");
      return false;
   }
   bool shortened = false;
   patch = PatchAround(i0, j0, g, shortened);
   if (shortened)
      ReportSolver("GreensFunction", "warning",
                   "computing the Green's function with x0,y0 close to the edge of the map, loss of precision "
                   "will result.");
   return true;
}

// A pixel is a sample where the mask is not 0, or, without a mask, where the map holds data.
inline bool IsSample(const ConstPixels& map, const ConstPixels* mask, int i, int j)
{
   return mask ? (*mask)(i, j) != 0 : map(i, j) != 0;
}

long long CountSamples(const Map2D& m, const Map2D* mask)
{
   return CountDataPixels(PixelsOf(mask ? *mask : m));
}

// The sample pixels are found strip of columns by strip, each strip read row by row (in
// memory order) and shared out in blocks; each column lists its rows in increasing order, and
// the lists are then read column by column: the order i outer, j inner.
Samples CollectSamples(const Map2D& m, const Map2D* mask, long long count)
{
   const ConstPixels P = PixelsOf(m);
   const ConstPixels M = mask ? PixelsOf(*mask) : ConstPixels{};
   std::vector<std::vector<int>> rowsOf(size_t(P.nx) + 1);
   const int strips = (P.nx + kSampleStrip - 1) / kSampleStrip;
   ForEachLineBlock(0, strips, long(kSampleStrip) * P.ny, [&](int s0, int s1) {
      const int i0 = 1 + s0 * kSampleStrip, i1 = std::min(P.nx + 1, 1 + s1 * kSampleStrip);
      for (int j = 1; j <= P.ny; ++j)
         for (int i = i0; i < i1; ++i)
            if (IsSample(P, mask ? &M : nullptr, i, j)) rowsOf[i].push_back(j);
   });
   Samples s;
   s.x.reserve(count);
   s.y.reserve(count);
   s.z.reserve(count);
   // The samples at the centres as ROOT's axes give them (GetBinCenter), not PixelCentre's.
   for (int i = 1; i <= P.nx; ++i) {
      const double x = m.GetXaxis()->GetBinCenter(i);
      for (int j : rowsOf[i]) {
         s.x.push_back(x);
         s.y.push_back(m.GetYaxis()->GetBinCenter(j));
         s.z.push_back(P(i, j));
      }
   }
   return s;
}

// The rank count: singular values (in decreasing order) up to the first below 1e-300; a NaN
// does not stop the count.
Int_t RankOf(const std::vector<double>& sig)
{
   Int_t rank = 0;
   while (rank < (Int_t)sig.size() && !(sig[rank] < 1e-300)) ++rank;
   return rank;
}

// term(k, F_k) for the polar harmonics F_0 = 1, F_(2n-1) = Im(w^n), F_(2n) = Re(w^n), k = 0 ..
// count-1 in increasing k, at the point w = re + i im (the position relative to the centre,
// over the radius). Each order comes from the one before by a complex multiplication: the
// values of (r/R)^n sin(n phi) and (r/R)^n cos(n phi) to a relative round-off of about n eps,
// without a power, a sine or a cosine per term. Once w^n underflows to 0 the rest are 0.
template <class Term>
void EachHarmonic(double re, double im, int count, Term term)
{
   if (count <= 0) return;
   term(0, 1.0);
   double c = 1, s = 0; // the real and imaginary parts of w^n
   int k = 1;
   for (; k < count; k += 2) {
      const double cn = c * re - s * im, sn = c * im + s * re;
      c = cn;
      s = sn;
      term(k, s);
      if (k + 1 < count) term(k + 1, c);
      if (c == 0 && s == 0) break;
   }
   for (k += 2; k < count; ++k) term(k, 0.0);
}

// ---- Direct Poisson solution -----------------------------------------------------------------

// The number of pixels where c*add + m (as Add computes it) would hold data.
long long CountDataOfSum(const Map2D& m, const Map2D& add, double c)
{
   const ConstPixels P = PixelsOf(m), Q = PixelsOf(add);
   long long count = 0;
   for (int j = 1; j <= P.ny; ++j) {
      const double *row = P.Row(j), *other = Q.Row(j);
      for (int i = 1; i <= P.nx; ++i) count += !IsVoid(c * other[i] + row[i]);
   }
   return count;
}

// phi(k, l) = sum over the source pixels (i, j) with s = rho(i, j) != 0, in the order i outer
// and j inner, of s * G(k - i + nx, l - j + ny): the superposition of the Green's function
// centred on G's middle pixel (nx, ny).
void Superpose(const ConstPixels& rho, const ConstPixels& G, const Pixels& phi)
{
   const int nx = rho.nx, ny = rho.ny;
   for (int i = 1; i <= nx; ++i)
      for (int j = 1; j <= ny; ++j) {
         const double s = rho(i, j);
         if (s == 0) continue;
         for (int l = 1; l <= ny; ++l) {
            const double* g = G.Row(l - j + ny) + (nx - i);
            double* out = phi.Row(l);
            for (int k = 1; k <= nx; ++k) out[k] = g[k] * s + out[k];
         }
      }
}

// The number of non-zero source pixels; with finite set to whether all are finite and small
// enough (below 1e200) that no sum of products with G can overflow.
long long CountSources(const ConstPixels& rho, bool& finite)
{
   long long count = 0;
   finite = true;
   for (int j = 1; j <= rho.ny; ++j) {
      const double* row = rho.Row(j);
      for (int i = 1; i <= rho.nx; ++i) {
         const double s = row[i];
         if (s == 0) continue;
         ++count;
         if (!(std::fabs(s) < 1e200)) finite = false;
      }
   }
   return count;
}

// The smallest length of at least n whose only prime factors are 2, 3, 5 and 7, the lengths
// FFTW transforms fastest.
int FftLength(int n)
{
   for (int m = n;; ++m) {
      int r = m;
      for (int f : {2, 3, 5, 7})
         while (r % f == 0) r /= f;
      if (r == 1) return m;
   }
}

// phi as Superpose makes it, by FFT where that is cheaper: the direct sum costs a
// multiply-add per source pixel and map pixel, the FFT about 3 * 5 L log2 L operations for
// L = Lx Ly points (measured crossover: a few hundred source pixels on a 64 x 64 map).
void Superposition(const ConstPixels& rho, const ConstPixels& G, const Pixels& phi)
{
   bool finite = true;
   const long long sources = CountSources(rho, finite);
   if (sources == 0) return;
   FftSuperposition fft(rho.nx, rho.ny);
   const double L = fft.Points();
   const double direct = double(sources) * rho.nx * rho.ny;
   const bool fftCheaper = direct > 15 * L * std::log2(L);
   if (finite && fftCheaper && L <= kMaxFftPoints && fft.Run(rho, G, phi)) return;
   Superpose(rho, G, phi);
}

} // namespace
