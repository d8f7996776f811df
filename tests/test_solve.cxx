// Field solvers: the relaxation sweep, the Green's function, the harmonic fit and the direct
// Poisson solution.
#include "SvdReferences.h"
#include "TestUtil.h"

#include <TDirectory.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

using namespace svdref;
using namespace testutil;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The five-point Laplacian of the map at pixel (i, j); value(i, j) supplies the pixels.
template <class Value>
double Laplacian(const Map2D& m, int i, int j, Value value)
{
   const double dx = PixelWidth(m.GetXaxis()), dy = PixelWidth(m.GetYaxis());
   const double c = value(i, j);
   return (value(i - 1, j) + value(i + 1, j) - 2 * c) / (dx * dx) +
          (value(i, j - 1) + value(i, j + 1) - 2 * c) / (dy * dy);
}

// The number printed after "label " in a report line.
double NumberAfter(const std::string& line, const std::string& label)
{
   const size_t at = line.find(label + " ");
   EXPECT_NE(at, std::string::npos) << line;
   return at == std::string::npos ? kNaN : std::strtod(line.c_str() + at + label.size() + 1, nullptr);
}

// Sweeps until the largest correction falls below tolerance; returns the number of sweeps.
int Relax(Map2D& phi, const Map2D& rho, const Map2D& mask, double tolerance, int maxSweeps)
{
   for (int sweep = 1; sweep <= maxSweeps; ++sweep) {
      const double change = phi.PoissonIter(&rho, &mask);
      EXPECT_GE(change, 0);
      if (change < tolerance) return sweep;
   }
   return maxSweeps + 1;
}

std::unique_ptr<Map2D> BorderMask(const Map2D& like)
{
   const int nx = like.GetNbinsX(), ny = like.GetNbinsY();
   auto mask = std::make_unique<Map2D>(like);
   mask->SetName("border");
   mask->Reset("");
   for (int i = 1; i <= nx; ++i)
      for (int j = 1; j <= ny; ++j)
         if (i == 1 || j == 1 || i == nx || j == ny) mask->SetBinContent(i, j, 1);
   return mask;
}

const char* const kGreenEdgeError = "Map2D::GreensFunction error - computing the Green's function with x0,y0 too close "
                                    "to the edge of the map, cannot continue.";
const char* const kGreenNearEdge = "Map2D::GreensFunction warning - computing the Green's function with x0,y0 close to "
                                   "the edge of the map, loss of precision will result.";

} // namespace

// ---- PoissonIter -----------------------------------------------------------------------------

TEST(PoissonIter, FillsAVoidWhoseNeighboursHoldData)
{
   auto phi = MakeUnitMap("phi", 3, 3, [](int i, int j) { return i == 2 && j == 2 ? 0.0 : 2.0; });
   auto rho = MakeUnitMap("rho", 3, 3, [](int, int) { return 4.0; });
   EXPECT_EQ(phi->PoissonIter(rho.get()), 1);
   // ((2 + 2) + (2 + 2) - 4) / 4
   for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) EXPECT_EQ(phi->GetBinContent(i, j), i == 2 && j == 2 ? 1.0 : 2.0);
}

TEST(PoissonIter, WithoutSourceOrInteriorNothingChanges)
{
   struct Case {
      int nx, ny;
      bool withSource;
   };
   const Case cases[] = {{5, 4, false}, {2, 6, true}, {6, 2, true}, {1, 1, true}};
   for (const Case& c : cases) {
      auto phi = MakeUnitMap("phi", c.nx, c.ny, [](int i, int j) { return (i + j) % 3 == 0 ? 0.0 : i - 0.5 * j; });
      auto rho = MakeUnitMap("rho", c.nx, c.ny, [](int, int) { return 1.0; });
      auto mask = MakeUnitMap("mask", c.nx, c.ny);
      const auto before = Contents(*phi);
      EXPECT_EQ(phi->PoissonIter(c.withSource ? rho.get() : nullptr), 0) << c.nx << "x" << c.ny;
      EXPECT_EQ(phi->PoissonIter(c.withSource ? rho.get() : nullptr, mask.get()), 0);
      EXPECT_EQ(Contents(*phi), before);
   }
}

TEST(PoissonIter, OnlyInteriorVoidsWithFourDataNeighboursAreFilled)
{
   // 6 x 5 pixels of 0.5 x 2: the stencil weighs the axes differently.
   const double dx = 0.5, dy = 2;
   auto isVoid = [](int i, int j) {
      return (i == 3 && j == 2) || (i == 4 && j == 4) || (i == 5 && j == 4) || (i == 1 && j == 3) || (i == 6 && j == 5);
   };
   auto value = [&](int i, int j) { return isVoid(i, j) ? 0.0 : 1 + i + 0.3 * j * j; };
   auto source = [](int i, int j) { return 0.5 * i + j; };
   auto phi = MakeMap("phi", 6, 0, 3, 5, 0, 10, value);
   auto rho = MakeMap("rho", 6, 0, 3, 5, 0, 10, source);

   const double l = value(2, 2), r = value(4, 2), d = value(3, 1), u = value(3, 3);
   const double filled =
      ((l + r) * (dy * dy) + (d + u) * (dx * dx) - source(3, 2) * (dx * dx * dy * dy)) / (2 * (dx * dx + dy * dy));
   EXPECT_DOUBLE_EQ(phi->PoissonIter(rho.get()), std::fabs(filled));
   for (int i = 1; i <= 6; ++i)
      for (int j = 1; j <= 5; ++j)
         EXPECT_EQ(phi->GetBinContent(i, j), i == 3 && j == 2 ? filled : value(i, j)) << i << "," << j;
   EXPECT_TRUE(OutsideRingIsVoid(*phi));
}

TEST(PoissonIter, AZeroSourceHoldsThePixel)
{
   auto phi = MakeUnitMap("phi", 3, 3, [](int i, int j) { return i == 2 && j == 2 ? 5.0 : 2.0; });
   auto rho = MakeUnitMap("rho", 3, 3, [](int i, int j) { return i == 2 && j == 2 ? 0.0 : 4.0; });
   auto freeAll = MakeUnitMap("mask", 3, 3);
   EXPECT_EQ(phi->PoissonIter(rho.get(), freeAll.get()), 0);
   EXPECT_EQ(phi->GetBinContent(2, 2), 5);
}

TEST(PoissonIter, MaskFreesDataAndFixesVoidsOneJacobiSweep)
{
   // Row 2 of 6 x 3 unit pixels: 1 5 7 4 0 3, rows 1 and 3 hold 2. Free: (2,2) and (3,2);
   // (4,2) is data held by the mask, (5,2) a void held by a NaN in the mask.
   const double row[] = {0, 1, 5, 7, 4, 0, 3};
   auto phi = MakeUnitMap("phi", 6, 3, [&](int i, int j) { return j == 2 ? row[i] : 2.0; });
   auto rho = MakeUnitMap("rho", 6, 3, [](int, int) { return 1.0; });
   auto mask = MakeUnitMap("mask", 6, 3, [](int i, int j) {
      return j == 2 && (i == 2 || i == 3) ? 0.0 : i == 5 ? kNaN : 1.0;
   });
   // (2,2): (1 + 7 + 2 + 2 - 1)/4; (3,2) from the old (2,2): (5 + 4 + 2 + 2 - 1)/4.
   EXPECT_EQ(phi->PoissonIter(rho.get(), mask.get()), 4);
   const double expected[] = {0, 1, 2.75, 3, 4, 0, 3};
   for (int i = 1; i <= 6; ++i) EXPECT_EQ(phi->GetBinContent(i, 2), expected[i]) << i;
}

TEST(PoissonIter, ARelaxedZeroBecomesAVoid)
{
   auto phi = MakeUnitMap("phi", 3, 3, [](int i, int j) { return i == 2 && j == 2 ? 3.0 : 1.0; });
   auto rho = MakeUnitMap("rho", 3, 3, [](int, int) { return 4.0; });
   auto mask = MakeUnitMap("mask", 3, 3, [](int i, int j) { return i == 2 && j == 2 ? 0.0 : 1.0; });
   EXPECT_EQ(phi->PoissonIter(rho.get(), mask.get()), 3);
   EXPECT_EQ(phi->GetBinContent(2, 2), 0);
}

TEST(PoissonIter, SweepsConvergeToTheQuadraticWithConstantSource)
{
   // phi = x^2 + y^2 has the five-point Laplacian 4 exactly, for any pixel size; the border
   // holds it, the interior starts at 1.
   const int n = 10;
   auto exact = [&](const Map2D& m, int i, int j) {
      const double x = Centre(m.GetXaxis(), i), y = Centre(m.GetYaxis(), j);
      return x * x + y * y;
   };
   auto phi = MakeMap("phi", n, 1, 6, n, 2, 12);
   for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j)
         phi->SetBinContent(i, j, i == 1 || j == 1 || i == n || j == n ? exact(*phi, i, j) : 1);
   auto rho = MakeMap("rho", n, 1, 6, n, 2, 12, [](int, int) { return 4.0; });
   const auto mask = BorderMask(*phi);
   EXPECT_LE(Relax(*phi, *rho, *mask, 1e-12, 3000), 3000);
   // Stopping at a correction of 1e-12 leaves an error of about 1e-12/(1 - 0.94), 0.94 =
   // cos(pi/9) being the sweep's convergence factor on 8 x 8 free pixels.
   for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) EXPECT_NEAR(phi->GetBinContent(i, j), exact(*phi, i, j), 1e-9) << i << "," << j;
}

TEST(PoissonIter, MapsOfOtherPixelCountsAreRefused)
{
   auto phi = MakeUnitMap("phi", 3, 3, [](int i, int j) { return i == 2 && j == 2 ? 0.0 : 2.0; });
   auto good = MakeUnitMap("rho", 3, 3, [](int, int) { return 4.0; });
   auto wide = MakeUnitMap("wide", 4, 3, [](int, int) { return 4.0; });
   const auto before = Contents(*phi);
   {
      StderrCapture err;
      EXPECT_EQ(phi->PoissonIter(wide.get()), 0);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::PoissonIter - source map has different pixel "
                                                      "dimensions from this map, cannot continue."});
   }
   {
      StderrCapture err;
      EXPECT_EQ(phi->PoissonIter(good.get(), wide.get()), 0);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::PoissonIter - mask has different pixel "
                                                      "dimensions from this map, cannot continue."});
   }
   EXPECT_EQ(Contents(*phi), before);
}

// Pixels whose squares, or their product, are not finite, or both of whose squares underflow,
// would make a relaxed pixel NaN: refused before anything is written. A single underflowing
// square leaves finite coefficients and relaxes as the formula says.
TEST(PoissonIter, PixelsWithoutFiniteCoefficientsAreRefused)
{
   struct Case {
      double x0, x1, y0, y1;
      const char* sizes; // nullptr: accepted
   };
   const Case cases[] = {{-1e308, 1e308, 0, 3, "inf by 1"},
                         {0, 3e200, 0, 3, "1e+200 by 1"},
                         {0, 3e150, 0, 3e160, "1e+150 by 1e+160"},
                         {0, 3e-200, 0, 3e-200, "1e-200 by 1e-200"},
                         {0, 3e-200, 0, 3, nullptr}};
   for (const Case& c : cases) {
      auto phi =
         MakeMap("phi", 3, c.x0, c.x1, 3, c.y0, c.y1, [](int i, int j) { return i == 2 && j == 2 ? 0.0 : 2.0; });
      auto rho = MakeMap("rho", 3, c.x0, c.x1, 3, c.y0, c.y1, [](int, int) { return 4.0; });
      auto before = Contents(*phi);
      StderrCapture err;
      const double change = phi->PoissonIter(rho.get());
      if (c.sizes) {
         EXPECT_EQ(change, 0) << c.sizes;
         EXPECT_EQ(err.Lines(),
                   std::vector<std::string>{std::string("Error in Map2D::PoissonIter - pixels of ") + c.sizes +
                                            " give the five-point Laplacian no finite coefficients; the "
                                            "map is unchanged."});
      } else {
         // dx^2 is 0: the new value is (l + r) dy^2 / (2 dy^2) = 2.
         EXPECT_EQ(change, 2);
         EXPECT_TRUE(err.Lines().empty());
         before[phi->GetBin(2, 2)] = 2;
      }
      EXPECT_EQ(Contents(*phi), before) << (c.sizes ? c.sizes : "accepted");
   }
}

TEST(PoissonIter, LeavesNoWorkMapAndSparesAUsersDelta)
{
   TH2D users("delta", "mine", 2, 0, 1, 2, 0, 1);
   users.SetBinContent(1, 1, 7);
   const int objects = ObjectsInDirectory();
   auto phi = MakeUnitMap("phi", 3, 3, [](int i, int j) { return i == 2 && j == 2 ? 0.0 : 2.0; });
   auto rho = MakeUnitMap("rho", 3, 3, [](int, int) { return 4.0; });
   const int withMaps = ObjectsInDirectory();
   StderrCapture err;
   phi->PoissonIter(rho.get());
   EXPECT_TRUE(err.Lines().empty());
   EXPECT_EQ(ObjectsInDirectory(), withMaps);
   EXPECT_EQ(gDirectory->FindObject("delta"), &users);
   EXPECT_EQ(users.GetBinContent(1, 1), 7);
   phi.reset();
   rho.reset();
   EXPECT_EQ(ObjectsInDirectory(), objects);
}

// Adds as Map2D does, counting the calls.
class CountingAdd : public Map2D {
public:
   explicit CountingAdd(const Map2D& m) : Map2D(m) {}
   using Map2D::Add;
   Map2D& Add(const Map2D* map, Double_t c) override
   {
      ++calls;
      factor = c;
      return Map2D::Add(map, c);
   }
   int calls = 0;
   double factor = 0;
};

TEST(PoissonIter, AddsTheCorrectionsThroughASubclasssAdd)
{
   auto phi = MakeUnitMap("phi", 3, 3, [](int i, int j) { return i == 2 && j == 2 ? 0.0 : 2.0; });
   auto rho = MakeUnitMap("rho", 3, 3, [](int, int) { return 4.0; });
   CountingAdd counted(*phi);
   EXPECT_EQ(counted.PoissonIter(rho.get()), 1);
   EXPECT_EQ(counted.calls, 1);
   EXPECT_EQ(counted.factor, 1);
   EXPECT_EQ(counted.GetBinContent(2, 2), 1);
}

// The sweep on a Map2D and on a subclass whose Add is Map2D's give the same bits: the
// pixels (a void of either sign becomes +0, as adding a correction of 0 makes it), the
// outside ring, the entries and the result; with the source or the mask being the map itself
// too, where the sweep still reads the pixels as they were.
TEST(PoissonIter, MapAndSubclassGiveTheSameBits)
{
   const int nx = 37, ny = 90; // rows enough for several blocks of a pass
   auto surface = [](int i, int j) {
      if ((i * 7 + j * 3) % 10 == 0) return -0.0;
      if ((i + 2 * j) % 13 == 0) return 0.0;
      if (i == 11 && j == 40) return kNaN;
      if (i == 20 && j == 41) return kInf;
      return 1.5 + 0.1 * i - 0.03 * j + ((i * j) % 5) * 0.25;
   };
   auto source = [](int i, int j) { return (i + j) % 9 == 0 ? 0.0 : (i == 5 && j == 60) ? kNaN : 0.5 + 0.01 * i * j; };
   auto phi = MakeUnitMap("phi", nx, ny, surface);
   auto rho = MakeUnitMap("rho", nx, ny, source);
   // Free where 0: most data pixels and some voids.
   auto mask = MakeUnitMap("mask", nx, ny, [](int i, int j) { return (i * 3 + j) % 4 == 0 ? 1.0 : 0.0; });
   ASSERT_TRUE(std::signbit(phi->GetBinContent(11, 1)));
   struct Case {
      const char* name;
      bool ownSource, ownMask;
      const Map2D* mask;
   };
   const Case cases[] = {
      {"voids free", false, false, nullptr},
      {"mask", false, false, mask.get()},
      {"the map as its own source", true, false, mask.get()},
      {"the map as its own mask", false, true, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Map2D plain(*phi);
      CountingAdd counted(*phi);
      double results[2];
      for (int k = 0; k < 2; ++k) {
         Map2D& m = k == 0 ? plain : counted;
         const Map2D* source = c.ownSource ? &m : rho.get();
         const Map2D* fixed = c.ownMask ? &m : c.mask;
         results[k] = m.PoissonIter(source, fixed);
      }
      EXPECT_EQ(counted.calls, 1);
      EXPECT_GT(results[0], 0);
      EXPECT_EQ(std::memcmp(&results[0], &results[1], sizeof(double)), 0) << results[0] << " " << results[1];
      ASSERT_EQ(plain.GetSize(), counted.GetSize());
      EXPECT_EQ(std::memcmp(plain.GetArray(), counted.GetArray(), sizeof(double) * plain.GetSize()), 0);
      EXPECT_EQ(plain.GetEntries(), counted.GetEntries());
      EXPECT_FALSE(std::signbit(plain.GetBinContent(11, 1))); // on the edge row, never relaxed
   }
}

// ---- GreensFunction --------------------------------------------------------------------------

TEST(GreensFunction, SourcesTooCloseToTheEdgeLeaveTheFreeSpaceFunction)
{
   // 7 x 7 unit pixels admit only the source pixel (3, 3); a map narrower than 7 none.
   struct Case {
      int nx, ny;
      double x0, y0;
   };
   const Case cases[] = {
      {7, 7, 1.9, 2.5},   {7, 7, 3.0, 2.5},  {7, 7, 2.5, 1.5},  {7, 7, 2.5, 3.5},       {7, 7, -0.5, 2.5},
      {7, 7, 1e300, 2.5}, {6, 10, 3.5, 5.5}, {10, 6, 5.5, 3.5}, {7, 7, -1e300, -1e300},
   };
   for (const Case& c : cases) {
      auto m = MakeUnitMap("g", c.nx, c.ny, [](int, int) { return 9.0; });
      StderrCapture err;
      EXPECT_FALSE(m->GreensFunction(c.x0, c.y0)) << c.x0 << "," << c.y0;
      EXPECT_EQ(err.Lines(), std::vector<std::string>{kGreenEdgeError});
      for (int i = 1; i <= c.nx; ++i)
         for (int j = 1; j <= c.ny; ++j) EXPECT_DOUBLE_EQ(m->GetBinContent(i, j), FreeSpace(*m, i, j, c.x0, c.y0));
      EXPECT_TRUE(OutsideRingIsVoid(*m));
   }
}

TEST(GreensFunction, NonFiniteSourceIsRefused)
{
   const double bad[][2] = {{kNaN, 3}, {3, kInf}, {-kInf, kNaN}};
   for (const auto& b : bad) {
      auto m = MakeUnitMap("g", 8, 8, [](int i, int j) { return i + 10.0 * j; });
      const auto before = Contents(*m);
      StderrCapture err;
      EXPECT_FALSE(m->GreensFunction(b[0], b[1]));
      EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::GreensFunction - the source position must be "
                                                      "finite; the map is unchanged."});
      EXPECT_EQ(Contents(*m), before);
   }
}

// Pixels whose squares underflow give the five-point Laplacian infinite coefficients, on which
// the decomposition cannot work: refused before anything is written.
TEST(GreensFunction, PixelsTooSmallForTheLaplacianAreRefused)
{
   struct Case {
      double wx, wy;
      const char* sizes;
   };
   const Case cases[] = {{1e-200, 1, "1e-200 by 1"}, {1, 1e-200, "1 by 1e-200"}};
   for (const Case& c : cases) {
      auto m = MakeMap("g", 8, 0, 8 * c.wx, 8, 0, 8 * c.wy, [](int i, int j) { return i + 10.0 * j; });
      const auto before = Contents(*m);
      StderrCapture err;
      EXPECT_FALSE(m->GreensFunction(4.5 * c.wx, 4.5 * c.wy));
      EXPECT_EQ(err.Lines(),
                std::vector<std::string>{std::string("Error in Map2D::GreensFunction - pixels of ") + c.sizes +
                                         " give the five-point Laplacian no finite coefficients; the "
                                         "map is unchanged."});
      EXPECT_EQ(Contents(*m), before);
   }
}

// The discrete Laplacian of G is 1/(dx dy) at the source pixel and 0 elsewhere. The solution
// leaves a residual of a few eps * |A| * |G| (|A| <= 8/dx^2 = 32, |G| < 1): measured at most
// 2.5e-15. The patch border keeps its free-space values exactly.
const double kLaplacianTolerance = 1e-13;
const double kBorderTolerance = 0;

TEST(GreensFunction, EqualsTheDenseDecompositionOfTheWholePatch)
{
   // 20 x 16 pixels of 0.5 x 1.25, source in pixel (3, 8): the patch shrinks to 21 x 21 pixels
   // from (-7, -2), over the map's low edges. ROOT's SVD of its 441 x 441 system and the
   // library's solution differ by round-off: measured 1.5e-14 on values up to 0.6.
   const double x0 = 1.3, y0 = 9.6;
   auto m = MakeMap("g", 20, 0, 10, 16, 0, 20);
   StderrCapture err;
   EXPECT_TRUE(m->GreensFunction(x0, y0));
   EXPECT_EQ(err.Lines(), std::vector<std::string>{kGreenNearEdge});
   const int n = 21, i1 = 3 - n / 2, j1 = 8 - n / 2;
   const auto reference = DenseSvdPatchSolution(*m, n, i1, j1, 3, 8, x0, y0);
   ASSERT_EQ(reference.size(), size_t(n * n)) << "ROOT's decomposition failed";
   for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q) {
         const int i = i1 + p, j = j1 + q;
         if (i < 1 || j < 1 || i > 20 || j > 16) continue;
         EXPECT_NEAR(m->GetBinContent(i, j), reference[q * n + p], 1e-13) << i << "," << j;
      }
}

TEST(GreensFunction, ANearEdgePatchSolvesTheDiscreteProblem)
{
   // 20 x 20 pixels of 1 x 0.5, source at the centre of pixel (5, 5): the patch shrinks to
   // 23 x 23 pixels, -6 .. 16 along both axes, reaching beyond the map's low edges.
   const double x0 = 4.5, y0 = 2.25;
   auto m = MakeMap("g", 20, 0, 20, 20, 0, 10);
   StderrCapture err;
   EXPECT_TRUE(m->GreensFunction(x0, y0));
   EXPECT_EQ(err.Lines(), std::vector<std::string>{kGreenNearEdge});
   EXPECT_TRUE(OutsideRingIsVoid(*m));
   auto value = [&](int i, int j) { return m->GetBinContent(i, j); };
   for (int i = 1; i <= 20; ++i)
      for (int j = 1; j <= 20; ++j) {
         const double free = FreeSpace(*m, i, j, x0, y0);
         if (i >= 17 || j >= 17)
            EXPECT_DOUBLE_EQ(value(i, j), free) << i << "," << j; // outside the patch
         else if (i == 16 || j == 16)
            EXPECT_NEAR(value(i, j), free, kBorderTolerance) << i << "," << j; // the patch's border
         else if (i >= 2 && j >= 2)
            EXPECT_NEAR(Laplacian(*m, i, j, value), i == 5 && j == 5 ? 2.0 : 0.0, kLaplacianTolerance) << i << "," << j;
      }
   // The patch interior holds the discrete function, not the free-space one; the source pixel
   // is no longer the regularised ln(1e-50)/(4 pi).
   EXPECT_GT(std::fabs(value(15, 10) - FreeSpace(*m, 15, 10, x0, y0)), 1e-6);
   EXPECT_GT(std::fabs(value(5, 5) - std::log(1e-50) / (4 * M_PI)), 1);
}

TEST(GreensFunction, TheSmallestMapWithRoomForASourceSolves)
{
   // 7 x 7 unit pixels, source pixel (3, 3): a 20 x 20 patch from -7 to 12 covers the map.
   auto m = MakeUnitMap("g", 7, 7);
   StderrCapture err;
   EXPECT_TRUE(m->GreensFunction(2.5, 2.5));
   EXPECT_EQ(err.Lines(), std::vector<std::string>{kGreenNearEdge});
   EXPECT_TRUE(OutsideRingIsVoid(*m));
   auto value = [&](int i, int j) { return m->GetBinContent(i, j); };
   for (int i = 2; i <= 6; ++i)
      for (int j = 2; j <= 6; ++j)
         EXPECT_NEAR(Laplacian(*m, i, j, value), i == 3 && j == 3 ? 1.0 : 0.0, kLaplacianTolerance) << i << "," << j;
}

TEST(GreensFunction, AFullPatchAwayFromTheEdges)
{
   // 40 x 40 pixels of 0.5 x 1, source in pixel (17, 21): the full 35 x 35 patch covers pixels
   // 0 .. 34 along x and 4 .. 38 along y. Its column 0 lies in the outside ring: that border
   // takes the free-space value there and nothing is written to the ring.
   const double x0 = 8.15, y0 = 20.6;
   auto m = MakeMap("g", 40, 0, 20, 40, 0, 40);
   StderrCapture err;
   EXPECT_TRUE(m->GreensFunction(x0, y0));
   EXPECT_TRUE(err.Lines().empty());
   EXPECT_TRUE(OutsideRingIsVoid(*m));
   // Pixel 0 supplies the free-space value it was given as a border.
   auto value = [&](int i, int j) { return i == 0 ? FreeSpace(*m, 0, j, x0, y0) : m->GetBinContent(i, j); };
   for (int i = 1; i <= 40; ++i)
      for (int j = 1; j <= 40; ++j) {
         const double free = FreeSpace(*m, i, j, x0, y0);
         if (i >= 35 || j <= 3 || j >= 39)
            EXPECT_DOUBLE_EQ(value(i, j), free) << i << "," << j;
         else if (i == 34 || j == 4 || j == 38)
            EXPECT_NEAR(value(i, j), free, kBorderTolerance) << i << "," << j;
         else
            EXPECT_NEAR(Laplacian(*m, i, j, value), i == 17 && j == 21 ? 2.0 : 0.0, kLaplacianTolerance)
               << i << "," << j;
      }
}

// ---- LaplaceSolve ----------------------------------------------------------------------------

TEST(LaplaceSolve, OneSampleMakesTheMapConstant)
{
   struct Case {
      bool withMask;
      double value; // the sample's value
   };
   for (const Case c : {Case{false, 2.5}, Case{true, -1.25}, Case{true, 0}}) {
      // Without a mask the one data pixel (4, 2) is the sample; with one the mask selects it.
      auto m = MakeMap("m", 5, -1, 1, 4, 0, 8, [&](int i, int j) { return i == 4 && j == 2 ? c.value : 0.0; });
      auto mask = MakeMap("mask", 5, -1, 1, 4, 0, 8, [](int i, int j) { return i == 4 && j == 2 ? 1.0 : 0.0; });
      StdoutCapture out;
      EXPECT_EQ(m->LaplaceSolve(c.withMask ? mask.get() : nullptr), 1);
      char line[100];
      snprintf(line, sizeof line, "point 0: input %f output %f", c.value, c.value);
      EXPECT_EQ(out.Lines(), std::vector<std::string>{line});
      for (int i = 1; i <= 5; ++i)
         for (int j = 1; j <= 4; ++j) EXPECT_EQ(m->GetBinContent(i, j), c.value);
      EXPECT_TRUE(OutsideRingIsVoid(*m));
   }
}

TEST(LaplaceSolve, AHarmonicFunctionOnTheBorderIsReproducedInside)
{
   // A harmonic cubic about an off-centre point lies in the span of the first seven polar
   // harmonics, so the fit through the 52 border pixels of a 16 x 12 map is the function
   // itself, up to the conditioning of the fit: measured 8e-12 on values up to about 140.
   auto harmonic = [](double x, double y) {
      const double u = x - 0.3, v = y - 2.2;
      return u * u * u - 3 * u * v * v + 2 * v + 5;
   };
   for (bool withMask : {true, false}) {
      auto m = MakeMap("m", 16, -1, 3, 12, 0, 6);
      const auto mask = BorderMask(*m);
      std::vector<double> inputs; // in sample order: i outer, j inner
      for (int i = 1; i <= 16; ++i)
         for (int j = 1; j <= 12; ++j) {
            const double z = harmonic(Centre(m->GetXaxis(), i), Centre(m->GetYaxis(), j));
            const bool border = mask->GetBinContent(i, j) != 0;
            // Without a mask the interior is void, so the border pixels are the samples.
            m->SetBinContent(i, j, withMask ? (border ? z : 1e3) : (border ? z : 0.0));
            if (border) inputs.push_back(z);
         }
      StdoutCapture out;
      EXPECT_EQ(m->LaplaceSolve(withMask ? mask.get() : nullptr), 52);
      const auto lines = out.Lines();
      ASSERT_EQ(lines.size(), inputs.size());
      for (size_t p = 0; p < lines.size(); ++p) {
         char head[100];
         snprintf(head, sizeof head, "point %zu: input %f output ", p, inputs[p]);
         EXPECT_EQ(lines[p].rfind(head, 0), 0u) << lines[p];
         EXPECT_NEAR(NumberAfter(lines[p], "output"), inputs[p], 5e-7 + 1e-10) << lines[p];
      }
      for (int i = 1; i <= 16; ++i)
         for (int j = 1; j <= 12; ++j)
            EXPECT_NEAR(m->GetBinContent(i, j), harmonic(Centre(m->GetXaxis(), i), Centre(m->GetYaxis(), j)), 1e-10)
               << i << "," << j;
   }
}

TEST(LaplaceSolve, EqualsRootsDecompositionToRoundOff)
{
   // Border masks and full maps, square and not. With a border mask both fits reproduce the
   // samples to round-off and agree everywhere to it (measured 1.5e-13 on values up to 6).
   // Full maps are badly conditioned (singular values down to 1e-17 of the largest, the rank
   // count still P): neither fit passes through the samples (both miss them by 0.12) and the
   // two agree only as far as the singular values left out let them: measured 2.6e-12 on the
   // 6 x 5 map, 8.3e-5 on the 9 x 7 one. The rank counts are ROOT's.
   struct Case {
      int nx, ny;
      double xlow, xhigh, ylow, yhigh;
      bool border;
      double tolerance;
   };
   const Case cases[] = {
      {12, 10, -1, 5, 2, 4, true, 1e-12},
      {20, 20, 0, 20, 0, 20, true, 1e-12},
      {6, 5, 0, 3, 0, 5, false, 1e-11},
      {9, 7, -2, 2, -1, 1, false, 2e-4},
   };
   for (const Case& c : cases) {
      auto m = MakeMap("m", c.nx, c.xlow, c.xhigh, c.ny, c.ylow, c.yhigh,
                       [&](int i, int j) { return 1 + std::sin(0.7 * i) + 0.1 * j * j - 0.05 * i * j; });
      const auto mask = BorderMask(*m);
      auto selected = [&](int i, int j) { return !c.border || mask->GetBinContent(i, j) != 0; };
      const RootFit root = RootHarmonicFit(*m, selected);
      StdoutCapture out;
      EXPECT_EQ(m->LaplaceSolve(c.border ? mask.get() : nullptr), root.rank) << c.nx << "x" << c.ny;
      EXPECT_EQ(out.Lines().size(), size_t(root.samples));
      for (int i = 1, q = 0; i <= c.nx; ++i)
         for (int j = 1; j <= c.ny; ++j, ++q)
            EXPECT_NEAR(m->GetBinContent(i, j), root.atPixels[q], c.tolerance)
               << c.nx << "x" << c.ny << " " << i << "," << j;
   }
}

TEST(LaplaceSolve, ASampleWithoutDataIsFittedToZero)
{
   // The mask selects the four corners; corner (1, 1) holds no data.
   auto m = MakeUnitMap("m", 5, 5, [](int i, int j) { return i == 1 && j == 1 ? 0.0 : 1.0 + i * j; });
   auto mask =
      MakeUnitMap("mask", 5, 5, [](int i, int j) { return (i == 1 || i == 5) && (j == 1 || j == 5) ? 1.0 : 0.0; });
   StdoutCapture out;
   EXPECT_EQ(m->LaplaceSolve(mask.get()), 4);
   EXPECT_EQ(out.Lines().size(), 4u);
   EXPECT_NEAR(m->GetBinContent(1, 1), 0, 1e-12);
   EXPECT_NEAR(m->GetBinContent(1, 5), 6, 1e-12);
   EXPECT_NEAR(m->GetBinContent(5, 1), 6, 1e-12);
   EXPECT_NEAR(m->GetBinContent(5, 5), 26, 1e-12);
}

TEST(LaplaceSolve, NoSampleIsRefused)
{
   auto empty = MakeUnitMap("m", 4, 3);
   auto data = MakeUnitMap("d", 4, 3, [](int i, int j) { return i + j; });
   auto none = MakeUnitMap("mask", 4, 3);
   for (auto [map, mask] : {std::pair<Map2D*, Map2D*>{empty.get(), nullptr}, {data.get(), none.get()}}) {
      const auto before = Contents(*map);
      StderrCapture err;
      StdoutCapture out;
      EXPECT_EQ(map->LaplaceSolve(mask), 0);
      EXPECT_TRUE(out.Lines().empty());
      EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::LaplaceSolve - no sample to fit (the mask "
                                                      "selects no pixel, or the map holds no data); the map is "
                                                      "unchanged."});
      EXPECT_EQ(Contents(*map), before);
   }
}

TEST(LaplaceSolve, AFitBeyondTheSizeLimitIsRefusedAtOnce)
{
   // 11585^2 is the last square within 2^27 elements. 108 x 108 = 11664 data pixels, or a mask
   // of 11586 pixels, are one too many.
   auto m = MakeUnitMap("m", 108, 108, [](int i, int j) { return i + 0.5 * j; });
   auto mask = MakeUnitMap("mask", 108, 108, [](int i, int j) { return (i - 1) * 108 + j <= 11586 ? 1.0 : 0.0; });
   const auto before = Contents(*m);
   for (auto [maskUsed, samples] : {std::pair<Map2D*, int>{nullptr, 11664}, {mask.get(), 11586}}) {
      StderrCapture err;
      EXPECT_EQ(m->LaplaceSolve(maskUsed), 0);
      char line[300];
      snprintf(line, sizeof line,
               "Error in Map2D::LaplaceSolve - %d samples would need a %d x %d system, more than the limit of "
               "134217728 elements (11585 samples); the map is unchanged.",
               samples, samples, samples);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{line});
      EXPECT_EQ(Contents(*m), before);
   }
}

TEST(LaplaceSolve, AMaskOfOtherPixelCountsIsRefused)
{
   auto m = MakeUnitMap("m", 4, 3, [](int i, int j) { return i + j; });
   auto mask = MakeUnitMap("mask", 3, 4, [](int, int) { return 1.0; });
   const auto before = Contents(*m);
   StderrCapture err;
   EXPECT_EQ(m->LaplaceSolve(mask.get()), 0);
   EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::LaplaceSolve - mask has different pixel dimensions "
                                                   "from this map, cannot continue."});
   EXPECT_EQ(Contents(*m), before);
}

// An extent whose square underflows or overflows leaves the harmonic basis without a radius
// (every basis function would be NaN): refused before the decomposition is tried.
TEST(LaplaceSolve, AnExtentWithoutAFiniteRadiusIsRefused)
{
   struct Case {
      double xlow, xhigh, ylow, yhigh;
      const char* extent;
   };
   const Case cases[] = {{0, 1e-310, 0, 1e-310, "1e-310 by 1e-310"}, {-1e308, 1e308, 0, 3, "inf by 3"}};
   for (const Case& c : cases) {
      auto m = MakeMap("m", 3, c.xlow, c.xhigh, 3, c.ylow, c.yhigh, [](int i, int j) { return i + 2.0 * j; });
      const auto before = Contents(*m);
      StderrCapture err;
      StdoutCapture out;
      EXPECT_EQ(m->LaplaceSolve(), 0);
      EXPECT_TRUE(out.Lines().empty());
      EXPECT_EQ(err.Lines(),
                std::vector<std::string>{std::string("Error in Map2D::LaplaceSolve - an extent of ") + c.extent +
                                         " gives the harmonic basis no finite radius above 0; the map "
                                         "is unchanged."});
      EXPECT_EQ(Contents(*m), before);
   }
}

// Samples at the map's centre (2, 2) and at (3, 2), on the x axis through it: both rows of the
// system read (1, 0).
#ifdef MAP2D_LAPACK
TEST(LaplaceSolve, TwoEqualRowsGetTheLeastSquaresFit)
{
   // The SVD's second singular value is 0: the fit of the smallest norm is the mean of the two
   // values, everywhere (to a few eps of it), and the rank is 1.
   auto m = MakeUnitMap("m", 3, 3, [](int i, int j) { return j == 2 && i >= 2 ? i : 0.0; });
   StderrCapture err;
   StdoutCapture out;
   EXPECT_EQ(m->LaplaceSolve(), 1);
   EXPECT_EQ(out.Lines(), (std::vector<std::string>{"point 0: input 2.000000 output 2.500000",
                                                    "point 1: input 3.000000 output 2.500000"}));
   EXPECT_TRUE(err.Lines().empty());
   for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) EXPECT_NEAR(m->GetBinContent(i, j), 2.5, 3e-15) << i << "," << j;
}
#else
TEST(LaplaceSolve, AFailedDecompositionLeavesTheMap)
{
   // ROOT's decomposition does not converge on it. The framework's own lines about it are
   // held back: the failure is one line of the library's.
   auto m = MakeUnitMap("m", 3, 3, [](int i, int j) { return j == 2 && i >= 2 ? i : 0.0; });
   const auto before = Contents(*m);
   StderrCapture err;
   StdoutCapture out;
   EXPECT_EQ(m->LaplaceSolve(), 0);
   EXPECT_TRUE(out.Lines().empty());
   EXPECT_EQ(err.Lines(), std::vector<std::string>{"Map2D::LaplaceSolve error - TDecompSVD method Decompose failed, "
                                                   "unable to continue."});
   EXPECT_EQ(Contents(*m), before);
}
#endif

// ---- PoissonSolve ----------------------------------------------------------------------------

TEST(PoissonSolve, BadArgumentsAreRefused)
{
   auto m = MakeUnitMap("m", 6, 6, [](int i, int j) { return i - j + 0.5; });
   auto rho = MakeUnitMap("rho", 6, 6, [](int, int) { return 1.0; });
   auto other = MakeUnitMap("other", 6, 5, [](int, int) { return 1.0; });
   auto big = MakeUnitMap("big", 108, 108, [](int, int) { return 1.0; });
   auto bigMask = MakeUnitMap("bigmask", 108, 108, [](int i, int j) { return (i - 1) * 108 + j <= 11586 ? 1.0 : 0.0; });
   auto none = MakeUnitMap("none", 6, 6);
   auto tinyPixels = MakeMap("tiny", 6, 0, 6e-200, 6, 0, 6, [](int, int) { return 1.0; });
   auto tinyExtent = MakeMap("flat", 6, 0, 1e-310, 6, 0, 1e-310, [](int i, int j) { return i - j + 0.5; });
   struct Case {
      Map2D* map;
      const Map2D *rho, *mask;
      std::string error;
   };
   const Case cases[] = {
      {m.get(), nullptr, nullptr, "Error in Map2D::PoissonSolve - source map is a null pointer."},
      {m.get(), other.get(), nullptr,
       "Error in Map2D::PoissonSolve - source map has different pixel dimensions from this map, cannot continue."},
      {m.get(), rho.get(), other.get(),
       "Error in Map2D::PoissonSolve - mask has different pixel dimensions from this map, cannot continue."},
      {m.get(), rho.get(), none.get(),
       "Error in Map2D::PoissonSolve - no sample to fit (the mask selects no pixel, or the map holds no data); the "
       "map is unchanged."},
      {big.get(), big.get(), bigMask.get(),
       "Error in Map2D::PoissonSolve - 11586 samples would need a 11586 x 11586 system, more than the limit of "
       "134217728 elements (11585 samples); the map is unchanged."},
      {m.get(), tinyPixels.get(), nullptr,
       "Error in Map2D::PoissonSolve - pixels of 1e-200 by 1 give the five-point Laplacian no finite coefficients; "
       "the map is unchanged."},
      {tinyExtent.get(), rho.get(), nullptr,
       "Error in Map2D::PoissonSolve - an extent of 1e-310 by 1e-310 gives the harmonic basis no finite radius "
       "above 0; the map is unchanged."},
   };
   for (const Case& c : cases) {
      const auto before = Contents(*c.map);
      StderrCapture err;
      EXPECT_EQ(c.map->PoissonSolve(c.rho, c.mask), 0);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{c.error});
      EXPECT_EQ(Contents(*c.map), before);
   }
}

TEST(PoissonSolve, WithoutSourcePixelsItIsTheHarmonicFit)
{
   // G has 2n - 1 pixels along each axis and its source in pixel n. Without a source pixel it
   // is not needed, but what computing it says is said: at 4 x 4 pixels its source is too
   // close to the edge, at 10 x 10 its patch is shortened, at 20 x 20 it fits.
   struct Case {
      int n;
      std::vector<std::string> messages;
   };
   const Case cases[] = {{4, {kGreenEdgeError}}, {10, {kGreenNearEdge}}, {20, {}}};
   for (const Case& c : cases) {
      auto value = [](int i, int j) { return 1 + i * 0.5 - j * 0.25 + 0.01 * i * j; };
      auto m = MakeMap("m", c.n, 0, 2, c.n, 0, 4, value);
      auto fit = MakeMap("fit", c.n, 0, 2, c.n, 0, 4, value);
      auto rho = MakeMap("rho", c.n, 0, 2, c.n, 0, 4);
      auto mask = MakeMap("mask", c.n, 0, 2, c.n, 0, 4, [](int i, int j) { return (i + j) % 2 ? 1.0 : 0.0; });
      for (const Map2D* maskUsed : {static_cast<const Map2D*>(nullptr), static_cast<const Map2D*>(mask.get())}) {
         StdoutCapture fitOut;
         const int fitRank = fit->LaplaceSolve(maskUsed);
         const auto fitLines = fitOut.Lines();
         StderrCapture err;
         StdoutCapture out;
         EXPECT_EQ(m->PoissonSolve(rho.get(), maskUsed), fitRank);
         EXPECT_EQ(out.Lines(), fitLines);
         EXPECT_EQ(err.Lines(), c.messages) << c.n;
         EXPECT_EQ(Contents(*m), Contents(*fit));
      }
   }
}

// With a mask of one pixel (1, 1) the fit is the constant m(1, 1) - dx dy phi_p(1, 1), so the
// solution shows the particular solution itself: u(k, l) - u(1, 1) = dx dy (phi_p(k, l) -
// phi_p(1, 1)). Its reference is the superposition summed here directly over the source
// pixels, with G from GreensFunction. The three larger maps with a source in every pixel are
// superposed by FFT, to round-off: a few eps * log2(4 nx ny) * (sum of |rho|) * max |G| *
// dx dy, measured at most 3.7e-16 of that scale. The map of five sources and the small one
// are summed directly, in the order written here (measured 3.5e-17 of it).
TEST(PoissonSolve, TheSuperpositionEqualsTheDirectSum)
{
   struct Case {
      int nx, ny;
      double dx, dy;
      bool everywhere; // a source in every pixel, or in five
   };
   const Case cases[] = {
      {40, 30, 0.5, 1, true},  {64, 64, 1, 1, true}, {37, 50, 0.2, 0.3, true},
      {40, 30, 0.5, 1, false}, {9, 12, 1, 2, true},
   };
   for (const Case& c : cases) {
      const int nx = c.nx, ny = c.ny;
      auto source = [&](int i, int j) {
         if (c.everywhere) return 1 + std::sin(0.3 * i) * std::cos(0.2 * j) + 0.5 * (i == 7 && j == 5);
         return (i == 3 && j == 4) || (i == nx / 2 && j == ny / 2) || (i == nx && j == ny) ? 2.0 - 0.1 * i : 0.0;
      };
      auto m = MakeMap("m", nx, 0, nx * c.dx, ny, 0, ny * c.dy, [](int i, int j) { return 1 + 0.01 * i - 0.02 * j; });
      auto rho = MakeMap("rho", nx, 0, nx * c.dx, ny, 0, ny * c.dy, source);
      auto mask = MakeMap("mask", nx, 0, nx * c.dx, ny, 0, ny * c.dy, [](int i, int j) { return i == 1 && j == 1; });
      const double hx = nx * c.dx - c.dx / 2, hy = ny * c.dy - c.dy / 2;
      auto G = MakeMap("G", 2 * nx - 1, -hx, hx, 2 * ny - 1, -hy, hy);
      {
         StderrCapture quiet;
         G->GreensFunction(0, 0);
      }
      std::vector<double> phi(nx * ny, 0.0);
      double sumAbs = 0, maxG = 0;
      for (int i = 1; i <= nx; ++i)
         for (int j = 1; j <= ny; ++j) {
            const double s = rho->GetBinContent(i, j);
            if (s == 0) continue;
            sumAbs += std::fabs(s);
            for (int k = 1; k <= nx; ++k)
               for (int l = 1; l <= ny; ++l) phi[(k - 1) * ny + l - 1] += s * G->GetBinContent(k - i + nx, l - j + ny);
         }
      for (int k = 1; k < 2 * nx; ++k)
         for (int l = 1; l < 2 * ny; ++l) maxG = std::max(maxG, std::fabs(G->GetBinContent(k, l)));
      const double area = c.dx * c.dy;
      const double scale = std::log2(4.0 * nx * ny) * sumAbs * maxG * area;
      StderrCapture quiet;
      StdoutCapture out;
      EXPECT_EQ(m->PoissonSolve(rho.get(), mask.get()), 1);
      const double u11 = m->GetBinContent(1, 1);
      for (int k = 1; k <= nx; ++k)
         for (int l = 1; l <= ny; ++l)
            EXPECT_NEAR(m->GetBinContent(k, l) - u11, area * (phi[(k - 1) * ny + l - 1] - phi[0]), 2e-15 * scale)
               << nx << "x" << ny << " " << k << "," << l;
   }
}

TEST(PoissonSolve, SuperposesTheKernelAroundTheHarmonicFit)
{
   // 4 x 4 pixels of 0.5 x 1 and two point sources: G holds the free-space kernel only, so the
   // particular solution is a closed-form sum. Without a mask every pixel is a sample; the
   // report shows the fitted differences, to which the solution adds dx dy phi_p back.
   const double dx = 0.5, dy = 1;
   auto value = [](int i, int j) { return 3 + i - 0.5 * j; };
   auto m = MakeMap("m", 4, 0, 2, 4, 0, 4, value);
   auto rho = MakeMap("rho", 4, 0, 2, 4, 0, 4, [](int i, int j) {
      return i == 2 && j == 3 ? 1.5 : i == 4 && j == 1 ? -2.0 : 0.0;
   });
   auto particular = [&](int k, int l) {
      double sum = 0;
      for (int i = 1; i <= 4; ++i)
         for (int j = 1; j <= 4; ++j) {
            const double s = rho->GetBinContent(i, j);
            if (s == 0) continue;
            const double X = (k - i) * dx, Y = (l - j) * dy;
            sum += s * std::log(X * X + Y * Y + 1e-50) / (4 * M_PI);
         }
      return dx * dy * sum;
   };
   TH2D users("G", "mine", 1, 0, 1, 1, 0, 1);
   const int objects = ObjectsInDirectory();
   StderrCapture err;
   StdoutCapture out;
   const int rank = m->PoissonSolve(rho.get());
   EXPECT_GT(rank, 0);
   EXPECT_LE(rank, 16);
   EXPECT_EQ(err.Lines(), std::vector<std::string>{kGreenEdgeError});
   const auto lines = out.Lines();
   ASSERT_EQ(lines.size(), 16u);
   int p = 0;
   for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j, ++p) {
         EXPECT_NEAR(NumberAfter(lines[p], "input"), value(i, j) - particular(i, j), 5e-7 + 1e-12) << lines[p];
         EXPECT_NEAR(m->GetBinContent(i, j), NumberAfter(lines[p], "output") + particular(i, j), 5e-7 + 1e-12)
            << i << "," << j;
      }
   EXPECT_EQ(ObjectsInDirectory(), objects);
   EXPECT_EQ(gDirectory->FindObject("G"), &users);
}

TEST(PoissonSolve, AgreesWithTheRelaxation)
{
   // rho = 4 with the border holding x^2 + y^2 on 8 x 8 pixels of 0.5 x 1. The sweeps converge
   // to x^2 + y^2 exactly (its five-point Laplacian is 4); the direct solution adds a
   // continuous harmonic fit to the discrete particular solution and differs from it by the
   // fit's discretisation error: 0.0174 at most (values reach 121), 0.0056 on pixels half as
   // large. The border pixels are samples of a well-conditioned fit (measured 1e-13).
   const int n = 8;
   auto exact = [&](const Map2D& m, int i, int j) {
      const double x = Centre(m.GetXaxis(), i), y = Centre(m.GetYaxis(), j);
      return x * x + y * y;
   };
   auto direct = MakeMap("direct", n, 1, 5, n, 2, 10);
   for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j)
         direct->SetBinContent(i, j, i == 1 || j == 1 || i == n || j == n ? exact(*direct, i, j) : 1);
   auto relaxed = std::make_unique<Map2D>(*direct);
   auto rho = MakeMap("rho", n, 1, 5, n, 2, 10, [](int, int) { return 4.0; });
   const auto mask = BorderMask(*direct);
   EXPECT_LE(Relax(*relaxed, *rho, *mask, 1e-12, 3000), 3000);
   StderrCapture err;
   StdoutCapture out;
   EXPECT_EQ(direct->PoissonSolve(rho.get(), mask.get()), 4 * n - 4);
   EXPECT_EQ(out.Lines().size(), 4u * n - 4);
   EXPECT_EQ(err.Lines(), std::vector<std::string>{kGreenNearEdge});
   for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
         const bool border = i == 1 || j == 1 || i == n || j == n;
         EXPECT_NEAR(direct->GetBinContent(i, j), relaxed->GetBinContent(i, j), border ? 1e-11 : 0.02) << i << "," << j;
      }
}
