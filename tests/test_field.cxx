// Gradient, divergence and curl removal on a pair of component maps.
#include "TestUtil.h"

#include <TAxis.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using testutil::Contents;
using testutil::MakeMap;
using testutil::OutsideRingIsVoid;
using testutil::StderrCapture;

namespace {

using Field = std::function<double(int, int)>;

// Grid used throughout: 6 x 5 pixels over [0, 3] x [-1, 0.25], so dx = 0.5 and dy = 0.25
// (both exact, which keeps the differences of quarter-integer values exact).
constexpr int kNx = 6, kNy = 5;
constexpr double kX0 = 0, kX1 = 3, kY0 = -1, kY1 = 0.25, kDx = 0.5, kDy = 0.25;

std::unique_ptr<Map2D> OnGrid(const char* name, const Field& f = {})
{
   return MakeMap(name, kNx, kX0, kX1, kNy, kY0, kY1, f);
}

// A smooth surface of quarter-integer values, strictly increasing along x and y.
double Bowl(int i, int j)
{
   return 3 + 0.5 * i * i + 0.25 * j * j * j;
}

// Contents equal pixel for pixel, a NaN matching a NaN.
bool SameContents(const TH2D& m, const std::vector<double>& expected)
{
   const auto got = Contents(m);
   if (got.size() != expected.size()) return false;
   for (size_t k = 0; k < got.size(); ++k)
      if (!(got[k] == expected[k] || (std::isnan(got[k]) && std::isnan(expected[k])))) return false;
   return true;
}

bool SameGrid(const TH2D& a, double nx, double x0, double x1, double ny, double y0, double y1)
{
   return a.GetNbinsX() == nx && a.GetXaxis()->GetXmin() == x0 && a.GetXaxis()->GetXmax() == x1 &&
          a.GetNbinsY() == ny && a.GetYaxis()->GetXmin() == y0 && a.GetYaxis()->GetXmax() == y1;
}

// ---- Gradient ------------------------------------------------------------------------------------

struct GradientCase {
   const char* what;
   Field z;
   bool wantX, wantY;
   int count;
   // The expected component at (i, j) for i < nx, j < ny; the last column and row are void.
   Field gx, gy;
};

TEST(Gradient, ForwardDifferences)
{
   const double nan = std::numeric_limits<double>::quiet_NaN();
   auto holeAt22 = [](int i, int j) { return (i == 2 && j == 2) ? 0.0 : Bowl(i, j); };
   auto nanAt22 = [nan](int i, int j) { return (i == 2 && j == 2) ? nan : Bowl(i, j); };
   auto diffX = [](const Field& z) {
      return [z](int i, int j) { return (z(i + 1, j) * z(i, j) == 0) ? 0.0 : (z(i + 1, j) - z(i, j)) / kDx; };
   };
   auto diffY = [](const Field& z) {
      return [z](int i, int j) { return (z(i, j + 1) * z(i, j) == 0) ? 0.0 : (z(i, j + 1) - z(i, j)) / kDy; };
   };
   const Field bowl = Bowl, hole = holeAt22, withNan = nanAt22;
   const Field rows = [](int, int j) { return 1.0 + j; }; // constant along x
   const Field flat = [](int, int) { return 4.0; };
   const int links = (kNx - 1) * (kNy - 1);
   const std::vector<GradientCase> cases = {
      {"no voids", bowl, true, true, links, diffX(bowl), diffY(bowl)},
      // (2,2) void: (1,2) loses its x link, (2,1) its y link, (2,2) both; the rest stay.
      {"a void and its neighbours", hole, true, true, links - 1, diffX(hole), diffY(hole)},
      {"a NaN counts as data", withNan, true, true, links, diffX(withNan), diffY(withNan)},
      {"constant map", flat, true, true, 0, [](int, int) { return 0.0; }, [](int, int) { return 0.0; }},
      {"x only counts x", rows, true, false, 0, [](int, int) { return 0.0; }, {}},
      {"y only counts y", rows, false, true, links, {}, [](int, int) { return 1 / kDy; }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto m = OnGrid("m", c.z);
      m->SetTitle("source");
      const auto before = Contents(*m);
      // Outputs of another grid, with stale contents.
      auto vx = MakeMap("vx", 2, 0, 1, 3, 0, 1, [](int, int) { return 9.0; });
      auto vy = MakeMap("vy", 2, 0, 1, 3, 0, 1, [](int, int) { return 9.0; });
      const auto untouched = Contents(*vy);
      StderrCapture err;
      EXPECT_EQ(m->Gradient(c.wantX ? vx.get() : nullptr, c.wantY ? vy.get() : nullptr), c.count);
      EXPECT_TRUE(err.Lines().empty());
      EXPECT_TRUE(SameContents(*m, before));
      for (auto [out, want, expected] :
           {std::make_tuple(vx.get(), c.wantX, c.gx), std::make_tuple(vy.get(), c.wantY, c.gy)}) {
         if (!want) {
            EXPECT_EQ(Contents(*out), untouched);
            continue;
         }
         EXPECT_TRUE(SameGrid(*out, kNx, kX0, kX1, kNy, kY0, kY1));
         EXPECT_STREQ(out->GetName(), out == vx.get() ? "vx" : "vy");
         EXPECT_STREQ(out->GetTitle(), "title");
         EXPECT_EQ(gDirectory->FindObject(out->GetName()), out);
         EXPECT_TRUE(OutsideRingIsVoid(*out));
         for (int i = 1; i <= kNx; ++i)
            for (int j = 1; j <= kNy; ++j) {
               SCOPED_TRACE(testing::Message() << "pixel " << i << "," << j);
               const double v = out->GetBinContent(i, j);
               if (i == kNx || j == kNy)
                  EXPECT_EQ(v, 0);
               else if (std::isnan(expected(i, j)))
                  EXPECT_TRUE(std::isnan(v));
               else
                  EXPECT_EQ(v, expected(i, j));
            }
      }
   }
}

TEST(Gradient, HandWorkedVoidNeighbours)
{
   // 3 x 3 unit pixels, the centre void: only the links away from the centre remain.
   auto m = testutil::MakeUnitMap("m", 3, 3, [](int i, int j) { return (i == 2 && j == 2) ? 0.0 : i + 10.0 * j; });
   Map2D vx, vy;
   EXPECT_EQ(m->Gradient(&vx, &vy), 3); // (1,1): x 1, y 10; (2,1): x 1, y void; (1,2): x void, y 10
   EXPECT_EQ(vx.GetBinContent(1, 1), 1);
   EXPECT_EQ(vy.GetBinContent(1, 1), 10);
   EXPECT_EQ(vx.GetBinContent(2, 1), 1);
   EXPECT_EQ(vy.GetBinContent(2, 1), 0);
   EXPECT_EQ(vx.GetBinContent(1, 2), 0);
   EXPECT_EQ(vy.GetBinContent(1, 2), 10);
   EXPECT_EQ(vx.GetBinContent(2, 2), 0);
   EXPECT_EQ(vy.GetBinContent(2, 2), 0);
}

TEST(Gradient, BothNullDoesNothing)
{
   auto m = OnGrid("m", Bowl);
   StderrCapture err;
   EXPECT_EQ(m->Gradient(nullptr, nullptr), 0);
   EXPECT_TRUE(err.Lines().empty());
}

TEST(Gradient, RefusesAliasedOutputs)
{
   auto m = OnGrid("m", Bowl);
   auto other = OnGrid("other", [](int i, int) { return 2.0 * i; });
   const std::string self = "Error in Map2D::Gradient - Vx and Vy must be maps other than this one.";
   const std::string same = "Error in Map2D::Gradient - Vx and Vy must be two different maps.";
   struct Case {
      Map2D *vx, *vy;
      std::string line;
   };
   const std::vector<Case> cases = {
      {m.get(), other.get(), self}, {other.get(), m.get(), self},     {m.get(), nullptr, self},
      {nullptr, m.get(), self},     {other.get(), other.get(), same},
   };
   const auto before = Contents(*m), otherBefore = Contents(*other);
   for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      StderrCapture err;
      EXPECT_EQ(m->Gradient(c.vx, c.vy), 0);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{c.line});
      EXPECT_EQ(Contents(*m), before);
      EXPECT_EQ(Contents(*other), otherBefore);
      EXPECT_STREQ(other->GetName(), "other");
   }
}

// ---- Divergence ----------------------------------------------------------------------------------

// The divergence the operation must write at (i, j) of fields x, y, and the sum over written
// pixels in its row-by-row order.
double BackwardDivergence(const Field& x, const Field& y, int i, int j)
{
   if (i == 1 || j == 1) return 0;
   const double a = x(i, j), b = x(i - 1, j), c = y(i, j), d = y(i, j - 1);
   if (a * b * d * c == 0) return 0;
   return (a - b) / kDx + (c - d) / kDy;
}

TEST(Divergence, BackwardDifferencesAndTheirIntegral)
{
   const Field fx = [](int i, int j) { return 0.1 * i * i + 0.3 * j + 1; };
   const Field fy = [](int i, int j) { return 0.7 * j * j - 0.2 * i + 2; };
   const Field fyHole = [fy](int i, int j) { return (i == 3 && j == 2) ? 0.0 : fy(i, j); };
   for (const Field& y : {fy, fyHole}) {
      auto vx = OnGrid("vx", fx);
      vx->SetTitle("field");
      auto vy = OnGrid("vy", y);
      auto d = MakeMap("d", 2, 0, 1, 2, 0, 1, [](int, int) { return 5.0; });
      StderrCapture err;
      const double total = d->Divergence(vx.get(), vy.get());
      EXPECT_TRUE(err.Lines().empty());
      EXPECT_TRUE(SameGrid(*d, kNx, kX0, kX1, kNy, kY0, kY1));
      EXPECT_STREQ(d->GetName(), "d");
      EXPECT_STREQ(d->GetTitle(), "title");
      double sum = 0;
      int voids = 0;
      for (int j = 1; j <= kNy; ++j)
         for (int i = 1; i <= kNx; ++i) {
            const double expected = BackwardDivergence(fx, y, i, j);
            EXPECT_EQ(d->GetBinContent(i, j), expected) << i << "," << j;
            sum += expected;
            voids += expected == 0;
         }
      // The first column and row, plus (3,2) and (3,3) when Vy(3,2) is void.
      EXPECT_EQ(voids, kNx + kNy - 1 + (y(3, 2) == 0 ? 2 : 0));
      EXPECT_DOUBLE_EQ(total, sum * kDx * kDy);
   }
}

TEST(Divergence, OfTheGradientIsTheFivePointLaplacian)
{
   auto z = OnGrid("z", Bowl);
   Map2D vx, vy, lap;
   z->Gradient(&vx, &vy);
   lap.Divergence(&vx, &vy);
   for (int i = 1; i <= kNx; ++i)
      for (int j = 1; j <= kNy; ++j) {
         SCOPED_TRACE(testing::Message() << "pixel " << i << "," << j);
         const double v = lap.GetBinContent(i, j);
         if (i == 1 || j == 1 || i == kNx || j == kNy) {
            EXPECT_EQ(v, 0);
            continue;
         }
         // Quarter-integer heights over dyadic pixels: every step is exact.
         const double expected = (Bowl(i + 1, j) - 2 * Bowl(i, j) + Bowl(i - 1, j)) / (kDx * kDx) +
                                 (Bowl(i, j + 1) - 2 * Bowl(i, j) + Bowl(i, j - 1)) / (kDy * kDy);
         EXPECT_DOUBLE_EQ(v, expected);
      }
}

TEST(Divergence, RefusedInputsLeaveTheMapAlone)
{
   auto vx = OnGrid("vx", Bowl);
   auto vy = OnGrid("vy", Bowl);
   auto lastBit = MakeMap("lastBit", kNx, kX0, std::nextafter(kX1, 10.0), kNy, kY0, kY1, Bowl);
   auto d = OnGrid("d", [](int, int) { return 5.0; });
   const std::string mismatch =
      "Error in Map2D::Divergence - the two input maps have different pixel dimensions or axis bounds.";
   const std::string self = "Error in Map2D::Divergence - Vx and Vy must be maps other than this one.";
   struct Case {
      const Map2D *vx, *vy;
      std::string line;
   };
   const std::vector<Case> cases = {
      {vx.get(), lastBit.get(), mismatch},
      {nullptr, vy.get(), "Error in Map2D::Divergence - Vx is a null pointer."},
      {vx.get(), nullptr, "Error in Map2D::Divergence - Vy is a null pointer."},
      {d.get(), vy.get(), self},
      {vx.get(), d.get(), self},
   };
   const auto before = Contents(*d);
   for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      StderrCapture err;
      EXPECT_EQ(d->Divergence(c.vx, c.vy), 0);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{c.line});
      EXPECT_EQ(Contents(*d), before);
      EXPECT_STREQ(d->GetName(), "d");
   }
}

// ---- Uncurl --------------------------------------------------------------------------------------

// The gradient of Bowl: curl-free, void in the last column and row.
struct GradientField {
   std::unique_ptr<Map2D> vx, vy;
   GradientField() : vx(OnGrid("vx")), vy(OnGrid("vy")) { OnGrid("z", Bowl)->Gradient(vx.get(), vy.get()); }
};

constexpr double kMarker = 7; // what the result map holds before the call

TEST(Uncurl, ReproducesACurlFreeField)
{
   // Complete plaquettes: i = 1..nx-2, j = 1..ny-2 (the last gradient column and row are
   // void). They cover pixels i <= nx-2, j <= ny-1 of the rebuilt Vx (comp 0) and i <= nx-1,
   // j <= ny-2 of the rebuilt Vy; the rest of the written lines is void.
   for (int comp : {0, 1}) {
      SCOPED_TRACE(comp);
      GradientField f;
      const Map2D& measured = comp == 0 ? *f.vx : *f.vy;
      auto r = OnGrid("r", [](int, int) { return kMarker; });
      StderrCapture err;
      EXPECT_EQ(&r->Uncurl(f.vx.get(), f.vy.get(), comp), r.get());
      EXPECT_TRUE(err.Lines().empty());
      for (int i = 1; i <= kNx; ++i)
         for (int j = 1; j <= kNy; ++j) {
            SCOPED_TRACE(testing::Message() << "pixel " << i << "," << j);
            const double v = r->GetBinContent(i, j);
            const bool kept = comp == 0 ? i == kNx : j == kNy;
            const bool covered = comp == 0 ? (i <= kNx - 2 && j <= kNy - 1) : (i <= kNx - 1 && j <= kNy - 2);
            if (kept)
               EXPECT_EQ(v, kMarker);
            else if (covered)
               EXPECT_DOUBLE_EQ(v, measured.GetBinContent(i, j));
            else
               EXPECT_EQ(v, 0);
         }
   }
}

TEST(Uncurl, OffsetReturnsAColumnToTheMeasuredLevel)
{
   // Column 2 covers pixels 1..ny-1 through ny-2 complete plaquettes.
   const int links = kNy - 2;
   const double c = 1.5;
   struct Case {
      const char* what;
      std::function<void(Map2D&)> disturb; // applied to Vx
      std::function<double(int)> shift;    // rebuilt minus true Vx at pixel j of column 2
   };
   const std::vector<Case> cases = {
      // The whole column raised: the chain starts raised and every residual is 0.
      {"constant added to the column",
       [c](Map2D& vx) {
          for (int j = 1; j < kNy; ++j) vx.SetBinContent(2, j, vx.GetBinContent(2, j) + c);
       },
       [c](int) { return c; }},
      // Only the chain's start raised: the chain carries c, each of the links has residual
      // -c, and the start counts as one more sample: offset -c*links/(links + 1).
      {"start of the chain raised", [c](Map2D& vx) { vx.SetBinContent(2, 1, vx.GetBinContent(2, 1) + c); },
       [c, links](int) { return c - c * links / (links + 1); }},
   };
   for (const auto& k : cases) {
      SCOPED_TRACE(k.what);
      GradientField f;
      auto truth = Contents(*f.vx);
      k.disturb(*f.vx);
      auto r = OnGrid("r");
      r->Uncurl(f.vx.get(), f.vy.get(), 0);
      for (int j = 1; j < kNy; ++j)
         EXPECT_NEAR(r->GetBinContent(2, j), truth[2 + (kNx + 2) * j] + k.shift(j), 1e-13) << "pixel 2," << j;
      EXPECT_EQ(r->GetBinContent(2, kNy), 0);
   }
}

TEST(Uncurl, TwoRunsInAColumnShareOneOffset)
{
   // 4 x 8 pixels; Vx(1,4) void splits column 1 into runs over pixels 1..3 (2 links) and
   // 5..7 (2 links). The first run starts c too high: its links have residual -c, the second
   // run's none, and with 4 samples + 2 starts the offset is -2c/6.
   const int nx = 4, ny = 8;
   auto z = MakeMap("z", nx, 0, 2, ny, 0, 2, Bowl);
   Map2D vx, vy;
   z->Gradient(&vx, &vy);
   const auto truth = Contents(vx);
   const double c = 0.75;
   vx.SetBinContent(1, 4, 0);
   vx.SetBinContent(1, 1, vx.GetBinContent(1, 1) + c);
   auto r = MakeMap("r", nx, 0, 2, ny, 0, 2);
   r->Uncurl(&vx, &vy, 0);
   const double offset = -2 * c / 6;
   auto at = [&](int i, int j) { return truth[i + (nx + 2) * j]; };
   for (int j : {1, 2, 3}) EXPECT_NEAR(r->GetBinContent(1, j), at(1, j) + c + offset, 1e-13) << j;
   EXPECT_EQ(r->GetBinContent(1, 4), 0);
   for (int j : {5, 6, 7}) EXPECT_NEAR(r->GetBinContent(1, j), at(1, j) + offset, 1e-13) << j;
   EXPECT_EQ(r->GetBinContent(1, 8), 0);
}

TEST(Uncurl, ColumnWithoutCompletePlaquettesIsVoided)
{
   // Vx void along column 3: plaquettes of columns 2 and 3 are incomplete.
   GradientField f;
   for (int j = 1; j <= kNy; ++j) f.vx->SetBinContent(3, j, 0);
   auto r = OnGrid("r", [](int, int) { return kMarker; });
   r->Uncurl(f.vx.get(), f.vy.get(), 0);
   for (int i : {2, 3})
      for (int j = 1; j <= kNy; ++j) EXPECT_EQ(r->GetBinContent(i, j), 0) << i << "," << j;
   EXPECT_NE(r->GetBinContent(1, 1), 0);
}

TEST(Uncurl, AnyNonZeroCompRebuildsVy)
{
   GradientField f;
   // A measured Vy with noise, so that the rebuild differs from it.
   for (int i = 1; i < kNx; ++i)
      for (int j = 1; j < kNy; ++j) f.vy->SetBinContent(i, j, f.vy->GetBinContent(i, j) + 0.01 * ((i * 7 + j * 3) % 5));
   auto one = OnGrid("one", [](int, int) { return kMarker; });
   auto minusFive = OnGrid("minusFive", [](int, int) { return kMarker; });
   one->Uncurl(f.vx.get(), f.vy.get(), 1);
   minusFive->Uncurl(f.vx.get(), f.vy.get(), -5);
   EXPECT_EQ(Contents(*one), Contents(*minusFive));
   for (int i = 1; i <= kNx; ++i) EXPECT_EQ(one->GetBinContent(i, kNy), kMarker);
}

TEST(Uncurl, InPlaceMatchesASeparateResult)
{
   // The rebuilt component may be written over either input; only the kept line differs.
   struct Case {
      int comp;
      bool overVx;
   };
   for (const Case& c : std::vector<Case>{{0, true}, {0, false}, {1, true}, {1, false}}) {
      SCOPED_TRACE(testing::Message() << "comp " << c.comp << (c.overVx ? " over Vx" : " over Vy"));
      GradientField f;
      // Noise on both components, so that the rebuild depends on every sample it reads.
      for (int i = 1; i < kNx; ++i)
         for (int j = 1; j < kNy; ++j) {
            f.vx->SetBinContent(i, j, f.vx->GetBinContent(i, j) + 0.01 * ((i + 2 * j) % 3));
            f.vy->SetBinContent(i, j, f.vy->GetBinContent(i, j) + 0.02 * ((3 * i + j) % 4));
         }
      auto separate = OnGrid("separate");
      separate->Uncurl(f.vx.get(), f.vy.get(), c.comp);
      Map2D& target = c.overVx ? *f.vx : *f.vy;
      target.Uncurl(f.vx.get(), f.vy.get(), c.comp);
      for (int i = 1; i <= kNx; ++i)
         for (int j = 1; j <= kNy; ++j) {
            if (c.comp == 0 ? i == kNx : j == kNy) continue;
            EXPECT_EQ(target.GetBinContent(i, j), separate->GetBinContent(i, j)) << i << "," << j;
         }
   }
}

// Line k = 1..n of a rebuilt component from the rule: along the line, a chain starts at the
// measured value of the first pixel of each run of complete plaquettes and steps on through
// the run; the offset is the mean residual (measured - rebuilt) over the chains' pixels.
// Pixels of no chain are void.
std::vector<double> RuleLine(int n, const std::function<bool(int)>& complete,
                             const std::function<double(int)>& measured, const std::function<double(int)>& step)
{
   std::vector<double> r(n + 1, 0.0);
   double residuals = 0;
   long samples = 0;
   for (int k = 1; k < n; ++k) {
      if (!complete(k)) continue;
      if (k == 1 || !complete(k - 1)) {
         r[k] = measured(k);
         ++samples;
      }
      r[k + 1] = r[k] + step(k);
      residuals += measured(k + 1) - r[k + 1];
      ++samples;
   }
   const double offset = samples > 0 ? residuals / samples : 0.0;
   for (double& v : r)
      if (v != 0) v += offset;
   return r;
}

TEST(Uncurl, ManyBlocksFollowTheRuleInPlaceOrNot)
{
   // 300 x 100 pixels with a hole: many strips of columns and several blocks of rows and
   // strips, each line rebuilt from the rule; the result written apart or over either input.
   const int nx = 300, ny = 100;
   auto hole = [](int i, int j) { return (i - 140) * (i - 140) + (j - 50) * (j - 50) < 60; };
   auto fieldX = [&](int i, int j) { return hole(i, j) ? 0.0 : 1 + std::sin(0.3 * i + 0.1 * j); };
   auto fieldY = [&](int i, int j) { return hole(i, j) ? 0.0 : 2 + std::cos(0.02 * i * j); };
   auto complete = [&](int i, int j) {
      return !hole(i, j) && !hole(i + 1, j) && !hole(i, j + 1) && !hole(i + 1, j + 1);
   };
   for (int comp : {0, 1})
      for (const char* place : {"apart", "over Vx", "over Vy"}) {
         SCOPED_TRACE(testing::Message() << "comp " << comp << ", " << place);
         auto vx = MakeMap("vx", nx, kX0, kX0 + nx * kDx, ny, kY0, kY0 + ny * kDy, fieldX);
         auto vy = MakeMap("vy", nx, kX0, kX0 + nx * kDx, ny, kY0, kY0 + ny * kDy, fieldY);
         auto apart = MakeMap("r", nx, kX0, kX0 + nx * kDx, ny, kY0, kY0 + ny * kDy, [](int, int) { return kMarker; });
         Map2D& target = place[0] == 'a' ? *apart : place[5] == 'x' ? *vx : *vy;
         const std::vector<double> before = Contents(target);
         target.Uncurl(vx.get(), vy.get(), comp);
         for (int line = 1; line <= (comp == 0 ? nx : ny); ++line) {
            const int n = comp == 0 ? ny : nx;
            std::vector<double> want(n + 1, 0.0);
            if (line < (comp == 0 ? nx : ny)) {
               if (comp == 0)
                  want = RuleLine(
                     n, [&](int j) { return complete(line, j); }, [&](int j) { return fieldX(line, j); },
                     [&](int j) { return (fieldY(line + 1, j) - fieldY(line, j)) * kDy / kDx; });
               else
                  want = RuleLine(
                     n, [&](int i) { return complete(i, line); }, [&](int i) { return fieldY(i, line); },
                     [&](int i) { return (fieldX(i, line + 1) - fieldX(i, line)) * kDx / kDy; });
            }
            for (int k = 1; k <= n; ++k) {
               const int i = comp == 0 ? line : k, j = comp == 0 ? k : line;
               const bool kept = line == (comp == 0 ? nx : ny);
               const double expected = kept ? before[target.GetBin(i, j)] : want[k];
               ASSERT_EQ(target.GetBinContent(i, j), expected) << i << "," << j;
            }
         }
      }
}

TEST(Uncurl, RefusedInputsLeaveTheMapAlone)
{
   GradientField f;
   auto lastBit = MakeMap("lastBit", kNx, kX0, std::nextafter(kX1, 10.0), kNy, kY0, kY1, Bowl);
   auto r = OnGrid("r", [](int, int) { return kMarker; });
   const std::string mismatch =
      "Error in Map2D::Uncurl - the input maps have different pixel dimensions or axis bounds.";
   struct Case {
      const Map2D *vx, *vy;
      std::string line;
   };
   const std::vector<Case> cases = {
      {f.vx.get(), lastBit.get(), mismatch},
      {lastBit.get(), f.vy.get(), mismatch},
      {nullptr, f.vy.get(), "Error in Map2D::Uncurl - Vx is a null pointer."},
      {f.vx.get(), nullptr, "Error in Map2D::Uncurl - Vy is a null pointer."},
   };
   const auto before = Contents(*r);
   for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      StderrCapture err;
      EXPECT_EQ(&r->Uncurl(c.vx, c.vy, 0), r.get());
      EXPECT_EQ(err.Lines(), std::vector<std::string>{c.line});
      EXPECT_EQ(Contents(*r), before);
   }
}

} // namespace
