// Form removal (RemovePolynomial) and the height parameters (HeightParameters), against
// closed forms: a polynomial of the fitted terms plus noise that has no component along them
// comes back as that noise; a sine grating and a two-level surface give their parameters.
#include "TestUtil.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using testutil::MakeMap;
using testutil::StderrCapture;

namespace {

// ---- A reference for the fit, written from its rule ----------------------------------------

struct Power {
   int a, b;
};

// The terms x^a y^b of degrees (X, Y): a <= X, b <= Y, a + b <= max(X, Y).
std::vector<Power> Powers(int X, int Y)
{
   std::vector<Power> p;
   for (int a = 0; a <= X; ++a)
      for (int b = 0; b <= Y; ++b)
         if (a + b <= std::max(X, Y)) p.push_back({a, b});
   return p;
}

// Noise in [-1, 1) from a fixed seed (the 64-bit Mersenne twister's output is specified).
double Noise(std::mt19937_64& g)
{
   return double(g() >> 11) * 0x1p-52 - 1;
}

struct Sample {
   int i, j;
   long double x, y;
};

// The data pixels' positions, scaled onto [-1, 1] over the map's extent, as monomial bases go.
std::vector<Sample> DataSamples(const Map2D& m)
{
   std::vector<Sample> s;
   const double x0 = m.GetXaxis()->GetXmin(), x1 = m.GetXaxis()->GetXmax();
   const double y0 = m.GetYaxis()->GetXmin(), y1 = m.GetYaxis()->GetXmax();
   for (int j = 1; j <= m.GetNbinsY(); ++j)
      for (int i = 1; i <= m.GetNbinsX(); ++i)
         if (m.GetBinContent(i, j) != 0) {
            const long double x = m.GetXaxis()->GetBinCenter(i), y = m.GetYaxis()->GetBinCenter(j);
            s.push_back({i, j, (2 * x - x0 - x1) / (x1 - x0), (2 * y - y0 - y1) / (y1 - y0)});
         }
   return s;
}

// e with its least-squares component along the monomials taken out (modified Gram-Schmidt in
// long double, twice over): what is left is orthogonal to every term over the samples.
std::vector<long double> WithoutTerms(const std::vector<Sample>& s, std::vector<long double> e,
                                      const std::vector<Power>& powers)
{
   std::vector<std::vector<long double>> q;
   for (const Power& p : powers) {
      std::vector<long double> v(s.size());
      for (size_t k = 0; k < s.size(); ++k) v[k] = std::pow(s[k].x, p.a) * std::pow(s[k].y, p.b);
      for (int pass = 0; pass < 2; ++pass)
         for (const auto& u : q) {
            long double d = 0;
            for (size_t k = 0; k < s.size(); ++k) d += u[k] * v[k];
            for (size_t k = 0; k < s.size(); ++k) v[k] -= d * u[k];
         }
      long double norm = 0;
      for (long double x : v) norm += x * x;
      norm = std::sqrt(norm);
      for (long double& x : v) x /= norm;
      q.push_back(v);
   }
   for (int pass = 0; pass < 2; ++pass)
      for (const auto& u : q) {
         long double d = 0;
         for (size_t k = 0; k < s.size(); ++k) d += u[k] * e[k];
         for (size_t k = 0; k < s.size(); ++k) e[k] -= d * u[k];
      }
   return e;
}

// A 37 x 29 map (or nx x ny) over [-3, 5] x [1, 4] with a void blob and a scattered tenth of
// void pixels (data elsewhere: 1 for now). 300 x 120 pixels are summed in three blocks of rows.
std::unique_ptr<Map2D> HoledMap(const char* name, int nx = 37, int ny = 29)
{
   std::mt19937_64 g(7);
   return MakeMap(name, nx, -3, 5, ny, 1, 4, [&](int i, int j) {
      const bool blob = (i - 25) * (i - 25) + (j - 9) * (j - 9) < 30;
      const bool scattered = Noise(g) > 0.8;
      return blob || scattered ? 0.0 : 1.0;
   });
}

// ---- RemovePolynomial ----------------------------------------------------------------------

struct FormCase {
   int xdegree, ydegree;
   int nx = 37, ny = 29;
};

class RemovePolynomialForm : public testing::TestWithParam<FormCase> {};

// z = (a polynomial of the fitted terms, coefficients up to 40) + (noise of amplitude 0.1
// orthogonal to those terms): the least-squares fit is that polynomial exactly, so the result
// is the noise. Round-off: about 1e-15 of the polynomial's size per term, bound 1e-12.
TEST_P(RemovePolynomialForm, LeavesTheNoiseOrthogonalToTheTerms)
{
   const FormCase c = GetParam();
   auto m = HoledMap("form", c.nx, c.ny);
   const std::vector<Sample> s = DataSamples(*m);
   const std::vector<Power> powers = Powers(c.xdegree, c.ydegree);
   std::mt19937_64 g(11 + c.xdegree * 16 + c.ydegree);
   std::vector<long double> e(s.size()), coefficient(powers.size());
   for (auto& x : e) x = 0.1L * Noise(g);
   for (auto& x : coefficient) x = 40 * Noise(g);
   const std::vector<long double> noise = WithoutTerms(s, e, powers);
   double largest = 0;
   for (size_t k = 0; k < s.size(); ++k) {
      long double z = noise[k];
      for (size_t t = 0; t < powers.size(); ++t)
         z += coefficient[t] * std::pow(s[k].x, powers[t].a) * std::pow(s[k].y, powers[t].b);
      m->SetBinContent(s[k].i, s[k].j, double(z));
      largest = std::max(largest, std::fabs(double(z)));
   }
   const std::vector<double> before = testutil::Contents(*m);
   Map2D& r = m->RemovePolynomial(c.xdegree, c.ydegree);
   EXPECT_EQ(&r, m.get());
   for (size_t k = 0; k < s.size(); ++k)
      ASSERT_NEAR(m->GetBinContent(s[k].i, s[k].j), double(noise[k]), 1e-14 * largest * powers.size())
         << "pixel " << s[k].i << "," << s[k].j;
   // Voids stay voids.
   for (int b = 0; b < m->GetSize(); ++b)
      if (before[b] == 0) ASSERT_EQ(m->GetArray()[b], 0.0) << "bin " << b;
}

// Plane, mean, parabola along each axis, quadric, mixed, and the largest well-conditioned degrees.
INSTANTIATE_TEST_SUITE_P(
   Degrees, RemovePolynomialForm,
   testing::Values(FormCase{0, 0}, FormCase{1, 1}, FormCase{1, 0}, FormCase{0, 2}, FormCase{2, 2}, FormCase{3, 1},
                   FormCase{5, 5}, FormCase{5, 2}, FormCase{2, 2, 300, 120}, FormCase{5, 5, 300, 120}),
   [](const testing::TestParamInfo<FormCase>& i) {
      return "x" + std::to_string(i.param.xdegree) + "y" + std::to_string(i.param.ydegree) +
             (i.param.nx == 37 ? "" : "_" + std::to_string(i.param.nx) + "x" + std::to_string(i.param.ny));
   });

// On a full grid symmetric about 0, x y is orthogonal to 1, x and y: the plane's fit leaves it
// whole (degrees (1, 1) are a plane, not the bilinear surface), while (2, 2) takes it out.
TEST(RemovePolynomial, PlaneDegreesHaveNoCrossTerm)
{
   auto m = MakeMap("xy", 20, -2, 2, 16, -1, 1, [](int i, int j) {
      const double x = (i - 10.5) * 0.2, y = (j - 8.5) * 0.125;
      return 3 * x * y;
   });
   auto expected = testutil::Contents(*m);
   m->RemovePolynomial(1, 1);
   for (int b = 0; b < m->GetSize(); ++b) ASSERT_NEAR(m->GetArray()[b], expected[b], 1e-14) << "bin " << b;
   m->RemovePolynomial(2, 2);
   for (int b = 0; b < m->GetSize(); ++b) ASSERT_NEAR(m->GetArray()[b], 0.0, 1e-14) << "bin " << b;
}

// Every x degree 0..10, each with a pass of its own over the rows: a polynomial of that degree
// in x (with a tilt along y when the y degree is 1), coefficients in [-1, 1) on x in [-1, 1],
// over data with voids and a NaN pixel, leaves only round-off (|z| <= 12, bound 1e-12), and
// the voids and the NaN pixel as they were.
TEST(RemovePolynomial, TakesOutEveryPolynomialOfEachXDegree)
{
   std::mt19937_64 g(5);
   for (int xdegree = 0; xdegree <= 10; ++xdegree)
      for (int ydegree : {0, 1}) {
         std::vector<double> c(xdegree + 1);
         for (double& x : c) x = Noise(g);
         const double tilt = ydegree * Noise(g);
         auto m = MakeMap("xpoly", 61, -1, 1, 7, -1, 1, [&](int i, int j) {
            if ((i * 3 + j) % 7 == 0) return 0.0;
            const double x = -1 + (i - 0.5) * 2 / 61, y = -1 + (j - 0.5) * 2 / 7;
            double z = tilt * y, power = 1;
            for (double a : c) {
               z += a * power;
               power *= x;
            }
            return z;
         });
         m->SetBinContent(5, 3, std::numeric_limits<double>::quiet_NaN());
         const std::vector<double> before = testutil::Contents(*m);
         m->RemovePolynomial(xdegree, ydegree);
         for (int b = 0; b < m->GetSize(); ++b) {
            const double z = m->GetArray()[b];
            if (std::isnan(before[b]))
               ASSERT_TRUE(std::isnan(z)) << "degrees " << xdegree << "," << ydegree << " bin " << b;
            else if (before[b] == 0)
               ASSERT_EQ(z, 0.0) << "degrees " << xdegree << "," << ydegree << " bin " << b;
            else
               ASSERT_NEAR(z, 0.0, 1e-12) << "degrees " << xdegree << "," << ydegree << " bin " << b;
         }
      }
}

// A NaN or infinite data pixel takes no part in the fit and keeps its value: the other pixels
// get the very bits they get with that pixel void.
TEST(RemovePolynomial, NonFiniteDataPixelsStayOutOfTheFit)
{
   for (double odd : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
      std::mt19937_64 g(3);
      auto with = HoledMap("with");
      for (int j = 1; j <= with->GetNbinsY(); ++j)
         for (int i = 1; i <= with->GetNbinsX(); ++i)
            if (with->GetBinContent(i, j) != 0) with->SetBinContent(i, j, 2 + i * 0.3 - j * 0.1 + Noise(g));
      Map2D without(*with);
      with->SetBinContent(4, 6, odd);
      without.SetBinContent(4, 6, 0);
      with->RemovePolynomial(2, 1);
      without.RemovePolynomial(2, 1);
      for (int j = 1; j <= with->GetNbinsY(); ++j)
         for (int i = 1; i <= with->GetNbinsX(); ++i) {
            if (i == 4 && j == 6) continue;
            ASSERT_EQ(with->GetBinContent(i, j), without.GetBinContent(i, j)) << i << "," << j;
         }
      if (std::isnan(odd))
         EXPECT_TRUE(std::isnan(with->GetBinContent(4, 6)));
      else
         EXPECT_EQ(with->GetBinContent(4, 6), odd);
   }
}

// The same call on the same map gives the same bits, and the statistics follow the contents.
TEST(RemovePolynomial, RepeatsBitForBitAndKeepsTheStatisticsCurrent)
{
   auto a = HoledMap("a");
   for (int j = 1; j <= a->GetNbinsY(); ++j)
      for (int i = 1; i <= a->GetNbinsX(); ++i)
         if (a->GetBinContent(i, j) != 0) a->SetBinContent(i, j, 5 + std::sin(i * 0.7) + 0.2 * j);
   Map2D b(*a);
   a->RemovePolynomial(3, 3);
   b.RemovePolynomial(3, 3);
   EXPECT_EQ(testutil::Contents(*a), testutil::Contents(b));
   double sum = 0;
   for (int j = 1; j <= a->GetNbinsY(); ++j)
      for (int i = 1; i <= a->GetNbinsX(); ++i) sum += a->GetBinContent(i, j);
   EXPECT_NEAR(a->GetSumOfWeights(), sum, 1e-12);
}

struct Refusal {
   const char* what;
   int xdegree, ydegree;
   std::function<double(int, int)> pixels;
   const char* message;
};

// Bad degrees, too few pixels and layouts that leave terms free: one line, map unchanged.
TEST(RemovePolynomial, RefusesWithOneLineAndLeavesTheMap)
{
   const auto full = [](int i, int j) { return 1.0 + i + 2.0 * j; };
   const std::vector<Refusal> cases = {
      {"negative x degree", -1, 1, full,
       "Error in Map2D::RemovePolynomial - the degrees must lie in 0..10, got -1 and 1; map left unchanged."},
      {"negative y degree", 0, -3, full,
       "Error in Map2D::RemovePolynomial - the degrees must lie in 0..10, got 0 and -3; map left unchanged."},
      {"y degree too high", 2, 11, full,
       "Error in Map2D::RemovePolynomial - the degrees must lie in 0..10, got 2 and 11; map left unchanged."},
      {"two data pixels for a plane", 1, 1,
       [](int i, int j) { return (i == 2 && j == 2) || (i == 5 && j == 1) ? 4.0 : 0.0; },
       "Error in Map2D::RemovePolynomial - degrees 1 and 1 need at least 3 finite data pixels, the map has 2; map "
       "left unchanged."},
      {"no data", 0, 0, [](int, int) { return 0.0; },
       "Error in Map2D::RemovePolynomial - degrees 0 and 0 need at least 1 finite data pixels, the map has 0; map "
       "left unchanged."},
      {"only NaN", 0, 0, [](int, int) { return std::numeric_limits<double>::quiet_NaN(); },
       "Error in Map2D::RemovePolynomial - degrees 0 and 0 need at least 1 finite data pixels, the map has 0; map "
       "left unchanged."},
      {"sums that overflow", 1, 0, [](int i, int) { return i % 2 ? 1.5e308 : 1e308; },
       "Error in Map2D::RemovePolynomial - the heights are too large for the fit's sums (they overflow); map left "
       "unchanged."},
      {"data in one column, tilt along x", 1, 1, [](int i, int j) { return i == 3 ? 1.0 + j : 0.0; },
       "Error in Map2D::RemovePolynomial - the data pixels do not fix every term of degrees 1 and 1 (they lie too "
       "nearly on a line or a curve of those degrees); map left unchanged."},
      {"data on a line, cross term", 2, 2, [](int i, int j) { return i == j ? 2.0 + j : 0.0; },
       "Error in Map2D::RemovePolynomial - the data pixels do not fix every term of degrees 2 and 2 (they lie too "
       "nearly on a line or a curve of those degrees); map left unchanged."},
   };
   for (const Refusal& c : cases) {
      auto m = MakeMap("refused", 8, 0, 4, 6, 0, 3, c.pixels);
      const std::vector<double> before = testutil::Contents(*m);
      StderrCapture err;
      m->RemovePolynomial(c.xdegree, c.ydegree);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{c.message}) << c.what;
      const std::vector<double> after = testutil::Contents(*m);
      for (size_t b = 0; b < before.size(); ++b)
         ASSERT_TRUE(before[b] == after[b] || (std::isnan(before[b]) && std::isnan(after[b]))) << c.what;
   }
}

// Data in one column fix every power of y: the fit along y alone runs.
TEST(RemovePolynomial, OneColumnFixesTheTermsAlongY)
{
   auto m = MakeMap("column", 8, 0, 4, 6, 0, 3, [](int i, int j) { return i == 3 ? 1.0 + j + (j % 2) * 0.25 : 0.0; });
   StderrCapture err;
   m->RemovePolynomial(0, 1);
   EXPECT_TRUE(err.Lines().empty());
   // z = 1 + j + 0.25 o(j), o 1 on odd rows: the line takes out 1 + j and the regression of
   // o on j (mean 1/2, slope -3/35 about j = 3.5), leaving 0.25 (o - 1/2 + 3/35 (j - 3.5)).
   for (int j = 1; j <= 6; ++j)
      EXPECT_NEAR(m->GetBinContent(3, j), 0.25 * (j % 2 - 0.5 + 3.0 / 35 * (j - 3.5)), 1e-14) << j;
}

// ---- HeightParameters ----------------------------------------------------------------------

// A grating z = z0 + A sin(theta) sampled at theta = 2 pi (i - 1/2)/N, N = 64 samples a period,
// two periods along x, with void columns beside it. The sums over whole periods are exact
// trigonometric identities: mean z0, sum of sin^2 N/2, of sin^3 0, of sin^4 3N/8, of |sin|
// 2/sin(pi/N); the largest |sin| is cos(pi/N) (no sample falls on a crest).
TEST(HeightParameters, SineGratingClosedForms)
{
   const int N = 64;
   const double A = 1.25, z0 = 3;
   auto m = MakeMap("grating", 2 * N + 3, 0, 1, 5, 0, 1,
                    [&](int i, int) { return i <= 2 * N ? z0 + A * std::sin(2 * M_PI * (i - 0.5) / N) : 0.0; });
   const Map2D::SurfaceParameters p = m->HeightParameters();
   const double tol = 1e-13;
   EXPECT_EQ(p.n, 2 * N * 5);
   EXPECT_NEAR(p.Sq, A / std::sqrt(2.0), tol);
   EXPECT_NEAR(p.Sa, 2 * A / (N * std::sin(M_PI / N)), tol);
   EXPECT_NEAR(p.Ssk, 0, tol);
   EXPECT_NEAR(p.Sku, 1.5, tol);
   EXPECT_NEAR(p.Sp, A * std::cos(M_PI / N), tol);
   EXPECT_NEAR(p.Sv, A * std::cos(M_PI / N), tol);
   EXPECT_NEAR(p.Sz, 2 * A * std::cos(M_PI / N), tol);
   // The continuous grating's values, which the sampled ones approach as N grows.
   EXPECT_NEAR(p.Sa, 2 * A / M_PI, 2e-3 * A);
}

// A quarter of the pixels at H above the rest: h is 3H/4 on a quarter, -H/4 on the rest, so
// Sa = 3H/8, Sq = sqrt(3) H/4, Ssk = 2/sqrt(3), Sku = 7/3, Sp = 3H/4, Sv = H/4.
TEST(HeightParameters, TwoLevelSurfaceClosedForms)
{
   const double H = 3, base = 2;
   auto m = MakeMap("steps", 12, 0, 6, 10, 0, 5, [&](int i, int j) {
      if (j == 10) return 0.0; // a row of voids
      return (i + j) % 4 == 0 ? base + H : base;
   });
   const Map2D::SurfaceParameters p = m->HeightParameters();
   EXPECT_EQ(p.n, 12 * 9);
   const double tol = 1e-14;
   EXPECT_NEAR(p.Sa, 3 * H / 8, tol);
   EXPECT_NEAR(p.Sq, std::sqrt(3.0) * H / 4, tol);
   EXPECT_NEAR(p.Ssk, 2 / std::sqrt(3.0), tol);
   EXPECT_NEAR(p.Sku, 7.0 / 3, tol);
   EXPECT_NEAR(p.Sp, 3 * H / 4, tol);
   EXPECT_NEAR(p.Sv, H / 4, tol);
   EXPECT_NEAR(p.Sz, H, tol);
}

// Against the direct sums over a noisy map with voids, written out in long double: on a map
// summed in one pass and on one summed in blocks of rows.
class HeightParametersSums : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(HeightParametersSums, MatchDirectSums)
{
   std::mt19937_64 g(5);
   auto m = HoledMap("noisy", GetParam().first, GetParam().second);
   for (int j = 1; j <= m->GetNbinsY(); ++j)
      for (int i = 1; i <= m->GetNbinsX(); ++i)
         if (m->GetBinContent(i, j) != 0) m->SetBinContent(i, j, 100 + std::pow(Noise(g), 3));
   long double n = 0, sum = 0;
   for (int j = 1; j <= m->GetNbinsY(); ++j)
      for (int i = 1; i <= m->GetNbinsX(); ++i)
         if (m->GetBinContent(i, j) != 0) sum += m->GetBinContent(i, j), n += 1;
   const long double mean = sum / n;
   long double a = 0, q = 0, c = 0, k = 0, hi = -1e300, lo = 1e300;
   for (int j = 1; j <= m->GetNbinsY(); ++j)
      for (int i = 1; i <= m->GetNbinsX(); ++i)
         if (m->GetBinContent(i, j) != 0) {
            const long double h = m->GetBinContent(i, j) - mean;
            a += std::fabs(h), q += h * h, c += h * h * h, k += h * h * h * h;
            hi = std::max(hi, h), lo = std::min(lo, h);
         }
   const long double sq = std::sqrt(q / n);
   const Map2D::SurfaceParameters p = m->HeightParameters();
   EXPECT_EQ(p.n, (long long)n);
   // Heights of 100 +- 1: the mean carries about 100 eps, every h that much absolutely.
   const double tol = 1e-12;
   EXPECT_NEAR(p.Sa, double(a / n), tol);
   EXPECT_NEAR(p.Sq, double(sq), tol);
   EXPECT_NEAR(p.Ssk, double(c / n / (sq * sq * sq)), 1e-10);
   EXPECT_NEAR(p.Sku, double(k / n / (sq * sq * sq * sq)), 1e-10);
   EXPECT_NEAR(p.Sp, double(hi), tol);
   EXPECT_NEAR(p.Sv, double(-lo), tol);
   EXPECT_NEAR(p.Sz, double(hi - lo), tol);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeightParametersSums, testing::Values(std::make_pair(37, 29), std::make_pair(300, 120)),
                         [](const testing::TestParamInfo<std::pair<int, int>>& i) {
                            return std::to_string(i.param.first) + "x" + std::to_string(i.param.second);
                         });

TEST(HeightParameters, EdgeCases)
{
   const double nan = std::numeric_limits<double>::quiet_NaN();
   {
      auto m = MakeMap("empty", 4, 0, 1, 3, 0, 1);
      StderrCapture err;
      const Map2D::SurfaceParameters p = m->HeightParameters();
      EXPECT_TRUE(err.Lines().empty());
      EXPECT_EQ(p.n, 0);
      for (double v : {p.Sa, p.Sq, p.Ssk, p.Sku, p.Sp, p.Sv, p.Sz}) EXPECT_TRUE(std::isnan(v));
   }
   {
      auto m = MakeMap("flat", 4, 0, 1, 3, 0, 1, [](int i, int) { return i == 2 ? 0.0 : -7.5; });
      const Map2D::SurfaceParameters p = m->HeightParameters();
      EXPECT_EQ(p.n, 9);
      EXPECT_EQ(p.Sa, 0.0);
      EXPECT_EQ(p.Sq, 0.0);
      EXPECT_TRUE(std::isnan(p.Ssk));
      EXPECT_TRUE(std::isnan(p.Sku));
      EXPECT_EQ(p.Sp, 0.0);
      EXPECT_EQ(p.Sv, 0.0);
      EXPECT_FALSE(std::signbit(p.Sv));
      EXPECT_EQ(p.Sz, 0.0);
   }
   for (double odd : {nan, std::numeric_limits<double>::infinity()}) {
      auto m = MakeMap("odd", 4, 0, 1, 3, 0, 1, [&](int i, int j) { return i == 1 && j == 1 ? odd : 1.0 + i; });
      const Map2D::SurfaceParameters p = m->HeightParameters();
      EXPECT_EQ(p.n, 12);
      for (double v : {p.Sa, p.Sq, p.Ssk, p.Sku, p.Sp, p.Sv, p.Sz}) EXPECT_TRUE(std::isnan(v));
   }
}

} // namespace
