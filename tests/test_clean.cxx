// Speckle and spike removal.
#include "DespikeReference.h"
#include "TestUtil.h"

#include <TRandom3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace testutil;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A map drawn as text: the first string is the top row (j = ny), '#' a data pixel (value
// 1 + i + 10 j, never 0), 'N' a NaN pixel, '.' a void.
std::unique_ptr<Map2D> FromPicture(const std::vector<std::string>& rows, const char* name = "pic")
{
   const int ny = int(rows.size()), nx = int(rows[0].size());
   return MakeUnitMap(name, nx, ny, [&](int i, int j) {
      const char c = rows[ny - j][i - 1];
      return c == '#' ? 1.0 + i + 10.0 * j : c == 'N' ? kNaN : 0.0;
   });
}

// The picture with every 'x' turned into a void.
std::vector<std::string> Without(std::vector<std::string> rows)
{
   for (auto& r : rows)
      for (auto& c : r)
         if (c == 'x') c = '.';
   return rows;
}

// Pixels equal, NaN equal to NaN.
bool SamePixel(double a, double b)
{
   return a == b || (std::isnan(a) && std::isnan(b));
}

void ExpectPicture(const Map2D& m, const std::vector<std::string>& rows, const std::string& what)
{
   auto expected = FromPicture(rows, "expected");
   for (int i = 0; i <= m.GetNbinsX() + 1; ++i)
      for (int j = 0; j <= m.GetNbinsY() + 1; ++j)
         EXPECT_TRUE(SamePixel(m.GetBinContent(i, j), expected->GetBinContent(i, j)))
            << what << " at " << i << "," << j << ": " << m.GetBinContent(i, j);
}

// ---- An independent region count: breadth-first flood fill, 4-neighbour ----------------------
struct Regions {
   std::vector<std::vector<int>> id; // [i][j], 1-based; -1 for voids
   std::vector<long> size;           // pixels per region id
};

Regions FloodFillRegions(const Map2D& m)
{
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
   Regions r{std::vector<std::vector<int>>(nx + 2, std::vector<int>(ny + 2, -1)), {}};
   for (int i = 1; i <= nx; ++i)
      for (int j = 1; j <= ny; ++j) {
         if (m.GetBinContent(i, j) == 0 || r.id[i][j] >= 0) continue;
         const int id = int(r.size.size());
         std::vector<std::pair<int, int>> queue{{i, j}};
         r.id[i][j] = id;
         for (size_t q = 0; q < queue.size(); ++q) {
            const auto [a, b] = queue[q];
            const int na[4] = {a + 1, a - 1, a, a}, nb[4] = {b, b, b + 1, b - 1};
            for (int k = 0; k < 4; ++k) {
               const int u = na[k], v = nb[k];
               if (u < 1 || u > nx || v < 1 || v > ny || r.id[u][v] >= 0 || m.GetBinContent(u, v) == 0) continue;
               r.id[u][v] = id;
               queue.emplace_back(u, v);
            }
         }
         r.size.push_back(long(queue.size()));
      }
   return r;
}

} // namespace

// ---- Despeckle ---------------------------------------------------------------------------------

TEST(Despeckle, RegionsOfPictures)
{
   // 'x' marks the data pixels the call must void; everything else must stay as it was.
   struct Case {
      const char* what;
      std::vector<std::string> picture;
      int maxsize;
      int left;
   };
   const Case cases[] = {
      {"three islands, counted only", {"##......", "##...###", "......##", "..#.....", "..##...."}, 0, 3},
      {"maxsize below 0 counts too", {"##..", "...#"}, -5, 2},
      {"corner contact makes two regions of one pixel", {"x.....", ".x.###", ".....#"}, 1, 1},
      // An opening towards -x: the column scan opens the two arms as two labels and joins
      // them in the last column of the U (13 pixels).
      {"U whose arms are joined late is one region",
       {"#####...", "....#...", "....#..x", "....#..x", "#####..x"},
       12,
       1},
      {"U of 13 pixels goes at maxsize 13", {"xxxxx...", "....x...", "....x..x", "....x..x", "xxxxx..x"}, 13, 0},
      {"spiral meeting itself late is one region",
       {"##########", "#........#", "#.######.#", "#.#....#.#", "#.#.##.#.#", "#.#..#.#.#", "#.####.#.#", "#......#.#",
        "########.#", ".........#"},
       3,
       1},
      {"comb with teeth joined one by one in the last column",
       {"#######", "......#", "#######", "......#", "#######", "......#", "#######"},
       30,
       1},
      {"maxsize at least the data pixels voids everything", {"xx.x", "x.xx"}, 6, 0},
      {"a NaN pixel is data and joins its neighbours", {"#N#.", "...x"}, 1, 1},
      {"no data", {"....", "...."}, 0, 0},
   };
   for (const Case& c : cases) {
      std::vector<std::string> before = c.picture;
      for (auto& r : before)
         for (auto& ch : r)
            if (ch == 'x') ch = '#';
      auto m = FromPicture(before);
      EXPECT_EQ(m->Despeckle(c.maxsize), c.left) << c.what;
      ExpectPicture(*m, Without(c.picture), c.what);
   }
}

TEST(Despeckle, SpiralKeepsItsWholeSize)
{
   const std::vector<std::string> spiral = {"##########", "#........#", "#.######.#", "#.#....#.#", "#.#.##.#.#",
                                            "#.#..#.#.#", "#.####.#.#", "#......#.#", "########.#", ".........#"};
   long pixels = 0;
   for (const auto& r : spiral)
      for (char ch : r) pixels += ch == '#';
   auto m = FromPicture(spiral);
   EXPECT_EQ(m->Despeckle(int(pixels) - 1), 1);
   ExpectPicture(*m, spiral, "one below its size");
   EXPECT_EQ(m->Despeckle(int(pixels)), 0);
   EXPECT_EQ(m->Integral(), 0);
}

TEST(Despeckle, AgreesWithAFloodFillOnRandomMaps)
{
   TRandom3 rng(12345);
   struct Case {
      double density;
      int maxsize;
      int nx = 37, ny = 23;
   };
   // The larger maps are labelled in several blocks of rows (5 in each of the last two),
   // with regions that cross from block to block, some of them several times.
   const Case cases[] = {{0.2, 0}, {0.4, 1},           {0.55, 3},           {0.6, 8},           {0.7, 20},
                         {0.9, 5}, {0.6, 8, 40, 1000}, {0.55, 40, 300, 90}, {0.6, 8, 40, 4000}, {0.55, 40, 300, 500}};
   for (const Case& c : cases) {
      auto m =
         MakeUnitMap("rnd", c.nx, c.ny, [&](int, int) { return rng.Uniform() < c.density ? 1 + rng.Uniform() : 0.0; });
      const Regions regions = FloodFillRegions(*m);
      int expected = 0;
      for (long size : regions.size) expected += size > c.maxsize;
      const auto before = Contents(*m);
      EXPECT_EQ(m->Despeckle(c.maxsize), expected) << "density " << c.density;
      for (int i = 1; i <= c.nx; ++i)
         for (int j = 1; j <= c.ny; ++j) {
            const int id = regions.id[i][j];
            const bool removed = id >= 0 && regions.size[id] <= c.maxsize;
            ASSERT_EQ(m->GetBinContent(i, j), removed ? 0.0 : before[m->GetBin(i, j)])
               << "density " << c.density << " at " << i << "," << j;
         }
   }
}

// ---- Despike -----------------------------------------------------------------------------------

namespace {

// A plateau of value b over nx x ny unit pixels with a spike of height h at (is, js).
std::unique_ptr<Map2D> Plateau(int nx, int ny, double b, int is, int js, double h)
{
   return MakeUnitMap("plateau", nx, ny, [=](int i, int j) { return i == is && j == js ? h : b; });
}

} // namespace

TEST(Despike, PlateauSpikeOnBothSidesOfTheThreshold)
{
   // A spike h on a plateau b filling its window of n pixels is one when (n - 1)(h - b)/n
   // exceeds maxheight; it is then replaced by b. The plateau's own pixels see the spike in
   // their windows at (h - b)/n' at most (n' >= 16 here), far below every maxheight used.
   struct Case {
      const char* what;
      int is, js, regionsize, n;
   };
   const Case cases[] = {
      {"centre, 7 x 7 window", 8, 8, 3, 49},
      {"corner, window clipped to 4 x 4", 1, 1, 3, 16},
      {"edge, window clipped to 3 x 5", 1, 6, 2, 15},
      {"centre, 3 x 3 window", 5, 9, 1, 9},
   };
   const double b = 5, h = 15;
   for (const Case& c : cases) {
      const double threshold = (c.n - 1) * (h - b) / c.n;
      for (const double margin : {-1e-9, 1e-9}) {
         auto m = Plateau(15, 15, b, c.is, c.js, h);
         const int replaced = m->Despike(threshold + margin, c.regionsize);
         const bool spike = margin < 0;
         EXPECT_EQ(replaced, spike ? 1 : 0) << c.what << " margin " << margin;
         for (int i = 1; i <= 15; ++i)
            for (int j = 1; j <= 15; ++j) {
               const double want = (i == c.is && j == c.js && !spike) ? h : b;
               // Sums of small integers are exact, and so is (S - h)/(n - 1) = b.
               EXPECT_EQ(m->GetBinContent(i, j), want) << c.what << " at " << i << "," << j;
            }
      }
   }
}

TEST(Despike, LaterTestsSeeSpikesTakenOutAndPassesRepeat)
{
   // Plateau 1, R = 1, maxheight 7. A spike of 20 next to one of 10 (3 x 3 windows, 9 pixels):
   // with both in, the 10 sits 10 - 37/9 = 5.9 above its mean; without the 20 it sits
   // 10 - 17/8 = 7.875 above. Either order of the two in the scan must end with both out,
   // each replaced by the mean of the 7 plateau pixels left in its window.
   struct Case {
      const char* what;
      int j10, j20;
   };
   const Case cases[] = {
      {"10 after 20 in the scan: same pass", 6, 5},
      {"10 before 20 in the scan: second pass", 5, 6},
   };
   for (const Case& c : cases) {
      auto m = MakeUnitMap("two", 9, 9, [&](int i, int j) {
         return i == 5 && j == c.j10 ? 10 : i == 5 && j == c.j20 ? 20 : 1;
      });
      EXPECT_EQ(m->Despike(7, 1), 2) << c.what;
      for (int i = 1; i <= 9; ++i)
         for (int j = 1; j <= 9; ++j) EXPECT_EQ(m->GetBinContent(i, j), 1.0) << c.what << " at " << i << "," << j;
   }
}

TEST(Despike, MeanIncludesNegativePixelsButNeverChangesThem)
{
   // 5 x 5 of 2, a spike of 20 at (3,3), -2 at (2,2), R = 1: the spike's window sums to 32
   // over 8 positive pixels (mean 4, |20 - 4| > 5); the other pixels stay within 2 of their
   // means. The spike is replaced by (7*2 - 2)/7, the negative pixel stays.
   auto m = MakeUnitMap("neg", 5, 5, [](int i, int j) { return i == 3 && j == 3 ? 20 : i == 2 && j == 2 ? -2 : 2; });
   EXPECT_EQ(m->Despike(5, 1), 1);
   for (int i = 1; i <= 5; ++i)
      for (int j = 1; j <= 5; ++j) {
         const double want = i == 3 && j == 3 ? 12.0 / 7.0 : i == 2 && j == 2 ? -2.0 : 2.0;
         EXPECT_DOUBLE_EQ(m->GetBinContent(i, j), want) << i << "," << j;
      }
}

TEST(Despike, CasesThatChangeNothing)
{
   // A map of positive, negative and void pixels with spikes that would go at R >= 1.
   auto contents = [](int i, int j) {
      if ((i + 2 * j) % 7 == 0) return 0.0;
      if ((i * j) % 5 == 1) return -30.0 - i;
      if (i == 4 && j == 4) return 500.0;
      return 3.0 + 0.25 * ((i + j) % 3);
   };
   struct Case {
      const char* what;
      double maxheight;
      int regionsize;
   };
   const Case cases[] = {
      {"regionsize 0: the window is the pixel alone", 0.0, 0},
      {"negative maxheight: every positive pixel out, none replaced", -1.0, 2},
      {"NaN maxheight finds no spike", kNaN, 3},
   };
   for (const Case& c : cases) {
      auto m = MakeUnitMap("quiet", 9, 8, contents);
      const auto before = Contents(*m);
      EXPECT_EQ(m->Despike(c.maxheight, c.regionsize), 0) << c.what;
      EXPECT_EQ(Contents(*m), before) << c.what;
   }
}

TEST(Despike, LonePositivePixelIsNeverASpike)
{
   // Every positive pixel has no other positive and no negative pixel within its window.
   auto m = MakeUnitMap("lone", 12, 12, [](int i, int j) { return (i % 4 == 1 && j % 4 == 1) ? 7.0 * i + j : 0.0; });
   const auto before = Contents(*m);
   EXPECT_EQ(m->Despike(0, 3), 0);
   EXPECT_EQ(Contents(*m), before);
}

TEST(Despike, VoidsAndNegativePixelsNeverChange)
{
   TRandom3 rng(7);
   auto m = MakeUnitMap("mixed", 20, 17, [&](int, int) {
      const double u = rng.Uniform();
      return u < 0.2 ? 0.0 : u < 0.35 ? -rng.Uniform(1, 50) : u < 0.4 ? rng.Uniform(50, 100) : rng.Uniform(1, 2);
   });
   const auto before = Contents(*m);
   const int replaced = m->Despike(5, 2);
   EXPECT_GT(replaced, 0); // the tall positive pixels go
   int changed = 0;
   for (int i = 1; i <= 20; ++i)
      for (int j = 1; j <= 17; ++j) {
         const double was = before[m->GetBin(i, j)], now = m->GetBinContent(i, j);
         if (was <= 0) EXPECT_EQ(now, was) << i << "," << j;
         changed += now != was;
      }
   EXPECT_EQ(changed, replaced);
}

TEST(Despike, NegativeRegionsizeIsRefused)
{
   auto m = Plateau(9, 9, 1, 5, 5, 100);
   const auto before = Contents(*m);
   StderrCapture err;
   EXPECT_EQ(m->Despike(1, -1), 0);
   const auto lines = err.Lines();
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_EQ(lines[0], "Error in Map2D::Despike - regionsize must be 0 or more, got -1; nothing done.");
   EXPECT_EQ(Contents(*m), before);
}

TEST(Despike, HugeRegionsizeIsTheWholeMap)
{
   // A window wider than the map holds every pixel: plateau 1 on 6 x 5 with a spike of 31
   // at (2,3): mean (29 + 31)/30 = 2, the spike is 29 above, the plateau 1 below.
   auto m = Plateau(6, 5, 1, 2, 3, 31);
   EXPECT_EQ(m->Despike(10, std::numeric_limits<int>::max()), 1);
   EXPECT_EQ(m->GetBinContent(2, 3), 1.0);
}

TEST(Despike, WholeMapTestsFollowTheScanAndTheMeanAfterEachSpike)
{
   // A plateau of 10 with a spike A and a low pixel B = 3, whole numbers, maxheight 7, the
   // window the whole map. Both differ by more than 7 from the first mean; once A is out, B
   // lies within 7 of the mean, while once B is out A still goes. So B stays exactly when A
   // comes first in the scan (column after column, i outer), which is not the order of the
   // pixels in memory (row after row) in the maps of two rows and columns.
   struct Case {
      const char* what;
      int nx, ny, ia, ja, ib, jb;
      double a;
   };
   const Case cases[] = {
      {"2 x 2, A first in the scan, second in memory", 2, 2, 1, 2, 2, 1, 30},
      {"2 x 2, B first in the scan, second in memory", 2, 2, 2, 1, 1, 2, 30},
      {"one row, A first", 4, 1, 2, 1, 3, 1, 30},
      {"one column, B first", 1, 4, 1, 3, 1, 2, 30},
      // Mean 600590 / 60000, 7.0098 above B; without A 599983 / 59999, 6.9999 above it.
      {"300 x 200, A first in the scan, far apart", 300, 200, 100, 150, 200, 20, 607},
      {"300 x 200, B first in the scan, far apart", 300, 200, 200, 20, 100, 150, 607},
   };
   for (const Case& c : cases) {
      auto m = MakeUnitMap("order", c.nx, c.ny, [&](int i, int j) {
         return i == c.ia && j == c.ja ? c.a : i == c.ib && j == c.jb ? 3.0 : 10.0;
      });
      const long long n = (long long)c.nx * c.ny;
      const double sum = 10.0 * (n - 2) + c.a + 3;
      const bool aFirst = c.ia < c.ib || (c.ia == c.ib && c.ja < c.jb);
      EXPECT_EQ(m->Despike(7, std::numeric_limits<int>::max()), aFirst ? 1 : 2) << c.what;
      const double replaced = aFirst ? (sum - c.a) / double(n - 1) : (sum - c.a - 3) / double(n - 2);
      for (int i = 1; i <= c.nx; ++i)
         for (int j = 1; j <= c.ny; ++j) {
            const bool isA = i == c.ia && j == c.ja, isB = i == c.ib && j == c.jb;
            const double want = isA || (isB && !aFirst) ? replaced : isB ? 3.0 : 10.0;
            EXPECT_EQ(m->GetBinContent(i, j), want) << c.what << " at " << i << "," << j;
         }
   }
}

using despikeref::ReferenceDespike;

TEST(Despike, LargeWindowsMatchTheRule)
{
   // Enough spikes in windows large enough that taking them out window by window would cost
   // more than the budget: the later ones go through the box sums, which agree with the
   // rule's sums to round-off (sums of at most 3000 values below 100: a few 1e-12 at most in
   // a mean, far from every threshold here). And maps with windows of every kind of pass.
   struct Case {
      const char* what;
      int nx, ny;
      long long regionsize;
   };
   const Case cases[] = {{"one row, window wider than the map", 3000, 1, std::numeric_limits<int>::max()},
                         {"one row, window of 1001 pixels", 3000, 1, 500},
                         {"one column, window wider than the map", 1, 2000, 2000},
                         {"60 x 40, window of 41 x 41", 60, 40, 20},
                         {"60 x 100, window spanning x only", 60, 100, 59},
                         // Dense spikes in small windows: many tests change with the spikes
                         // taken out before them in the same pass.
                         {"200 x 150, window of 7 x 7", 200, 150, 3},
                         {"60 x 50, window of 31 x 31", 60, 50, 15},
                         {"60 x 50, window of 33 x 33", 60, 50, 16},
                         {"50 x 40, window wider than the map", 50, 40, 1000}};
   for (const Case& c : cases) {
      TRandom3 random(17);
      std::vector<std::vector<double>> z(c.nx, std::vector<double>(c.ny));
      for (auto& column : z)
         for (double& v : column) {
            const double u = random.Uniform();
            v = u < 0.08   ? 30 + 50 * random.Uniform()
                : u < 0.1  ? 0.0
                : u < 0.12 ? -random.Uniform()
                           : 1 + random.Uniform();
         }
      auto m = MakeUnitMap("spiky", c.nx, c.ny, [&](int i, int j) { return z[i - 1][j - 1]; });
      const int expected = ReferenceDespike(z, 5, c.regionsize);
      ASSERT_GT(expected, 100) << c.what;
      EXPECT_EQ(m->Despike(5, int(std::min<long long>(c.regionsize, std::numeric_limits<int>::max()))), expected)
         << c.what;
      for (int i = 1; i <= c.nx; ++i)
         for (int j = 1; j <= c.ny; ++j)
            EXPECT_NEAR(m->GetBinContent(i, j), z[i - 1][j - 1], 1e-11) << c.what << " at " << i << "," << j;
   }
}

TEST(Despike, ASpikeChangesTheTestsOfEveryPixelWithinReach)
{
   // Found by a search of small maps: which pixels go depends on a test R pixels after a
   // spike, along x or along y, changed by the spike taken out earlier in the same pass.
   // Whole numbers, so every sum is exact.
   const std::vector<double> line = {3, 8, 2, 1, 5, 1, 1, 5, 1, 8, 3, 1};
   const int n = int(line.size());
   for (bool alongX : {true, false}) {
      const int nx = alongX ? n : 1, ny = alongX ? 1 : n;
      std::vector<std::vector<double>> z(nx, std::vector<double>(ny));
      for (int k = 0; k < n; ++k) (alongX ? z[k][0] : z[0][k]) = line[k];
      auto m = MakeUnitMap("reach", nx, ny, [&](int i, int j) { return z[i - 1][j - 1]; });
      const int expected = ReferenceDespike(z, 2, 3);
      EXPECT_EQ(m->Despike(2, 3), expected) << (alongX ? "along x" : "along y");
      for (int k = 1; k <= n; ++k)
         EXPECT_EQ(m->GetBinContent(alongX ? k : 1, alongX ? 1 : k), z[alongX ? k - 1 : 0][alongX ? 0 : k - 1])
            << (alongX ? "along x" : "along y") << " at " << k;
   }
}

TEST(Despike, OneRowWithAWindowWiderThanTheMapIsFast)
{
   // 400,000 x 1 pixels with 1% spikes and the largest regionsize: taking every spike out of
   // every window would make 4000 x 400,000 updates (minutes); the box sums take well under a
   // second. The bound is generous, for sanitizer builds and a loaded machine.
   TRandom3 random(5);
   auto m = MakeUnitMap("row", 400000, 1,
                        [&](int, int) { return 1 + random.Uniform() + (random.Uniform() < 0.01 ? 50 : 0); });
   const auto start = std::chrono::steady_clock::now();
   const int replaced = m->Despike(5, std::numeric_limits<int>::max());
   const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   EXPECT_GT(replaced, 3000);
   EXPECT_LT(seconds, 30);
}
