// Center, Level and Normalize: the shift to the centroid, the turn that levels the line
// between the first and last data columns, and the display range from the data extremes.
#include "TestUtil.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using testutil::Contents;
using testutil::MakeMap;
using testutil::StderrCapture;

namespace {

constexpr double kPi = 3.141592653589793;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kLevelWarning =
   "Warning in Map2D::Level - the map has data in fewer than two columns, there is no line to level; map left "
   "unchanged.";

// A map that records the calls Center and Level make through the virtual entries.
class RecordingMap : public Map2D {
public:
   using Map2D::Map2D;
   int shifts = 0, rotations = 0;
   double dx = 0, dy = 0, dz = 0;
   double phi = 0, theta = 0, psi = 0;
   int degrees = -1;
   Map2D& Shift(Double_t x, Double_t y, Double_t z) override
   {
      ++shifts;
      dx = x, dy = y, dz = z;
      return Map2D::Shift(x, y, z);
   }
   Map2D& Rotate(Double_t p, Double_t t, Double_t s, Int_t d) override
   {
      ++rotations;
      phi = p, theta = t, psi = s, degrees = d;
      return Map2D::Rotate(p, t, s, d);
   }
};

using Fill = std::function<double(int, int)>;

RecordingMap MakeRecording(int nx, double x0, double x1, int ny, double y0, double y1, const Fill& f)
{
   auto m = MakeMap("rec", nx, x0, x1, ny, y0, y1, f);
   return RecordingMap(*m);
}

Fill OnlyAt(std::vector<std::pair<int, int>> pixels, double value = 4.5)
{
   return [pixels, value](int i, int j) {
      for (const auto& p : pixels)
         if (p.first == i && p.second == j) return value;
      return 0.0;
   };
}

// ---- Center -------------------------------------------------------------------------------

struct CenterCase {
   const char* name;
   int nx, ny;
   double x0, x1, y0, y1;
   Fill fill;
   bool shifts;
   double dx, dy; // the expected shift, in axis units
};

TEST(Center, ShiftsTheCentroidOfAllButTheLastColumnAndRowToTheMiddlePixel)
{
   const std::vector<CenterCase> cases = {
      // wx = 0.5, wy = 1: from (3, 9) to (6, 6).
      {"11 x 11, one pixel at (3, 9)", 11, 11, 0, 5.5, -2, 9, OnlyAt({{3, 9}}), true, 3 * 0.5, -3 * 1.0},
      // Even counts: the target is the lower middle pixel, 5.
      {"10 x 10, one pixel at (2, 7)", 10, 10, 0, 10, 0, 10, OnlyAt({{2, 7}}), true, 3, -2},
      {"11 x 11 fully populated: half a pixel up", 11, 11, 0, 11, 0, 11, [](int, int) { return 1.0; }, true, 0.5, 0.5},
      // Pixels in the last column or row do not count: the centroid is (2, 4) alone.
      {"last column and row ignored", 11, 11, 0, 11, 0, 11, OnlyAt({{11, 1}, {1, 11}, {11, 11}, {2, 4}}), true, 4, 2},
      {"data only in the last column and row", 11, 11, 0, 11, 0, 11, OnlyAt({{11, 3}, {4, 11}, {11, 11}}), false, 0, 0},
      {"no data", 6, 4, 0, 6, 0, 4, [](int, int) { return 0.0; }, false, 0, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RecordingMap m = MakeRecording(c.nx, c.x0, c.x1, c.ny, c.y0, c.y1, c.fill);
      const auto before = Contents(m);
      StderrCapture err;
      Map2D& r = m.Center();
      EXPECT_TRUE(err.Lines().empty());
      EXPECT_EQ(&r, &m);
      EXPECT_EQ(m.shifts, c.shifts ? 1 : 0);
      if (c.shifts) {
         EXPECT_DOUBLE_EQ(m.dx, c.dx);
         EXPECT_DOUBLE_EQ(m.dy, c.dy);
         EXPECT_EQ(m.dz, 0.0);
      } else {
         EXPECT_EQ(Contents(m), before);
      }
   }
}

TEST(Center, LonePixelLandsOnTheMiddlePixelWhole)
{
   auto m = MakeMap("lone", 11, 0, 5.5, 11, -2, 9, OnlyAt({{3, 9}}));
   m->Center();
   for (int i = 1; i <= 11; ++i)
      for (int j = 1; j <= 11; ++j) EXPECT_EQ(m->GetBinContent(i, j), (i == 6 && j == 6) ? 4.5 : 0.0) << i << "," << j;
}

TEST(Center, FullMapMovesByHalfAPixel)
{
   // z = 10 i + j is linear, so the half-pixel blend gives 10 (i - 1/2) + (j - 1/2); the
   // first column and row take the old ones whole (the void outside weighs one half).
   auto m = MakeMap("full", 11, 0, 11, 11, 0, 11, [](int i, int j) { return 10.0 * i + j; });
   m->Center();
   auto moved = [](int k) { return k == 1 ? 1.0 : k - 0.5; };
   for (int i = 1; i <= 11; ++i)
      for (int j = 1; j <= 11; ++j)
         EXPECT_NEAR(m->GetBinContent(i, j), 10 * moved(i) + moved(j), 1e-12) << i << "," << j;
}

// ---- Level --------------------------------------------------------------------------------

// A band three pixels high along the line through the centres (4, 27) and (61, 37), which
// rises at atan(10/57), about 9.95 degrees; its mean rows at the ends are whole numbers.
double Band(int i, int j)
{
   if (i < 4 || i > 61) return 0;
   const int mid = int(std::lround(27 + (i - 4) * 10.0 / 57));
   return std::abs(j - mid) <= 1 ? 1.0 + 0.01 * i : 0.0;
}

// First column 3 with rows 8, 9, 10 (mean 9), last column 13 with rows 2, 3 (mean 5/2 -> 2).
double FallingEnds(int i, int j)
{
   if (i == 3) return (j >= 8 && j <= 10) ? 2.0 : 0.0;
   if (i == 13) return (j == 2 || j == 3) ? 2.0 : 0.0;
   return (i > 3 && i < 13 && j == 5) ? 1.0 : 0.0;
}

// Rows 4 and 5 in the first column (mean 9/2 -> 4), row 4 in the last: level.
double TruncatedMeans(int i, int j)
{
   if (i == 2) return (j == 4 || j == 5) ? 1.0 : 0.0;
   if (i == 9) return j == 4 ? 1.0 : 0.0;
   return (i > 2 && i < 9 && j == 7) ? 3.0 : 0.0;
}

struct LevelCase {
   const char* name;
   int nx, ny;
   double x1, y1; // the map spans 0..x1 by 0..y1
   Fill fill;
   double psi;     // the turn Level asks of Rotate
   bool unchanged; // the angle is 0: Rotate changes nothing
};

TEST(Level, TurnsByMinusTheAngleBetweenTheEndColumnsMeanRows)
{
   const double w = 0.5;
   const std::vector<LevelCase> cases = {
      {"band rising at about 10 degrees, square pixels", 64, 64, 64 * w, 64 * w, Band, -std::atan2(10 * w, 57 * w),
       false},
      // wx = 1, wy = 0.5.
      {"falling ends, oblong pixels", 16, 12, 16, 6, FallingEnds, -std::atan2((2 - 9) * 0.5, 10 * 1.0), false},
      {"rectangle aligned with the axes", 10, 8, 10, 8,
       [](int i, int j) { return (i >= 3 && i <= 8 && j >= 2 && j <= 6) ? 1.0 + i : 0.0; }, 0.0, true},
      {"mean rows are truncated", 10, 8, 10, 8, TruncatedMeans, 0.0, true},
      // Scanned in two blocks of rows: the first data column has data only in the upper
      // block (rows 90..95, mean 92), the last only in the lower (rows 3..8, mean 5 by
      // integer division), other data columns lie between them.
      {"end columns found in different blocks of rows", 200, 100, 200, 100,
       [](int i, int j) {
          if (i == 5) return j >= 90 && j <= 95 ? 1.0 : 0.0;
          if (i == 190) return j >= 3 && j <= 8 ? 2.0 : 0.0;
          return i > 5 && i < 190 && (i + j) % 3 == 0 ? 1.5 : 0.0;
       },
       -std::atan2(5.0 - 92, 185.0), false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RecordingMap m = MakeRecording(c.nx, 0, c.x1, c.ny, 0, c.y1, c.fill);
      const auto before = Contents(m);
      StderrCapture err;
      Map2D& r = m.Level();
      EXPECT_TRUE(err.Lines().empty());
      EXPECT_EQ(&r, &m);
      ASSERT_EQ(m.rotations, 1);
      EXPECT_EQ(m.phi, 0.0);
      EXPECT_EQ(m.theta, 0.0);
      EXPECT_EQ(m.degrees, 0);
      EXPECT_DOUBLE_EQ(m.psi, c.psi);
      if (c.unchanged) EXPECT_EQ(Contents(m), before);
   }
}

TEST(Level, TenDegreeBandEndsUpLevel)
{
   auto m = MakeMap("band", 64, 0, 32, 64, 0, 32, Band);
   // The mean row of the data in columns a..b.
   auto meanRow = [&](int a, int b) {
      double rows = 0, n = 0;
      for (int i = a; i <= b; ++i)
         for (int j = 1; j <= 64; ++j)
            if (m->GetBinContent(i, j) != 0) rows += j, n += 1;
      return rows / n;
   };
   const double riseBefore = meanRow(45, 50) - meanRow(15, 20);
   EXPECT_NEAR(riseBefore, 30 * 10.0 / 57, 0.5); // 30 columns apart at a slope of 10/57
   m->Level();
   EXPECT_NEAR(meanRow(45, 50) - meanRow(15, 20), 0.0, 0.25);
   EXPECT_NEAR(std::atan2(10.0, 57.0) * 180 / kPi, 10.0, 0.1);
}

struct NoLineCase {
   const char* name;
   Fill fill;
};

TEST(Level, FewerThanTwoDataColumnsWarnsAndLeavesTheMap)
{
   const std::vector<NoLineCase> cases = {
      {"one data column", [](int i, int j) { return i == 4 && j > 2 ? 1.5 : 0.0; }},
      {"one data pixel", OnlyAt({{7, 1}})},
      {"no data", [](int, int) { return 0.0; }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RecordingMap m = MakeRecording(8, 0, 8, 6, 0, 6, c.fill);
      const auto before = Contents(m);
      StderrCapture err;
      Map2D& r = m.Level();
      EXPECT_EQ(err.Lines(), std::vector<std::string>{kLevelWarning});
      EXPECT_EQ(&r, &m);
      EXPECT_EQ(m.rotations, 0);
      EXPECT_EQ(Contents(m), before);
   }
}

// ---- Normalize ----------------------------------------------------------------------------

struct NormalizeCase {
   const char* name;
   Fill fill;
   double max, min;
};

TEST(Normalize, SetsTheDisplayRangeToTheDataExtremes)
{
   const std::vector<NormalizeCase> cases = {
      {"data from -2 to 5 with voids",
       [](int i, int j) {
          return (i + j) % 3 == 0 ? 0.0 : (i == 2 && j == 3 ? 5.0 : (i == 4 && j == 1 ? -2.0 : 0.5 * j));
       },
       5, -2},
      {"all negative", [](int i, int) { return -1.0 - i; }, -2, -6},
      {"a NaN changes neither extreme", [](int i, int j) { return i == 1 && j == 1 ? kNaN : (i == 2 ? 3.0 : 0.0); }, 3,
       3},
      {"no data: the starting values", [](int, int) { return 0.0; }, -1e300, 1e300},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto m = MakeMap("norm", 5, 0, 5, 4, 0, 4, c.fill);
      const auto before = Contents(*m);
      StderrCapture err;
      Map2D& r = m->Normalize();
      EXPECT_TRUE(err.Lines().empty());
      EXPECT_EQ(&r, m.get());
      EXPECT_EQ(m->GetMaximumStored(), c.max);
      EXPECT_EQ(m->GetMinimumStored(), c.min);
      // Contents compare by bits so that a NaN pixel counts as unchanged.
      const auto after = Contents(*m);
      ASSERT_EQ(after.size(), before.size());
      EXPECT_EQ(0, std::memcmp(after.data(), before.data(), after.size() * sizeof(double)));
   }
}

} // namespace
