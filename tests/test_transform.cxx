// Translation, scaling and resizing.
#include "TestUtil.h"

#include <TROOT.h>

#include <cmath>
#include <limits>

using namespace testutil;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

double Label(int i, int j)
{
   return 100.0 * i + j;
}

// The map's grid: name, title, bin counts and limits.
struct GridOf {
   std::string name, title;
   int nx, ny;
   double xmin, xmax, ymin, ymax;
   explicit GridOf(const Map2D& m)
      : name(m.GetName()), title(m.GetTitle()), nx(m.GetNbinsX()), ny(m.GetNbinsY()), xmin(m.GetXaxis()->GetXmin()),
        xmax(m.GetXaxis()->GetXmax()), ymin(m.GetYaxis()->GetXmin()), ymax(m.GetYaxis()->GetXmax())
   {}
   bool operator==(const GridOf& o) const
   {
      return name == o.name && title == o.title && nx == o.nx && ny == o.ny && xmin == o.xmin && xmax == o.xmax &&
             ymin == o.ymin && ymax == o.ymax;
   }
};

// 8 x 3 pixels over x in [-2, 2] (width 0.5), y in [0, 3]: row j of pixel i holds Label(i, j),
// so shifts along x can be read pixel by pixel.
std::unique_ptr<Map2D> Strip()
{
   return MakeMap("strip", 8, -2, 2, 3, 0, 3, Label);
}

} // namespace

// ---- Shift -----------------------------------------------------------------------------------

TEST(Shift, AlongXByFractionsOfAPixel)
{
   const double w = 0.5;
   // Expected pixel (i, j) after the shift, from the old contents.
   struct Case {
      double dx;
      std::function<double(int, int)> expected;
   };
   auto old = [](int i, int j) { return i >= 1 && i <= 8 ? Label(i, j) : 0.0; };
   const Case cases[] = {
      {0, [&](int i, int j) { return old(i, j); }},
      {w, [&](int i, int j) { return old(i - 1, j); }},
      {w / 2, [&](int i, int j) { return i == 1 ? old(1, j) : 0.5 * (old(i - 1, j) + old(i, j)); }},
      {-w / 2, [&](int i, int j) { return i == 8 ? old(8, j) : 0.5 * (old(i, j) + old(i + 1, j)); }},
      {1.5 * w,
       [&](int i, int j) { return i == 1   ? 0.0
                                  : i == 2 ? old(1, j)
                                           : 0.5 * (old(i - 2, j) + old(i - 1, j)); }},
      {8.5 * w, [](int, int) { return 0.0; }},
      {-20 * w, [](int, int) { return 0.0; }},
   };
   for (const Case& c : cases) {
      auto m = Strip();
      const GridOf grid(*m);
      m->Shift(c.dx);
      EXPECT_TRUE(GridOf(*m) == grid);
      EXPECT_TRUE(OutsideRingIsVoid(*m));
      for (int i = 1; i <= 8; ++i)
         for (int j = 1; j <= 3; ++j)
            EXPECT_NEAR(m->GetBinContent(i, j), c.expected(i, j), 1e-9) << "dx " << c.dx << " at " << i << "," << j;
   }
}

TEST(Shift, AlongYMatchesAlongX)
{
   // The same half-pixel rule along y, on a transposed strip.
   auto m = MakeMap("col", 3, 0, 3, 8, -2, 2, [](int i, int j) { return Label(j, i); });
   m->Shift(0, 0.25);
   for (int i = 1; i <= 3; ++i) {
      EXPECT_NEAR(m->GetBinContent(i, 1), Label(1, i), 1e-9);
      for (int j = 2; j <= 8; ++j) EXPECT_NEAR(m->GetBinContent(i, j), 0.5 * (Label(j - 1, i) + Label(j, i)), 1e-9);
   }
}

TEST(Shift, VoidNeighboursAreTakenWholeOrWin)
{
   // Half a pixel: where one of the two old pixels is void the other is taken whole.
   auto m = MakeUnitMap("v", 4, 1, [](int i, int) { return i == 2 ? 0.0 : 10.0 * i; });
   m->Shift(0.5);
   EXPECT_EQ(m->GetBinContent(1, 1), 10); // the void outside weighs one half: ignored
   EXPECT_EQ(m->GetBinContent(2, 1), 10); // old 1 and old 2 (void)
   EXPECT_EQ(m->GetBinContent(3, 1), 30); // old 2 (void) and old 3
   EXPECT_EQ(m->GetBinContent(4, 1), 35);
}

TEST(Shift, RaisesDataButNotVoids)
{
   auto m = MakeUnitMap("z", 3, 1, [](int i, int) { return i == 1 ? -5.0 : i == 2 ? 0.0 : 2.0; });
   m->Shift(0, 0, 5);
   EXPECT_EQ(m->GetBinContent(1, 1), 0); // -5 + 5 is a void
   EXPECT_EQ(m->GetBinContent(2, 1), 0);
   EXPECT_EQ(m->GetBinContent(3, 1), 7);
}

TEST(Shift, NonFiniteDistancesAreRefusedAndHugeOnesEmptyTheMap)
{
   const double bad[][3] = {{kNaN, 0, 0}, {0, kInf, 0}, {0, 0, -kInf}};
   for (const auto& d : bad) {
      auto m = Strip();
      const auto before = Contents(*m);
      StderrCapture err;
      m->Shift(d[0], d[1], d[2]);
      EXPECT_EQ(err.Lines(),
                std::vector<std::string>{"Error in Map2D::Shift - shift distances must be finite numbers."});
      EXPECT_EQ(Contents(*m), before);
   }
   for (double dx : {1e300, -1e300, 3e9}) {
      auto m = Strip();
      m->Shift(dx, 0);
      for (int i = 1; i <= 8; ++i) EXPECT_EQ(m->GetBinContent(i, 2), 0) << dx;
   }
}

// ---- Rescale ---------------------------------------------------------------------------------

TEST(Rescale, UnitFactorsAndZScaling)
{
   auto m = MakeUnitMap("r", 5, 4, [](int i, int j) { return (i + j) % 3 ? Label(i, j) : 0.0; });
   const auto before = Contents(*m);
   const GridOf grid(*m);
   m->Rescale();
   EXPECT_TRUE(GridOf(*m) == grid);
   for (size_t b = 0; b < before.size(); ++b) EXPECT_NEAR(m->GetArray()[b], before[b], 1e-9);
   m->Rescale(1, 1, 3);
   for (size_t b = 0; b < before.size(); ++b) EXPECT_NEAR(m->GetArray()[b], 3 * before[b], 1e-9);
   m->Rescale(1, 1, 0);
   for (size_t b = 0; b < before.size(); ++b) EXPECT_EQ(m->GetArray()[b], 0);
}

TEST(Rescale, NegativeFactorMirrorsAboutTheCentre)
{
   auto m = MakeMap("mirror", 6, -1, 2, 3, 0, 3, Label);
   m->Rescale(-1, 1, 1);
   for (int i = 1; i <= 6; ++i)
      for (int j = 1; j <= 3; ++j) EXPECT_NEAR(m->GetBinContent(i, j), Label(7 - i, j), 1e-9);
}

TEST(Rescale, StretchAboutTheMiddleOfASymmetricAxis)
{
   // y from -5 to 5 on 10 rows: the pixel centred at y takes the old value at y/2, which
   // lies between two old centres (or on one) and is interpolated linearly.
   auto m = MakeMap("stretch", 1, 0, 1, 10, -5, 5, [](int, int j) { return 3.0 + (j - 0.5 - 5.0); });
   m->Rescale(1, 2, 1);
   for (int j = 1; j <= 10; ++j) {
      const double y = j - 0.5 - 5.0;
      EXPECT_NEAR(m->GetBinContent(1, j), 3.0 + y / 2, 1e-9) << j;
   }
}

TEST(Rescale, CompressionLeavesVoidsWhereTheSourceFallsOutside)
{
   // sx = 0.5 about the centre: the outer quarter on each side samples beyond the map.
   auto m = MakeUnitMap("squeeze", 8, 1, [](int, int) { return 4.0; });
   m->Rescale(0.5, 1, 1);
   for (int i = 1; i <= 8; ++i) EXPECT_EQ(m->GetBinContent(i, 1), (i >= 3 && i <= 6) ? 4.0 : 0.0) << i;
   EXPECT_TRUE(OutsideRingIsVoid(*m));
}

TEST(Rescale, ZeroOrNonFiniteFactorsAreRefused)
{
   const double bad[][3] = {{0, 1, 1}, {1, 0, 1}, {kNaN, 1, 1}, {1, kInf, 1}, {1, 1, kNaN}, {-kInf, 1, 1}};
   for (const auto& f : bad) {
      auto m = Strip();
      const auto before = Contents(*m);
      StderrCapture err;
      m->Rescale(f[0], f[1], f[2]);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::Rescale - scale factors along x and y must be "
                                                      "finite and non-zero, and the z factor finite."});
      EXPECT_EQ(Contents(*m), before);
   }
}

// ---- Resize ----------------------------------------------------------------------------------

TEST(Resize, PixelBoundsCutOutABlock)
{
   auto m = MakeMap("block", 20, 0, 10, 20, -4, 6, Label);
   std::unique_ptr<Map2D> r(&m->Resize(3, 5, 10, 12, 1));
   ASSERT_EQ(r->GetNbinsX(), 8);
   ASSERT_EQ(r->GetNbinsY(), 8);
   EXPECT_DOUBLE_EQ(r->GetXaxis()->GetXmin(), 1.0);
   EXPECT_DOUBLE_EQ(r->GetYaxis()->GetXmin(), -2.0);
   for (int i = 1; i <= 8; ++i)
      for (int j = 1; j <= 8; ++j) EXPECT_NEAR(r->GetBinContent(i, j), Label(i + 2, j + 4), 1e-9);
   EXPECT_TRUE(r->TestBit(TH1::kNoStats));
   EXPECT_STREQ(r->GetTitle(), "title");
   EXPECT_DOUBLE_EQ(r->GetXaxis()->GetBinWidth(1), 0.5);
   EXPECT_DOUBLE_EQ(r->GetYaxis()->GetBinWidth(1), 0.5);
}

TEST(Resize, CoordinateSpansRoundUpToWholePixels)
{
   auto m = MakeMap("span", 40, 0, 20, 10, 0, 10, Label); // wx = 0.5, wy = 1
   struct Case {
      double widths;
      int pixels;
   };
   const Case cases[] = {{10, 10}, {10.5, 11}, {10.0001, 10}, {0.5, 1}};
   for (const Case& c : cases) {
      std::unique_ptr<Map2D> r(&m->Resize(1.0, 2.0, 1.0 + c.widths * 0.5, 2.0 + c.widths));
      EXPECT_EQ(r->GetNbinsX(), c.pixels) << c.widths;
      EXPECT_EQ(r->GetNbinsY(), c.pixels) << c.widths;
      EXPECT_DOUBLE_EQ(r->GetXaxis()->GetXmax(), 1.0 + c.pixels * 0.5);
   }
}

TEST(Resize, NamesFollowOneSeriesPerBase)
{
   auto surf = MakeMap("surf", 4, 0, 4, 4, 0, 4, Label);
   std::vector<std::unique_ptr<Map2D>> kept;
   for (int k = 1; k <= 3; ++k) kept.emplace_back(&surf->Resize(0, 0, 2, 2));
   EXPECT_STREQ(kept[0]->GetName(), "surf_r1");
   EXPECT_STREQ(kept[1]->GetName(), "surf_r2");
   EXPECT_STREQ(kept[2]->GetName(), "surf_r3");
   kept.emplace_back(&kept[1]->Resize(0, 0, 1, 1));
   EXPECT_STREQ(kept[3]->GetName(), "surf_r4");
   auto run = MakeMap("my_run", 2, 0, 2, 2, 0, 2, Label);
   std::unique_ptr<Map2D> r(&run->Resize(0, 0, 1, 1));
   EXPECT_STREQ(r->GetName(), "my_r1");
}

// Names the framework's own look-up by name misses (2048 characters or more; a '/', which
// gROOT reads as a path) still get a new suffix each time, never a name already taken.
TEST(Resize, LongNamesAndNamesWithASlashGetANewSuffixEachTime)
{
   for (const std::string& base : {std::string(5000, 'a'), std::string("run/7")}) {
      auto m = MakeMap(base.c_str(), 4, 0, 4, 4, 0, 4, Label);
      StderrCapture err;
      std::unique_ptr<Map2D> first(&m->Resize(0, 0, 2, 2));
      std::unique_ptr<Map2D> second(&m->Resize(0, 0, 2, 2));
      EXPECT_EQ(err.Text(), "");
      EXPECT_EQ(std::string(first->GetName()), base + "_r1");
      EXPECT_EQ(std::string(second->GetName()), base + "_r2");
   }
}

TEST(Resize, BoundsGivingNoPixelYieldOneVoidPixel)
{
   auto m = MakeMap("bad", 10, 0, 10, 10, 0, 10, Label);
   const std::string line =
      "Error in Map2D::Resize - the bounds give no map of 1 to 134217728 pixels; returning a map of one void pixel.";
   struct Case {
      double xlow, ylow, xhigh, yhigh;
      int pixels;
      double x0; // expected low x edge of the one pixel
   };
   const Case cases[] = {
      {5, 0, 4, 10, 0, 5},        // xhigh below xlow
      {2, 2, 2, 8, 0, 2},         // empty span
      {0, 0, 1e300, 1e300, 0, 0}, // more pixels than the library makes
      {kNaN, 0, 5, 5, 0, 0},      // not a number: this map's low corner
      {3, 6, 1, 2, 1, 2},         // pixel numbers the wrong way round
   };
   for (const Case& c : cases) {
      StderrCapture err;
      std::unique_ptr<Map2D> r(&m->Resize(c.xlow, c.ylow, c.xhigh, c.yhigh, c.pixels));
      EXPECT_EQ(err.Lines(), std::vector<std::string>{line});
      EXPECT_EQ(r->GetNbinsX(), 1);
      EXPECT_EQ(r->GetNbinsY(), 1);
      EXPECT_DOUBLE_EQ(r->GetXaxis()->GetXmin(), c.x0);
      EXPECT_EQ(r->GetBinContent(1, 1), 0);
   }
}

// Pixels so wide that the far edge of the requested map, or of its one void pixel, would not
// be finite: the request is refused, and a pixel that cannot keep this map's width spans this
// map's whole axis, so that the new map's limits are finite (the framework would refuse
// others with a line of its own).
TEST(Resize, EdgesThatWouldNotBeFiniteYieldOneVoidPixelWithinTheAxis)
{
   auto wide = MakeMap("wide", 2, -1e308, 1e308, 4, 0, 4, Label); // pixels of infinite width
   auto far = MakeMap("far", 2, 0, 1e308, 2, 0, 2, Label);        // pixels 5e307 wide
   const std::string line =
      "Error in Map2D::Resize - the bounds give no map of 1 to 134217728 pixels; returning a map of one void pixel.";
   struct Case {
      const Map2D* map;
      double xlow, ylow, xhigh, yhigh;
      int pixels;
      double x0, x1; // expected edges of the one pixel along x
   };
   const Case cases[] = {
      {wide.get(), -9, -11, 0, 26, -1, -1e308, 1e308},   // pixel numbers of an infinite width
      {wide.get(), 0, 0, 1, 1, 0, -1e308, 1e308},        // coordinates: no whole pixel
      {far.get(), 1.7e308, 0, 1.75e308, 1, 0, 0, 5e307}, // one pixel whose far edge overflows
   };
   for (const Case& c : cases) {
      StderrCapture err;
      std::unique_ptr<Map2D> r(&c.map->Resize(c.xlow, c.ylow, c.xhigh, c.yhigh, c.pixels));
      EXPECT_EQ(err.Lines(), std::vector<std::string>{line}) << c.xlow;
      EXPECT_EQ(r->GetNbinsX(), 1);
      EXPECT_EQ(r->GetNbinsY(), 1);
      EXPECT_EQ(r->GetXaxis()->GetXmin(), c.x0);
      EXPECT_EQ(r->GetXaxis()->GetXmax(), c.x1);
      EXPECT_EQ(r->GetBinContent(1, 1), 0);
   }
}
