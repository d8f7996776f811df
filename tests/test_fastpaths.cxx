// The fast row loops and bulk map copies give, bit for bit, what the straightforward pixel
// loops and the framework's own copies give. Each reference below is written out here, pixel
// by pixel, on maps holding voids, NaN, infinities and negative values, with odd sizes.
#include "DespikeReference.h"
#include "LaneWidths.h"
#include "Map2D.h"
#include "detail/Sample.h"
#include "detail/Lanes.h"
#include "detail/MapBuilders.h"
#include "detail/HistogramStorage.h"
#include "detail/Threads.h"
#include "TestUtil.h"

#include <gtest/gtest-spi.h>

#include <TBaseClass.h>
#include <TClass.h>
#include <TDataMember.h>
#include <TDirectory.h>
#include <TList.h>
#include <TH1D.h>

#include <TROOT.h>
#include <TRandom3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Map2DDetail;
using testutil::Contents;
using testutil::MakeMap;
using testutil::MakeUnitMap;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A pixel pattern with blobs of voids, a few NaN and infinities, negative values and -0.
double Awkward(int i, int j)
{
   if ((i - 9) * (i - 9) + (j - 7) * (j - 7) < 12) return 0;
   if (i == 5 && j == 3) return kNaN;
   if (i == 11 && j == 13) return kInf;
   if (i == 2 && j == 17) return -kInf;
   if (i == 20 && j == 4) return -0.0;
   if ((i * 7 + j * 3) % 11 == 0) return 0;
   return std::sin(0.37 * i) * 10 - std::cos(0.21 * j) * 7 + 0.01 * i * j - 3;
}

double Other(int i, int j)
{
   if ((i + 2 * j) % 7 == 0) return 0;
   if (i == 3 && j == 3) return kNaN;
   return std::cos(0.3 * i + 0.1 * j) * 5 + 0.5;
}

// Other without its NaN.
double FiniteOther(int i, int j)
{
   return i == 3 && j == 3 ? 1.75 : Other(i, j);
}

// Bitwise equality of two arrays of doubles (NaN equal to itself, -0 different from 0).
::testing::AssertionResult SameBits(const std::vector<double>& a, const std::vector<double>& b)
{
   if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
   for (size_t k = 0; k < a.size(); ++k)
      if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0)
         return ::testing::AssertionFailure() << "element " << k << ": " << a[k] << " vs " << b[k];
   return ::testing::AssertionSuccess();
}

bool SameBits(double a, double b)
{
   return std::memcmp(&a, &b, sizeof a) == 0;
}

// The void-aware blend, written out.
double RefBlend(double a, double wa, double b, double wb)
{
   if (a == 0) {
      if (wa > 0.5) return 0.0;
      return b;
   }
   if (b == 0) {
      if (wb > 0.5) return 0.0;
      return a;
   }
   return a * wa + b * wb;
}

// Bilinear sample of m at continuous pixel coordinates u, v (0..n along each axis).
double RefSample(const TH2D& m, double u, double v)
{
   const AxisStep sx = Locate(u, m.GetNbinsX()), sy = Locate(v, m.GetNbinsY());
   if (!sx.inside || !sy.inside) return 0;
   const double p = RefBlend(m.GetBinContent(sx.k0, sy.k0), sx.w0, m.GetBinContent(sx.k1, sy.k0), 1 - sx.w0);
   const double q = RefBlend(m.GetBinContent(sx.k0, sy.k1), sx.w0, m.GetBinContent(sx.k1, sy.k1), 1 - sx.w0);
   return RefBlend(p, sy.w0, q, 1 - sy.w0);
}

std::unique_ptr<Map2D> AwkwardMap(const char* name, int nx = 37, int ny = 23)
{
   return MakeUnitMap(name, nx, ny, Awkward);
}

// The row kernels' tests, at each lane width.
class LaneKernels : public testutil::EachLaneWidth {};

INSTANTIATE_TEST_SUITE_P(Widths, LaneKernels, ::testing::ValuesIn(testutil::WideLaneSettings()),
                         testutil::LaneWidthName);

// ---- Pixel-wise operations -------------------------------------------------------------------

TEST(FastPaths, FloodFillsExactlyThePixelsInTheBox)
{
   // Short and long runs per row (long runs take the processor's string store), -0.0 as the
   // value, boxes clipped by the map and empty boxes.
   struct Case {
      int nx;
      double value, xlow, ylow, xhigh, yhigh;
   };
   const std::vector<Case> cases = {
      {37, 7.25, 3.2, 4.5, 20.5, 11.5},         {37, 7.25, kNaN, 2, 30, kNaN},  {37, 7.25, 20, 2, 3, 9},
      {37, 7.25, -1e308, -1e308, 1e308, 1e308}, {37, 7.25, 36.5, 0, 36.5, 30},  {301, -0.0, 2.5, 3, 290.5, 20},
      {301, -2.5e-300, -5, -5, 1000, 1000},     {301, 7.25, 100.5, 1, 164.5, 2}};
   for (const Case& c : cases) {
      auto m = AwkwardMap("flood", c.nx, 23);
      std::vector<double> expected = Contents(*m);
      long long writes = 0;
      for (int j = 1; j <= 23; ++j)
         for (int i = 1; i <= c.nx; ++i) {
            const double x = m->GetXaxis()->GetBinCenter(i), y = m->GetYaxis()->GetBinCenter(j);
            if (c.xlow > x || x > c.xhigh || c.ylow > y || y > c.yhigh) continue;
            expected[m->GetBin(i, j)] = c.value;
            ++writes;
         }
      const double entries = m->GetEntries();
      m->Flood(c.value, c.xlow, c.ylow, c.xhigh, c.yhigh);
      EXPECT_TRUE(SameBits(Contents(*m), expected)) << c.xlow << " " << c.ylow;
      EXPECT_EQ(m->GetEntries(), entries + writes);
   }
}

TEST_P(LaneKernels, AddMatchesThePixelFormula)
{
   // Factors that round, a negative zero, an infinite one (inf * 0 is NaN); rows with and
   // without a remainder after the vector loop.
   for (double c : {0.37, -0.0, -3.0, kInf})
      for (int nx : {37, 36, 1}) {
         auto t = AwkwardMap("addt", nx, 23);
         auto a = MakeUnitMap("adda", nx, 23, Other);
         auto b = MakeUnitMap("addb", nx, 23, [](int i, int j) { return Awkward(j, i) - 0.5; });
         std::vector<double> one = Contents(*t), two = Contents(*t);
         for (int j = 1; j <= 23; ++j)
            for (int i = 1; i <= nx; ++i) {
               const int k = t->GetBin(i, j);
               one[k] = c * a->GetBinContent(i, j) + one[k];
               two[k] = 1.25 * a->GetBinContent(i, j) + c * b->GetBinContent(i, j);
            }
         t->Add(a.get(), c);
         EXPECT_TRUE(SameBits(Contents(*t), one)) << c << " nx " << nx;
         t->Add(a.get(), b.get(), 1.25, c);
         EXPECT_TRUE(SameBits(Contents(*t), two)) << c << " nx " << nx;
      }
}

TEST_P(LaneKernels, MaskMatchesThePixelRuleInEveryCase)
{
   struct Case {
      int neg;
      double value;
   };
   for (const Case& c : std::vector<Case>{{0, 0}, {0, 2.5}, {1, 0}, {1, -4}, {0, kNaN}, {3, kInf}}) {
      auto m = AwkwardMap("mask");
      auto mask = MakeUnitMap("maskmap", 37, 23, Other);
      std::vector<double> expected = Contents(*m);
      for (int j = 1; j <= 23; ++j)
         for (int i = 1; i <= 37; ++i) {
            const bool data = mask->GetBinContent(i, j) != 0;
            const bool selected = c.neg == 0 ? data : !data;
            double& z = expected[m->GetBin(i, j)];
            if (!selected)
               z = 0;
            else if (c.value != 0)
               z = c.value;
         }
      m->Mask(mask.get(), c.neg, c.value);
      EXPECT_TRUE(SameBits(Contents(*m), expected)) << c.neg << " " << c.value;
   }
}

TEST_P(LaneKernels, MaskByItselfMatchesThePixelRule)
{
   for (int neg : {0, 1}) {
      auto m = AwkwardMap("selfmask");
      std::vector<double> expected = Contents(*m);
      for (int j = 1; j <= 23; ++j)
         for (int i = 1; i <= 37; ++i) {
            double& z = expected[m->GetBin(i, j)];
            const bool selected = neg == 0 ? z != 0 : z == 0;
            z = selected ? 1.5 : 0.0;
         }
      m->Mask(m.get(), neg, 1.5);
      EXPECT_TRUE(SameBits(Contents(*m), expected)) << neg;
   }
}

TEST_P(LaneKernels, ZeroSuppressReplacesAndCountsLikeThePixelRule)
{
   struct Case {
      double threshold, zero;
   };
   for (const Case& c : std::vector<Case>{{1.5, 0}, {1.5, -0.0}, {-2, -99}, {kInf, 3}, {kNaN, 1}, {1e300, kNaN}}) {
      for (int nx : {37, 36, 1}) {
         auto m = AwkwardMap("suppress", nx, 23);
         std::vector<double> expected = Contents(*m);
         int count = 0;
         for (int j = 1; j <= 23; ++j)
            for (int i = 1; i <= nx; ++i) {
               double& z = expected[m->GetBin(i, j)];
               if (z != 0 && c.threshold > z) {
                  z = c.zero;
                  ++count;
               }
            }
         const double entries = m->GetEntries();
         EXPECT_EQ(m->ZeroSuppress(c.threshold, c.zero), count);
         EXPECT_TRUE(SameBits(Contents(*m), expected)) << c.threshold << " nx " << nx;
         EXPECT_EQ(m->GetEntries(), entries + count);
      }
   }
}

// ---- Resampling ------------------------------------------------------------------------------

TEST(LaneWidths, FourLanesRunWhereTheProcessorHasThem)
{
#if defined(__x86_64__)
   __builtin_cpu_init();
   const bool avx2 = __builtin_cpu_supports("avx2");
#else
   const bool avx2 = false;
#endif
   EXPECT_EQ(WideLanes(), avx2);
   EXPECT_FALSE(SetWideLanes(false));
   EXPECT_FALSE(WideLanes());
   EXPECT_EQ(SetWideLanes(true), avx2);
}

// Despike's first tests go as many windows at a time as the lanes hold, along rows of the
// map's width: maps narrower and wider than the lanes, with columns whose windows the map's
// edges clip on one side, on both or on neither, and row counts that leave rows over from
// those summed four at a time. Dense spikes in whole numbers: every sum is exact, so the
// result is the rule's to the bit.
TEST_P(LaneKernels, DespikeFirstTestsOfEveryColumnFollowTheRule)
{
   struct Case {
      int nx, ny, regionsize;
   };
   const Case cases[] = {{1, 9, 2}, {3, 5, 1}, {6, 7, 3}, {7, 4, 3}, {9, 6, 1}, {13, 11, 2}, {23, 10, 3}};
   for (const Case& c : cases) {
      TRandom3 random(c.nx * 100 + c.ny);
      std::vector<std::vector<double>> z(c.nx, std::vector<double>(c.ny));
      for (auto& column : z)
         for (double& v : column) {
            const double u = random.Uniform();
            v = u < 0.2    ? double(random.Integer(40) + 20)
                : u < 0.25 ? 0.0
                : u < 0.3  ? -2.0
                           : double(random.Integer(4) + 1);
         }
      const std::string what =
         std::to_string(c.nx) + " x " + std::to_string(c.ny) + ", regionsize " + std::to_string(c.regionsize);
      auto m = MakeUnitMap("lanes", c.nx, c.ny, [&](int i, int j) { return z[i - 1][j - 1]; });
      const int expected = despikeref::ReferenceDespike(z, 4, c.regionsize);
      ASSERT_GT(expected, 0) << what;
      EXPECT_EQ(m->Despike(4, c.regionsize), expected) << what;
      for (int i = 1; i <= c.nx; ++i)
         for (int j = 1; j <= c.ny; ++j)
            EXPECT_EQ(m->GetBinContent(i, j), z[i - 1][j - 1]) << what << " at " << i << "," << j;
   }
}

TEST_P(LaneKernels, FillMatchesThePixelBlendOnAlignedAndUnalignedGrids)
{
   struct Case {
      int nx, ny;
      double x0, x1, y0, y1;
   };
   // Same pixel size with an offset (the contiguous path), a finer and a coarser grid, and a
   // grid reaching past the source.
   const std::vector<Case> cases = {{37, 23, 0.37, 37.37, 0.61, 23.61},
                                    {53, 31, -2.1, 30.3, 1.3, 20.9},
                                    {11, 9, -5, 45, -3, 26},
                                    {40, 25, -1.5, 38.5, -0.5, 24.5}};
   for (const Case& c : cases) {
      auto src = AwkwardMap("fillsrc");
      auto t = MakeMap("filltarget", c.nx, c.x0, c.x1, c.ny, c.y0, c.y1, [](int i, int j) { return Other(i, j) - 1; });
      std::vector<double> expected = Contents(*t);
      long long writes = 0;
      for (int j = 1; j <= c.ny; ++j)
         for (int i = 1; i <= c.nx; ++i) {
            const double x = t->GetXaxis()->GetBinCenter(i), y = t->GetYaxis()->GetBinCenter(j);
            const double z = RefSample(*src, (x - 0) / 1.0, (y - 0) / 1.0);
            if (z != 0) {
               expected[t->GetBin(i, j)] = z;
               ++writes;
            }
         }
      const double entries = t->GetEntries();
      t->Fill(src.get());
      EXPECT_TRUE(SameBits(Contents(*t), expected)) << c.nx << "x" << c.ny;
      EXPECT_EQ(t->GetEntries(), entries + writes);
   }
}

TEST_P(LaneKernels, RescaleMatchesThePixelBlend)
{
   struct Case {
      double sx, sy, sz;
   };
   for (const Case& c : std::vector<Case>{{1.5, 1.5, 1}, {0.7, 2.3, -2}, {-1, 1, 0.5}, {3, -0.4, 1}}) {
      auto m = AwkwardMap("rescale");
      m->SetTitle("a title");
      const std::unique_ptr<Map2D> before(static_cast<Map2D*>(m->Clone("rescale_before")));
      const double x0 = 37 / 2.0, y0 = 23 / 2.0;
      std::vector<double> expected(m->GetSize(), 0.0);
      for (int j = 1; j <= 23; ++j)
         for (int i = 1; i <= 37; ++i) {
            const double xs = ((i - 0.5) * 1.0 + 0 - x0) / c.sx + x0;
            const double ys = ((j - 0.5) * 1.0 + 0 - y0) / c.sy + y0;
            expected[m->GetBin(i, j)] = (RefSample(*before, xs, ys) - 0) * c.sz + 0;
         }
      m->Rescale(c.sx, c.sy, c.sz);
      EXPECT_TRUE(SameBits(Contents(*m), expected)) << c.sx << " " << c.sy;
      EXPECT_STREQ(m->GetName(), "rescale");
      EXPECT_STREQ(m->GetTitle(), "a title");
   }
}

// Opens the tilts to the test, with their axis position and pivot height given.
class Tiltable : public Map2D {
public:
   explicit Tiltable(const Map2D& m) : Map2D(m) {}
   using Map2D::rotateX;
   using Map2D::rotateY;
};

TEST_P(LaneKernels, TiltsMatchTheWrittenOutHeightsAndWarnings)
{
   // A tilt's heights (z - z0) c + rise + z0 for data, voids kept, foreshortened toward the
   // axis by the pixel blend; a warning for each pixel (voids included) whose own shift
   // exceeds a pixel, here the two infinities, written once about x.
   const double z0 = 1.25, theta = 0.5, c = std::cos(theta), s = std::sin(theta);
   const std::string warning = " - loss of accuracy trying to rotate too far away from normal.";
   for (const bool aboutX : {true, false}) {
      SCOPED_TRACE(aboutX ? "about x" : "about y");
      auto m = AwkwardMap("tilt");
      const int nx = 37, ny = 23;
      const double position = aboutX ? 9.3 : 17.6;
      Map2D heights(*m);
      heights.Reset("");
      long long far = 0;
      for (int j = 1; j <= ny; ++j)
         for (int i = 1; i <= nx; ++i) {
            const double z = m->GetBinContent(i, j);
            const double n = aboutX ? ny : nx, hi = n, lo = 0;
            const double d = ((aboutX ? j : i) - 0.5) * (hi - lo) / n + lo - position;
            const double rise = aboutX ? (d * s) / Map2D::zunit2xy : -((d * s) / Map2D::zunit2xy);
            heights.SetBinContent(i, j, z == 0 ? 0.0 : (z - z0) * c + rise + z0);
            far += std::fabs((z - z0) * s) * Map2D::zunit2xy > 1.0;
         }
      ASSERT_EQ(far, 2);
      std::vector<double> expected(m->GetSize(), 0.0);
      for (int j = 1; j <= ny; ++j)
         for (int i = 1; i <= nx; ++i) {
            const double x = i - 0.5, y = j - 0.5;
            const double xs = aboutX ? x : (x - position) / c + position;
            const double ys = aboutX ? (y - position) / c + position : y;
            expected[m->GetBin(i, j)] = (RefSample(heights, xs, ys) - 0) * 1 + 0;
         }
      Tiltable t(*m);
      testutil::StderrCapture err;
      std::unique_ptr<Map2D> r(aboutX ? t.rotateX(theta, position, z0) : t.rotateY(theta, position, z0));
      const std::string line = std::string("Warning in Map2D::") + (aboutX ? "rotateX" : "rotateY") + warning;
      EXPECT_EQ(err.Lines(), std::vector<std::string>(aboutX ? 1 : 2, line));
      EXPECT_TRUE(SameBits(Contents(*r), expected));
   }
}

TEST_P(LaneKernels, CenterShiftsByTheWrittenOutCentroid)
{
   // The centroid of the data pixels (NaN and infinities among them) of all but the last
   // column and row.
   auto m = AwkwardMap("centred");
   const int nx = 37, ny = 23;
   double n = 0, si = 0, sj = 0;
   for (int j = 1; j < ny; ++j)
      for (int i = 1; i < nx; ++i)
         if (m->GetBinContent(i, j) != 0) {
            n += 1;
            si += i;
            sj += j;
         }
   Map2D expected(*m);
   expected.Shift(((nx + 1) / 2 - si / n) * 1.0, ((ny + 1) / 2 - sj / n) * 1.0, 0);
   m->Center();
   EXPECT_TRUE(SameBits(Contents(*m), Contents(expected)));
}

TEST_P(LaneKernels, ShiftMatchesTheColumnWalk)
{
   struct Case {
      double dx, dy, dz;
   };
   for (const Case& c :
        std::vector<Case>{{10.3, -5.7, 0}, {-0.25, 0.5, 2}, {0, 0, -1}, {36.5, 1, 0}, {-3, 22.9, 1.5}}) {
      auto m = AwkwardMap("shift");
      const std::vector<double> z = Contents(*m);
      const int nx = 37, ny = 23;
      auto at = [&](int i, int j) { return (i >= 1 && i <= nx && j >= 1 && j <= ny) ? z[m->GetBin(i, j)] : 0.0; };
      const double sx = nx * (c.dx / nx), sy = ny * (c.dy / ny);
      const int ix = int(std::ceil(sx)), iy = int(std::ceil(sy));
      const double fx = ix - sx, fy = iy - sy;
      std::vector<double> expected(z.size(), 0.0);
      for (int j = std::max(iy, 1); j <= (iy < 0 ? ny + iy + 1 : ny); ++j)
         for (int i = std::max(ix, 1); i <= (ix < 0 ? nx + ix + 1 : nx); ++i) {
            const int k = i - ix, l = j - iy;
            const double lower = RefBlend(at(k, l), 1 - fx, at(k + 1, l), fx);
            const double upper = RefBlend(at(k, l + 1), 1 - fx, at(k + 1, l + 1), fx);
            const double r = RefBlend(lower, 1 - fy, upper, fy);
            expected[m->GetBin(i, j)] = r == 0 ? 0.0 : r + c.dz;
         }
      m->Shift(c.dx, c.dy, c.dz);
      EXPECT_TRUE(SameBits(Contents(*m), expected)) << c.dx << " " << c.dy;
      EXPECT_STREQ(m->GetName(), "shift");
   }
}

// ---- Correlation and the field operators -----------------------------------------------------

TEST_P(LaneKernels, CorrelationSumsInColumnOrderBitForBit)
{
   for (int nx : {37, 8, 17, 1}) {
      auto a = MakeUnitMap("corra", nx, 23, [](int i, int j) {
         return Awkward(i, j) == Awkward(i, j) && std::isfinite(Awkward(i, j)) ? Awkward(i, j) : 1.0;
      });
      auto b = MakeUnitMap("corrb", nx, 23, Other);
      b->SetBinContent(3, 3, 2.0); // no NaN: a finite coefficient shows any change of order
      for (double contrast : {1.0, 0.3, 2.5, 0.0}) {
         double W = 0, Sa = 0, Sb = 0, Sab = 0, Saa = 0, Sbb = 0;
         for (int i = 1; i <= nx; ++i)
            for (int j = 1; j <= 23; ++j) {
               double x = a->GetBinContent(i, j), y = b->GetBinContent(i, j);
               double w = (x * y == 0) ? contrast : 1.0;
               if (w > 1) {
                  if (x == 0) x = -w;
                  if (y == 0) y = -w;
                  w = 1;
               }
               W += w;
               Sa += w * x;
               Sb += w * y;
               Sab += w * x * y;
               Saa += w * x * x;
               Sbb += w * y * y;
            }
         const double ma = Sa / W, mb = Sb / W;
         const double cov = Sab / W - mb * ma, va = Saa / W - ma * ma, vb = Sbb / W - mb * mb;
         const double expected = cov / std::sqrt(va * vb > 0 ? va * vb : 1e-100);
         const double got = a->Correlation(b.get(), contrast);
         EXPECT_TRUE(SameBits(got, expected))
            << "nx " << nx << " contrast " << contrast << ": " << got << " vs " << expected;
      }
   }
}

TEST_P(LaneKernels, GradientMatchesForwardDifferencesAndKeepsNames)
{
   // 36 and 39 links per row: with and without a remainder after the vector loop.
   for (int nx : {37, 40}) {
      auto z = MakeMap("gz", nx, 0, 2 * nx, 23, -1, 45, Awkward);
      auto vx = MakeUnitMap("myVx", 5, 4, Other);
      auto vy = MakeUnitMap("myVy", 5, 4, Other);
      vx->SetTitle("vx title");
      const double dx = 2, dy = 2;
      std::vector<double> ex(z->GetSize(), 0.0), ey(z->GetSize(), 0.0);
      int nonZero = 0, nonZeroX = 0, nonZeroY = 0;
      for (int j = 1; j < 23; ++j)
         for (int i = 1; i < nx; ++i) {
            const double c = z->GetBinContent(i, j), r = z->GetBinContent(i + 1, j), u = z->GetBinContent(i, j + 1);
            const double gx = (r * c == 0) ? 0.0 : (r - c) / dx, gy = (u * c == 0) ? 0.0 : (u - c) / dy;
            ex[z->GetBin(i, j)] = gx;
            ey[z->GetBin(i, j)] = gy;
            nonZero += gx != 0 || gy != 0;
            nonZeroX += gx != 0;
            nonZeroY += gy != 0;
         }
      EXPECT_EQ(z->Gradient(vx.get(), vy.get()), nonZero);
      EXPECT_TRUE(SameBits(Contents(*vx), ex)) << nx;
      EXPECT_TRUE(SameBits(Contents(*vy), ey));
      // Again into maps of the grid already, holding garbage: the last column and row and the
      // outside ring must come out void too, each component alone as well.
      for (int which = 0; which < 3; ++which) {
         std::fill(vx->GetArray(), vx->GetArray() + vx->GetSize(), 7.5);
         std::fill(vy->GetArray(), vy->GetArray() + vy->GetSize(), -2.25);
         Map2D* gx = which == 2 ? nullptr : vx.get();
         Map2D* gy = which == 1 ? nullptr : vy.get();
         EXPECT_EQ(z->Gradient(gx, gy), which == 0 ? nonZero : which == 1 ? nonZeroX : nonZeroY) << which;
         if (gx) EXPECT_TRUE(SameBits(Contents(*vx), ex)) << which;
         if (gy) EXPECT_TRUE(SameBits(Contents(*vy), ey)) << which;
      }
      EXPECT_STREQ(vx->GetName(), "myVx");
      EXPECT_STREQ(vx->GetTitle(), "vx title");
      EXPECT_EQ(vx->GetNbinsX(), nx);
      EXPECT_EQ(vy->GetYaxis()->GetXmax(), 45);
      EXPECT_EQ(vx->GetEntries(), (nx - 1) * 22.0);
   }
}

TEST_P(LaneKernels, DivergenceMatchesBackwardDifferencesAndKeepsTheOutsideRing)
{
   // 36 and 39 pixels per row after the first column: with and without a remainder.
   for (int nx : {37, 40}) {
      auto vx = MakeMap("dvx", nx, 0, nx, 23, 0, 46, Awkward);
      auto vy = MakeMap("dvy", nx, 0, nx, 23, 0, 46, Other);
      vx->SetBinContent(0, 5, 3.5); // the outside ring travels with the grid
      vx->SetBinContent(nx + 1, 24, -1.25);
      auto d = MakeUnitMap("div", 4, 6, Other);
      std::vector<double> expected = Contents(*vx);
      double sum = 0;
      for (int j = 1; j <= 23; ++j)
         for (int i = 1; i <= nx; ++i) {
            double v = 0;
            if (i > 1 && j > 1) {
               const double a = vx->GetBinContent(i, j), b = vx->GetBinContent(i - 1, j);
               const double c = vy->GetBinContent(i, j), e = vy->GetBinContent(i, j - 1);
               if (a * b * e * c != 0) {
                  v = (a - b) / 1.0 + (c - e) / 2.0;
                  sum += v;
               }
            }
            expected[vx->GetBin(i, j)] = v;
         }
      const double entries = vx->GetEntries();
      const double got = d->Divergence(vx.get(), vy.get());
      EXPECT_TRUE(SameBits(got, sum * 1.0 * 2.0)) << nx;
      EXPECT_TRUE(SameBits(Contents(*d), expected)) << nx;
      EXPECT_STREQ(d->GetName(), "div");
      EXPECT_EQ(d->GetEntries(), entries + nx * 23);
   }
}

TEST(FastPaths, ProfileFillsLikeTheHistogramsFill)
{
   // Values on and beside the edges, below and above the range, and many in between; bin
   // errors stored or not; under- and overflows counted in the sums or not.
   struct Case {
      int nbins;
      double low, high;
      bool errors, overflows;
   };
   const std::vector<Case> cases = {{100, -7, 9, false, false},
                                    {7, -2.5, 3.25, true, false},
                                    {1, 0, 1, false, true},
                                    {333, -20, 20, true, true},
                                    {8, -4, 4, false, false}};
   auto m = MakeUnitMap("profiled", 41, 29, [](int i, int j) {
      if ((i + j) % 9 == 0) return 0.0;
      if (i == 1) return j % 2 ? -2.5 : 3.25; // the edges of one case
      if (i == 2) return std::nextafter(j % 2 ? -2.5 : 3.25, 0.0);
      if (i == 3) return j % 2 ? -1e300 : 1e300;
      if (i == 4) return double(j % 9) - 4.5 + (j % 2) * 0.5; // on and between the edges of {8, -4, 4}
      return std::sin(0.37 * i * j) * 8 + 0.01 * i;
   });
   for (const Case& c : cases) {
      TH1D bulk("bulk", "", c.nbins, c.low, c.high), framework("framework", "", c.nbins, c.low, c.high);
      for (TH1D* h : {&bulk, &framework}) {
         h->SetDirectory(nullptr);
         if (c.errors) h->Sumw2();
         if (c.overflows) h->SetStatOverflows(TH1::EStatOverflows::kConsider);
      }
      ASSERT_TRUE(FillInBulk(bulk, *m));
      for (int i = 1; i <= m->GetNbinsX(); ++i)
         for (int j = 1; j <= m->GetNbinsY(); ++j)
            if (m->GetBinContent(i, j) != 0) framework.Fill(m->GetBinContent(i, j));
      const auto contents = [](const TH1D& h) { return std::vector<double>(h.GetArray(), h.GetArray() + h.GetSize()); };
      EXPECT_TRUE(SameBits(contents(bulk), contents(framework))) << c.nbins;
      if (c.errors)
         EXPECT_TRUE(
            SameBits(std::vector<double>(bulk.GetSumw2()->GetArray(), bulk.GetSumw2()->GetArray() + bulk.GetSize()),
                     std::vector<double>(framework.GetSumw2()->GetArray(),
                                         framework.GetSumw2()->GetArray() + framework.GetSize())));
      EXPECT_TRUE(SameBits(bulk.GetEntries(), framework.GetEntries())) << c.nbins;
      Double_t sb[TH1::kNstat] = {0}, sf[TH1::kNstat] = {0};
      bulk.GetStats(sb);
      framework.GetStats(sf);
      for (int k = 0; k < 4; ++k) EXPECT_TRUE(SameBits(sb[k], sf[k])) << c.nbins << ": statistic " << k;
   }
   // What the bulk fill leaves to the framework: an entry buffer, and non-finite values.
   TH1D buffered("buffered", "", 10, 1, 0);
   buffered.SetDirectory(nullptr);
   EXPECT_FALSE(FillInBulk(buffered, *m));
   auto nan = MakeUnitMap("nan", 5, 5, Other);
   TH1D h("h", "", 10, -5, 5);
   h.SetDirectory(nullptr);
   EXPECT_FALSE(FillInBulk(h, *nan));
   EXPECT_EQ(h.GetEntries(), 0);
}

TEST(FastPaths, ProfileOfATallMapSumsInBlocksOfRows)
{
   // 100 rows: blocks of 32, 32, 32 and 4 rows. The bins and the counts are those of the
   // framework's Fill; the sum and the sum of squares lie within the round-off of a sum in
   // blocks, (m + B) 2^-53 times the sum of magnitudes (m values in a block, B blocks), of
   // the exact sums (taken in long double, far finer than that bound here).
   const int nx = 41, ny = 100;
   auto m = MakeUnitMap("tall", nx, ny, [](int i, int j) {
      if ((i * 3 + j) % 11 == 0) return 0.0;
      return std::sin(0.37 * i * j) * 8 + 0.01 * i - 1e3 * (j % 3 == 0);
   });
   for (bool overflows : {false, true}) {
      TH1D bulk("bulk", "", 64, -6, 7), framework("framework", "", 64, -6, 7);
      long double sum = 0, squares = 0, sumAbs = 0;
      for (TH1D* h : {&bulk, &framework}) {
         h->SetDirectory(nullptr);
         h->Sumw2();
         if (overflows) h->SetStatOverflows(TH1::EStatOverflows::kConsider);
      }
      ASSERT_TRUE(FillInBulk(bulk, *m));
      for (int i = 1; i <= nx; ++i)
         for (int j = 1; j <= ny; ++j) {
            const double z = m->GetBinContent(i, j);
            if (z == 0) continue;
            framework.Fill(z);
            if (!overflows && (z < -6 || z >= 7)) continue;
            sum += z;
            sumAbs += std::fabs(z);
            squares += (long double)z * z;
         }
      const auto contents = [](const TH1D& h) { return std::vector<double>(h.GetArray(), h.GetArray() + h.GetSize()); };
      EXPECT_TRUE(SameBits(contents(bulk), contents(framework))) << overflows;
      EXPECT_TRUE(
         SameBits(std::vector<double>(bulk.GetSumw2()->GetArray(), bulk.GetSumw2()->GetArray() + bulk.GetSize()),
                  std::vector<double>(framework.GetSumw2()->GetArray(),
                                      framework.GetSumw2()->GetArray() + framework.GetSize())));
      EXPECT_EQ(bulk.GetEntries(), framework.GetEntries());
      Double_t sb[TH1::kNstat] = {0}, sf[TH1::kNstat] = {0};
      bulk.GetStats(sb);
      framework.GetStats(sf);
      EXPECT_EQ(sb[0], sf[0]);
      EXPECT_EQ(sb[1], sf[1]);
      const double roundOff = (nx * 32 + 4) * std::ldexp(1.0, -53);
      EXPECT_NEAR(sb[2], double(sum), roundOff * double(sumAbs)) << overflows;
      EXPECT_NEAR(sb[3], double(squares), roundOff * double(squares)) << overflows;
   }
   // A histogram that holds entries already is left to the framework.
   TH1D filled("filled", "", 10, -5, 5);
   filled.SetDirectory(nullptr);
   filled.Fill(1.0);
   EXPECT_FALSE(FillInBulk(filled, *m));
   EXPECT_EQ(filled.GetEntries(), 1);
}

// ---- Bulk copies against the framework's own ---------------------------------------------------

// A map with the state a user may have given it: attributes, options, errors, contour levels,
// plot limits, axis titles, statistics and entries.
std::unique_ptr<Map2D> Decorated(const char* name)
{
   auto m = AwkwardMap(name, 13, 9);
   m->SetTitle("decorated");
   m->SetLineColor(4);
   m->SetFillStyle(3004);
   m->SetMarkerStyle(21);
   m->SetMaximum(17.5);
   m->SetMinimum(-3.25);
   m->SetOption("colz");
   m->SetBarOffset(0.25);
   m->SetBarWidth(0.6);
   m->SetNormFactor(2);
   m->GetXaxis()->SetTitle("x [mm]");
   m->GetYaxis()->SetTitle("y [mm]");
   m->Sumw2();
   m->SetContour(5);
   m->SetBinErrorOption(TH1::kPoisson);
   m->SetEntries(123);
   return m;
}

int IndexInDirectory(const TObject* o)
{
   return gDirectory ? gDirectory->GetList()->IndexOf(o) : -2;
}

// ---- Member by member, through the dictionary -------------------------------------------------

// The members of class c that hold state: its per-object members and its class-wide settings
// (fg...), not its enumerators nor the dictionary's own fgIsA.
std::vector<TDataMember*> StateMembers(TClass* c)
{
   std::vector<TDataMember*> members;
   for (TObject* o : *c->GetListOfDataMembers()) {
      auto* m = static_cast<TDataMember*>(o);
      const std::string name = m->GetName();
      const bool isStatic = m->Property() & kIsStatic;
      if (name == "fgIsA" || (isStatic && name.rfind("fg", 0) != 0)) continue;
      members.push_back(m);
   }
   return members;
}

void ExpectSameObject(TClass* c, const char* a, const char* b, const std::string& where, const TObject* ownerA,
                      const TObject* ownerB);

// One member of two objects, a and b its addresses, bit for bit: values, strings and arrays
// compared, objects member by member, lists by size, a parent by whom it names.
void ExpectSameMember(TDataMember* m, const char* a, const char* b, const std::string& where, const TObject* ownerA,
                      const TObject* ownerB)
{
   const std::string type = m->GetTypeName();
   if (m->IsaPointer()) {
      const void *pa = *reinterpret_cast<const void*const*>(a), *pb = *reinterpret_cast<const void*const*>(b);
      if (std::string(m->GetName()) == "fParent") {
         EXPECT_EQ(pa, ownerA) << where;
         EXPECT_EQ(pb, ownerB) << where;
      } else if (type == "TList" || type == "THashList") {
         const auto size = [](const void* p) { return p ? static_cast<const TList*>(p)->GetSize() : 0; };
         EXPECT_EQ(size(pa), size(pb)) << where;
      } else {
         EXPECT_EQ(pa == nullptr, pb == nullptr) << where;
      }
   } else if (type == "TString") {
      EXPECT_STREQ(reinterpret_cast<const TString*>(a)->Data(), reinterpret_cast<const TString*>(b)->Data()) << where;
   } else if (type == "TArrayD") {
      const auto &ta = *reinterpret_cast<const TArrayD*>(a), &tb = *reinterpret_cast<const TArrayD*>(b);
      EXPECT_TRUE(SameBits(std::vector<double>(ta.GetArray(), ta.GetArray() + ta.GetSize()),
                           std::vector<double>(tb.GetArray(), tb.GetArray() + tb.GetSize())))
         << where;
   } else if (m->IsBasic() || m->IsEnum()) {
      EXPECT_EQ(std::memcmp(a, b, m->GetUnitSize()), 0) << where;
   } else if (TClass* c = TClass::GetClass(type.c_str())) {
      ExpectSameObject(c, a, b, where, ownerA, ownerB);
   } else {
      ADD_FAILURE() << where << ": no comparison for a member of type " << type;
   }
}

// Two objects of class c, a and b their addresses, member by member, bases included; the
// parent an axis names must be its own owner.
void ExpectSameObject(TClass* c, const char* a, const char* b, const std::string& where, const TObject* ownerA,
                      const TObject* ownerB)
{
   for (TObject* o : *c->GetListOfBases()) {
      auto* base = static_cast<TBaseClass*>(o);
      const Longptr_t at = c->GetBaseClassOffset(base->GetClassPointer());
      ExpectSameObject(base->GetClassPointer(), a + at, b + at, where, ownerA, ownerB);
   }
   for (TDataMember* m : StateMembers(c)) {
      if (m->Property() & kIsStatic) continue;
      ExpectSameMember(m, a + m->GetOffset(), b + m->GetOffset(), where + "." + m->GetName(), ownerA, ownerB);
   }
}

// The address of the part of a map that class owner is (one of the histogram classes).
const char* PartOf(const Map2D& m, const std::string& owner)
{
   if (owner == "TH1") return reinterpret_cast<const char*>(static_cast<const TH1*>(&m));
   if (owner == "TH2") return reinterpret_cast<const char*>(static_cast<const TH2*>(&m));
   if (owner == "TH2D") return reinterpret_cast<const char*>(static_cast<const TH2D*>(&m));
   if (owner == "TAttLine") return reinterpret_cast<const char*>(static_cast<const TAttLine*>(&m));
   if (owner == "TAttFill") return reinterpret_cast<const char*>(static_cast<const TAttFill*>(&m));
   if (owner == "TAttMarker") return reinterpret_cast<const char*>(static_cast<const TAttMarker*>(&m));
   return nullptr;
}

// Everything but the pixels that a user can read back (the directory when sameDirectory): the
// members the storage layer copies, each as the dictionary describes it, and the attributes.
void ExpectSameState(const Map2D& a, const Map2D& b, bool sameDirectory = true)
{
   EXPECT_STREQ(a.GetName(), b.GetName());
   EXPECT_STREQ(a.GetTitle(), b.GetTitle());
   for (const HandledMember& h : HandledMembers()) {
      if (h.role != MemberRole::kCopied) continue;
      TDataMember* m = TClass::GetClass(h.owner)->GetDataMember(h.name);
      ASSERT_NE(m, nullptr) << h.owner << "::" << h.name;
      ASSERT_NE(PartOf(a, h.owner), nullptr) << h.owner;
      ExpectSameMember(m, PartOf(a, h.owner) + m->GetOffset(), PartOf(b, h.owner) + m->GetOffset(),
                       std::string(h.owner) + "::" + h.name, &a, &b);
   }
   for (const char* attributes : {"TAttLine", "TAttFill", "TAttMarker"})
      ExpectSameObject(TClass::GetClass(attributes), PartOf(a, attributes), PartOf(b, attributes), attributes, &a, &b);
   Double_t sa[TH1::kNstat], sb[TH1::kNstat];
   a.GetStats(sa);
   b.GetStats(sb);
   for (int k = 0; k < 7; ++k) EXPECT_TRUE(SameBits(sa[k], sb[k])) << "statistic " << k;
   EXPECT_EQ(a.TestBit(TH1::kNoStats), b.TestBit(TH1::kNoStats));
   EXPECT_EQ(a.TestBit(kCanDelete), b.TestBit(kCanDelete));
   if (sameDirectory) EXPECT_EQ(a.GetDirectory(), b.GetDirectory());
   EXPECT_EQ(a.GetListOfFunctions()->GetSize(), b.GetListOfFunctions()->GetSize());
}

// The storage layer names every member of the histogram classes a map is made of, and what
// it does with it: a ROOT release with a member the list lacks fails here, by name, before a
// bulk copy could silently drop it. The list names no member this ROOT lacks, and the classes
// derive from those the layer knows.
TEST(StorageLayer, HandlesEveryMemberOfTheHistogramClasses)
{
   const auto& handled = HandledMembers();
   for (const char* owner : {"TH1", "TH2", "TH2D", "TArrayD", "TArray"}) {
      TClass* c = TClass::GetClass(owner);
      ASSERT_NE(c, nullptr) << owner;
      for (TDataMember* m : StateMembers(c)) {
         const bool listed = std::any_of(handled.begin(), handled.end(), [&](const HandledMember& h) {
            return owner == std::string(h.owner) && m->GetName() == std::string(h.name);
         });
         EXPECT_TRUE(listed) << owner << "::" << m->GetName() << " (" << m->GetFullTypeName()
                             << ") is not handled by the histogram storage layer";
      }
   }
   for (const HandledMember& h : handled)
      EXPECT_NE(TClass::GetClass(h.owner)->GetDataMember(h.name), nullptr)
         << h.owner << "::" << h.name << " is listed but this ROOT has no such member";
   const auto bases = [](const char* name) {
      std::vector<std::string> names;
      for (TObject* o : *TClass::GetClass(name)->GetListOfBases()) names.push_back(o->GetName());
      return names;
   };
   using Names = std::vector<std::string>;
   EXPECT_EQ(bases("TH2D"), (Names{"TH2", "TArrayD"}));
   EXPECT_EQ(bases("TH2"), (Names{"TH1"}));
   EXPECT_EQ(bases("TH1"), (Names{"TNamed", "TAttLine", "TAttFill", "TAttMarker"}));
   EXPECT_EQ(bases("TArrayD"), (Names{"TArray"}));
}

// The comparison above fails where a copied member differs, whatever its type.
TEST(StorageLayer, MemberComparisonSeesEveryCopiedMember)
{
   for (const HandledMember& h : HandledMembers()) {
      if (h.role != MemberRole::kCopied) continue;
      TDataMember* m = TClass::GetClass(h.owner)->GetDataMember(h.name);
      ASSERT_NE(m, nullptr);
      const std::string type = m->GetTypeName();
      EXPECT_TRUE(m->IsBasic() || m->IsEnum() || type == "TString" || type == "TArrayD" || type == "TAxis")
         << h.owner << "::" << h.name << " has type " << type;
   }
   auto a = Decorated("decorated");
   std::unique_ptr<Map2D> b(NewCopyOf(*a));
   b->GetYaxis()->SetTitleOffset(1.75);
   b->SetBarWidth(333);
   ::testing::TestPartResultArray failures;
   {
      ::testing::ScopedFakeTestPartResultReporter reporter(
         ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      ExpectSameState(*a, *b, false); // b, a work map, is in no directory
   }
   ASSERT_EQ(failures.size(), 2);
   EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("TH1::fYaxis.fTitleOffset"), std::string::npos)
      << failures.GetTestPartResult(0).message();
   EXPECT_NE(std::string(failures.GetTestPartResult(1).message()).find("TH1::fBarWidth"), std::string::npos)
      << failures.GetTestPartResult(1).message();
}

TEST(FastPaths, EmptyLikeIsTheClearedCopy)
{
   auto m = Decorated("decorated");
   std::unique_ptr<Map2D> framework;
   {
      TDirectory::TContext outside(nullptr); // work maps belong to no directory
      framework.reset(new Map2D(*m));
   }
   framework->Reset("");
   std::unique_ptr<Map2D> fast(NewEmptyLike(*m));
   EXPECT_EQ(fast->GetDirectory(), nullptr);
   ExpectSameState(*fast, *framework);
   EXPECT_TRUE(SameBits(Contents(*fast), Contents(*framework)));
   EXPECT_TRUE(testutil::OutsideRingIsVoid(*fast));
}

TEST(FastPaths, ResizedMapIsTheCopyOfItsFrame)
{
   // Resize's map against the copy constructor's map of the same frame, filled the same way:
   // the same state and pixels, and registered in the current directory; with and without
   // bin errors given to new histograms by default.
   auto m = AwkwardMap("resizeSource", 12, 9);
   m->SetTitle("resized title");
   for (const bool errors : {false, true}) {
      SCOPED_TRACE(errors ? "bin errors by default" : "no bin errors");
      TH1::SetDefaultSumw2(errors);
      std::unique_ptr<Map2D> resized(&m->Resize(2, 3, 7, 8, 1)); // pixels 2..7 x 3..8
      std::unique_ptr<Map2D> framework;
      {
         TDirectory::TContext outside(nullptr); // beside the resized map, not in its place
         TH2D frame(resized->GetName(), "resized title", 6, 1, 7, 6, 2, 8);
         framework.reset(new Map2D(frame));
      }
      TH1::SetDefaultSumw2(false);
      EXPECT_EQ(resized->GetSumw2N(), errors ? 64 : 0);
      framework->Fill(m.get());
      ExpectSameState(*resized, *framework, false);
      EXPECT_TRUE(SameBits(Contents(*resized), Contents(*framework)));
      EXPECT_EQ(resized->GetDirectory(), gDirectory);
      EXPECT_NE(IndexInDirectory(resized.get()), -1);
   }
   // Without registration of new histograms, in none.
   TH1::AddDirectory(kFALSE);
   std::unique_ptr<Map2D> unregistered(&m->Resize(2, 3, 7, 8, 1));
   TH1::AddDirectory(kTRUE);
   EXPECT_EQ(unregistered->GetDirectory(), nullptr);
   EXPECT_EQ(IndexInDirectory(unregistered.get()), -1);
}

TEST(FastPaths, BulkCopyIsTheCopyConstructor)
{
   auto m = Decorated("decorated");
   std::unique_ptr<Map2D> framework;
   {
      TDirectory::TContext outside(nullptr); // work maps belong to no directory
      framework.reset(new Map2D(*m));
   }
   const int at = IndexInDirectory(m.get());
   std::unique_ptr<Map2D> fast(NewCopyOf(*m));
   ExpectSameState(*fast, *framework);
   EXPECT_TRUE(SameBits(Contents(*fast), Contents(*framework)));
   EXPECT_EQ(fast->GetDirectory(), nullptr);
   EXPECT_EQ(IndexInDirectory(fast.get()), -1);
   EXPECT_EQ(IndexInDirectory(m.get()), at); // m is where it was
   EXPECT_EQ(gDirectory->FindObject("decorated"), m.get());
}

TEST(FastPaths, BulkStatisticsAreResetStats)
{
   // Finite values on axes that do not start at 0 (the sums' bits depend on the order and on
   // the centres), non-finite values, the outside ring counted when the map asks for it; maps
   // with bin errors or an axis range go through the framework and must agree as well.
   struct Case {
      const char* name;
      double (*z)(int, int);
      bool overflows, errors, range;
   };
   const std::vector<Case> cases = {
      {"finite", FiniteOther, false, false, false},
      {"non-finite", Awkward, false, false, false},
      {"with overflows", FiniteOther, true, false, false},
      {"bin errors", FiniteOther, false, true, false},
      {"axis range", FiniteOther, false, false, true},
      // A negative sum: the entries' sign is the framework's rule too.
      {"negative", [](int i, int j) { return -FiniteOther(i, j); }, false, false, false},
      {"negative, with overflows", [](int i, int j) { return -FiniteOther(i, j); }, true, false, false},
   };
   for (const Case& c : cases) {
      auto ours = MakeMap("stats", 19, -3.7, 5.1, 11, 0.25, 13.5, c.z);
      // The outside ring on all four sides, corners included.
      ours->SetBinContent(0, 4, 2.5);
      ours->SetBinContent(20, 6, 0.75);
      ours->SetBinContent(5, 0, -3.5);
      ours->SetBinContent(20, 12, -1.25);
      if (c.overflows) ours->SetStatOverflows(TH1::EStatOverflows::kConsider);
      if (c.errors) ours->Sumw2();
      if (c.range) ours->GetXaxis()->SetRange(3, 11);
      Map2D framework(*ours);
      framework.SetStatOverflows(ours->GetStatOverflows()); // the copy does not take it
      ours->SetEntries(7);
      framework.SetEntries(7);
      framework.ResetStats();
      ResetStatsInBulk(*ours);
      Double_t so[TH1::kNstat] = {0}, sf[TH1::kNstat] = {0};
      ours->GetStats(so);
      framework.GetStats(sf);
      // Which NaN operand's sign a sum hands on is the compiler's choice: any NaN matches.
      const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || SameBits(a, b); };
      for (int k = 0; k < 7; ++k) EXPECT_TRUE(same(so[k], sf[k])) << c.name << ": statistic " << k;
      EXPECT_TRUE(same(ours->GetEntries(), framework.GetEntries())) << c.name;
   }
}

TEST_P(LaneKernels, BulkStatisticsOfALargeMapAreTheBlocksSumsAddedInOrder)
{
   // Blocks of LinesPerBlock rows, each summed in the framework's order (rows, then columns;
   // the sum of every bin beside), added up block after block: the same bits whether the
   // blocks are summed one at a time or several at once, a block to a lane. 301 x 200 pixels:
   // blocks of 27 rows of 303 bins, the first and last holding the outside rows, the last a
   // short one, and rows whose counted bins are no multiple of the lanes.
   const int nx = 301, ny = 200, stride = nx + 2, rows = ny + 2;
   const int perBlock = LinesPerBlock(stride), blocks = (rows + perBlock - 1) / perBlock;
   ASSERT_GT(blocks, 5);
   for (bool overflows : {false, true}) {
      // Magnitudes a million apart side by side: the bits of the sums depend on their order.
      auto ours = MakeMap("blockstats", nx, -3.7, 25.1, ny, 0.25, 40.5, [](int i, int j) {
         const double z = std::sin(0.11 * i) * 6 - std::cos(0.07 * j) * 4 + 0.003 * i * j - 1;
         return (i * 5 + j * 3) % 17 == 0 ? 0.0 : (i + j) % 3 == 0 ? 1e6 * z : z;
      });
      for (int j = 0; j <= ny + 1; ++j) {
         ours->SetBinContent(0, j, 0.5 + 0.01 * j);
         ours->SetBinContent(nx + 1, j, -0.25 * (j % 5));
      }
      if (overflows) ours->SetStatOverflows(TH1::EStatOverflows::kConsider);
      const int first = overflows ? 0 : 1, last = overflows ? 1 : 0;
      double total[6] = {0};
      for (int b = 0; b < blocks; ++b) {
         double sum[6] = {0}; // w, w x, w x x, w y, w y y, w x y
         for (int j = b * perBlock; j < std::min(rows, (b + 1) * perBlock); ++j) {
            if (j < first || j > ny + last) continue;
            const double y = ours->GetYaxis()->GetBinCenter(j);
            for (int i = first; i <= nx + last; ++i) {
               const double w = ours->GetBinContent(i, j), x = ours->GetXaxis()->GetBinCenter(i);
               const double wx = w * x, wy = w * y;
               sum[0] += w;
               sum[1] += wx;
               sum[2] += wx * x;
               sum[3] += wy;
               sum[4] += wy * y;
               sum[5] += wx * y;
            }
         }
         for (int k = 0; k < 6; ++k) total[k] = b == 0 ? sum[k] : total[k] + sum[k];
      }
      ResetStatsInBulk(*ours);
      Double_t so[TH1::kNstat] = {0};
      ours->GetStats(so);
      const double expected[TH1::kNstat] = {total[0], total[0], total[1], total[2], total[3], total[4], total[5]};
      for (int k = 0; k < 7; ++k) EXPECT_TRUE(SameBits(so[k], expected[k])) << "statistic " << k << ", " << overflows;
   }
}

TEST(FastPaths, BulkStatisticsOfALargeMapAreSummedInBlocksOfRows)
{
   // 300 x 200 pixels on axes that do not start at 0, the outside ring holding values too:
   // rows of 302 bins, cut into several blocks. Each statistic lies within the round-off of
   // the sum in blocks, (m + B + 2) 2^-53 times the sum of its terms' magnitudes (m bins in a
   // block, B blocks), of its terms' sum taken in long double; the entries lie as near the
   // framework's, whose single pass over the n bins adds (n + 2) 2^-53.
   const int nx = 300, ny = 200, stride = nx + 2, rows = ny + 2;
   const int perBlock = LinesPerBlock(stride), blocks = (rows + perBlock - 1) / perBlock;
   ASSERT_GT(blocks, 2);
   const double u = std::ldexp(1.0, -53), inBlocks = (double(perBlock) * stride + blocks + 2) * u;
   const double serial = (double(rows) * stride + 2) * u;
   for (bool overflows : {false, true}) {
      auto ours = MakeMap("largestats", nx, -3.7, 25.1, ny, 0.25, 40.5, [](int i, int j) {
         return (i * 5 + j * 3) % 17 == 0 ? 0.0 : std::sin(0.11 * i) * 6 - std::cos(0.07 * j) * 4 + 0.003 * i * j - 1;
      });
      for (int j = 0; j <= ny + 1; ++j) {
         ours->SetBinContent(0, j, 0.5 + 0.01 * j);
         ours->SetBinContent(nx + 1, j, -0.25 * (j % 5));
      }
      for (int i = 1; i <= nx; ++i) {
         ours->SetBinContent(i, 0, 1.25);
         ours->SetBinContent(i, ny + 1, -0.75 + 0.002 * i);
      }
      if (overflows) ours->SetStatOverflows(TH1::EStatOverflows::kConsider);
      Map2D framework(*ours);
      framework.SetStatOverflows(ours->GetStatOverflows());
      framework.ResetStats();
      ResetStatsInBulk(*ours);
      const int first = overflows ? 0 : 1, last = overflows ? 1 : 0;
      long double sum[7] = {0}, magnitude[7] = {0}, all = 0, allMagnitude = 0;
      for (int j = 0; j <= ny + 1; ++j)
         for (int i = 0; i <= nx + 1; ++i) {
            const long double w = ours->GetBinContent(i, j);
            all += w;
            allMagnitude += std::fabs(w);
            if (i < first || i > nx + last || j < first || j > ny + last) continue;
            const long double x = ours->GetXaxis()->GetBinCenter(i), y = ours->GetYaxis()->GetBinCenter(j);
            const long double terms[7] = {w, w, w * x, w * x * x, w * y, w * y * y, w * x * y};
            for (int k = 0; k < 7; ++k) {
               sum[k] += terms[k];
               magnitude[k] += std::fabs(terms[k]);
            }
         }
      Double_t so[TH1::kNstat] = {0};
      ours->GetStats(so);
      for (int k = 0; k < 7; ++k)
         EXPECT_NEAR(so[k], double(sum[k]), inBlocks * double(magnitude[k])) << "statistic " << k << ", " << overflows;
      EXPECT_NEAR(ours->GetEntries(), framework.GetEntries(), (inBlocks + serial) * double(allMagnitude)) << overflows;
      EXPECT_GT(ours->GetEntries(), 0.1 * double(std::fabs(all))) << overflows; // not left at 0
   }
}

TEST(FastPaths, RecycledPixelArraysAreClearedOrCopiedWhole)
{
   // Large enough for the library to keep the array of a deleted work map and hand it to the
   // next map of the size: whatever it held must not show through.
   auto m = MakeUnitMap("large", 500, 400, Other);
   for (int round = 0; round < 2; ++round) {
      Map2D* garbage = NewCopyOf(*m);
      std::fill(garbage->GetArray(), garbage->GetArray() + garbage->GetNcells(), 7.25);
      Map2D* other = NewCopyOf(*m);
      std::fill(other->GetArray(), other->GetArray() + other->GetNcells(), -3.5);
      DeleteWorkMap(garbage);
      DeleteWorkMap(other);
      std::unique_ptr<Map2D> empty(NewEmptyLike(*m));
      std::unique_ptr<Map2D> copied(NewCopyOf(*m));
      EXPECT_TRUE(SameBits(Contents(*empty), std::vector<double>(m->GetNcells(), 0.0))) << round;
      EXPECT_TRUE(SameBits(Contents(*copied), Contents(*m))) << round;
   }
   // Operations whose result maps they write themselves give the same bits whatever the
   // recycled memory held, outside ring included.
   const auto withSpares = [&](double held, void (*operation)(Map2D&)) {
      for (int k = 0; k < 2; ++k) {
         Map2D* spare = NewCopyOf(*m);
         std::fill(spare->GetArray(), spare->GetArray() + spare->GetNcells(), held);
         DeleteWorkMap(spare);
      }
      Map2D r(*m);
      operation(r);
      return Contents(r);
   };
   const std::vector<void (*)(Map2D&)> operations = {
      [](Map2D& r) { r.Rescale(1.5, 0.75, 2); },
      [](Map2D& r) { r.Rotate(0, 0, 17, 1); },
      [](Map2D& r) { r.Shift(12.25, -30.5, 0.5); },
   };
   for (size_t k = 0; k < operations.size(); ++k)
      EXPECT_TRUE(SameBits(withSpares(7.25, operations[k]), withSpares(0.0, operations[k]))) << "operation " << k;
   EXPECT_TRUE(testutil::OutsideRingIsVoid(*std::unique_ptr<Map2D>(NewLikeForOverwrite(*m))));
}

TEST(FastPaths, TakeContentsIsTheAssignment)
{
   for (bool resultWritten : {false, true}) {
      auto a = Decorated("target");
      auto b = Decorated("target");
      auto other = Decorated("third"); // registered after the targets
      std::unique_ptr<Map2D> ra(NewEmptyLike(*a)), rb(NewEmptyLike(*b));
      if (resultWritten) {
         for (Map2D* r : {ra.get(), rb.get()}) {
            r->SetBinContent(3, 4, 2.5);
            r->SetBinContent(0, 0, -1);
         }
      }
      // The assignment moves a to the current directory's end; b stays where it is, in its
      // own array.
      TDirectory* home = b->GetDirectory();
      const int at = IndexInDirectory(b.get());
      const double* pixels = b->GetArray();
      *a = *ra;
      TakeContents(*b, *rb);
      ExpectSameState(*b, *a, false);
      EXPECT_TRUE(SameBits(Contents(*b), Contents(*a)));
      EXPECT_EQ(b->GetDirectory(), home);
      EXPECT_EQ(IndexInDirectory(b.get()), at);
      EXPECT_EQ(b->GetArray(), pixels);
   }
}

TEST(FastPaths, AssignForOverwriteIsTheAssignmentThenReset)
{
   auto source = Decorated("gridsource");
   auto a = MakeUnitMap("keepme", 4, 3, Other);
   auto b = MakeUnitMap("keepme", 4, 3, Other);
   a->SetTitle("own title");
   b->SetTitle("own title");
   TDirectory *homeA = a->GetDirectory(), *homeB = b->GetDirectory();
   AssignGridKeepingName(*a, *source);
   a->Reset("");
   const int nx = source->GetNbinsX(), ny = source->GetNbinsY();
   AssignForOverwriteKeepingName(*b, *source, nx, ny);
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) b->GetArray()[b->GetBin(i, j)] = 0.0; // the caller's writes
   ExpectSameState(*b, *a, false);
   EXPECT_TRUE(SameBits(Contents(*b), Contents(*a)));
   EXPECT_EQ(a->GetDirectory(), homeA);
   EXPECT_EQ(b->GetDirectory(), homeB);
}

} // namespace
