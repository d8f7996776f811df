// Gaussian smearing (smear, Smear) and void filling (FillVoids).
//
// Expected values come from direct sums over all periodic offsets written here, from closed
// forms, or from the ten-transform reference below (to the transforms' round-off), which follows the documented steps one by
// one through ROOT's own histogram FFT calls.
#include "LaneWidths.h"
#include "TestUtil.h"

#include <TF1.h>
#include <TH1D.h>
#include <TPluginManager.h>
#include <TDirectory.h>
#include <TList.h>
#include <TROOT.h>
#include <TVirtualFFT.h>
#include <dlfcn.h>
#include <cstdlib>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using testutil::Contents;
using testutil::MakeMap;
using testutil::MakeUnitMap;
using testutil::ObjectsInDirectory;
using testutil::StderrCapture;

namespace {

// Opens the protected convolution to the tests.
class Smearable : public Map2D {
public:
   explicit Smearable(const Map2D& m) : Map2D(m) {}
   using Map2D::smear;
};

// ---- Direct sums ---------------------------------------------------------------------------

// One axis of the Gaussian at periodic offset p of n pixels; s2 = 0 is the delta.
double AxisWeight(int p, int n, double s2)
{
   const int d = std::min(p, n - p);
   if (s2 == 0) return d == 0 ? 1.0 : 0.0;
   return std::exp(-0.5 * d * d / s2);
}

// The pixel contents 1..nx x 1..ny, x fastest.
std::vector<double> Pixels(const TH2D& m)
{
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
   std::vector<double> z;
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) z.push_back(m.GetBinContent(i, j));
   return z;
}

// The circular convolution with the unnormalised Gaussian, summed over every offset; when
// normalised, sum(g z) / sum(g) with both sums over the data pixels only.
std::vector<double> DirectSmear(const TH2D& m, double sx2, double sy2, bool normalised)
{
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
   const std::vector<double> z = Pixels(m);
   std::vector<double> out(z.size());
   for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
         double num = 0, den = 0;
         for (int q = 0; q < ny; ++q) {
            for (int p = 0; p < nx; ++p) {
               const double v = z[(i - p + nx) % nx + nx * ((j - q + ny) % ny)];
               const double g = AxisWeight(p, nx, sx2) * AxisWeight(q, ny, sy2);
               num += g * v;
               if (v != 0) den += g;
            }
         }
         out[i + nx * j] = normalised ? (den != 0 ? num / den : 0.0) : num;
      }
   }
   return out;
}

double SumOfMagnitudes(const std::vector<double>& z)
{
   double s = 0;
   for (double v : z) s += std::fabs(v);
   return s;
}

// ---- The ten-transform reference -----------------------------------------------------------

double ExponentTerm(int p, double s2)
{
   return s2 > 0 ? double((long long)p * p) / s2 : (p == 0 ? 0.0 : HUGE_VAL);
}

// smear as documented: the spot written quadrant by quadrant, four TH1::FFT calls for the real
// and imaginary parts of both spectra, the product on the non-redundant half into one C2R
// transform, TransformHisto back into the map and the scaling through Rescale. The transforms
// are planned with FFTW's estimate ("ES"), as the library plans them. Nothing in this program
// plans with a measuring flag: FFTW would keep that plan as wisdom and an estimated plan of the
// same size made later would use it.
void ReferenceSmear(Map2D& m, double xsigma, double ysigma)
{
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
   const double wx = (m.GetXaxis()->GetXmax() - m.GetXaxis()->GetXmin()) / nx;
   const double wy = (m.GetYaxis()->GetXmax() - m.GetYaxis()->GetXmin()) / ny;
   const double sx = xsigma / wx, sy = ysigma / wy;
   const double sx2 = sx * sx, sy2 = sy * sy;
   if (sx2 == 0 && sy2 == 0) return; // a delta in both directions changes nothing
   Map2D spot(m);
   for (int i = 0; i <= nx / 2; ++i) {
      for (int l = 0; l <= ny / 2; ++l) {
         const double g = std::exp(-0.5 * (ExponentTerm(i, sx2) + ExponentTerm(l, sy2)));
         spot.SetBinContent(i + 1, l + 1, g);
         if (i > 0) spot.SetBinContent(nx + 1 - i, l + 1, g);
         if (l > 0) spot.SetBinContent(i + 1, ny + 1 - l, g);
         if (i > 0 && l > 0) spot.SetBinContent(nx + 1 - i, ny + 1 - l, g);
      }
   }
   Map2D spotFFTr(spot), spotFFTi(spot), mapFFTr(m), mapFFTi(m);
   spot.FFT(&spotFFTr, "RE R2C ES");
   spot.FFT(&spotFFTi, "IM R2C ES");
   m.FFT(&mapFFTr, "RE R2C ES");
   m.FFT(&mapFFTi, "IM R2C ES");
   Int_t n[2] = {nx, ny};
   TVirtualFFT* fft = TVirtualFFT::FFT(2, n, "C2R ES");
   ASSERT_NE(fft, nullptr);
   for (int j = 1; j <= nx; ++j) {
      for (int k = 1; k <= ny / 2 + 1; ++k) {
         const double A = mapFFTr.GetBinContent(j, k), B = mapFFTi.GetBinContent(j, k);
         const double C = spotFFTr.GetBinContent(j, k), D = spotFFTi.GetBinContent(j, k);
         const Int_t point[2] = {j - 1, k - 1};
         fft->SetPoint(point, A * C - B * D, A * D + B * C);
      }
   }
   fft->Transform();
   m.TransformHisto(fft, &m, "Re");
   delete fft;
   m.Rescale(1, 1, 1.0 / double((long long)nx * ny));
}

// Smear as documented: the data mask, both smeared, the map divided by the mask. Returns the
// smeared mask's pixel contents (bin order).
std::vector<double> ReferenceNormalisedSmear(Map2D& m, double xsigma, double ysigma)
{
   Map2D mask(m);
   for (int i = 1; i <= m.GetNbinsX(); ++i)
      for (int j = 1; j <= m.GetNbinsY(); ++j) mask.SetBinContent(i, j, m.GetBinContent(i, j) != 0 ? 1 : 0);
   ReferenceSmear(m, xsigma, ysigma);
   ReferenceSmear(mask, xsigma, ysigma);
   m.Divide(&mask);
   return std::vector<double>(mask.GetArray(), mask.GetArray() + mask.GetNcells());
}

// The mass of the unnormalised spot (peak 1) of squared pixel widths sx2, sy2 on nx x ny.
double SpotMass(int nx, int ny, double sx2, double sy2)
{
   double mx = 0, my = 0;
   for (int p = 0; p < nx; ++p) mx += AxisWeight(p, nx, sx2);
   for (int q = 0; q < ny; ++q) my += AxisWeight(q, ny, sy2);
   return mx * my;
}

// FillVoids as documented, pass by pass, on the reference convolution. Returns, for every
// pixel (x fastest), the pass in which it was first written (0: never). tolerance, if given,
// receives for every bin how far another computation of the convolutions may take it (0 for
// the bins never written): a pass writes n/d, each sum off by up to 8 ulps of its terms'
// magnitudes times the spot's mass (the round-off of a transform grows with the largest
// value of the spot's spectrum, its mass), so by (tol_n + |n/d| tol_d)/d, plus the largest
// tolerance of the values filled before, which the pass averages with weights below 1.
std::vector<int> ReferenceFillVoids(Map2D& m, std::vector<double>* tolerance = nullptr)
{
   std::vector<double> tol(m.GetNcells(), 0.0);
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
   const double wx = (m.GetXaxis()->GetXmax() - m.GetXaxis()->GetXmin()) / nx;
   const double wy = (m.GetYaxis()->GetXmax() - m.GetYaxis()->GetXmin()) / ny;
   double sigma = std::sqrt(wx * wx + wy * wy);
   std::vector<int> firstPass(nx * ny, 0);
   Map2D mask(m);
   for (int i = 1; i <= nx; ++i)
      for (int j = 1; j <= ny; ++j) mask.SetBinContent(i, j, m.GetBinContent(i, j) != 0 ? 1 : 0);
   for (int unfilled = 1, pass = 1; unfilled > 0 && pass <= 60; ++pass) {
      Map2D numerator(m), denominator(m);
      for (int i = 1; i <= nx; ++i)
         for (int j = 1; j <= ny; ++j) denominator.SetBinContent(i, j, m.GetBinContent(i, j) != 0 ? 1 : 0);
      const double sx = sigma / wx, sy = sigma / wy;
      const double mass = std::max(1.0, SpotMass(nx, ny, sx * sx, sy * sy));
      const std::vector<double> z = Pixels(m);
      double data = 0;
      for (double v : z) data += v != 0;
      const double tolN = 8 * DBL_EPSILON * SumOfMagnitudes(z) * mass, tolD = 8 * DBL_EPSILON * data * mass;
      const double before = *std::max_element(tol.begin(), tol.end());
      ReferenceSmear(numerator, sigma, sigma);
      ReferenceSmear(denominator, sigma, sigma);
      unfilled = 0;
      for (int i = 1; i <= nx; ++i) {
         for (int j = 1; j <= ny; ++j) {
            if (mask.GetBinContent(i, j) != 0) continue;
            const double d = denominator.GetBinContent(i, j);
            if (d > 1e-6) {
               const double v = numerator.GetBinContent(i, j) / d;
               m.SetBinContent(i, j, v);
               tol[m.GetBin(i, j)] = before + (tolN + std::fabs(v) * tolD) / d;
               if (firstPass[(i - 1) + nx * (j - 1)] == 0) firstPass[(i - 1) + nx * (j - 1)] = pass;
            } else {
               ++unfilled;
            }
         }
      }
      sigma = 1.5 * sigma;
   }
   if (tolerance) *tolerance = tol;
   return firstPass;
}

// ---- Test maps -----------------------------------------------------------------------------

// A smooth, sign-changing pattern with values of order 1 and no exact zeros.
double Pattern(int i, int j)
{
   return 1.5 + std::sin(0.7 * i + 0.3) * std::cos(0.45 * j - 0.2) + 0.01 * i * j;
}

// The pattern with voids on a sparse lattice and in a small block.
double PatternWithVoids(int i, int j)
{
   if ((i * 7 + j * 3) % 5 == 0) return 0;
   if (i >= 2 && i <= 3 && j >= 2 && j <= 3) return 0;
   return Pattern(i, j);
}

void ExpectNear(const std::vector<double>& expected, const std::vector<double>& actual, double tolerance,
                const std::string& what)
{
   ASSERT_EQ(expected.size(), actual.size()) << what;
   for (size_t k = 0; k < expected.size(); ++k)
      EXPECT_NEAR(expected[k], actual[k], tolerance) << what << ", pixel index " << k;
}

// The transforms' round-off in a convolution: below one ulp of sum |z| (see
// EqualsTheDirectCircularSum), so two routes agree to 8 ulps of it.
double ConvolutionTolerance(const std::vector<double>& z)
{
   return 8 * DBL_EPSILON * SumOfMagnitudes(z);
}

// v and r agree to tol (any NaN matches any NaN; infinities must be equal).
bool Close(double v, double r, double tol)
{
   if (v == r) return true; // also where a NaN pixel makes the tolerance NaN
   if (std::isnan(v) || std::isnan(r)) return std::isnan(v) && std::isnan(r);
   if (std::isinf(v) || std::isinf(r)) return v == r;
   return std::fabs(v - r) <= tol;
}

// A FillVoids result against the reference: each bin to its tolerance from
// ReferenceFillVoids (bins it never wrote bit for bit).
void ExpectFilledLike(const Map2D& reference, const std::vector<double>& tolerance, const Map2D& actual,
                      const std::string& what)
{
   const std::vector<double> r = testutil::Contents(reference), a = testutil::Contents(actual);
   ASSERT_EQ(r.size(), a.size()) << what;
   for (size_t k = 0; k < r.size(); ++k) {
      if (tolerance[k] == 0)
         EXPECT_EQ(std::memcmp(&r[k], &a[k], sizeof(double)), 0) << what << ", bin " << k;
      else
         EXPECT_TRUE(Close(a[k], r[k], tolerance[k])) << what << ", bin " << k << ": " << a[k] << " against " << r[k];
   }
}

} // namespace

// ---- The FFT back-end --------------------------------------------------------------------

TEST(SmoothBackend, FftwPluginLoadsAndGivesBothTransforms)
{
   TPluginHandler* handler = gROOT->GetPluginManager()->FindHandler("TVirtualFFT", "fftwr2c");
   ASSERT_NE(handler, nullptr);
   EXPECT_EQ(handler->LoadPlugin(), 0);
   Int_t n[2] = {6, 5};
   TVirtualFFT* forward = TVirtualFFT::FFT(2, n, "R2C ES K");
   TVirtualFFT* inverse = TVirtualFFT::FFT(2, n, "C2R ES K");
   ASSERT_NE(forward, nullptr);
   ASSERT_NE(inverse, nullptr);
   EXPECT_STREQ(forward->ClassName(), "TFFTRealComplex");
   EXPECT_STREQ(inverse->ClassName(), "TFFTComplexReal");
   delete forward;
   delete inverse;
}

#ifdef MAP2D_EXPECTED_FFTW
TEST(SmoothBackend, PluginRunsTheSystemFftw)
{
   // The library depends on the system's FFTW so that the plug-in's FFTW calls bind to it
   // (loaded first) rather than to a copy built into the plug-in: the first definition of an
   // FFTW entry point in the process is the system library's.
   Int_t n[2] = {8, 8};
   TVirtualFFT* forward = TVirtualFFT::FFT(2, n, "R2C ES K");
   ASSERT_NE(forward, nullptr);
   delete forward;
   void* execute = dlsym(RTLD_DEFAULT, "fftw_execute");
   ASSERT_NE(execute, nullptr);
   Dl_info where;
   ASSERT_NE(dladdr(execute, &where), 0);
   char* found = realpath(where.dli_fname, nullptr);
   ASSERT_NE(found, nullptr);
   EXPECT_STREQ(found, MAP2D_EXPECTED_FFTW);
   free(found);
}
#endif

// ---- smear: the circular convolution ---------------------------------------------------------

TEST(SmoothSmear, FourByFourSpotFromOnePixel)
{
   // The only data pixel is (1, 1) = 1, so the convolution is the spot itself.
   auto m = MakeUnitMap("single", 4, 4, [](int i, int j) { return i == 1 && j == 1 ? 1.0 : 0.0; });
   Smearable s(*m);
   const int before = ObjectsInDirectory();
   s.smear(1, 1);
   EXPECT_EQ(ObjectsInDirectory(), before);
   const double tol = 4 * DBL_EPSILON;
   EXPECT_NEAR(s.GetBinContent(1, 1), 1, tol);
   EXPECT_NEAR(s.GetBinContent(2, 1), std::exp(-0.5), tol);
   EXPECT_NEAR(s.GetBinContent(4, 1), std::exp(-0.5), tol);
   EXPECT_NEAR(s.GetBinContent(3, 1), std::exp(-2.0), tol);
   EXPECT_NEAR(s.GetBinContent(3, 3), std::exp(-4.0), tol);
   EXPECT_NEAR(s.GetBinContent(2, 4), std::exp(-1.0), tol);
   EXPECT_NEAR(s.GetBinContent(4, 3), std::exp(-2.5), tol);
}

struct ConvolutionCase {
   const char* name;
   int nx, ny;
   double xlen, ylen;     // axis extents (pixel sizes xlen/nx, ylen/ny)
   double xsigma, ysigma; // in axis units
   double (*z)(int, int);
};

const std::vector<ConvolutionCase> kConvolutionCases = {
   {"odd square", 5, 5, 5, 5, 1.2, 0.8, Pattern},
   {"even square", 8, 8, 8, 8, 1.5, 1.5, Pattern},
   {"odd by even", 7, 6, 3.5, 12, 0.9, 2.5, PatternWithVoids},
   {"even by odd", 6, 9, 6, 9, 2.0, 0.6, PatternWithVoids},
   {"one column", 1, 9, 1, 9, 1, 1.3, PatternWithVoids},
   {"one row", 10, 1, 10, 1, 1.7, 1, Pattern},
   {"one data pixel", 7, 5, 7, 5, 1.1, 1.4, [](int i, int j) { return i == 4 && j == 2 ? 2.5 : 0.0; }},
   {"negative widths", 6, 7, 6, 7, -1.3, -0.9, PatternWithVoids},
   {"zero width along x", 6, 7, 6, 7, 0, 1.4, Pattern},
   {"zero width along y", 9, 4, 9, 4, 1.6, 0, PatternWithVoids},
};

TEST(SmoothSmear, EqualsTheDirectCircularSum)
{
   for (const ConvolutionCase& c : kConvolutionCases) {
      auto m = MakeMap("conv", c.nx, 0, c.xlen, c.ny, 0, c.ylen, c.z);
      const double sx = c.xsigma / (c.xlen / c.nx), sy = c.ysigma / (c.ylen / c.ny);
      const std::vector<double> expected = DirectSmear(*m, sx * sx, sy * sy, false);
      Smearable s(*m);
      const int before = ObjectsInDirectory();
      s.smear(c.xsigma, c.ysigma);
      EXPECT_EQ(ObjectsInDirectory(), before) << c.name;
      // FFT round-off grows like eps log2(N) times the signal's size; for these maps of at most
      // 64 pixels it stays below one ulp of sum |z| (measured: 0.2 to 1), hence 8 ulps.
      const double tol = 8 * DBL_EPSILON * SumOfMagnitudes(Pixels(*m));
      ExpectNear(expected, Pixels(s), tol, c.name);
      EXPECT_TRUE(testutil::OutsideRingIsVoid(s)) << c.name;
   }
}

// ---- Smear: the normalised convolution -------------------------------------------------------

TEST(SmoothSmear, NormalisedEqualsTheDirectWeightedMean)
{
   for (const ConvolutionCase& c : kConvolutionCases) {
      if (std::string(c.name) == "one data pixel" || c.xsigma == 0 || c.ysigma == 0) continue;
      auto m = MakeMap("norm", c.nx, 0, c.xlen, c.ny, 0, c.ylen, c.z);
      const double sx = c.xsigma / (c.xlen / c.nx), sy = c.ysigma / (c.ylen / c.ny);
      const std::vector<double> expected = DirectSmear(*m, sx * sx, sy * sy, true);
      const int before = ObjectsInDirectory();
      m->Smear(c.xsigma, c.ysigma);
      EXPECT_EQ(ObjectsInDirectory(), before) << c.name;
      // Both sums carry the transforms' round-off (below one ulp of sum |z|, as above) and the
      // smeared mask is of order 1 at every pixel of these maps, so the quotient's error is of
      // the same size (measured: under 0.2 ulp of sum |z|).
      const double tol = 8 * DBL_EPSILON * SumOfMagnitudes(Pixels(*m));
      ExpectNear(expected, Pixels(*m), tol, c.name);
   }
}

TEST(SmoothSmear, OneDataPixelAndWideWidthsGiveItsValueEverywhere)
{
   auto m = MakeUnitMap("wide", 9, 8, [](int i, int j) { return i == 3 && j == 6 ? -4.25 : 0.0; });
   m->Smear(500, 700);
   // Both sums are v g and g at every pixel, each to about an ulp (measured: under 1 ulp of v).
   for (double z : Pixels(*m)) EXPECT_NEAR(z, -4.25, 8 * DBL_EPSILON * 4.25);
}

TEST(SmoothSmear, AllVoidMapStaysAllVoid)
{
   auto m = MakeUnitMap("empty", 7, 6);
   const int before = ObjectsInDirectory();
   m->Smear(1.5, 2);
   EXPECT_EQ(ObjectsInDirectory(), before);
   for (double z : Contents(*m)) EXPECT_EQ(z, 0.0);
}

TEST(SmoothSmear, VoidBetweenTwoDataPixelsTakesTheirMean)
{
   // Three pixels in a row: 2, void, 4. Periodically the void has both at offset 1, equal
   // weights, so it takes 3; pixel 1 has 2 at offset 0 and 4 at offset 1 (through the wrap).
   auto m = MakeUnitMap("row", 3, 1, [](int i, int) { return i == 1 ? 2.0 : i == 3 ? 4.0 : 0.0; });
   m->Smear(1, 1);
   const double e = std::exp(-0.5);
   const double tol = 8 * DBL_EPSILON * 4; // a few ulps of the largest value
   EXPECT_NEAR(m->GetBinContent(2, 1), 3.0, tol);
   EXPECT_NEAR(m->GetBinContent(1, 1), (2 + 4 * e) / (1 + e), tol);
   EXPECT_NEAR(m->GetBinContent(3, 1), (4 + 2 * e) / (1 + e), tol);
}

TEST(SmoothSmear, EdgesTakeDataFromTheOppositeEdge)
{
   // A flat row of ones with one raised pixel at the far end: pixel 1 is its neighbour
   // through the wrap and receives exactly what pixel 9 receives.
   auto m = MakeUnitMap("wrap", 10, 1, [](int i, int) { return i == 10 ? 5.0 : 1.0; });
   m->Smear(1, 1);
   EXPECT_GT(m->GetBinContent(1, 1), 1.5);
   const double tol = 8 * DBL_EPSILON * 5; // a few ulps of the largest value
   EXPECT_NEAR(m->GetBinContent(1, 1), m->GetBinContent(9, 1), tol);
   EXPECT_NEAR(m->GetBinContent(2, 1), m->GetBinContent(8, 1), tol);
}

TEST(SmoothSmear, ZeroWidthsChangeNothing)
{
   auto m = MakeUnitMap("still", 6, 5, PatternWithVoids);
   const std::vector<double> before = Contents(*m);
   m->Smear(0, 0);
   EXPECT_EQ(Contents(*m), before);
}

TEST(SmoothSmear, NanOrInfinityAnywhereMakesEveryPixelNan)
{
   // The transform mixes every pixel into every output: NaN, or inf - inf, everywhere.
   for (double bad : {std::nan(""), HUGE_VAL}) {
      auto m = MakeUnitMap("bad", 8, 6, PatternWithVoids);
      m->SetBinContent(3, 2, bad);
      m->Smear(1, 1);
      for (double z : Pixels(*m)) EXPECT_TRUE(std::isnan(z)) << bad;
   }
}

// ---- Refusals ----------------------------------------------------------------------------------

TEST(SmoothSmear, NonFiniteWidthsAreRefused)
{
   const double nan = std::nan(""), inf = HUGE_VAL;
   const std::vector<std::pair<double, double>> widths = {{nan, 1}, {1, nan}, {inf, 1}, {1, -inf}};
   for (const auto& w : widths) {
      auto m = MakeUnitMap("refused", 5, 4, PatternWithVoids);
      const std::vector<double> before = Contents(*m);
      const int objects = ObjectsInDirectory();
      StderrCapture err;
      m->Smear(w.first, w.second);
      char line[256];
      snprintf(line, sizeof line,
               "Error in Map2D::Smear - the widths must be finite numbers (got %g and %g); the map is unchanged.",
               w.first, w.second);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{line});
      EXPECT_EQ(Contents(*m), before);
      EXPECT_EQ(ObjectsInDirectory(), objects);
   }
}

// The work maps are made in no directory: a map bearing one of the names they carry is
// smeared as any other, and objects of the user's under those names (a histogram, a function
// named like the spot) are neither replaced nor deleted, with nothing written.
TEST(SmoothSmear, MapBearingAWorkMapNameIsSmearedLikeAnyOther)
{
   auto reference = MakeUnitMap("user", 5, 4, PatternWithVoids);
   reference->Smear(1, 1);
   for (const char* name : {"mask", "spot", "spotFFTr", "spotFFTi", "mapFFTr", "mapFFTi"}) {
      auto m = MakeUnitMap(name, 5, 4, PatternWithVoids);
      const int objects = ObjectsInDirectory();
      StderrCapture err;
      m->Smear(1, 1);
      EXPECT_EQ(err.Text(), "") << name;
      EXPECT_EQ(Contents(*m), Contents(*reference)) << name;
      EXPECT_EQ(ObjectsInDirectory(), objects);
      EXPECT_EQ(gDirectory->FindObject(name), m.get());
   }
}

TEST(SmoothSmear, ObjectsUnderWorkMapNamesAreLeftAlone)
{
   const std::vector<std::string> names = {"mask", "spotFFTr", "spotFFTi", "mapFFTr", "mapFFTi"};
   std::vector<std::unique_ptr<TH1D>> theirs;
   for (const std::string& name : names) theirs.emplace_back(new TH1D(name.c_str(), "in the way", 3, 0, 3));
   TF1 spot("spot", "x*x", 0, 1); // functions register with gROOT's list of functions
   auto m = MakeUnitMap("user", 6, 5, PatternWithVoids);
   const int objects = ObjectsInDirectory();
   StderrCapture err;
   m->Smear(1, 1);
   EXPECT_EQ(err.Text(), "");
   EXPECT_EQ(ObjectsInDirectory(), objects);
   for (size_t k = 0; k < names.size(); ++k) EXPECT_EQ(gDirectory->FindObject(names[k].c_str()), theirs[k].get());
   EXPECT_EQ(gROOT->FindObject("spot"), &spot);
   EXPECT_EQ(spot.Eval(0.5), 0.25);
}

// ---- FillVoids -------------------------------------------------------------------------------

TEST(SmoothFillVoids, MapWithoutVoidsIsUnchanged)
{
   auto m = MakeUnitMap("full", 6, 7, Pattern);
   const std::vector<double> before = Contents(*m);
   const int objects = ObjectsInDirectory();
   m->FillVoids();
   EXPECT_EQ(Contents(*m), before);
   EXPECT_EQ(ObjectsInDirectory(), objects);
}

TEST(SmoothFillVoids, AllVoidMapIsReturnedAtOnce)
{
   auto m = MakeUnitMap("nothing", 6, 7);
   const int objects = ObjectsInDirectory();
   StderrCapture err;
   m->FillVoids();
   EXPECT_TRUE(err.Lines().empty());
   for (double z : Contents(*m)) EXPECT_EQ(z, 0.0);
   EXPECT_EQ(ObjectsInDirectory(), objects);
}

TEST(SmoothFillVoids, HoleIsFilledRimFirstAndCentreLater)
{
   // A 40 x 40 hole in a full 64 x 64 map of unit pixels.
   const auto inHole = [](int i, int j) { return i >= 13 && i <= 52 && j >= 13 && j <= 52; };
   auto m = MakeUnitMap("holey", 64, 64, [&](int i, int j) { return inHole(i, j) ? 0.0 : Pattern(i, j); });
   Map2D reference(*m);
   std::vector<double> tolerance;
   const std::vector<int> firstPass = ReferenceFillVoids(reference, &tolerance);
   const std::vector<double> before = Contents(*m);
   const int objects = ObjectsInDirectory();
   StderrCapture err;
   m->FillVoids();
   EXPECT_TRUE(err.Lines().empty());
   EXPECT_EQ(ObjectsInDirectory(), objects);
   // Pass by pass as documented: the rim (data beside it, d >= exp(-1/4)) in the first pass,
   // the centre (20 pixels from any data, d ~ exp(-100)) only later.
   EXPECT_EQ(firstPass[12 + 64 * 30], 1);
   EXPECT_EQ(firstPass[30 + 64 * 51], 1);
   EXPECT_GT(firstPass[31 + 64 * 31], 1);
   ExpectFilledLike(reference, tolerance, *m, "hole");
   const std::vector<double> after = Contents(*m);
   for (int j = 1; j <= 64; ++j) {
      for (int i = 1; i <= 64; ++i) {
         const int bin = m->GetBin(i, j);
         if (inHole(i, j))
            EXPECT_NE(after[bin], 0.0) << i << ", " << j;
         else
            EXPECT_EQ(std::memcmp(&after[bin], &before[bin], sizeof(double)), 0) << i << ", " << j;
      }
   }
}

TEST(SmoothFillVoids, VoidBesideDataIsFilledInTheFirstPass)
{
   // Non-square pixels (0.5 x 2): the voids beside data along x and along y are reached in the
   // first pass, d >= exp(-0.5 wy^2 / (wx^2 + wy^2)) = exp(-8/17).
   auto m = MakeMap("beside", 6, 0, 3, 5, 0, 10, [](int i, int j) {
      return (i == 3 && j == 3) || (i == 4 && j == 3) || (i == 3 && j == 4) ? 0.0 : Pattern(i, j);
   });
   Map2D reference(*m);
   std::vector<double> tolerance;
   const std::vector<int> firstPass = ReferenceFillVoids(reference, &tolerance);
   EXPECT_EQ(firstPass[2 + 6 * 2], 1);
   EXPECT_EQ(firstPass[3 + 6 * 2], 1);
   EXPECT_EQ(firstPass[2 + 6 * 3], 1);
   m->FillVoids();
   ExpectFilledLike(reference, tolerance, *m, "beside");
}

TEST(SmoothFillVoids, NanDataEndsAndFillsWithNan)
{
   // The transform spreads a NaN to every pixel of the smeared numerator, while the data
   // indicator (the denominator) stays finite: the passes end as usual and the voids get NaN.
   auto m = MakeUnitMap("nan", 8, 6, [](int i, int j) {
      if (i == 2 && j == 5) return std::nan("");
      return (i + j) % 4 == 0 ? 0.0 : Pattern(i, j);
   });
   const std::vector<double> before = Contents(*m);
   const int objects = ObjectsInDirectory();
   StderrCapture err;
   m->FillVoids();
   EXPECT_TRUE(err.Lines().empty());
   EXPECT_EQ(ObjectsInDirectory(), objects);
   const std::vector<double> after = Contents(*m);
   for (int j = 1; j <= 6; ++j) {
      for (int i = 1; i <= 8; ++i) {
         const int bin = m->GetBin(i, j);
         if (before[bin] == 0)
            EXPECT_TRUE(std::isnan(after[bin])) << i << ", " << j;
         else
            EXPECT_EQ(std::memcmp(&after[bin], &before[bin], sizeof(double)), 0) << i << ", " << j;
      }
   }
}

TEST(SmoothFillVoids, StopsWhenNoPassCanReachTheVoids)
{
   // Axes of zero extent: every pixel has size 0, so sigma starts and stays at 0 and no void is
   // ever reached. The passes stop once sigma could have grown to 4 max(nx, ny) = 16 times its
   // start: 1.5^6 = 11.4 < 16 <= 1.5^7 = 17.1, so after 8 passes.
   auto m = MakeUnitMap("point", 4, 4, [](int i, int j) { return i == j ? 0.0 : 1.0 + i; });
   m->GetXaxis()->SetLimits(2, 2);
   m->GetYaxis()->SetLimits(3, 3);
   const std::vector<double> before = Contents(*m);
   const int objects = ObjectsInDirectory();
   StderrCapture err;
   m->FillVoids();
   EXPECT_EQ(err.Lines(), std::vector<std::string>{
                             "Warning in Map2D::FillVoids - 4 voids are still out of reach of the data after 8 "
                             "passes; they stay void."});
   EXPECT_EQ(Contents(*m), before);
   EXPECT_EQ(ObjectsInDirectory(), objects);
}

TEST(SmoothFillVoids, ObjectsUnderWorkMapNamesAreLeftAlone)
{
   const std::vector<std::string> names = {"mask",     "numerator", "spot",    "spotFFTr",
                                           "spotFFTi", "mapFFTr",   "mapFFTi", "denominator"};
   std::vector<std::unique_ptr<TH1D>> theirs;
   for (const std::string& name : names) theirs.emplace_back(new TH1D(name.c_str(), "in the way", 3, 0, 3));
   auto m = MakeUnitMap("user", 6, 5, PatternWithVoids);
   const int objects = ObjectsInDirectory();
   StderrCapture err;
   m->FillVoids();
   EXPECT_EQ(err.Text(), "");
   EXPECT_EQ(ObjectsInDirectory(), objects);
   for (size_t k = 0; k < names.size(); ++k) EXPECT_EQ(gDirectory->FindObject(names[k].c_str()), theirs[k].get());
}

TEST(SmoothFillVoids, MapBearingAWorkMapNameIsFilledLikeAnyOther)
{
   auto reference = MakeUnitMap("user", 5, 4, PatternWithVoids);
   reference->FillVoids();
   for (const char* name : {"mask", "numerator", "denominator", "spot", "spotFFTr", "spotFFTi", "mapFFTr", "mapFFTi"}) {
      auto m = MakeUnitMap(name, 5, 4, PatternWithVoids);
      const int objects = ObjectsInDirectory();
      StderrCapture err;
      m->FillVoids();
      EXPECT_EQ(err.Text(), "") << name;
      EXPECT_EQ(Contents(*m), Contents(*reference)) << name;
      EXPECT_EQ(ObjectsInDirectory(), objects);
   }
}

TEST(SmoothFillVoids, WideGaussiansLeaveOutOnlyNegligibleColumns)
{
   // Data in the first four columns of a long map alone: the voids filled in one pass count
   // as data in the next, and the middle of the map is reached in the fifth pass, at sigma =
   // 1.5^4 sqrt(2) = 7.2 pixels, whose spectrum along x is negligible beyond about the 41st
   // of the 97 columns (four panels of 16 of seven left out). Every pass, the narrow and the
   // wide, agrees with the reference convolution to the transforms' round-off.
   auto m = MakeUnitMap("long", 192, 12, [](int i, int j) { return i <= 4 ? Pattern(i, j) : 0.0; });
   Map2D reference(*m);
   std::vector<double> tolerance;
   const std::vector<int> firstPass = ReferenceFillVoids(reference, &tolerance);
   EXPECT_EQ(firstPass[8 + 192 * 5], 1);
   EXPECT_EQ(firstPass[96 + 192 * 5], 5);
   m->FillVoids();
   ExpectFilledLike(reference, tolerance, *m, "long");
}

TEST(SmoothFillVoids, ValuesNearOverflowFillAsTheirScaledCopies)
{
   // Scaling the data by a power of two scales every value of the transforms and every
   // quotient exactly, so a map and its scaled copy must fill alike, bit for bit, whether the
   // values let the passes fill the voids as the convolution comes out of its transforms or
   // send them through the work maps (values beyond 1e250 at the start, or written there by a
   // pass). The map is odd-sized, with voids at both ends of rows, a row all void and a hole
   // that takes several passes.
   constexpr int nx = 41, ny = 29;
   const auto shape = [](int i, int j) {
      if (j == 3 || i == 1 || (i == nx && j % 3 == 0)) return 0.0;
      if (i >= 10 && i <= 31 && j >= 6 && j <= 25) return 0.0;
      if ((i * 5 + j * 3) % 7 == 0) return 0.0;
      return Pattern(i, j);
   };
   const struct {
      const char* name;
      int exponent; // the map is its small copy times 2^exponent
      double data;  // every data pixel's value, or 0 for the pattern times 2^exponent
   } cases[] = {
      {"pattern below 1e250", 800, 0},
      {"pattern beyond 1e250 from the start", 850, 0},
      {"constant at 1e250, some quotients just above it", std::ilogb(1e250) - 1, 1e250},
   };
   for (const auto& c : cases) {
      const auto value = [&](int i, int j) {
         const double z = shape(i, j);
         return z == 0 ? 0.0 : c.data != 0 ? c.data : std::ldexp(z, c.exponent);
      };
      auto m = MakeUnitMap("near", nx, ny, value);
      auto small = MakeUnitMap("small", nx, ny, [&](int i, int j) { return std::ldexp(value(i, j), -c.exponent); });
      const std::vector<double> before = Contents(*m);
      m->FillVoids();
      small->FillVoids();
      const std::vector<double> filled = Contents(*m), smallFilled = Contents(*small);
      for (int j = 1; j <= ny; ++j) {
         for (int i = 1; i <= nx; ++i) {
            const int bin = m->GetBin(i, j);
            const double expected = std::ldexp(smallFilled[bin], c.exponent);
            EXPECT_EQ(std::memcmp(&filled[bin], &expected, sizeof(double)), 0)
               << c.name << ", pixel " << i << ", " << j << ": " << filled[bin] << " against " << expected;
            if (before[bin] == 0) EXPECT_NE(filled[bin], 0.0) << c.name << ", pixel " << i << ", " << j;
         }
      }
   }
}

// ---- Refusals shared by the three operations --------------------------------------------------

TEST(SmoothRefusals, ProtectedSmearTakesMapsNamedLikeItsWorkMaps)
{
   Smearable reference(*MakeUnitMap("user", 5, 4, PatternWithVoids));
   reference.smear(1, 1);
   for (const char* name : {"spot", "spotFFTr", "spotFFTi", "mapFFTr", "mapFFTi"}) {
      auto m = MakeUnitMap(name, 5, 4, PatternWithVoids);
      Smearable s(*m);
      m.reset();
      StderrCapture err;
      s.smear(1, 1);
      EXPECT_EQ(err.Text(), "") << name;
      EXPECT_EQ(Contents(s), Contents(reference)) << name;
   }
}

TEST(SmoothRefusals, PixelSizeThatIsNotFinite)
{
   const std::vector<std::pair<double, double>> limits = {{0, HUGE_VAL}, {std::nan(""), 1}};
   for (const auto& l : limits) {
      for (const char* op : {"Smear", "FillVoids"}) {
         auto m = MakeUnitMap("odd axes", 5, 4, PatternWithVoids);
         m->GetXaxis()->SetLimits(l.first, l.second);
         const std::vector<double> before = Contents(*m);
         const int objects = ObjectsInDirectory();
         StderrCapture err;
         if (std::string(op) == "Smear")
            m->Smear(1, 1);
         else
            m->FillVoids();
         EXPECT_EQ(err.Lines(), std::vector<std::string>{std::string("Error in Map2D::") + op +
                                                         " - the map's pixel size is not finite; the map is "
                                                         "unchanged."});
         EXPECT_EQ(Contents(*m), before);
         EXPECT_EQ(ObjectsInDirectory(), objects);
      }
   }
}

// Makes ROOT's FFT give no transform while it lives (a default back-end other than FFTW). The
// transforms kept from earlier tests in the process are released first: they would still serve.
class WithoutFftBackEnd : public testing::Test {
protected:
   void SetUp() override
   {
      Map2D::ReleaseCaches();
      TVirtualFFT::SetDefaultFFT("none");
   }
   void TearDown() override { TVirtualFFT::SetDefaultFFT("fftw"); }
};

TEST_F(WithoutFftBackEnd, EveryOperationReportsAndLeavesTheMap)
{
   Int_t n[2] = {5, 4};
   ASSERT_EQ(TVirtualFFT::FFT(2, n, "R2C K"), nullptr);
   for (const char* op : {"Smear", "FillVoids", "smear"}) {
      auto m = MakeUnitMap("no fft", 5, 4, PatternWithVoids);
      Smearable s(*m);
      const std::vector<double> before = Contents(s);
      const int objects = ObjectsInDirectory();
      StderrCapture err;
      const std::string name(op);
      if (name == "Smear")
         s.Smear(1, 1);
      else if (name == "FillVoids")
         s.FillVoids();
      else
         s.smear(1, 1);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::" + name +
                                                      " - no FFT back-end is available (TVirtualFFT::FFT gave no "
                                                      "transform); the map is unchanged."});
      EXPECT_EQ(Contents(s), before);
      EXPECT_EQ(ObjectsInDirectory(), objects);
   }
}

// ---- The row and column passes against the ten-transform reference --------------------------

// Everything of a map that the operations may change against the reference, each bin to its
// tolerance tol[bin] (0: bit for bit; the outside ring included, so -0.0 counts): the bin
// errors, which depend on a value through a quotient, to 4 tol/|v| relative; the statistics,
// sums over the bins of w, w^2, w x, w x^2, w y, w y^2 and w x y, and the entries (a count or
// |sum w|), each to the sum of its terms' bounds.
void ExpectCloseState(TH2D& expected, TH2D& actual, const std::vector<double>& tol, const std::string& what)
{
   const int cells = expected.GetNcells();
   ASSERT_EQ(cells, actual.GetNcells()) << what;
   ASSERT_EQ(int(tol.size()), cells) << what;
   const double *e = expected.GetArray(), *a = actual.GetArray();
   for (int k = 0; k < cells; ++k)
      EXPECT_TRUE(tol[k] == 0 ? std::memcmp(e + k, a + k, sizeof(double)) == 0 || (std::isnan(e[k]) && std::isnan(a[k]))
                              : Close(a[k], e[k], tol[k]))
         << what << ", bin " << k << ": " << a[k] << " against " << e[k];
   ASSERT_EQ(expected.GetSumw2N(), actual.GetSumw2N()) << what;
   for (int k = 0; k < expected.GetSumw2N(); ++k) {
      const double se = expected.GetSumw2()->GetAt(k), sa = actual.GetSumw2()->GetAt(k);
      const double rel = tol[k] == 0 ? 0 : 4 * tol[k] / std::fabs(e[k]);
      EXPECT_TRUE(Close(sa, se, rel * std::fabs(se))) << what << ", error of bin " << k;
   }
   double bound[TH1::kNstat] = {0};
   const bool errors = expected.GetSumw2N() > 0;
   for (int j = 1; j <= expected.GetNbinsY(); ++j)
      for (int i = 1; i <= expected.GetNbinsX(); ++i) {
         const int k = expected.GetBin(i, j);
         const double t = tol[k], x = std::fabs(expected.GetXaxis()->GetBinCenter(i)),
                      y = std::fabs(expected.GetYaxis()->GetBinCenter(j));
         const double terms[] = {1, errors ? 0.0 : 2 * std::fabs(e[k]) + t, x, x * x, y, y * y, x * y};
         for (int s = 0; s < 7; ++s) bound[s] += terms[s] * t;
      }
   // The entries are the pixel count, or |sum w| where Divide recomputes the statistics.
   const double ee = expected.GetEntries(), ea = actual.GetEntries();
   EXPECT_TRUE(Close(ea, ee, bound[0] * (1 + 1e-12))) << what << ": entries " << ee << " and " << ea;
   Double_t se[TH1::kNstat] = {0}, sa[TH1::kNstat] = {0};
   expected.GetStats(se);
   actual.GetStats(sa);
   for (int s = 0; s < 7; ++s)
      EXPECT_TRUE(Close(sa[s], se[s], bound[s] * (1 + 1e-12) + 4 * DBL_EPSILON * std::fabs(se[s])))
         << what << ": statistic " << s << ", " << sa[s] << " against " << se[s];
   EXPECT_EQ(expected.GetMaximumStored(), actual.GetMaximumStored()) << what;
   EXPECT_EQ(expected.GetMinimumStored(), actual.GetMinimumStored()) << what;
}

// The tolerance of every bin of an unnormalised convolution of m: ConvolutionTolerance inside,
// 0 in the outside ring.
std::vector<double> SmearTolerances(const TH2D& m)
{
   const double t = ConvolutionTolerance(Pixels(m));
   std::vector<double> tol(m.GetNcells(), 0.0);
   for (int j = 1; j <= m.GetNbinsY(); ++j)
      for (int i = 1; i <= m.GetNbinsX(); ++i) tol[m.GetBin(i, j)] = t;
   return tol;
}

// The same for the normalised convolution v = n/d: (tol_z + |v| tol_d)/d, d the smeared mask.
std::vector<double> NormalisedTolerances(const TH2D& m, const TH2D& result, const std::vector<double>& mask)
{
   const std::vector<double> z = Pixels(m);
   double data = 0;
   for (double v : z) data += v != 0;
   const double tolZ = ConvolutionTolerance(z), tolD = 8 * DBL_EPSILON * data;
   std::vector<double> tol(m.GetNcells(), 0.0);
   for (int j = 1; j <= m.GetNbinsY(); ++j)
      for (int i = 1; i <= m.GetNbinsX(); ++i) {
         const int k = m.GetBin(i, j);
         tol[k] = mask[k] != 0 ? (tolZ + std::fabs(result.GetBinContent(k)) * tolD) / std::fabs(mask[k]) : 0.0;
      }
   return tol;
}

// The same bits in every element, except that any NaN matches any NaN (which NaN operand's
// sign an addition hands on is the compiler's choice). -0.0 still differs from 0.
bool SameValues(const double* a, const double* b, int n)
{
   for (int k = 0; k < n; ++k) {
      if (std::isnan(a[k]) && std::isnan(b[k])) continue;
      if (std::memcmp(a + k, b + k, sizeof(double)) != 0) return false;
   }
   return true;
}

// Everything of a map that the operations may change: every bin's bits (the outside ring
// included, so -0.0 counts), the bin errors, entries and statistics.
void ExpectSameState(TH2D& expected, TH2D& actual, const std::string& what)
{
   ExpectCloseState(expected, actual, std::vector<double>(expected.GetNcells(), 0.0), what);
}

struct SameResultCase {
   const char* name;
   int nx, ny;
   double x0, xlen, ylen; // x axis from x0, y axis from 0
   double xsigma, ysigma;
   double (*z)(int, int);
   bool errors;    // bin errors stored (Sumw2): the scaling and the division go through ROOT
   double special; // if not 0: pixel (2, 2) holds it (NaN or infinity)
};

// Unit-length pixels starting at 0 map their centres exactly onto themselves under a unit
// rescale, so the scaling is applied while copying; pixels of 0.3 from 0.1 do not (the
// sampled positions are off by round-off), nor do maps with bin errors or non-finite values,
// so those take Rescale and Divide. Each must give the reference's bits.
const std::vector<SameResultCase> kSameResultCases = {
   {"odd square", 9, 9, 0, 9, 9, 1.3, 1.3, PatternWithVoids, false, 0},
   {"even, non-square pixels", 12, 10, 0, 6, 20, 0.8, 3.1, PatternWithVoids, false, 0},
   {"odd by even", 11, 8, 0, 11, 8, 2.2, 0.7, PatternWithVoids, false, 0},
   {"one row", 16, 1, 0, 16, 1, 1.5, 0.5, PatternWithVoids, false, 0},
   {"zero width along y", 7, 10, 0, 7, 10, 1.1, 0, PatternWithVoids, false, 0},
   {"large", 48, 40, 0, 48, 40, 3.5, 2.5, PatternWithVoids, false, 0},
   {"inexact pixel centres", 10, 9, 0.1, 3.0, 9, 0.5, 1.2, PatternWithVoids, false, 0},
   {"bin errors", 9, 8, 0, 9, 8, 1.2, 1.4, PatternWithVoids, true, 0},
   {"a NaN pixel", 8, 7, 0, 8, 7, 1.0, 1.0, PatternWithVoids, false, std::nan("")},
   {"an infinite pixel", 8, 7, 0, 8, 7, 1.0, 1.0, PatternWithVoids, false, HUGE_VAL},
};

std::unique_ptr<Map2D> MakeSameResultMap(const SameResultCase& c)
{
   auto m = MakeMap("same", c.nx, c.x0, c.x0 + c.xlen, c.ny, 0, c.ylen, c.z);
   if (c.special != 0) m->SetBinContent(2, 2, c.special);
   if (c.errors) {
      m->Sumw2();
      for (int j = 1; j <= c.ny; ++j)
         for (int i = 1; i <= c.nx; ++i) m->SetBinError(i, j, 0.1 * i + 0.01 * j);
   }
   m->SetBinContent(0, 3, 7.5); // something in the outside ring, which the scaling clears
   return m;
}

// The steps of one case: the subclass's smear (through Rescale), then Smear and FillVoids on
// plain maps (scaled while copying and divided directly where that gives the same bits),
// each against the reference to the round-off of the transforms.
void CompareWithReference(const SameResultCase& c)
{
   auto m = MakeSameResultMap(c);
   Smearable fast(*m);
   Map2D reference(*m);
   fast.smear(c.xsigma, c.ysigma);
   ReferenceSmear(reference, c.xsigma, c.ysigma);
   ExpectCloseState(reference, fast, SmearTolerances(*m), std::string("smear, ") + c.name);

   Map2D normalised(*m), normalisedReference(*m);
   normalised.Smear(c.xsigma, c.ysigma);
   const std::vector<double> mask = ReferenceNormalisedSmear(normalisedReference, c.xsigma, c.ysigma);
   ExpectCloseState(normalisedReference, normalised, NormalisedTolerances(*m, normalisedReference, mask),
                    std::string("Smear, ") + c.name);

   Map2D filled(*m), filledReference(*m);
   filled.FillVoids();
   std::vector<double> tolerance;
   ReferenceFillVoids(filledReference, &tolerance);
   ExpectFilledLike(filledReference, tolerance, filled, std::string("FillVoids, ") + c.name);
}

// The scaling and the division run at each lane width.
class SmoothSameResultAtWidth : public testutil::EachLaneWidth {};
INSTANTIATE_TEST_SUITE_P(Widths, SmoothSameResultAtWidth, ::testing::ValuesIn(testutil::WideLaneSettings()),
                         testutil::LaneWidthName);

TEST_P(SmoothSameResultAtWidth, RowAndColumnPassesGiveTheTenTransformResultToRoundOff)
{
   // The reference transforms the whole map at once, the library a row then a column at a
   // time, with the spot's spectrum as the product of its axes' spectra: the same sums in
   // other orders, so the results agree to the transforms' round-off, the statistics to the
   // sum of the pixels' bounds; the entries and the outside ring bit for bit.
   for (const SameResultCase& c : kSameResultCases) CompareWithReference(c);
}

TEST(SmoothSameResult, RepeatedCallsGiveTheSameBits)
{
   // The plans and buffers are kept per size (a map of another size in between replaces them)
   // and the spot's spectrum is kept for the last widths: computed, reused, or computed again
   // after other widths, it gives the same bits.
   auto m = MakeMap("again", 20, 0, 20, 14, 0, 14, PatternWithVoids);
   Map2D first(*m), second(*m), third(*m), fourth(*m), otherWidths(*m);
   first.Smear(1.7, 2.1);
   auto other = MakeUnitMap("between", 9, 11, PatternWithVoids);
   other->Smear(1, 1);
   second.Smear(1.7, 2.1);
   third.Smear(1.7, 2.1);
   otherWidths.Smear(2.1, 1.7);
   fourth.Smear(1.7, 2.1);
   ExpectSameState(first, second, "after another size");
   ExpectSameState(first, third, "same size and widths again");
   ExpectSameState(first, fourth, "after other widths");
}

// The column pass multiplies by the spot's spectrum two points per instruction where the
// processor has the four-lane kernels, one point where it has not (and for the last point of
// an odd column): the same operations point by point, so the same bits.
TEST(SmoothSameResult, BothLaneWidthsGiveTheSameBits)
{
   auto m = MakeMap("lanes", 14, 0, 14, 11, 0, 11, PatternWithVoids);
   Map2D narrowSmear(*m), wideSmear(*m), narrowFill(*m), wideFill(*m);
   Map2DDetail::SetWideLanes(false);
   narrowSmear.Smear(1.3, 0.9);
   narrowFill.FillVoids();
   Map2DDetail::SetWideLanes(true);
   wideSmear.Smear(1.3, 0.9);
   wideFill.FillVoids();
   ExpectSameState(narrowSmear, wideSmear, "Smear");
   ExpectSameState(narrowFill, wideFill, "FillVoids");
}

// On a plain map Smear and FillVoids take both spectra from one read of the pixels and write
// each quotient as the last transforms give it; contour levels send a map through the work
// maps, Rescale and Divide instead. The pixels come out with the same bits either way.
TEST(SmoothSameResult, OneReadRoutesGiveTheWorkMapsBits)
{
   const struct {
      const char* name;
      void (*run)(Map2D&);
   } kRoutes[] = {
      {"Smear", [](Map2D& m) { m.Smear(1.9, 2.6); }},
      {"FillVoids", [](Map2D& m) { m.FillVoids(); }},
   };
   for (const auto& route : kRoutes) {
      auto m = MakeMap("routes", 40, 0, 40, 34, 0, 34, PatternWithVoids);
      m->Flood(0, 10, 5, 24, 21); // a hole that takes several FillVoids passes
      Map2D plain(*m), contoured(*m);
      const double levels[2] = {0.5, 1.5};
      contoured.SetContour(2, levels);
      route.run(plain);
      route.run(contoured);
      const std::vector<double> a = Contents(plain), b = Contents(contoured);
      EXPECT_NE(a, Contents(*m)) << route.name;
      EXPECT_TRUE(SameValues(a.data(), b.data(), int(a.size()))) << route.name;
   }
}

TEST(SmoothSameResult, MapStaysInItsDirectory)
{
   // The map belongs to directory "home" while another directory is current: smearing changes
   // its contents only, whether the scaling is applied directly or through Rescale.
   TDirectory* previous = gDirectory;
   TDirectory* home = gROOT->mkdir("smooth_home");
   TDirectory* elsewhere = gROOT->mkdir("smooth_elsewhere");
   for (double x0 : {0.0, 0.1}) {
      home->cd();
      auto m = MakeMap("resident", 8, x0, x0 + 2.4, 6, 0, 6, PatternWithVoids);
      ASSERT_EQ(m->GetDirectory(), home);
      elsewhere->cd();
      const int before = elsewhere->GetList()->GetSize();
      m->Smear(0.6, 1.1);
      EXPECT_EQ(m->GetDirectory(), home) << x0;
      EXPECT_EQ(home->GetList()->FindObject("resident"), m.get()) << x0;
      EXPECT_EQ(elsewhere->GetList()->GetSize(), before) << x0;
   }
   previous->cd();
   gROOT->rmdir("smooth_home");
   gROOT->rmdir("smooth_elsewhere");
}

TEST(SmoothSameResult, NegativeWidthsActAsTheirMagnitudes)
{
   auto m = MakeMap("signs", 7, 0, 3.5, 6, 0, 6, PatternWithVoids);
   Map2D negative(*m), positive(*m);
   negative.Smear(-0.9, -1.7);
   positive.Smear(0.9, 1.7);
   EXPECT_EQ(Contents(negative), Contents(positive));
}
