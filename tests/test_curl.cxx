// Curl, total curl along the periphery, and the silhouette.
#include "TestUtil.h"

#include <TROOT.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

using namespace testutil;

namespace {

using Region = std::function<bool(int, int)>;

// The grid of every field here: pixels of 0.5 x 0.25 from (-3, 1). Pixel centres, the
// rotating field's samples and its plaquette circulations are then exact binary fractions,
// so its sums are exact.
const double kX0 = -3, kDx = 0.5, kY0 = 1, kDy = 0.25;
double CentreX(int i)
{
   return kX0 + (i - 0.5) * kDx;
}
double CentreY(int j)
{
   return kY0 + (j - 0.5) * kDy;
}

std::unique_ptr<Map2D> OnGrid(const char* name, int nx, int ny, const std::function<double(int, int)>& f)
{
   return MakeMap(name, nx, kX0, kX0 + nx * kDx, ny, kY0, kY0 + ny * kDy, f);
}

struct Field {
   std::unique_ptr<Map2D> vx, vy;
};

// The rotating field (c - y, c + x) on the region: every plaquette circulates 2 dx dy, and the
// line integral around a closed path is twice the area it encloses (counter-clockwise).
Field Rotating(const Region& in, int nx, int ny, double c = 100)
{
   return {OnGrid("vx", nx, ny, [&](int i, int j) { return in(i, j) ? c - CentreY(j) : 0.0; }),
           OnGrid("vy", nx, ny, [&](int i, int j) { return in(i, j) ? c + CentreX(i) : 0.0; })};
}

// A curl-free field: forward differences of a potential along the links.
double Potential(int i, int j)
{
   const double x = CentreX(i), y = CentreY(j);
   return 3 * x + 2 * y + 0.1 * x * x - 0.05 * x * y + 0.02 * y * y;
}
Field Gradient(const Region& in, int nx, int ny)
{
   return {OnGrid("vx", nx, ny,
                  [&](int i, int j) { return in(i, j) ? (Potential(i + 1, j) - Potential(i, j)) / kDx : 0.0; }),
           OnGrid("vy", nx, ny,
                  [&](int i, int j) { return in(i, j) ? (Potential(i, j + 1) - Potential(i, j)) / kDy : 0.0; })};
}

// Complete plaquettes (i, j), 2 <= i, j <= n - 1: all four corners in the region.
long Plaquettes(const Region& in, int nx, int ny)
{
   long n = 0;
   for (int i = 2; i <= nx - 1; ++i)
      for (int j = 2; j <= ny - 1; ++j) n += in(i, j) && in(i + 1, j) && in(i, j + 1) && in(i + 1, j + 1);
   return n;
}

std::unique_ptr<Map2D> Scratch(int nx, int ny)
{
   return OnGrid("work", nx, ny, [](int i, int j) { return 7.0 + i + j; });
}

Region Rectangle(int i0, int i1, int j0, int j1)
{
   return [=](int i, int j) { return i >= i0 && i <= i1 && j >= j0 && j <= j1; };
}

// Exposure values as the walk defines them: 4.1 less 1.0 per data neighbour.
const double kExposure0 = 4.1 - 1.0 - 1.0 - 1.0 - 1.0, kExposure1 = 4.1 - 1.0 - 1.0 - 1.0, kExposure2 = 4.1 - 1.0 - 1.0,
             kExposure3 = 4.1 - 1.0;

// A silhouette drawn as text, top row first: '0' void, '.' 0.1, '#' 3.8, 'x' 4.1, and '2' or
// '3' the exposures 2.1 or 3.1.
void ExpectSilhouette(const Map2D& m, const std::vector<std::string>& rows, const std::string& what)
{
   const int ny = int(rows.size()), nx = int(rows[0].size());
   ASSERT_EQ(m.GetNbinsX(), nx);
   ASSERT_EQ(m.GetNbinsY(), ny);
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         const char c = rows[ny - j][i - 1];
         const double want = c == '.'   ? 0.1
                             : c == '#' ? 3.8
                             : c == 'x' ? 4.1
                             : c == '2' ? kExposure2
                             : c == '3' ? kExposure3
                                        : 0.0;
         EXPECT_EQ(m.GetBinContent(i, j), want) << what << " at " << i << "," << j;
      }
}

Region FromPicture(const std::vector<std::string>& rows)
{
   const int ny = int(rows.size());
   return [rows, ny](int i, int j) {
      return i >= 1 && j >= 1 && j <= ny && i <= int(rows[0].size()) && rows[ny - j][i - 1] == '#';
   };
}

} // namespace

// ---- Stokes --------------------------------------------------------------------------------------

TEST(TotalCurl, EqualsCurlOnHoleFreeRegions)
{
   // The walk's sense depends on the shape: cw marks the cases where it goes clockwise (on the
   // disc centred on a pixel corner the rightmost pixel of the middle row has an upper
   // neighbour of exposure 2.1 and a lower one of 1.1; the lower exposure wins, so the walk
   // sets off downwards). The total is the counter-clockwise circulation either way, the
   // Curl sum, and no pixel of the periphery is left out.
   struct Case {
      const char* what;
      Region in;
      int nx, ny;
      bool cw;
   };
   const Case cases[] = {
      {"rectangle", Rectangle(3, 10, 3, 8), 13, 11, false},
      // The middle row (6) is the row just below the top: at the start the lower neighbour
      // (1.1) beats the corner above it (2.1) and the walk goes clockwise.
      {"rectangle whose top row is above the middle row", Rectangle(3, 10, 3, 7), 13, 11, true},
      {"L shape", [](int i, int j) { return i >= 3 && i <= 12 && j >= 3 && j <= 12 && !(i <= 7 && j >= 8); }, 15, 15,
       false},
      {"L shape walked clockwise",
       [](int i, int j) { return i >= 3 && i <= 12 && j >= 3 && j <= 9 && !(i <= 7 && j >= 6); }, 15, 15, true},
      {"digital disc of radius 7.3",
       [](int i, int j) { return (i - 10) * (i - 10) + (j - 10) * (j - 10) <= 7.3 * 7.3; }, 19, 19, false},
      {"digital disc centred on a pixel corner",
       [](int i, int j) { return (i - 9.5) * (i - 9.5) + (j - 9.5) * (j - 9.5) <= 36; }, 18, 18, true},
      // The walk enters the spur at (11, 7), finds its end (12, 7) too exposed and backs out;
      // the path passes by the one-pixel spur at (11, 7) in the second case. Neither encloses
      // any area, so neither is reported.
      {"rectangle with a spur",
       [](int i, int j) { return Rectangle(3, 10, 3, 8)(i, j) || (j == 7 && (i == 11 || i == 12)); }, 15, 14, false},
      {"rectangle with a spur of one pixel",
       [](int i, int j) { return Rectangle(3, 10, 3, 8)(i, j) || (j == 7 && i == 11); }, 15, 14, false},
   };
   for (const Case& c : cases) {
      const long plaquettes = Plaquettes(c.in, c.nx, c.ny);
      {
         Field f = Rotating(c.in, c.nx, c.ny);
         auto work = Scratch(c.nx, c.ny);
         Map2D* sil = nullptr;
         StderrCapture err;
         EXPECT_EQ(work->Curl(f.vx.get(), f.vy.get()), 2 * kDx * kDy * plaquettes) << c.what;
         EXPECT_EQ(work->TotalCurl(f.vx.get(), f.vy.get(), &sil), 2 * kDx * kDy * plaquettes) << c.what;
         EXPECT_EQ(err.Lines(), std::vector<std::string>{}) << c.what;
         EXPECT_NE(sil, nullptr) << c.what; // the walk closed
         delete sil;
      }
      {
         // Potential differences below 10, a few hundred samples each rounded to an ulp or two:
         // both sums vanish to well within 1e-12.
         Field f = Gradient(c.in, c.nx, c.ny);
         auto work = Scratch(c.nx, c.ny);
         Map2D* sil = nullptr;
         EXPECT_NEAR(work->Curl(f.vx.get(), f.vy.get()), 0, 1e-12) << c.what;
         EXPECT_NEAR(work->TotalCurl(f.vx.get(), f.vy.get(), &sil), 0, 1e-12) << c.what;
         EXPECT_NE(sil, nullptr) << c.what;
         delete sil;
      }
   }
}

TEST(TotalCurl, PathClosingEarlyIsReported)
{
   // A comb of four teeth, 2 pixels wide and 4 tall, on a base of 14 x 3 pixels. The walk
   // starts at (16, 6), the foot of the last tooth, goes up that tooth's outer side to (16, 8),
   // where the less exposed (15, 8) beats the tooth's end, and comes back down to close around
   // pixels (15..16, 6..8): a 1 x 2 area. Of the region's 56 periphery pixels (74 pixels less
   // the 12 + 6 with four data neighbours) the 6 on the path are visited; the other 50 lie
   // outside it.
   const Region in = [](int i, int j) {
      const bool tooth = j >= 6 && j <= 9 && (i - 3) % 4 <= 1 && i >= 3 && i <= 16;
      return tooth || Rectangle(3, 16, 3, 5)(i, j);
   };
   const int nx = 19, ny = 10;
   Field f = Rotating(in, nx, ny);
   auto work = Scratch(nx, ny);
   EXPECT_EQ(work->Curl(f.vx.get(), f.vy.get()), 2 * kDx * kDy * Plaquettes(in, nx, ny));
   StderrCapture err;
   EXPECT_EQ(work->TotalCurl(f.vx.get(), f.vy.get()), 2 * kDx * kDy * 2);
   EXPECT_EQ(err.Lines(), std::vector<std::string>{"Warning in Map2D::TotalCurl - the closed path leaves 50 periphery "
                                                   "pixels of the region outside it; the total covers part of the "
                                                   "region only."});
}

TEST(TotalCurl, HoleCountsInTheCirculationNotInCurl)
{
   // A 2 x 2 hole removes the 9 plaquettes that touch it from Curl; the periphery path goes
   // round the outside and encloses them. The hole's rim, periphery pixels the walk never
   // enters, lies inside the path (which goes up its right side first, down its left later):
   // no warning.
   const Region in = [](int i, int j) { return Rectangle(3, 11, 3, 9)(i, j) && !Rectangle(6, 7, 5, 6)(i, j); };
   Field f = Rotating(in, 14, 12);
   const long plaquettes = Plaquettes(in, 14, 12);
   auto work = Scratch(14, 12);
   EXPECT_EQ(work->Curl(f.vx.get(), f.vy.get()), 2 * kDx * kDy * plaquettes);
   StderrCapture err;
   EXPECT_EQ(work->TotalCurl(f.vx.get(), f.vy.get()), 2 * kDx * kDy * (plaquettes + 9));
   EXPECT_EQ(err.Lines(), std::vector<std::string>{});
}

// ---- Silhouette ----------------------------------------------------------------------------------

TEST(TotalCurl, SilhouetteValues)
{
   struct Case {
      const char* what;
      std::vector<std::string> region, silhouette;
   };
   const Case cases[] = {
      {"rectangle: path on the border, inside 0.1",
       {".......", ".####..", ".####..", ".####..", "......."},
       {"0000000", "0####00", "0#..#00", "0####00", "0000000"}},
      {"hole filled",
       {"........", ".######.", ".#....#.", ".#....#.", ".#....#.", ".######.", "........"},
       {"00000000", "0######0", "0#....#0", "0#....#0", "0#....#0", "0######0", "00000000"}},
      // Just below the top right corner the spur (exposure 2.1) ties with the corner and, as
      // the right turn, wins: the walk enters it, finds no way on from its base (the tip's
      // only neighbour is the pixel just entered), leaves 4.1 and backs out.
      {"spur entered and abandoned",
       {"........", "........", "........", ".####...", ".######.", ".####...", ".####...", "........"},
       {"00000000", "00000000", "00000000", "0####000", "0#..#x30", "0#..#000", "0####000", "00000000"}},
      // Along the top edge the spur's base (2.1) loses to the next edge pixel (1.1): the walk
      // passes it by and the spur keeps its exposures outside the path.
      {"spur passed by",
       {"...........", "...#.......", "...#.......", ".######....", ".######....", ".######....", "..........."},
       {"00000000000", "00030000000", "00020000000", "0######0000", "0#....#0000", "0######0000", "00000000000"}},
      {"region filling the map: the path runs along the outer ring",
       {"########", "########", "########", "########", "########"},
       {"########", "#......#", "#......#", "#......#", "########"}},
   };
   for (const Case& c : cases) {
      const int ny = int(c.region.size()), nx = int(c.region[0].size());
      Field f = Rotating(FromPicture(c.region), nx, ny);
      auto work = Scratch(nx, ny);
      Map2D* sil = nullptr;
      work->TotalCurl(f.vx.get(), f.vy.get(), &sil);
      ASSERT_NE(sil, nullptr) << c.what;
      ExpectSilhouette(*sil, c.silhouette, c.what);
      delete sil;
   }
}

// Voids reach deep into the region in slots open to the left and to the right, and two holes
// lie inside it. In the silhouette the interior pixels cleared to 0 are exactly those joined
// along x or y, through pixels below 2 before the clearing (0.1 after it), to a void of the
// outer ring: every such pixel is 0, and none of them borders a 0.1 pixel.
TEST(TotalCurl, SilhouetteClearsEveryVoidJoinedToTheOuterRing)
{
   const int nx = 120, ny = 90;
   const Region in = [](int i, int j) {
      if (!Rectangle(4, 116, 4, 86)(i, j)) return false;
      for (int k = 0; k < 6; ++k) {
         const int r = 8 + 12 * k;
         const bool slot = k % 2 == 0 ? Rectangle(4, 100, r, r + 1)(i, j) : Rectangle(20, 116, r, r + 1)(i, j);
         if (slot) return false;
      }
      return !Rectangle(50, 51, 16, 17)(i, j) && !Rectangle(80, 82, 40, 41)(i, j);
   };
   Field f = Rotating(in, nx, ny);
   auto work = Scratch(nx, ny);
   Map2D* sil = nullptr;
   work->TotalCurl(f.vx.get(), f.vy.get(), &sil);
   ASSERT_NE(sil, nullptr);
   auto v = [&](int i, int j) { return sil->GetBinContent(i, j); };
   auto interior = [&](int i, int j) { return i >= 2 && i <= nx - 1 && j >= 2 && j <= ny - 1; };
   // The flood from the outer ring's voids through the interior pixels now 0 or 0.1.
   std::vector<std::vector<char>> reached(nx + 2, std::vector<char>(ny + 2, 0));
   std::vector<std::pair<int, int>> front;
   auto reach = [&](int i, int j) {
      if (!interior(i, j) || reached[i][j] || !(v(i, j) == 0 || v(i, j) == 0.1)) return;
      reached[i][j] = 1;
      front.emplace_back(i, j);
   };
   for (int i = 2; i <= nx - 1; ++i) {
      if (v(i, 1) == 0) reach(i, 2);
      if (v(i, ny) == 0) reach(i, ny - 1);
   }
   for (int j = 2; j <= ny - 1; ++j) {
      if (v(1, j) == 0) reach(2, j);
      if (v(nx, j) == 0) reach(nx - 1, j);
   }
   while (!front.empty()) {
      const auto [i, j] = front.back();
      front.pop_back();
      reach(i + 1, j);
      reach(i - 1, j);
      reach(i, j + 1);
      reach(i, j - 1);
   }
   long cleared = 0;
   for (int i = 2; i <= nx - 1; ++i)
      for (int j = 2; j <= ny - 1; ++j) {
         if (reached[i][j]) ++cleared;
         if (v(i, j) == 0 || v(i, j) == 0.1) ASSERT_EQ(v(i, j), reached[i][j] ? 0.0 : 0.1) << i << "," << j;
      }
   // The far ends of two slots, and the holes, which stay filled.
   EXPECT_EQ(v(100, 8), 0);
   EXPECT_EQ(v(20, 21), 0);
   EXPECT_EQ(v(50, 16), 0.1);
   EXPECT_EQ(v(81, 40), 0.1);
   EXPECT_GT(cleared, 2 * 6 * 80);
   delete sil;
}

TEST(TotalCurl, SilhouetteReplacesTheCallersMap)
{
   Field f = Rotating(Rectangle(3, 8, 3, 7), 11, 10);
   auto work = Scratch(11, 10);
   Map2D* sil = new Map2D(*f.vx);
   sil->SetName("old");
   work->TotalCurl(f.vx.get(), f.vy.get(), &sil);
   ASSERT_NE(sil, nullptr);
   EXPECT_EQ(gROOT->FindObject("old"), nullptr); // the earlier map was deleted
   EXPECT_EQ(sil->GetBinContent(3, 3), 3.8);
   EXPECT_EQ(sil->GetBinContent(5, 5), 0.1);
   delete sil;
}

// ---- The map TotalCurl leaves ------------------------------------------------------------------

TEST(TotalCurl, LeavesTheRunningIntegralAlongThePath)
{
   // Rectangle 3..8 x 2..8: the path is its border, 2 (6 + 7) - 4 = 22 pixels, starting at
   // (8, 6) on the middle row. The start pixel ends holding the total.
   const Region in = Rectangle(3, 8, 2, 8);
   Field f = Rotating(in, 11, 10);
   auto work = Scratch(11, 10);
   work->SetTitle("scratch title");
   const double total = work->TotalCurl(f.vx.get(), f.vy.get());
   EXPECT_EQ(total, 2 * kDx * kDy * 5 * 6);
   EXPECT_EQ(work->GetBinContent(8, 6), total);
   int written = 0;
   for (int i = 0; i <= 12; ++i)
      for (int j = 0; j <= 11; ++j) {
         const bool border = in(i, j) && !Rectangle(4, 7, 3, 7)(i, j);
         if (!border) EXPECT_EQ(work->GetBinContent(i, j), 0) << i << "," << j;
         written += work->GetBinContent(i, j) != 0;
      }
   EXPECT_EQ(written, 22);
   // Counter-clockwise from (8, 6): first up to (8, 7), adding Vy(8, 6) dy.
   EXPECT_EQ(work->GetBinContent(8, 7), (100 + CentreX(8)) * kDy);
   EXPECT_STREQ(work->GetName(), "work");
   EXPECT_STREQ(work->GetTitle(), "scratch title");
}

TEST(TotalCurl, ClockwiseWalkLeavesTheNegatedRunningIntegral)
{
   // Rectangle 3..8 x 2..7: at the start (8, 6), just below the top row, the walk steps down
   // first and goes round clockwise. The sums are negated: the start pixel holds the
   // counter-clockwise total, and (8, 5), reached first, minus the clockwise sum there.
   const Region in = Rectangle(3, 8, 2, 7);
   Field f = Rotating(in, 11, 10);
   auto work = Scratch(11, 10);
   const double total = work->TotalCurl(f.vx.get(), f.vy.get());
   EXPECT_EQ(total, 2 * kDx * kDy * 5 * 5);
   EXPECT_EQ(work->GetBinContent(8, 6), total);
   EXPECT_EQ(work->GetBinContent(8, 5), (100 + CentreX(8)) * kDy);
   EXPECT_EQ(work->GetBinContent(8, 4), (100 + CentreX(8)) * kDy * 2);
}

TEST(TotalCurl, WithOrWithoutSilhouettePointerLeavesTheSameMap)
{
   // A region with a hole and a spur: the silhouette's fill and erosion have work to do.
   const Region in = [](int i, int j) {
      return (Rectangle(3, 15, 3, 11)(i, j) && !Rectangle(8, 9, 6, 7)(i, j)) || Rectangle(16, 18, 5, 5)(i, j);
   };
   Field f = Rotating(in, 20, 14);
   auto a = Scratch(20, 14), b = Scratch(20, 14);
   Map2D* sil = nullptr;
   const double withSilhouette = a->TotalCurl(f.vx.get(), f.vy.get(), &sil);
   ASSERT_NE(sil, nullptr);
   EXPECT_EQ(sil->GetBinContent(8, 6), 0.1); // the hole, filled
   delete sil;
   EXPECT_EQ(b->TotalCurl(f.vx.get(), f.vy.get()), withSilhouette);
   EXPECT_EQ(Contents(*b), Contents(*a));
   EXPECT_EQ(b->GetEntries(), a->GetEntries());
   Double_t sa[TH1::kNstat] = {0}, sb[TH1::kNstat] = {0};
   a->GetStats(sa);
   b->GetStats(sb);
   EXPECT_EQ(std::vector<double>(sb, sb + TH1::kNstat), std::vector<double>(sa, sa + TH1::kNstat));
}

TEST(TotalCurl, WithoutSilhouettePointerSameSumNoObjectLeft)
{
   Field f = Rotating(Rectangle(3, 9, 2, 8), 12, 10);
   auto a = Scratch(12, 10);
   Map2D* sil = nullptr;
   const double withSilhouette = a->TotalCurl(f.vx.get(), f.vy.get(), &sil);
   delete sil;
   auto b = OnGrid("work2", 12, 10, [](int, int) { return 1.0; });
   const int objects = ObjectsInDirectory();
   EXPECT_EQ(b->TotalCurl(f.vx.get(), f.vy.get()), withSilhouette);
   EXPECT_EQ(ObjectsInDirectory(), objects);
}

// ---- Preparation and failures ------------------------------------------------------------------

TEST(Preparation, IslandsAndFragments)
{
   const std::string fragmented = "the map is too fragmented for this algorithm, please despeckle and try again.";
   // The 5-pixel island is a 2 x 2 square and one more pixel: Despeckle(10) removes it, but its
   // one complete plaquette still counts in Curl, which reads the input maps.
   const Region big = Rectangle(3, 12, 6, 10); // 50 pixels, across the middle row
   const Region bigBelow = Rectangle(3, 12, 5, 9);
   const Region small = [](int i, int j) { return Rectangle(15, 16, 10, 11)(i, j) || (i == 17 && j == 10); };
   struct Case {
      const char* what;
      Region in;
      bool proceeds;
      long curlPlaquettes, periphery;
   };
   const Case cases[] = {
      {"islands of 5 and 50 pixels", [&](int i, int j) { return big(i, j) || small(i, j); }, true,
       Plaquettes(big, 20, 14) + 1, Plaquettes(big, 20, 14)},
      // The middle row (8) just below the large island's top: the walk goes clockwise.
      {"islands of 5 and 50 pixels, walked clockwise", [&](int i, int j) { return bigBelow(i, j) || small(i, j); },
       true, Plaquettes(bigBelow, 20, 14) + 1, Plaquettes(bigBelow, 20, 14)},
      {"two islands of 30 pixels",
       [](int i, int j) { return Rectangle(2, 7, 2, 6)(i, j) || Rectangle(11, 16, 8, 12)(i, j); }, false, 0, 0},
      // Not a stuck walk: removing islands of up to 10 pixels comes first and leaves no region
      // at all.
      {"a single pixel", Rectangle(10, 10, 7, 7), false, 0, 0},
   };
   for (const Case& c : cases) {
      Field f = Rotating(c.in, 20, 14);
      {
         auto work = Scratch(20, 14);
         StderrCapture err;
         const double curl = work->Curl(f.vx.get(), f.vy.get());
         const auto lines = err.Lines();
         if (c.proceeds) {
            EXPECT_TRUE(lines.empty()) << c.what;
            EXPECT_EQ(curl, 2 * kDx * kDy * c.curlPlaquettes) << c.what;
         } else {
            EXPECT_EQ(curl, 0) << c.what;
            EXPECT_EQ(lines, std::vector<std::string>{"Error in Map2D::Curl - " + fragmented}) << c.what;
            EXPECT_EQ(work->Integral(), 0) << c.what; // the prepared contents: nothing left
         }
      }
      {
         auto work = Scratch(20, 14);
         Map2D* sil = nullptr;
         StderrCapture err;
         const double total = work->TotalCurl(f.vx.get(), f.vy.get(), &sil);
         const auto lines = err.Lines();
         if (c.proceeds) {
            EXPECT_TRUE(lines.empty()) << c.what;
            EXPECT_EQ(total, 2 * kDx * kDy * c.periphery) << c.what;
            EXPECT_NE(sil, nullptr);
         } else {
            EXPECT_EQ(total, 0) << c.what;
            EXPECT_EQ(lines, std::vector<std::string>{"Error in Map2D::TotalCurl - " + fragmented}) << c.what;
            EXPECT_EQ(sil, nullptr) << c.what;
         }
         delete sil;
      }
   }
}

// A subclass whose Despeckle forwards to the class's own: the preparation then makes every
// call through it, as it does for any override, and the calls are recorded.
class ForwardingMap : public Map2D {
public:
   explicit ForwardingMap(const Map2D& m) : Map2D(m) {}
   std::vector<Int_t> calls;
   Int_t Despeckle(Int_t maxsize) override
   {
      calls.push_back(maxsize);
      return Map2D::Despeckle(maxsize);
   }
};

// Islands of the given sizes, each a run of rows 30 pixels wide (the last row shorter), laid
// out left to right in strips two pixels apart from row 20 up; with speckles, rows 1 to 15
// hold many islands of one to a few pixels, some touching only at corners.
Region Islands(const std::vector<int>& sizes, bool speckles, int nx, int ny)
{
   auto taken = std::make_shared<std::vector<char>>(std::size_t(nx + 2) * (ny + 2), 0);
   auto at = [nx](int i, int j) { return std::size_t(j) * (nx + 2) + i; };
   int i0 = 2, j0 = 20, tallest = 0;
   for (int size : sizes) {
      const int width = std::min(size, 30), height = (size + width - 1) / width;
      if (i0 + width > nx) {
         i0 = 2;
         j0 += tallest + 2;
         tallest = 0;
      }
      for (int k = 0; k < size; ++k) (*taken)[at(i0 + k % width, j0 + k / width)] = 1;
      i0 += width + 2;
      tallest = std::max(tallest, height);
   }
   for (int j = 1; j <= (speckles ? 15 : 0); ++j)
      for (int i = 1; i <= nx; ++i)
         if ((i * 7 + j * 13) % 3 == 0 || (i * j) % 11 == 1) (*taken)[at(i, j)] = 1;
   return [taken, at](int i, int j) { return (*taken)[at(i, j)] != 0; };
}

TEST(Preparation, OneLabellingMatchesTheCallsOfAnOverride)
{
   // 400 x 200 pixels: several blocks of rows in the labelling. Sizes about the steps of the
   // island removal (10, 20, 40, ...), so that one call after another removes some.
   const int nx = 400, ny = 200;
   const std::vector<int> steps = {1, 5, 10, 11, 19, 20, 21, 39, 40, 41, 80, 81, 161, 300, 700};
   struct Case {
      const char* what;
      std::vector<int> sizes;
      bool speckles, fragmented;
      double entries; // of Vx, 0 to leave it
   };
   auto with = [&](std::vector<int> more) {
      std::vector<int> all = steps;
      all.insert(all.end(), more.begin(), more.end());
      return all;
   };
   const Case cases[] = {
      {"islands about every step and speckles, one largest", with({2000}), true, false, 0},
      // 2^55 + 8 entries, an odd number of its units of 8, and removals of 4, 12 and 28 pixels
      // by three calls: each addition rounds a tie to even, and one addition of 44 would not
      // round the same.
      {"removals by three calls rounding the entries count", {4, 12, 28, 2000}, false, false, std::ldexp(1.0, 55) + 8},
      {"the second largest just at a step", {40, 3, 2000}, false, false, 0},
      {"the largest just above the step that removes the second", {40, 41}, false, false, 0},
      {"the second largest just above a step", {41, 3, 2000}, false, false, 0},
      {"two equal largest islands", with({1500, 1500}), true, true, 0},
      {"one island", {77}, false, false, 0},
      {"no data", {}, false, true, 0},
   };
   const std::string fragmented = "the map is too fragmented for this algorithm, please despeckle and try again.";
   for (const Case& c : cases) {
      const Region in = Islands(c.sizes, c.speckles, nx, ny);
      // Data NaN here and there.
      auto vx = OnGrid("vx", nx, ny, [&](int i, int j) {
         if (!in(i, j)) return 0.0;
         return (i * j) % 101 == 7 ? std::nan("") : 1 + std::sin(0.3 * i + 0.17 * j);
      });
      // Vy voids some speckles of Vx, which the preparation must mask out.
      auto vy = OnGrid("vy", nx, ny,
                       [&](int i, int j) { return j <= 15 && (i * 5 + j) % 7 == 0 ? 0.0 : 2 + std::cos(0.1 * i * j); });
      // Contents in Vx's outside ring, which the preparation's copy takes.
      for (int k = 0; k <= nx + 1; k += 3) {
         vx->SetBinContent(k, 0, 0.5 + k);
         vx->SetBinContent(k, ny + 1, -0.25 * k);
      }
      for (int k = 1; k <= ny; k += 5) {
         vx->SetBinContent(0, k, 1.5 * k);
         vx->SetBinContent(nx + 1, k, 2.0 - k);
      }
      if (c.entries) vx->SetEntries(c.entries);
      for (int op = 0; op < 2; ++op) {
         auto plain = Scratch(nx, ny);
         ForwardingMap forwarding(*Scratch(nx, ny));
         Map2D *silPlain = nullptr, *silForwarding = nullptr;
         double a, b;
         std::vector<std::string> linesPlain, linesForwarding;
         {
            StderrCapture err;
            a = op == 0 ? plain->Curl(vx.get(), vy.get()) : plain->TotalCurl(vx.get(), vy.get(), &silPlain);
            linesPlain = err.Lines();
         }
         {
            StderrCapture err;
            b =
               op == 0 ? forwarding.Curl(vx.get(), vy.get()) : forwarding.TotalCurl(vx.get(), vy.get(), &silForwarding);
            linesForwarding = err.Lines();
         }
         const std::string what = std::string(c.what) + (op == 0 ? ", Curl" : ", TotalCurl");
         ASSERT_GE(forwarding.calls.size(), 2u) << what;
         EXPECT_EQ(forwarding.calls.back(), 0) << what;
         EXPECT_EQ(forwarding.calls.front(), 10) << what;
         EXPECT_TRUE(std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0)
            << what << ": " << a << " vs " << b;
         EXPECT_EQ(linesPlain, linesForwarding) << what;
         // The preparation's verdict, then what follows it (the walk may find the middle row
         // empty and stop, the same way on both).
         const std::string refused =
            std::string("Error in Map2D::") + (op == 0 ? "Curl" : "TotalCurl") + " - " + fragmented;
         EXPECT_EQ(std::count(linesPlain.begin(), linesPlain.end(), refused), c.fragmented ? 1 : 0) << what;
         if (c.fragmented) EXPECT_EQ(linesPlain.size(), 1u) << what;
         if (op == 0 && !c.fragmented) EXPECT_NE(a, 0) << what;
         EXPECT_EQ(plain->GetEntries(), forwarding.GetEntries()) << what;
         const std::vector<double> p = Contents(*plain), f = Contents(forwarding);
         ASSERT_EQ(p.size(), f.size());
         EXPECT_EQ(std::memcmp(p.data(), f.data(), p.size() * sizeof(double)), 0) << what;
         ASSERT_EQ(silPlain == nullptr, silForwarding == nullptr) << what;
         if (silPlain) {
            const std::vector<double> sp = Contents(*silPlain), sf = Contents(*silForwarding);
            EXPECT_EQ(std::memcmp(sp.data(), sf.data(), sp.size() * sizeof(double)), 0) << what;
         }
         delete silPlain;
         delete silForwarding;
      }
   }
}

TEST(TotalCurl, StuckWalks)
{
   const std::string stuck = "Error in Map2D::TotalCurl - algorithm is stuck after 0 steps, and cannot continue.";
   struct Case {
      const char* what;
      Region in;
      int nx, ny;
      int istart, jstart;
   };
   const Case cases[] = {
      // Nothing of the middle row (j = 8) at or right of the middle column (i = 8): the walk
      // starts at the void (1, 1).
      {"start at a void (1, 1)", Rectangle(2, 6, 3, 12), 15, 15, 1, 1},
      // The disc x^2 + y^2 <= 36 about a pixel centre has a one-pixel tip on each axis; the
      // walk starts on the right tip, whose only neighbour is entered on the first move, so it
      // can never be re-entered: every way round ends in dead ends back to the start.
      {"start on the tip of a digital disc", [](int i, int j) { return (i - 9) * (i - 9) + (j - 9) * (j - 9) <= 36; },
       17, 17, 15, 9},
   };
   for (const Case& c : cases) {
      Field f = Rotating(c.in, c.nx, c.ny);
      // Contents in Vx's outside ring, which the preparation copies into the map.
      for (int j = 0; j <= c.ny + 1; ++j) {
         f.vx->SetBinContent(0, j, 1.5 + j);
         f.vx->SetBinContent(c.nx + 1, j, -2.5 - j);
      }
      auto work = Scratch(c.nx, c.ny);
      Map2D* sentinel = new Map2D(*f.vx);
      sentinel->SetName("sentinel");
      Map2D* sil = sentinel;
      StderrCapture err;
      EXPECT_EQ(work->TotalCurl(f.vx.get(), f.vy.get(), &sil), 0) << c.what;
      EXPECT_EQ(err.Lines(), std::vector<std::string>{stuck}) << c.what;
      EXPECT_EQ(sil, sentinel) << c.what;
      // The exposures with the walk's marks: 5.1 where it stopped, 4.1 on the dead ends.
      EXPECT_EQ(work->GetBinContent(c.istart, c.jstart), 5.1) << c.what;
      for (int i = 1; i <= c.nx; ++i)
         for (int j = 1; j <= c.ny; ++j) {
            const double v = work->GetBinContent(i, j);
            if (!c.in(i, j))
               EXPECT_TRUE(v == 0 || (i == c.istart && j == c.jstart)) << c.what << " " << i << "," << j;
            else
               EXPECT_TRUE(v == kExposure0 || v == kExposure1 || v == kExposure2 || v == kExposure3 || v == 4.1 ||
                           v == 5.1)
                  << c.what << " " << i << "," << j << " holds " << v;
         }
      // Without a silhouette to make, the map is left the same, outside ring included.
      auto alone = Scratch(c.nx, c.ny);
      {
         StderrCapture quiet;
         EXPECT_EQ(alone->TotalCurl(f.vx.get(), f.vy.get()), 0) << c.what;
         EXPECT_EQ(quiet.Lines(), std::vector<std::string>{stuck}) << c.what;
      }
      EXPECT_EQ(Contents(*alone), Contents(*work)) << c.what;
      delete sentinel;
   }
}

TEST(TotalCurl, StuckWalkLeavesTheExposuresOfARegionOnEveryEdge)
{
   // Data on all four edges of the map, a void on one, and nothing of the middle row (j = 16)
   // right of the middle column: the walk starts at the void (1, 1), whose one candidate
   // (1, 2) is void too, and is stuck there. Every other pixel is left its exposure. In Vx,
   // a -0 is a void and a NaN data.
   const int nx = 43, ny = 30;
   const Region in = [](int i, int j) {
      return (i <= 18 || j <= 2) && !(i == 1 && j <= 2) && !(i == 5 && j == 5) && !(i == 10 && j == 1) &&
             !(i == 12 && j == 20);
   };
   auto data = [&](int i, int j) { return i >= 1 && i <= nx && j >= 1 && j <= ny && in(i, j); };
   Field f = Rotating(in, nx, ny);
   f.vx->SetBinContent(12, 20, -0.0);
   f.vy->SetBinContent(12, 20, 1.0);
   f.vx->SetBinContent(3, 25, std::nan(""));
   auto work = Scratch(nx, ny);
   StderrCapture err;
   EXPECT_EQ(work->TotalCurl(f.vx.get(), f.vy.get()), 0);
   EXPECT_EQ(err.Lines(), std::vector<std::string>{
                             "Error in Map2D::TotalCurl - algorithm is stuck after 0 steps, and cannot continue."});
   for (int i = 1; i <= nx; ++i)
      for (int j = 1; j <= ny; ++j) {
         const double n = double(data(i - 1, j)) + double(data(i + 1, j)) + double(data(i, j - 1)) +
                          double(data(i, j + 1));
         const double expected = i == 1 && j == 1 ? 5.1 : data(i, j) ? 4.1 - n : 0.0;
         EXPECT_EQ(work->GetBinContent(i, j), expected) << i << "," << j;
      }
}

TEST(CurlAndTotalCurl, RefusedArguments)
{
   auto vx = OnGrid("vx", 8, 6, [](int i, int j) { return 1.0 + i * j; });
   auto vy = OnGrid("vy", 8, 6, [](int i, int j) { return 2.0 + i + j; });
   // The x upper bound one ulp above Vx's.
   auto shifted = MakeMap("vyb", 8, kX0, std::nextafter(kX0 + 8 * kDx, 1e9), 6, kY0, kY0 + 6 * kDy,
                          [](int i, int j) { return 2.0 + i + j; });
   auto other = OnGrid("vyc", 8, 7, [](int, int) { return 1.0; });
   auto work = Scratch(8, 6);
   struct Case {
      const char* what;
      const Map2D *x, *y;
      std::string text;
   };
   const std::string mismatch = "the two input maps have different pixel dimensions or axis bounds.";
   const std::string self = "Vx and Vy must be maps other than this one, which is overwritten before they are read.";
   const Case cases[] = {
      {"x bound differs in the last bit", vx.get(), shifted.get(), mismatch},
      {"other bin count", vx.get(), other.get(), mismatch},
      {"null Vx", nullptr, vy.get(), "Vx is a null pointer."},
      {"null Vy", vx.get(), nullptr, "Vy is a null pointer."},
      {"Vx is this map", work.get(), vy.get(), self},
      {"Vy is this map", vx.get(), work.get(), self},
   };
   const auto before = Contents(*work);
   for (const Case& c : cases) {
      for (const std::string op : {"Curl", "TotalCurl"}) {
         StderrCapture err;
         const double r = op == "Curl" ? work->Curl(c.x, c.y) : work->TotalCurl(c.x, c.y);
         EXPECT_EQ(r, 0) << c.what;
         EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::" + op + " - " + c.text})
            << op << ": " << c.what;
         EXPECT_EQ(Contents(*work), before) << op << ": " << c.what;
         EXPECT_STREQ(work->GetName(), "work");
      }
   }
}

TEST(TotalCurl, SilhouettePointingAtAnInputIsRefused)
{
   Field f = Rotating(Rectangle(3, 8, 3, 7), 11, 10);
   auto work = Scratch(11, 10);
   const auto before = Contents(*work);
   for (Map2D* target : {f.vx.get(), f.vy.get(), work.get()}) {
      Map2D* sil = target;
      StderrCapture err;
      EXPECT_EQ(work->TotalCurl(f.vx.get(), f.vy.get(), &sil), 0);
      EXPECT_EQ(err.Lines(),
                std::vector<std::string>{"Error in Map2D::TotalCurl - *silhouette must not point to this map "
                                         "or to Vx or Vy, it would be deleted while in use."});
      EXPECT_EQ(sil, target);
      EXPECT_EQ(Contents(*work), before);
   }
}

// ---- Curl's map ----------------------------------------------------------------------------------

TEST(Curl, PlaquetteValuesAndPreparedRing)
{
   // Region 1..6 x 1..5 on 8 x 7: complete plaquettes (i, j) for 2 <= i <= 5, 2 <= j <= 4 hold
   // 2 dx dy; other interior pixels 0; the outer ring keeps Vx masked by Vy.
   const Region in = Rectangle(1, 6, 1, 5);
   Field f = Rotating(in, 8, 7);
   auto work = Scratch(8, 7);
   work->SetTitle("kept");
   EXPECT_EQ(work->Curl(f.vx.get(), f.vy.get()), 2 * kDx * kDy * 12);
   for (int i = 1; i <= 8; ++i)
      for (int j = 1; j <= 7; ++j) {
         const bool ring = i == 1 || i == 8 || j == 1 || j == 7;
         const double want = ring ? f.vx->GetBinContent(i, j) : (i <= 5 && j <= 4) ? 2 * kDx * kDy : 0.0;
         EXPECT_EQ(work->GetBinContent(i, j), want) << i << "," << j;
      }
   EXPECT_STREQ(work->GetName(), "work");
   EXPECT_STREQ(work->GetTitle(), "kept");
}

TEST(Curl, MaskedByVy)
{
   // Vx everywhere, Vy only on 3..6 x 3..5: the prepared region is Vy's; outer ring from Vx
   // where Vy holds data, void elsewhere. Plaquettes need all eight samples.
   auto vx = OnGrid("vx", 9, 8, [](int i, int j) { return 100 - CentreY(j); });
   const Region in = Rectangle(3, 6, 3, 5);
   auto vy = OnGrid("vy", 9, 8, [&](int i, int j) { return in(i, j) ? 100 + CentreX(i) : 0.0; });
   auto work = Scratch(9, 8);
   EXPECT_EQ(work->Curl(vx.get(), vy.get()), 2 * kDx * kDy * Plaquettes(in, 9, 8));
}

TEST(Curl, FieldInTheFirstColumnHasNoPlaquette)
{
   Field f = Rotating(Rectangle(1, 1, 1, 12), 6, 12);
   auto work = Scratch(6, 12);
   EXPECT_EQ(work->Curl(f.vx.get(), f.vy.get()), 0);
   for (int i = 2; i <= 5; ++i)
      for (int j = 2; j <= 11; ++j) EXPECT_EQ(work->GetBinContent(i, j), 0);
   EXPECT_EQ(work->GetBinContent(1, 5), f.vx->GetBinContent(1, 5));
}

TEST(Curl, ManyBlocksGiveEachCirculationAndTheColumnByColumnSum)
{
   // 70 x 300 pixels: several strips of columns and blocks of rows; 600 x 40: several bands of
   // columns in the sum. The samples are not binary fractions, so the order of the sum decides
   // its bits: column by column (i outer, j inner).
   struct Case {
      int nx, ny, ic, jc; // a void disc about (ic, jc)
   };
   for (const Case& k : {Case{70, 300, 30, 100}, Case{600, 40, 300, 20}}) {
      const int nx = k.nx, ny = k.ny;
      const Region in = [&](int i, int j) { return (i - k.ic) * (i - k.ic) + (j - k.jc) * (j - k.jc) >= 40; };
      auto vx = OnGrid("vx", nx, ny, [&](int i, int j) { return in(i, j) ? 1 + std::sin(0.3 * i + 0.1 * j) : 0.0; });
      auto vy = OnGrid("vy", nx, ny, [&](int i, int j) { return in(i, j) ? 2 + std::cos(0.02 * i * j) : 0.0; });
      auto X = [&](int i, int j) { return vx->GetBinContent(i, j); };
      auto Y = [&](int i, int j) { return vy->GetBinContent(i, j); };
      std::vector<double> want(std::size_t(nx + 1) * (ny + 1), 0.0);
      double sum = 0;
      for (int i = 2; i <= nx - 1; ++i)
         for (int j = 2; j <= ny - 1; ++j) {
            if (!(in(i, j) && in(i + 1, j) && in(i, j + 1) && in(i + 1, j + 1))) continue;
            const double c = (Y(i + 1, j) - Y(i, j)) * kDy - (X(i, j + 1) - X(i, j)) * kDx;
            want[std::size_t(i) * (ny + 1) + j] = c;
            sum += c;
         }
      auto work = Scratch(nx, ny);
      EXPECT_EQ(work->Curl(vx.get(), vy.get()), sum) << nx << " x " << ny;
      for (int i = 2; i <= nx - 1; ++i)
         for (int j = 2; j <= ny - 1; ++j)
            ASSERT_EQ(work->GetBinContent(i, j), want[std::size_t(i) * (ny + 1) + j])
               << nx << " x " << ny << " at " << i << "," << j;
   }
}

// ---- GetSilhouette -------------------------------------------------------------------------------

TEST(GetSilhouette, ReplacesTheMapByItsSilhouette)
{
   const std::vector<std::string> silhouette = {"000000000", "0#######0", "0#.....#0",
                                                "0#.....#0", "0#######0", "000000000"};
   const std::vector<std::string> names = {"heights", "me"};
   for (const std::string& name : names) {
      auto m =
         MakeUnitMap(name.c_str(), 9, 6, [](int i, int j) { return Rectangle(2, 8, 2, 5)(i, j) ? 1.5 + i - j : 0.0; });
      const int objects = ObjectsInDirectory();
      StderrCapture err;
      Map2D& r = m->GetSilhouette();
      EXPECT_TRUE(err.Lines().empty()) << name;
      EXPECT_EQ(&r, m.get());
      ExpectSilhouette(*m, silhouette, name);
      EXPECT_EQ(m->GetName(), name); // a map named "me" is neither deleted nor renamed
      EXPECT_EQ(ObjectsInDirectory(), objects) << name;
   }
}

TEST(GetSilhouette, EqualsTheSilhouetteHandedOutOnRoundingLimits)
{
   // A disc on a 40 x 40 grid whose pixel centres round when taken through the coordinates:
   // the map ends with the silhouette's own values, bit for bit.
   auto disc = [](int i, int j) { return (i - 20.5) * (i - 20.5) + (j - 20.5) * (j - 20.5) <= 150 ? 1.0 + i : 0.0; };
   auto m = MakeMap("disc", 40, 0.1, 0.7, 40, -1.9, 2.3, disc);
   auto source = MakeMap("source", 40, 0.1, 0.7, 40, -1.9, 2.3, disc);
   auto work = MakeMap("work", 40, 0.1, 0.7, 40, -1.9, 2.3);
   Map2D* sil = nullptr;
   work->TotalCurl(source.get(), source.get(), &sil);
   ASSERT_NE(sil, nullptr);
   m->GetSilhouette();
   EXPECT_EQ(Contents(*m), Contents(*sil));
   delete sil;
}

TEST(TotalCurl, SilhouetteIsNamedAfterTheWorkingMap)
{
   Field f = Rotating(Rectangle(3, 9, 2, 8), 12, 10);
   auto work = Scratch(12, 10);
   Map2D* sil = nullptr;
   work->TotalCurl(f.vx.get(), f.vy.get(), &sil);
   ASSERT_NE(sil, nullptr);
   EXPECT_STREQ(sil->GetName(), "work_silhouette");
   EXPECT_EQ(gDirectory->FindObject("work_silhouette"), sil);
   EXPECT_EQ(gDirectory->FindObject("work"), work.get());
   delete sil;
}

TEST(GetSilhouette, NoSilhouetteRestoresTheMap)
{
   struct Case {
      const char* what;
      Region in;
      std::string error;
   };
   const Case cases[] = {
      {"fragmented", [](int i, int j) { return Rectangle(2, 5, 2, 5)(i, j) || Rectangle(8, 11, 6, 9)(i, j); },
       "Error in Map2D::TotalCurl - the map is too fragmented for this algorithm, please despeckle and try again."},
      {"stuck", Rectangle(2, 5, 3, 9),
       "Error in Map2D::TotalCurl - algorithm is stuck after 0 steps, and cannot continue."},
      // Islands the preparation removes come back.
      {"fragmented, an island",
       [](int i, int j) {
          return Rectangle(2, 5, 2, 5)(i, j) || Rectangle(8, 11, 6, 9)(i, j) || (i == 11 && j == 2);
       },
       "Error in Map2D::TotalCurl - the map is too fragmented for this algorithm, please despeckle and try again."},
      {"stuck, islands", [](int i, int j) { return Rectangle(2, 5, 3, 9)(i, j) || (i == 8 && j == 2) || (i == 10 && j == 6); },
       "Error in Map2D::TotalCurl - algorithm is stuck after 0 steps, and cannot continue."},
   };
   for (const Case& c : cases) {
      auto m = MakeUnitMap("heights", 12, 10, [&](int i, int j) { return c.in(i, j) ? 2.0 * i + j : 0.0; });
      m->SetTitle("my map");
      // Sums of the statistics of their own, not the contents'.
      Double_t stats[TH1::kNstat] = {4, 6, 8, 20, 12, 40, 10};
      m->PutStats(stats);
      m->SetEntries(7);
      const auto before = Contents(*m);
      const int objects = ObjectsInDirectory();
      StderrCapture err;
      m->GetSilhouette();
      EXPECT_EQ(err.Lines(), std::vector<std::string>{c.error}) << c.what;
      EXPECT_EQ(Contents(*m), before) << c.what;
      Double_t after[TH1::kNstat];
      m->GetStats(after);
      EXPECT_EQ(std::vector<double>(after, after + 7), std::vector<double>(stats, stats + 7)) << c.what;
      EXPECT_EQ(m->GetEntries(), 7) << c.what;
      EXPECT_STREQ(m->GetName(), "heights");
      EXPECT_STREQ(m->GetTitle(), "my map");
      EXPECT_EQ(ObjectsInDirectory(), objects) << c.what;
   }
}

// A subclass whose Fill forwards to the class's own: GetSilhouette then hands the silhouette
// out of TotalCurl and fills this map from it, as it does for any override.
class FillingMap : public Map2D {
public:
   explicit FillingMap(const Map2D& m) : Map2D(m) {}
   int fills = 0;
   Map2D& Fill(const Map2D* map) override
   {
      ++fills;
      return Map2D::Fill(map);
   }
};

TEST(GetSilhouette, TheClassesOwnRouteLeavesWhatTotalCurlAndFillLeave)
{
   // 300 x 200 pixels: several blocks of rows in every pass.
   const int nx = 300, ny = 200;
   const Region disc = [](int i, int j) { return (i - 150) * (i - 150) + (j - 100) * (j - 100) < 80 * 80; };
   const Region comb = [](int i, int j) {
      const bool tooth = j >= 6 && j <= 9 && (i - 3) % 4 <= 1 && i >= 3 && i <= 16;
      return tooth || Rectangle(3, 16, 3, 5)(i, j);
   };
   struct Case {
      const char* what;
      Region in;
      double entries; // 0 to leave them
   };
   const Case cases[] = {
      // A hole inside, and a channel one pixel wide from the map's edge into a second hole,
      // both holes across blocks of rows; speckles off the disc that the preparation removes.
      {"holes, a channel, speckles",
       [&](int i, int j) {
          const bool hole = (i - 120) * (i - 120) + (j - 100) * (j - 100) < 300;
          const bool reached = (i - 190) * (i - 190) + (j - 90) * (j - 90) < 200 || (j == 90 && i >= 190);
          return (disc(i, j) && !hole && !reached) || (j < 15 && (i * 7 + j * 13) % 5 == 0);
       },
       std::ldexp(1.0, 55) + 8},
      {"a path closing early", comb, 0},
      {"fragmented", [](int i, int j) { return Rectangle(2, 50, 2, 50)(i, j) || Rectangle(80, 120, 60, 90)(i, j); }, 0},
      {"stuck", Rectangle(2, 5, 3, 190), 0},
      {"stuck, speckles", [](int i, int j) { return Rectangle(2, 5, 3, 190)(i, j) || (i % 37 == 5 && j % 23 == 7); },
       std::ldexp(1.0, 55) + 8},
   };
   for (const Case& c : cases) {
      auto start =
         OnGrid("heights", nx, ny, [&](int i, int j) { return c.in(i, j) ? 2.0 + std::sin(0.1 * i * j) : 0.0; });
      start->SetTitle("mine");
      if (c.entries) start->SetEntries(c.entries);
      start->GetXaxis()->SetRange(3, 200);
      Map2D own(*start);
      FillingMap filling(*start);
      std::vector<std::string> linesOwn, linesFilling;
      {
         StderrCapture err;
         own.GetSilhouette();
         linesOwn = err.Lines();
      }
      {
         StderrCapture err;
         filling.GetSilhouette();
         linesFilling = err.Lines();
      }
      EXPECT_EQ(linesOwn, linesFilling) << c.what;
      const std::vector<double> a = Contents(own), b = Contents(filling);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << c.what;
      EXPECT_EQ(own.GetEntries(), filling.GetEntries()) << c.what;
      double statsOwn[TH1::kNstat], statsFilling[TH1::kNstat];
      own.GetStats(statsOwn);
      filling.GetStats(statsFilling);
      EXPECT_EQ(std::vector<double>(statsOwn, statsOwn + 7), std::vector<double>(statsFilling, statsFilling + 7))
         << c.what;
      EXPECT_EQ(own.GetXaxis()->GetLast(), filling.GetXaxis()->GetLast()) << c.what;
      EXPECT_STREQ(own.GetTitle(), "mine");
      EXPECT_EQ(filling.fills, linesFilling.size() == 1 && linesFilling[0].rfind("Error", 0) == 0 ? 0 : 1) << c.what;
   }
}

TEST(GetSilhouette, LeavesAnObjectNamedMeAlone)
{
   auto m = MakeUnitMap("heights", 9, 6, [](int i, int j) { return Rectangle(2, 8, 2, 5)(i, j) ? 1.0 : 0.0; });
   std::unique_ptr<TH2D> theirs(new TH2D("me", "", 2, 0, 1, 2, 0, 1));
   StderrCapture err;
   m->GetSilhouette();
   EXPECT_EQ(err.Text(), "");
   EXPECT_EQ(gROOT->FindObject("me"), theirs.get());
   EXPECT_EQ(m->GetBinContent(2, 2), 3.8);
}
