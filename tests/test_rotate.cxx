// Rotate and its helpers rotateX, rotateY and rotateZ: turns in the plane, tilts of the
// surface, the pivot height, the tilt warnings and refused angles.
#include "TestUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using testutil::Contents;
using testutil::MakeMap;
using testutil::MakeUnitMap;
using testutil::StderrCapture;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const std::string kWarnX = "Warning in Map2D::rotateX - loss of accuracy trying to rotate too far away from normal.";
const std::string kWarnY = "Warning in Map2D::rotateY - loss of accuracy trying to rotate too far away from normal.";

// Pixel centres of a map.
double CentreX(const Map2D& m, int i)
{
   return m.GetXaxis()->GetBinCenter(i);
}
double CentreY(const Map2D& m, int j)
{
   return m.GetYaxis()->GetBinCenter(j);
}

// Checks the whole grid (name, title, bin counts, limits) and the void outside ring.
void ExpectSameFrame(const Map2D& m, const char* name, int nx, double x0, double x1, int ny, double y0, double y1)
{
   EXPECT_STREQ(m.GetName(), name);
   EXPECT_STREQ(m.GetTitle(), "title");
   EXPECT_EQ(m.GetNbinsX(), nx);
   EXPECT_EQ(m.GetNbinsY(), ny);
   EXPECT_EQ(m.GetXaxis()->GetXmin(), x0);
   EXPECT_EQ(m.GetXaxis()->GetXmax(), x1);
   EXPECT_EQ(m.GetYaxis()->GetXmin(), y0);
   EXPECT_EQ(m.GetYaxis()->GetXmax(), y1);
   EXPECT_TRUE(testutil::OutsideRingIsVoid(m));
}

// ---- No turn at all ---------------------------------------------------------------------

struct NoTurnCase {
   const char* name;
   double phi, theta, psi;
   int degrees;
};

TEST(Rotate, AnglesThatTurnNothingLeaveTheMapAsItWas)
{
   const std::vector<NoTurnCase> cases = {
      {"all angles 0", 0, 0, 0, 0},
      {"a direction without a tilt", 1.3, 0, 0, 0},
      {"a direction in degrees without a tilt", 45, 0, 0, 1},
      {"negative zero turn", 0, 0, -0.0, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto m = MakeUnitMap("still", 6, 5, [](int i, int j) { return (i * 3 + j) % 4 * 1.25; });
      const auto before = Contents(*m);
      StderrCapture err;
      m->Rotate(c.phi, c.theta, c.psi, c.degrees);
      EXPECT_TRUE(err.Lines().empty());
      EXPECT_EQ(Contents(*m), before);
   }
}

// ---- Turns in the plane -----------------------------------------------------------------

// Values with voids scattered through the map: (7i + 3j) mod 11 is 0 on some pixels.
double Speckled(int i, int j)
{
   return (7 * i + 3 * j) % 11;
}

struct QuarterTurnCase {
   const char* name;
   int n;
   double lo, hi; // both axes
   double psi;
   int degrees;
};

TEST(Rotate, QuarterTurnTakesPixelJAndNPlusOneMinusI)
{
   const std::vector<QuarterTurnCase> cases = {
      {"odd size, 90 degrees", 5, 0, 5, 90, 1},
      {"odd size, pi/2 radians", 5, 0, 5, kPi / 2, 0},
      {"even size, half-unit pixels, 90 degrees", 6, -1.5, 1.5, 90, 1},
      {"even size, half-unit pixels, pi/2 radians", 6, -1.5, 1.5, kPi / 2, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto m = MakeMap("quarter", c.n, c.lo, c.hi, c.n, c.lo, c.hi, Speckled);
      StderrCapture err;
      m->Rotate(0, 0, c.psi, c.degrees);
      EXPECT_TRUE(err.Lines().empty());
      ExpectSameFrame(*m, "quarter", c.n, c.lo, c.hi, c.n, c.lo, c.hi);
      for (int i = 1; i <= c.n; ++i)
         for (int j = 1; j <= c.n; ++j) {
            const double expected = Speckled(j, c.n + 1 - i);
            // The turned-back centre misses the source centre by rounding only, so the
            // neighbour's weight is of order 1e-16 and the values (below 11) move by less
            // than 1e-14; a void source pixel weighs about 1 and gives a void.
            if (expected == 0)
               EXPECT_EQ(m->GetBinContent(i, j), 0.0) << i << "," << j;
            else
               EXPECT_NEAR(m->GetBinContent(i, j), expected, 1e-13) << i << "," << j;
         }
   }
}

TEST(Rotate, TinyTurnMovesNoPixel)
{
   for (double psi : {1e-12, -1e-9}) {
      SCOPED_TRACE(psi);
      const int n = 10;
      auto original = MakeUnitMap("orig", n, n, [](int i, int j) { return (i * j) % 3 == 0 ? 0.0 : i + j; });
      Map2D m(*original);
      m.Rotate(0, 0, psi);
      // Each centre moves by at most |psi| times its distance from the middle (< 8 pixels),
      // and neighbouring values differ by at most 20: the change is below |psi| * 8 * 20.
      const double tolerance = std::fabs(psi) * 8 * 20 + 1e-13;
      for (int i = 1; i <= n; ++i)
         for (int j = 1; j <= n; ++j) {
            const double was = original->GetBinContent(i, j);
            if (was == 0)
               EXPECT_EQ(m.GetBinContent(i, j), 0.0) << i << "," << j;
            else
               EXPECT_NEAR(m.GetBinContent(i, j), was, tolerance) << i << "," << j;
         }
   }
}

struct DiagonalTurnCase {
   const char* name;
   int n;
   double lo, hi;
   double psi;
   int degrees;
   double psiRad;
};

TEST(Rotate, FortyFiveDegreeTurnVoidsWhatFallsOutsideTheMap)
{
   const std::vector<DiagonalTurnCase> cases = {
      {"even size, 45 degrees", 10, 0, 10, 45, 1, kPi / 4},
      {"odd size, -pi/4 radians, half-unit pixels", 9, -2.25, 2.25, -kPi / 4, 0, -kPi / 4},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto m = MakeMap("diag", c.n, c.lo, c.hi, c.n, c.lo, c.hi, [](int, int) { return 1.0; });
      m->Rotate(0, 0, c.psi, c.degrees);
      const double half = (c.hi - c.lo) / 2, mid = (c.hi + c.lo) / 2;
      const double cs = std::cos(c.psiRad), sn = std::sin(c.psiRad);
      int voids = 0;
      for (int i = 1; i <= c.n; ++i)
         for (int j = 1; j <= c.n; ++j) {
            // The point that the turn carries onto this centre: the centre turned back.
            const double du = CentreX(*m, i) - mid, dv = CentreY(*m, j) - mid;
            const double u = du * cs + dv * sn, v = -du * sn + dv * cs;
            const double margin = half - std::max(std::fabs(u), std::fabs(v));
            if (std::fabs(margin) < 1e-9) continue; // on the map's edge: rounding decides
            if (margin < 0) {
               EXPECT_EQ(m->GetBinContent(i, j), 0.0) << i << "," << j;
               ++voids;
            } else {
               EXPECT_NEAR(m->GetBinContent(i, j), 1.0, 1e-14) << i << "," << j;
            }
         }
      for (int i : {1, c.n})
         for (int j : {1, c.n}) EXPECT_EQ(m->GetBinContent(i, j), 0.0) << "corner " << i << "," << j;
      EXPECT_GE(voids, 4);
   }
}

// ---- Tilts --------------------------------------------------------------------------------

struct TiltCase {
   const char* name;
   double phi, theta;
   int degrees;
};

// A flat map of height h tilted by thetaX about x and thetaY about y (pivot h) holds
// h + (y - y0) tan(thetaX) cos(thetaY) / zunit2xy - (x - x0) tan(thetaY) / zunit2xy: the
// tilt about x raises the side of larger y and the map is foreshortened along y by
// cos(thetaX); the tilt about y then lowers the side of larger x, and the foreshortening
// along x by cos(thetaY) also compresses the heights left by the first tilt.
TEST(Rotate, TiltOfAFlatMapGivesAPlane)
{
   const std::vector<TiltCase> cases = {
      {"about x", 0, 0.3, 0},
      {"about x, negative", 0, -0.6, 0},
      {"about x, steep", 0, 1.2, 0},
      {"about y at phi 90 degrees", 90, 20, 1},
      {"both axes, degrees", 30, 25, 1},
      {"both axes, radians", -kPi / 3, 0.4, 0},
   };
   const int nx = 12, ny = 10;
   const double h = 2.5;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto m = MakeMap("flat", nx, -6, 6, ny, -5, 5, [&](int, int) { return h; });
      StderrCapture err;
      m->Rotate(c.phi, c.theta, 0, c.degrees);
      EXPECT_TRUE(err.Lines().empty());
      const double f = c.degrees ? kDeg : 1.0;
      const double tx = std::cos(c.phi * f) * c.theta * f, ty = std::sin(c.phi * f) * c.theta * f;
      // Heights reach M; rounding in the sums and interpolation weights stays within a few
      // dozen ulps of M.
      const double M = h + (5 * std::fabs(std::tan(tx)) + 6 * std::fabs(std::tan(ty))) / Map2D::zunit2xy;
      const double tolerance = 1e-14 * M;
      int checked = 0;
      for (int j = 1; j <= ny; ++j) {
         const double y = CentreY(*m, j);
         // Continuous row of the point the foreshortening along y brings here.
         const double v = (y / std::cos(tx) + 5) / 1.0;
         for (int i = 1; i <= nx; ++i) {
            const double x = CentreX(*m, i);
            const double u = (x / std::cos(ty) + 6) / 1.0;
            const double z = m->GetBinContent(i, j);
            if (v < 0 || v > ny || u < 0 || u > nx) {
               EXPECT_EQ(z, 0.0) << i << "," << j; // drawn from outside the map
            } else if (v <= ny - 0.5 && u <= nx - 0.5) {
               const double expected =
                  h + y * std::tan(tx) * std::cos(ty) / Map2D::zunit2xy - x * std::tan(ty) / Map2D::zunit2xy;
               EXPECT_NEAR(z, expected, tolerance) << i << "," << j;
               ++checked;
            } else {
               EXPECT_NE(z, 0.0) << i << "," << j; // the last half pixel holds the edge value
            }
         }
      }
      EXPECT_GE(checked, 40);
   }
}

// The pivot is observed on a row whose centre lies on the tilt axis (y = y0): there the
// foreshortening samples the row's own centre exactly, so a data pixel z becomes
// (z - z0) cos(theta) + z0 and a void stays void.
struct PivotCase {
   const char* name;
   int nx, ny;
   double xhalf, yhalf; // the map spans -xhalf..xhalf by -yhalf..yhalf
   std::function<double(int, int)> fill;
   double z0;
   int row; // the row centred on y = 0
};

double SquaresAndRows(int i, int j)
{
   return i * i + 10 * j;
}

// Data everywhere except (2, 2) and five more pixels: 19 data pixels.
double NineteenWithVoidCentre(int i, int j)
{
   if ((i == 2 && j == 2) || (j == 5 && i <= 5)) return 0;
   return SquaresAndRows(i, j);
}
// 19 data pixels, the centre (2, 2) among them.
double NineteenWithDataCentre(int i, int j)
{
   if ((j == 5 && i <= 5) || (i == 1 && j == 1)) return 0;
   return SquaresAndRows(i, j);
}
// A 9 x 9 map whose first ring around (4, 4) is void.
bool InFirstRing(int i, int j)
{
   return std::max(std::abs(i - 4), std::abs(j - 4)) == 1;
}
double FirstRingVoid(int i, int j)
{
   return InFirstRing(i, j) ? 0 : SquaresAndRows(i, j);
}

// 21 data pixels: the walk of ring 1 about (2, 2) meets, for k = -1, first (1, 1) = 1e16,
// then (3, 1) = 1, then (3, 3) = -1e16; the other ring pixels are void. Summed in that
// order after the centre's 1, both 1s are lost to rounding (1e16 + 1 rounds to 1e16) and the
// sum is 0; summed side by side instead, (3, 1) first, it would be 2.
double WalkOrderMatters(int i, int j)
{
   if (i == 2 && j == 2) return 1;
   if (i == 1 && j == 1) return 1e16;
   if (i == 3 && j == 1) return 1;
   if (i == 3 && j == 3) return -1e16;
   if (std::max(std::abs(i - 2), std::abs(j - 2)) == 1) return 0;
   return SquaresAndRows(i, j);
}

double RingSum(int r, const std::function<double(int, int)>& f)
{
   double s = 0;
   for (int i = 4 - r; i <= 4 + r; ++i)
      for (int j = 4 - r; j <= 4 + r; ++j)
         if (std::max(std::abs(i - 4), std::abs(j - 4)) == r) s += f(i, j);
   return s;
}

TEST(Rotate, PivotIsTheMeanOfTheDataAroundTheCentrePixel)
{
   const double block3x3 = [] {
      double s = 0; // pixels 1..3 by 1..3 around the centre (2, 2)
      for (int i = 1; i <= 3; ++i)
         for (int j = 1; j <= 3; ++j) s += SquaresAndRows(i, j);
      return s;
   }();
   const std::vector<PivotCase> cases = {
      {"under 20 data pixels, void centre: pivot 0", 5, 5, 2.5, 2.5, NineteenWithVoidCentre, 0.0, 3},
      {"under 20 data pixels: the centre pixel (2, 2)", 5, 5, 2.5, 2.5, NineteenWithDataCentre, SquaresAndRows(2, 2),
       3},
      {"25 data pixels: the centre and its first ring", 5, 5, 2.5, 2.5, SquaresAndRows, block3x3 / 9, 3},
      {"ring pixels are summed in walk order", 5, 5, 2.5, 2.5, WalkOrderMatters, 0.0, 3},
      {"first ring void: the whole second ring is taken", 9, 9, 4.5, 4.5, FirstRingVoid,
       (SquaresAndRows(4, 4) + RingSum(2, SquaresAndRows)) / 17, 5},
      // ny = 1: the centre pixel (20, 0) lies outside the map and counts as a void sample.
      {"single row: centre outside the map", 41, 1, 20.5, 0.5, [](int i, int) { return double(i); },
       (19 + 21 + 20) / 4.0, 1},
      // The only data lie 49981 rings away from the centre (50000, 0); the first data pixel
      // found ends the walk.
      {"single row, data far from the centre", 100000, 1, 50000, 0.5,
       [](int i, int) { return i > 99980 ? double(i) : 0.0; }, 99981 / 2.0, 1},
   };
   const double theta = 0.5;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto m = MakeMap("pivot", c.nx, -c.xhalf, c.xhalf, c.ny, -c.yhalf, c.yhalf, c.fill);
      StderrCapture err; // the far-data case warns (voids far below the pivot)
      m->Rotate(0, theta);
      for (int i = 1; i <= c.nx; ++i) {
         const double z = c.fill(i, c.row);
         if (z == 0) {
            EXPECT_EQ(m->GetBinContent(i, c.row), 0.0) << i;
         } else {
            const double expected = (z - c.z0) * std::cos(theta) + c.z0;
            EXPECT_NEAR(m->GetBinContent(i, c.row), expected, 1e-15 * (std::fabs(z) + std::fabs(c.z0))) << i;
         }
      }
   }
}

// ---- Warnings -----------------------------------------------------------------------------

// A 4 x 4 map at height 1 (the pivot, fewer than 20 data pixels) with two pixels at 1e22:
// their own shift under any tilt, even one of 1e-17 rad, exceeds a pixel.
double TwoFarPixels(int i, int j)
{
   return (i == 1 && j == 4) || (i == 4 && j == 1) ? 1e22 : 1.0;
}
// A 4 x 4 map at height 1e7 with three voids: a void's shift under a tilt is that of the
// height 0, far below the pivot.
double ThreeVoids(int i, int j)
{
   return (j == 4 && i != 4) ? 0.0 : 1e7;
}

struct WarningCase {
   const char* name;
   double (*fill)(int, int);
   double phi, theta;
   int degrees;
   std::vector<std::string> lines;
};

TEST(Rotate, TiltWarningsOncePerCallAboutXAndOncePerPixelAboutY)
{
   const std::vector<WarningCase> cases = {
      {"about x: one line for two far pixels", TwoFarPixels, 0, 0.1, 0, {kWarnX}},
      // cos(90 degrees) is 6e-17, not 0: rotateX still runs, and warns.
      {"phi 90 degrees: rotateX still runs", TwoFarPixels, 90, 5.7, 1, {kWarnX, kWarnY, kWarnY}},
      {"phi pi/2 radians: rotateX still runs", TwoFarPixels, kPi / 2, 0.1, 0, {kWarnX, kWarnY, kWarnY}},
      {"voids warn once about x", ThreeVoids, 0, 0.3, 0, {kWarnX}},
      {"voids warn one line each about y", ThreeVoids, 90, 10, 1, {kWarnY, kWarnY, kWarnY}},
      {"a small tilt of ordinary heights says nothing", [](int i, int j) { return 1.0 + i + j; }, 30, 10, 1, {}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto m = MakeUnitMap("warn", 4, 4, c.fill);
      StderrCapture err;
      m->Rotate(c.phi, c.theta, 0, c.degrees);
      EXPECT_EQ(err.Lines(), c.lines);
   }
}

// ---- Refused angles and bookkeeping -------------------------------------------------------

struct BadAngleCase {
   const char* name;
   double phi, theta, psi;
   int degrees;
};

TEST(Rotate, NonFiniteAnglesAreRefusedAndTheMapKept)
{
   const std::vector<BadAngleCase> cases = {
      {"phi NaN", kNaN, 0.1, 0, 0},
      {"theta infinite, degrees", 0, kInf, 0, 1},
      {"psi minus infinity", 0, 0, -kInf, 0},
      {"psi NaN with a valid tilt", 10, 20, kNaN, 1},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto m = MakeUnitMap("bad", 5, 4, [](int i, int j) { return i - j + 0.5; });
      const auto before = Contents(*m);
      StderrCapture err;
      Map2D& r = m->Rotate(c.phi, c.theta, c.psi, c.degrees);
      EXPECT_EQ(&r, m.get());
      EXPECT_EQ(err.Lines(),
                std::vector<std::string>{"Error in Map2D::Rotate - rotation angles must be finite numbers."});
      EXPECT_EQ(Contents(*m), before);
   }
}

TEST(Rotate, AllThreeStepsKeepTheFrameAndLeaveNoMapBehind)
{
   auto m = MakeMap("framed", 8, -1, 3, 6, 2, 5, [](int i, int j) { return 1.0 + i * 0.5 + j; });
   const int objects = testutil::ObjectsInDirectory();
   Map2D& r = m->Rotate(20, 10, 30, 1);
   EXPECT_EQ(&r, m.get());
   EXPECT_EQ(testutil::ObjectsInDirectory(), objects);
   ExpectSameFrame(*m, "framed", 8, -1, 3, 6, 2, 5);
}

// The helpers are protected; a subclass opens them for the test.
class OpenRotation : public Map2D {
public:
   using Map2D::Map2D;
   using Map2D::rotateX;
   using Map2D::rotateY;
   using Map2D::rotateZ;
};

struct HelperCase {
   const char* name;
   Map2D* (*call)(const OpenRotation&);
   std::string line;
};

// Rotate's tilts give what the helpers give, taken into the map: the same pixels (outside
// ring included), entries and statistics, in the map's own pixel array. 18 data pixels, so
// the pivot is the centre pixel (3, 1).
TEST(Rotate, TiltsGiveTheHelpersResultsInTheMapsOwnArray)
{
   struct Case {
      const char* name;
      double phi, theta;
   };
   const Case cases[] = {{"about x alone", 0, 0.3}, {"about both axes", 30, 2}, {"phi 90 degrees", 90, 4}};
   const double f = kPi / 180;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TH2D frame("tilted", "title", 6, -1, 2, 3, 0, 4.5);
      OpenRotation m(frame);
      for (int i = 1; i <= 6; ++i)
         for (int j = 1; j <= 3; ++j) m.SetBinContent(i, j, 2 + 0.7 * i - 0.4 * j * j);
      const double z0 = m.GetBinContent(3, 1), x0 = 0.5, y0 = 2.25;
      const double a = std::cos(c.phi * f) * c.theta, b = std::sin(c.phi * f) * c.theta;
      std::unique_ptr<Map2D> expected(m.rotateX(a * f, y0, z0));
      if (b != 0) {
         OpenRotation once(*expected);
         expected.reset(once.rotateY(b * f, x0, z0));
      }
      const double* pixels = m.GetArray();
      m.Rotate(c.phi, c.theta, 0, 1);
      EXPECT_EQ(m.GetArray(), pixels);
      EXPECT_EQ(Contents(m), Contents(*expected));
      EXPECT_EQ(m.GetEntries(), expected->GetEntries());
      Double_t got[TH1::kNstat] = {0}, want[TH1::kNstat] = {0};
      m.GetStats(got);
      expected->GetStats(want);
      for (int k = 0; k < 7; ++k) EXPECT_EQ(got[k], want[k]) << k;
   }
}

TEST(Rotate, HelpersRefuseNonFiniteArgumentsWithAnUnchangedCopy)
{
   const std::vector<HelperCase> cases = {
      {"rotateX angle", [](const OpenRotation& m) { return m.rotateX(kNaN, 0, 0); },
       "Error in Map2D::rotateX - the angle and the axis position must be finite numbers."},
      {"rotateY axis", [](const OpenRotation& m) { return m.rotateY(0.1, kInf, 0); },
       "Error in Map2D::rotateY - the angle and the axis position must be finite numbers."},
      {"rotateZ centre", [](const OpenRotation& m) { return m.rotateZ(0.1, 0, kNaN); },
       "Error in Map2D::rotateZ - the angle and the centre must be finite numbers."},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TH2D frame("helper", "title", 4, 0, 4, 3, 0, 3);
      OpenRotation m(frame);
      for (int i = 1; i <= 4; ++i)
         for (int j = 1; j <= 3; ++j) m.SetBinContent(i, j, i * j);
      StderrCapture err;
      Map2D* r = c.call(m);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{c.line});
      EXPECT_EQ(Contents(*r), Contents(m));
      delete r;
   }
}

} // namespace
