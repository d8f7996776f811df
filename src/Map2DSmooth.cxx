// Gaussian smearing (smear, Smear) and void filling (FillVoids).
//
// The convolution is circular and computed with ROOT's FFT (TVirtualFFT, FFTW back-end): the
// map's real-to-complex spectrum times the spot's, transformed back and scaled by 1/(nx ny).
// One forward transform gives both parts of a spectrum, and the spot's spectrum is computed
// once for all the maps convolved with it (the map and its mask in Smear, the numerator and
// denominator of a FillVoids pass), so Smear runs five transforms.
//
// The transforms are planned with FFTW's estimate ("ES"), which picks its algorithm by rule
// rather than by timing: the same calls give the same bits in every run and every process,
// and planning a size costs milliseconds. (The estimate does consult the wisdom that earlier
// planning in the process left, so a size's plans may depend on what was planned before.)
// They are the plans TH1::FFT with "R2C ES" and TVirtualFFT "C2R ES" build, so the results
// are those of the transform-per-part sequence bit for bit. The spot and the spectra stay in
// the transforms' buffers; of the work maps that hold them in that sequence ("spot",
// "spotFFTr", "spotFFTi", "mapFFTr", "mapFFTi") only the naming is kept, so an object already
// registered under one of those names is still replaced with copy's warning, in the same order.
//
// Two steps avoid ROOT's per-bin machinery where the result is provably the same bits: the
// scaling by 1/(nx ny) is applied while the result is copied out of the transform wherever
// Rescale(1, 1, s) would give exactly v s (see ScalingIsExact), and Smear divides the arrays
// itself where TH1::Divide would do nothing more than c1 ? c0/c1 : 0 and ResetStats. Elsewhere
// (bin errors, a buffer, functions or contours attached, axes whose pixel centres do not map
// exactly onto themselves, non-finite values, a subclass) they go through Rescale and Divide.
#include "Map2DInternal.h"

#include <TDirectory.h>
#include <TList.h>
#include <TVirtualFFT.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

using namespace Map2DDetail;

namespace {

const double kInf = HUGE_VAL;

// ---- Arguments -----------------------------------------------------------------------------

bool WidthsUsable(const char* operation, double xsigma, double ysigma)
{
   if (Finite(xsigma) && Finite(ysigma)) return true;
   ReportError(operation, "the widths must be finite numbers (got %g and %g); the map is unchanged.", xsigma, ysigma);
   return false;
}

// Pixels of a finite size (0 is accepted: the widths then span the whole axis), and no more
// pixels than the library makes maps of, since every work map has the map's size.
bool GridUsable(const char* operation, const Grid& g)
{
   if (!Finite(g.wx) || !Finite(g.wy)) {
      ReportError(operation, "the map's pixel size is not finite; the map is unchanged.");
      return false;
   }
   if (g.Pixels() > kMaxPixels) {
      ReportError(operation, "the map has more than %lld pixels, too many for its work maps; the map is unchanged.",
                  kMaxPixels);
      return false;
   }
   return true;
}

void ReportNoTransform(const char* operation)
{
   ReportError(operation, "no FFT back-end is available (TVirtualFFT::FFT gave no transform); the map is unchanged.");
}

// The squared width in pixels. A width of 0 gives 0 whatever the pixel size: the delta.
double SquaredPixelWidth(double sigma, double pixel)
{
   if (sigma == 0) return 0;
   const double s = sigma / pixel;
   return s * s;
}

// ---- Transforms ----------------------------------------------------------------------------

// FFTW's planner is not thread-safe: making or destroying a plan, through TVirtualFFT::FFT or
// the transform's destructor, happens under this one lock (executing a plan needs none).
std::mutex& PlannerLock()
{
   static std::mutex lock;
   return lock;
}

// The forward (real to complex) and inverse (complex to real) transforms of one size, both
// with FFTW's estimated plan ("ES"), and the buffers for the non-redundant half of two
// spectra (interleaved re, im; point (p, q) at p*(ny/2 + 1) + q). Each thread keeps its own
// until it ends: the next call on a map of the same size reuses them without planning or
// allocating. A map of another size replaces them. The spot's spectrum stays valid for the
// squared widths it was computed for: the same plan on the same spot gives the same bits, so
// a call with the same widths (repeated Smear calls) reads it instead of transforming the spot
// again.
struct Transforms {
   int nx = 0, ny = 0;
   TVirtualFFT* forward = nullptr;
   TVirtualFFT* inverse = nullptr;
   std::vector<double> spotSpectrum, mapSpectrum;
   bool spotKnown = false;
   double spotSx2 = 0, spotSy2 = 0;

   ~Transforms() { Release(); }
   void Release()
   {
      {
         std::lock_guard<std::mutex> planning(PlannerLock());
         delete forward;
         delete inverse;
      }
      forward = inverse = nullptr;
      nx = ny = 0;
      std::vector<double>().swap(spotSpectrum);
      std::vector<double>().swap(mapSpectrum);
      spotKnown = false;
   }
};

thread_local Transforms tKept;

bool DefaultBackEndIsFftw()
{
   const char* name = TVirtualFFT::GetDefaultFFT();
   return !name || !*name || strcmp(name, "fftw") == 0;
}

// The transforms for nx x ny pixels, or null when ROOT provides none. With another default
// back-end ROOT hands out only its one current transform, which cannot serve both ways.
Transforms* TransformsFor(int nx, int ny)
{
   Transforms& kept = tKept;
   bool fftw;
   {
      // TVirtualFFT::FFT sets the default's name when it is empty.
      std::lock_guard<std::mutex> planning(PlannerLock());
      fftw = DefaultBackEndIsFftw();
   }
   if (kept.forward && kept.nx == nx && kept.ny == ny && fftw) return &kept;
   kept.Release();
   if (!fftw) return nullptr;
   Int_t n[2] = {nx, ny};
   {
      std::lock_guard<std::mutex> planning(PlannerLock());
      kept.forward = TVirtualFFT::FFT(2, n, "R2C ES K");
      kept.inverse = TVirtualFFT::FFT(2, n, "C2R ES K");
   }
   if (!kept.forward || !kept.inverse) {
      kept.Release();
      return nullptr;
   }
   kept.nx = nx;
   kept.ny = ny;
   const std::size_t values = 2 * std::size_t(nx) * std::size_t(ny / 2 + 1);
   kept.spotSpectrum.assign(values, 0.0);
   kept.mapSpectrum.assign(values, 0.0);
   return &kept;
}

// ---- Layouts -------------------------------------------------------------------------------
// The transforms index point (p, q) as p*ny + q (y fastest), the maps hold pixel (p + 1,
// q + 1) with x fastest. The copies run in tiles of kTile x kTile pixels, so that the strided
// side stays in cache (the transforms' rows are often a power of two long, which defeats
// larger tiles); within a whole tile, blocks of L::N x L::N pixels are loaded a row at a time
// and transposed in registers. Tiles cut by the map's edge are copied pixel by pixel.

constexpr int kTile = 8;

// dst[p*ny + q] = pixel (p + 1, q + 1).
template <class L>
void ToTransformLayout(const ConstPixels& P, double* dst)
{
   constexpr int N = L::N;
   const long ny = P.ny;
   for (int q0 = 0; q0 < P.ny; q0 += kTile) {
      const int q1 = std::min(P.ny, q0 + kTile);
      for (int p0 = 0; p0 < P.nx; p0 += kTile) {
         const int p1 = std::min(P.nx, p0 + kTile);
         if (q1 - q0 < kTile || p1 - p0 < kTile) {
            for (int p = p0; p < p1; ++p)
               for (int q = q0; q < q1; ++q) dst[p * ny + q] = P(p + 1, q + 1);
            continue;
         }
         for (int q = q0; q < q1; q += N)
            for (int p = p0; p < p1; p += N) {
               typename L::D block[N];
               for (int k = 0; k < N; ++k) block[k] = L::Load(P.Row(q + k + 1) + p + 1);
               L::Transpose(block);
               for (int k = 0; k < N; ++k) L::Store(dst + (p + k) * ny + q, block[k]);
            }
      }
   }
}

// Pixel (p + 1, q + 1) = src[p*ny + q], taken as v -> (v - 0) scale + 0 (as rescale writes
// it) when kScaled. Returns whether every value of src is finite.
template <class L, bool kScaled>
bool FromTransformLayout(const double* src, const Pixels& P, double scale)
{
   typedef typename L::D D;
   constexpr int N = L::N;
   const long ny = P.ny;
   const D zero = L::Splat(0), scales = L::Splat(scale);
   const auto value = [scale](double v) { return kScaled ? (v - 0.0) * scale + 0.0 : v; };
   const auto values = [zero, scales](D v) { return kScaled ? (v - zero) * scales + zero : v; };
   bool finite = true;
   typename L::M finiteLanes = zero == zero; // v - v is 0 for finite v, NaN otherwise
   for (int q0 = 0; q0 < P.ny; q0 += kTile) {
      const int q1 = std::min(P.ny, q0 + kTile);
      for (int p0 = 0; p0 < P.nx; p0 += kTile) {
         const int p1 = std::min(P.nx, p0 + kTile);
         if (q1 - q0 < kTile || p1 - p0 < kTile) {
            for (int q = q0; q < q1; ++q)
               for (int p = p0; p < p1; ++p) {
                  const double v = src[p * ny + q];
                  finite &= std::isfinite(v);
                  P(p + 1, q + 1) = value(v);
               }
            continue;
         }
         for (int p = p0; p < p1; p += N)
            for (int q = q0; q < q1; q += N) {
               D block[N];
               for (int k = 0; k < N; ++k) {
                  block[k] = L::Load(src + (p + k) * ny + q);
                  finiteLanes = L::And(finiteLanes, block[k] - block[k] == zero);
               }
               L::Transpose(block);
               for (int k = 0; k < N; ++k) L::Store(P.Row(q + k + 1) + p + 1, values(block[k]));
            }
      }
   }
   for (int l = 0; l < N; ++l) finite &= finiteLanes[l] != 0;
   return finite;
}

// The spectral product z = z s of two spectra of n points (interleaved re, im), as
// re = A C - B D, im = A D + B C for z = A + iB and s = C + iD, two points to a vector where
// there are four lanes (the sum B C + A D is the same number as A D + B C).
template <class L>
void MultiplySpectra(double* z, const double* s, std::size_t n)
{
   std::size_t k = 0;
   if constexpr (L::N == 4) {
      typedef typename L::D D;
      const typename L::M realLanes = {-1, 0, -1, 0};
      for (; k + 2 <= n; k += 2) {
         const D ab = L::Load(z + 2 * k), cd = L::Load(s + 2 * k);
         const D cc = L::EvenLanes(cd, cd), dd = L::OddLanes(cd, cd); // C C, D D per point
         const D ba = L::OddLanes(ab, L::EvenLanes(ab, ab));           // B A per point
         const D ac = ab * cc, bd = ba * dd;                            // A C, B C | B D, A D
         L::Store(z + 2 * k, L::Select(realLanes, ac - bd, ac + bd));
      }
   }
   for (; k < n; ++k) {
      const double A = z[2 * k], B = z[2 * k + 1], C = s[2 * k], D = s[2 * k + 1];
      z[2 * k] = A * C - B * D;
      z[2 * k + 1] = A * D + B * C;
   }
}

// ---- The scaling by 1/(nx ny) ----------------------------------------------------------------
// Rescale(1, 1, s) builds a result map (a copy of the map, Reset), samples every pixel centre
// bilinearly and assigns the result. Where each centre maps exactly onto itself (weights 1 and
// 0), every value is finite and nothing else is attached to the map, that is exactly
// (v - 0) s + 0 per pixel, a void ring, zeroed statistics and nx ny entries; the fast path
// below writes just that.

// Whether the unit-factor position of every pixel centre along one axis, computed as rescale
// computes it, falls exactly on that centre: weight 1 on the pixel itself (0 on the last
// pixel's twin when it is the last).
bool CentresMapOntoThemselves(int n, double wPixel, double low, double high)
{
   const double centre = (low + high) / 2;
   for (int i = 1; i <= n; ++i) {
      const double xs = ((i - 0.5) * wPixel + low - centre) / 1.0 + centre;
      const AxisStep s = Locate((xs - low) / wPixel, n);
      const bool exact = s.inside && s.k0 == i && ((i < n && s.k1 == i + 1 && s.w0 == 1.0) ||
                                                    (i == n && s.k1 == n && s.w0 == 0.0));
      if (!exact) return false;
   }
   return true;
}

// Whether Rescale(1, 1, s) on m would give exactly (v - 0) s + 0 per pixel for finite values
// and change nothing else than what ScaledLikeRescale sets: a plain Map2D (no override of
// Rescale), no bin errors, buffer, attached functions or contour levels (which its Reset
// clears), and pixel centres that map exactly onto themselves.
bool ScalingIsExact(Map2D& m)
{
   if (typeid(m) != typeid(Map2D) || m.GetSumw2N() != 0 || m.GetBufferSize() != 0 || m.GetContour() != 0)
      return false;
   const TList* functions = m.GetListOfFunctions();
   if (functions && functions->GetSize() != 0) return false;
   const Grid g(m);
   return CentresMapOntoThemselves(g.nx, g.wx, g.xmin, g.xmax) &&
          CentresMapOntoThemselves(g.ny, g.wy, g.ymin, g.ymax);
}

// The rest of what Rescale leaves: a void outside ring, statistics to be recomputed, and as
// many entries as pixels.
void ScaledLikeRescale(Map2D& m)
{
   const Pixels P = PixelsOf(m);
   ClearOutside(P, 1, P.nx, 1, P.ny);
   Double_t zero[TH1::kNstat] = {0};
   m.PutStats(zero);
   m.SetEntries(double((long long)P.nx * P.ny));
}

// m.Rescale(1, 1, s), leaving m in the directory it belongs to: the assignment inside Rescale
// would move it into the current directory (or out of every directory).
void RescaleInPlace(Map2D& m, double s)
{
   TDirectory* home = m.GetDirectory();
   m.Rescale(1, 1, s);
   if (m.GetDirectory() != home) m.SetDirectory(home);
}

// ---- The spot ------------------------------------------------------------------------------

// The terms p*p/s2 of the Gaussian's exponent for the offsets p = 0..half along one axis. A
// squared width of 0 is the limit of a narrowing Gaussian: 0 at offset 0, +inf elsewhere.
std::vector<double> ExponentTerms(int half, double s2)
{
   std::vector<double> terms(half + 1);
   for (int p = 0; p <= half; ++p) {
      const long long p2 = (long long)p * p; // exact, and no int overflow on long axes
      terms[p] = s2 > 0 ? double(p2) / s2 : (p == 0 ? 0.0 : kInf);
   }
   return terms;
}

// Writes the unnormalised Gaussian (peak 1) for nx x ny pixels in the transform's layout
// (point (p, q) at p*ny + q) and as a periodic signal: point 0 holds offset 0, point n - 1
// offset -1, and so on; the offset of point p along an axis of n points is thus min(p, n - p)
// in magnitude.
void WriteSpot(int nx, int ny, double sx2, double sy2, double* dst)
{
   const std::vector<double> tx = ExponentTerms(nx / 2, sx2), ty = ExponentTerms(ny / 2, sy2);
   // exp of anything below -746 is 0 in double precision; skipping it avoids the math
   // library's slow underflow path for the far offsets of narrow spots.
   const double underflow = -746;
   for (int p = 0; p < nx; ++p) {
      const double ex = tx[std::min(p, nx - p)];
      double* row = dst + (long)p * ny;
      for (int q = 0; q < ny; ++q) {
         const double exponent = -0.5 * (ex + ty[std::min(q, ny - q)]);
         row[q] = exponent < underflow ? 0.0 : std::exp(exponent);
      }
   }
}

// ---- The convolution -----------------------------------------------------------------------

// The convolution's work maps, in the order they are made: the spot, the real and imaginary
// parts of its spectrum, of the map's spectrum. Their contents live in the transforms' own
// buffers and are never read back from a map, so only the naming step of making them is
// taken: an object registered under one of these names is replaced, with copy's warning.
const std::initializer_list<const char*> kConvolutionNames = {"spot", "spotFFTr", "spotFFTi", "mapFFTr",
                                                              "mapFFTi"};

void ReplaceConvolutionNames(const Map2D& source)
{
   for (const char* name : kConvolutionNames) ReplaceRegistered(name, &source);
}

// Circular convolution of maps of one grid with one Gaussian spot, whose spectrum is
// computed once.
class SpotConvolution {
public:
   SpotConvolution(Transforms& t, double sx2, double sy2) : t_(t), points_(std::size_t(t.nx) * (t.ny / 2 + 1))
   {
      if (t_.spotKnown && t_.spotSx2 == sx2 && t_.spotSy2 == sy2) return;
      t_.spotKnown = false;
      WriteSpot(t_.nx, t_.ny, sx2, sy2, t_.forward->GetPointsReal(kTRUE));
      t_.forward->Transform();
      t_.forward->GetPoints(t_.spotSpectrum.data());
      t_.spotKnown = true;
      t_.spotSx2 = sx2;
      t_.spotSy2 = sy2;
   }

   // Replaces the contents of m by their convolution with the spot.
   void Apply(Map2D& m)
   {
      double* z = t_.mapSpectrum.data();
      const ConstPixels P = PixelsOf(static_cast<const Map2D&>(m));
      double* input = t_.forward->GetPointsReal(kTRUE);
      WithLanes([&](auto lanes) { ToTransformLayout<decltype(lanes)>(P, input); });
      t_.forward->Transform();
      t_.forward->GetPoints(z);
      const double* s = t_.spotSpectrum.data();
      WithLanes([&](auto lanes) { MultiplySpectra<decltype(lanes)>(z, s, points_); });
      t_.inverse->SetPoints(z);
      t_.inverse->Transform();
      WriteScaled(m, t_.inverse->GetPointsReal());
   }

private:
   // The unnormalised inverse transform in src, scaled by 1/(nx ny) into m: directly where
   // that gives Rescale's bits, else written as it is and scaled by Rescale.
   void WriteScaled(Map2D& m, const double* src)
   {
      const long long pixels = (long long)t_.nx * t_.ny;
      const double scale = 1.0 / double(pixels);
      const Pixels P = PixelsOf(m);
      // Finiteness is checked on the way; a non-finite value (rare) makes the pixels be
      // written again below, as they are, for Rescale.
      bool scaled = false;
      if (ScalingIsExact(m))
         WithLanes([&](auto lanes) { scaled = FromTransformLayout<decltype(lanes), true>(src, P, scale); });
      if (scaled) {
         ScaledLikeRescale(m);
         return;
      }
      WithLanes([&](auto lanes) { FromTransformLayout<decltype(lanes), false>(src, P, 1); });
      ContentsWritten(m, pixels);
      RescaleInPlace(m, scale);
   }

   Transforms& t_;
   std::size_t points_;
};

// The data indicator of source in target: 1 at data pixels, 0 at voids.
void WriteDataIndicator(const Map2D& source, Map2D& target)
{
   const ConstPixels S = PixelsOf(source);
   const Pixels T = PixelsOf(target);
   for (int j = 1; j <= S.ny; ++j) {
      const double* s = S.Row(j);
      double* t = T.Row(j);
      for (int i = 1; i <= S.nx; ++i) t[i] = IsVoid(s[i]) ? 0.0 : 1.0;
   }
   ContentsWritten(target, (long long)S.nx * S.ny);
}

// this /= mask as TH1::Divide does it: over every bin, the outside ring included, c0/c1
// where c1 is not 0 (NaN is not 0) and 0 where it is, then the statistics recomputed from
// the contents (ResetStats). Directly where Divide would do no more (plain maps, no bin
// errors or buffer), else through Divide.
void DivideByMask(Map2D& map, Map2D& mask)
{
   const bool plain = typeid(map) == typeid(Map2D) && typeid(mask) == typeid(Map2D) && map.GetSumw2N() == 0 &&
                      mask.GetSumw2N() == 0 && map.GetBufferSize() == 0 && mask.GetBufferSize() == 0;
   if (!plain) {
      map.Divide(&mask);
      return;
   }
   const ConstPixels D = PixelsOf(static_cast<const Map2D&>(mask));
   const Pixels Z = PixelsOf(map);
   const std::size_t cells = std::size_t(Z.nx + 2) * std::size_t(Z.ny + 2);
   const double* d = D.Row(0);
   double* z = Z.Row(0);
   for (std::size_t k = 0; k < cells; ++k) z[k] = d[k] != 0 ? z[k] / d[k] : 0.0;
   ResetStatsInBulk(map);
}

bool HasData(const Map2D& m)
{
   const ConstPixels P = PixelsOf(m);
   for (int j = 1; j <= P.ny; ++j) {
      const double* row = P.Row(j);
      for (int i = 1; i <= P.nx; ++i)
         if (!IsVoid(row[i])) return true;
   }
   return false;
}

// The passes FillVoids runs at most. A void whose nearest data pixel lies at (periodic)
// distance r is reached once sigma > r/5.26, and r is at most half the map's diagonal, which
// is at most max(nx, ny) times the starting sigma (the pixel diagonal). The limit lets sigma
// grow to 4 max(nx, ny) times its start, far beyond: a kernel that wide is flat over the whole
// map, so a pass with voids still out of reach means that no further pass can reach them.
int MaxFillPasses(const Grid& g)
{
   const double spread = 4.0 * std::max(g.nx, g.ny);
   return 1 + int(std::ceil(std::log(spread) / std::log(1.5)));
}

// One FillVoids pass over the voids of the start (mask 0): each whose smeared data indicator
// d exceeds 1e-6 takes numerator/d. Returns the number of voids left out of reach.
int FillReachedVoids(Map2D& map, const Map2D& mask, const Map2D& numerator, const Map2D& denominator)
{
   const ConstPixels M = PixelsOf(mask), N = PixelsOf(numerator), D = PixelsOf(denominator);
   const Pixels Z = PixelsOf(map);
   int unfilled = 0;
   long long writes = 0;
   for (int j = 1; j <= Z.ny; ++j) {
      const double *m = M.Row(j), *n = N.Row(j), *d = D.Row(j);
      double* z = Z.Row(j);
      for (int i = 1; i <= Z.nx; ++i) {
         if (m[i] != 0) continue;
         if (d[i] > 1e-6) {
            z[i] = n[i] / d[i];
            ++writes;
         } else {
            ++unfilled;
         }
      }
   }
   if (writes) ContentsWritten(map, writes);
   return unfilled;
}

} // namespace

Map2D* Map2D::smear(double xsigma, double ysigma)
{
   const Grid g(*this);
   if (!WidthsUsable("smear", xsigma, ysigma) || !GridUsable("smear", g) ||
       !NotNamedLike("smear", *this, kConvolutionNames))
      return this;
   const double sx2 = SquaredPixelWidth(xsigma, g.wx), sy2 = SquaredPixelWidth(ysigma, g.wy);
   if (sx2 == 0 && sy2 == 0) return this; // a delta along both axes: nothing changes
   Transforms* t = TransformsFor(g.nx, g.ny);
   if (!t) {
      ReportNoTransform("smear");
      return this;
   }
   ReplaceConvolutionNames(*this);
   SpotConvolution(*t, sx2, sy2).Apply(*this);
   return this;
}

Map2D& Map2D::Smear(double xsigma, double ysigma)
{
   const Grid g(*this);
   if (!WidthsUsable("Smear", xsigma, ysigma) || !GridUsable("Smear", g) ||
       !NotNamedLike("Smear", *this, {"mask", "spot", "spotFFTr", "spotFFTi", "mapFFTr", "mapFFTi"}))
      return *this;
   const double sx2 = SquaredPixelWidth(xsigma, g.wx), sy2 = SquaredPixelWidth(ysigma, g.wy);
   if (sx2 == 0 && sy2 == 0) return *this;
   Transforms* t = TransformsFor(g.nx, g.ny);
   if (!t) {
      ReportNoTransform("Smear");
      return *this;
   }
   Map2D* mask = copy("mask");
   WriteDataIndicator(*this, *mask);
   ReplaceConvolutionNames(*this);
   SpotConvolution convolution(*t, sx2, sy2);
   convolution.Apply(*this);
   convolution.Apply(*mask);
   DivideByMask(*this, *mask);
   DeleteWorkMap(mask);
   return *this;
}

Map2D& Map2D::FillVoids()
{
   const char* op = "FillVoids";
   const Grid g(*this);
   if (!GridUsable(op, g) ||
       !NotNamedLike(op, *this,
                     {"mask", "numerator", "denominator", "spot", "spotFFTr", "spotFFTi", "mapFFTr", "mapFFTi"}))
      return *this;
   if (!HasData(*this)) return *this; // no pass could ever reach a void
   double sigma = std::sqrt(g.wx * g.wx + g.wy * g.wy);
   if (!Finite(sigma) || (sigma == 0 && (g.wx != 0 || g.wy != 0))) sigma = std::hypot(g.wx, g.wy);
   Transforms* t = TransformsFor(g.nx, g.ny);
   if (!t) {
      ReportNoTransform(op);
      return *this;
   }
   Map2D* mask = copy("mask");
   WriteDataIndicator(*this, *mask); // Flood(1), then Mask(this): 1 at data, 0 at voids
   const int maxPasses = MaxFillPasses(g);
   int unfilled = 0, passes = 0;
   do {
      const double sx2 = SquaredPixelWidth(sigma, g.wx), sy2 = SquaredPixelWidth(sigma, g.wy);
      const bool smears = sx2 != 0 || sy2 != 0; // not so for pixels of zero size
      Map2D* numerator = copy("numerator");
      std::optional<SpotConvolution> convolution;
      if (smears) {
         ReplaceConvolutionNames(*numerator);
         convolution.emplace(*t, sx2, sy2);
         convolution->Apply(*numerator);
      }
      Map2D* denominator = copy("denominator");
      WriteDataIndicator(*this, *denominator); // Flood(1), then Mask(this): 1 at data, 0 at voids
      if (smears) convolution->Apply(*denominator);
      unfilled = FillReachedVoids(*this, *mask, *numerator, *denominator);
      sigma = 1.5 * sigma;
      DeleteWorkMap(numerator);
      DeleteWorkMap(denominator);
      ++passes;
   } while (unfilled > 0 && passes < maxPasses);
   DeleteWorkMap(mask);
   if (unfilled > 0)
      ReportWarning(op, "%d voids are still out of reach of the data after %d passes; they stay void.", unfilled,
                    passes);
   return *this;
}
