// The map model: constructors, the naming copy, the blend and sample, pixel-wise
// combination and the resampling fill.
#include "Map2D.h"
#include "Map2DMessages.h"
#include "Map2DPixels.h"
#include "detail/Grid.h"
#include "detail/Sample.h"
#include "TestUtil.h"

#include <TError.h>

#include <TROOT.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

using namespace testutil;
using Map2DDetail::Blend;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A map whose pixel (i, j) holds 100 i + j: every pixel is data and tells where it came from.
double Label(int i, int j)
{
   // A void is a pixel holding 0, so with i and j starting at 1 no label is a void. With j below
   // 100 no two pixels share a value either: pixel (2, 1) holds 201 and (1, 2) holds 102.
   return 100.0 * i + j;
}

// Gives the test access to the protected naming copy.
struct CopyProbe : Map2D {
   using Map2D::copy;
   using Map2D::Map2D;
};

} // namespace

// ---- Class basics ------------------------------------------------------------------------

TEST(MapClass, EveryConstructorSwitchesTheStatisticsBoxOff)
{
   TH2D frame("frame", "t", 3, 0, 3, 2, 0, 2);
   // The source histogram asks for its statistics box, so the bit checked below cannot have come
   // along with the copied attributes; the constructor itself has to set it.
   frame.SetStats(kTRUE);
   Map2D empty;
   Map2D fromHist(frame);
   Map2D fromMap(fromHist);
   for (const Map2D* m : {&empty, &fromHist, &fromMap}) EXPECT_TRUE(m->TestBit(TH1::kNoStats));
}

TEST(MapClass, ConstantAndSquare)
{
   EXPECT_EQ(Map2D::zunit2xy, 0.001);
   EXPECT_EQ(sqr(-3), 9);
   EXPECT_EQ(sqr(0.5), 0.25);
}

// The limits are off zero and differ between the axes, so a swapped axis or default limits would
// show. The name and title have to come across with the pixels.
TEST(MapClass, ConstructorFromHistogramCopiesGridAndContents)
{
   auto m = MakeMap("grid", 4, -1, 3, 3, 10, 16, Label);
   Map2D copy(*m);
   EXPECT_STREQ(copy.GetName(), "grid");
   EXPECT_STREQ(copy.GetTitle(), "title");
   EXPECT_EQ(Contents(copy), Contents(*m));
   EXPECT_EQ(copy.GetXaxis()->GetXmin(), -1);
   EXPECT_EQ(copy.GetYaxis()->GetXmax(), 16);
}

// ---- Naming copy ---------------------------------------------------------------------------

TEST(NamingCopy, NewNameMakesACopySilently)
{
   TH2D frame("orig", "my title", 3, 0, 3, 2, 0, 2);
   // The probe derives from Map2D only to make copy public. It is built from the frame and so
   // starts with the frame's name and title.
   CopyProbe m(frame);
   m.SetBinContent(2, 1, 7);
   const auto before = Contents(m);
   StderrCapture err;
   // The caller owns the map that copy returns, hence the unique_ptr. The source is checked again
   // at the end because copying must leave its name and pixels as they were.
   std::unique_ptr<Map2D> c(m.copy("unused_name_1"));
   EXPECT_EQ(err.Text(), "");
   EXPECT_STREQ(c->GetName(), "unused_name_1");
   EXPECT_STREQ(c->GetTitle(), "my title");
   EXPECT_EQ(Contents(*c), before);
   EXPECT_EQ(c->GetNbinsX(), 3);
   EXPECT_STREQ(m.GetName(), "orig");
   EXPECT_EQ(Contents(m), before);
}

TEST(NamingCopy, SecondCopyUnderTheSameNameReplacesTheFirstWithAWarning)
{
   TH2D frame("orig2", "t", 3, 0, 3, 2, 0, 2);
   CopyProbe m(frame);
   // Plain pointers are needed here: the second copy deletes the first map, so an owning pointer
   // to it would delete it a second time.
   Map2D* first = m.copy("work");
   // This has to be checked before the next copy, while the first map still exists. It also
   // establishes that a copy can be found by name, which is how the second call comes upon it.
   ASSERT_EQ(gROOT->FindObject("work"), first);
   StderrCapture err;
   // From here on the first pointer dangles and must not be followed. The checks below use the
   // second pointer and the directory's list.
   Map2D* second = m.copy("work");
   EXPECT_EQ(err.Lines(), std::vector<std::string>{"Warning in Map2D::copy - overwriting existing map named work"});
   EXPECT_EQ(gROOT->FindObject("work"), second);
   // FindObject returns a single match and would hide a leftover, so the directory's list is
   // walked and each object of that name counted.
   int named = 0;
   for (TObject* o : *gDirectory->GetList()) named += std::string(o->GetName()) == "work";
   EXPECT_EQ(named, 1);
   delete second;
   // Deleting the map also takes it off the directory's list, so the lookup finds nothing and no
   // stale entry is left for later tests.
   EXPECT_EQ(gROOT->FindObject("work"), nullptr);
}

TEST(NamingCopy, NeverDeletesTheMapItCopies)
{
   TH2D frame("frame", "t", 2, 0, 2, 2, 0, 2);
   CopyProbe m(frame);
   // The rename makes the map the holder of the very name it is then asked to copy to. The frame
   // keeps its own name and plays no part in the lookup.
   m.SetName("self");
   m.SetBinContent(1, 1, 4);
   StderrCapture err;
   // An object found under the new name is normally deleted first. Here that object would be the
   // source, and its pixels would be gone before they could be copied, so no deletion and no
   // warning may happen.
   std::unique_ptr<Map2D> c(m.copy("self"));
   EXPECT_EQ(err.Text(), "");
   EXPECT_STREQ(c->GetName(), "self");
   EXPECT_EQ(m.GetBinContent(1, 1), 4); // m is alive and unchanged
   EXPECT_EQ(c->GetBinContent(1, 1), 4);
}

TEST(NamingCopy, LeavesAnObjectOnTheStackAlone)
{
   // Calling delete on an object with automatic storage is undefined behaviour, so copy has to
   // tell such an object from one made with new before it replaces anything.
   TH2D onStack("stackwork", "t", 2, 0, 2, 2, 0, 2);
   onStack.SetBinContent(1, 1, 3);
   auto m = std::make_unique<CopyProbe>(onStack);
   // A map built from the histogram takes over its name. Renaming it leaves the stack object as
   // the one that the coming copy collides with.
   m->SetName("other");
   StderrCapture err;
   // The copy still gets the name it was asked for, so two objects called stackwork exist side by
   // side until the copy goes out of scope.
   std::unique_ptr<Map2D> c(m->copy("stackwork"));
   EXPECT_EQ(err.Lines(), std::vector<std::string>{"Warning in Map2D::copy - the object named stackwork was not made "
                                                   "with new and cannot be deleted; it is left in place"});
   EXPECT_EQ(onStack.GetBinContent(1, 1), 3);     // still alive
   EXPECT_EQ(onStack.GetDirectory(), gDirectory); // and registered where it was
   EXPECT_EQ(gDirectory->GetList()->IndexOf(&onStack) >= 0, true);
   EXPECT_STREQ(c->GetName(), "stackwork");
}

// ---- Blend and sample ------------------------------------------------------------------------

TEST(Blend, VoidAwareRule)
{
   struct Case {
      double a, wa, b, wb, expected;
   };
   // A void that weighs more than one half makes the result void. A lighter one, or one of exactly
   // one half, is left out and the other value is returned unscaled: 0 and 3 at one half each give
   // 3, not 1.5. Without voids it is the plain sum, 2 * 0.25 + 4 * 0.75 = 3.5, and 2 * 1.5 - 4 *
   // 0.5 = 1 when extrapolating.
   const Case cases[] = {
      {0, 0.5, 3, 0.5, 3},     // a void of weight one half is ignored
      {0, 0.6, 3, 0.4, 0},     // a heavier void wins
      {3, 0.5, 0, 0.5, 3},     // same on the other side
      {3, 0.4, 0, 0.6, 0},     //
      {2, 0.25, 4, 0.75, 3.5}, // plain weighted sum
      {0, 0.3, 0, 0.7, 0},     // two voids
      {0, 1.5, 2, -0.5, 0},    // weights outside 0..1 near edges follow the same rule
      {2, 1.5, 0, -0.5, 2},    //
      {2, 1.5, 4, -0.5, 1},    // extrapolation
   };
   // Exact comparison works because the results are either one of the inputs, zero, or a sum whose
   // weights are binary fractions such as 0.25 and 1.5.
   for (const Case& c : cases)
      EXPECT_EQ(Blend(c.a, c.wa, c.b, c.wb), c.expected) << c.a << " " << c.wa << " " << c.b << " " << c.wb;
   // NaN does not compare equal to 0, so it counts as data and passes through the weighted sum
   // instead of being skipped as a void.
   EXPECT_TRUE(std::isnan(Blend(kNaN, 0.5, 1, 0.5)));
}

TEST(BilinearSample, WithinAndAtTheEdgesOfTheArea)
{
   // 3 x 2 pixels, pixel (i, j) = Label(i, j).
   auto m = MakeUnitMap("s", 3, 2, Label);
   // The cast selects the overload of PixelsOf for constant histograms, which gives the read-only
   // view that Sample takes here.
   const auto S = Map2DDetail::PixelsOf(static_cast<const TH2D&>(*m));
   struct Case {
      double u, v, expected;
   };
   // Positions count pixels from the low edge, so the centre of pixel i lies at i - 0.5. The two
   // edges differ: at u = 0 the line through pixels 1 and 2 is extended, 1.5 * 101 - 0.5 * 201 =
   // 51, while beyond the last centre the last pixel's value is held.
   const Case cases[] = {
      {0.5, 0.5, Label(1, 1)},                           // a pixel centre
      {1.0, 0.5, 0.5 * Label(1, 1) + 0.5 * Label(2, 1)}, // between two centres
      {2.5, 1.5, Label(3, 2)},                           // last centre
      {3.0, 2.0, Label(3, 2)},                           // the high corner: last pixel's value
      {2.75, 0.5, Label(3, 1)},                          // the half pixel after the last centre
      {0.0, 0.5, 1.5 * Label(1, 1) - 0.5 * Label(2, 1)}, // extrapolated half a pixel below
   };
   for (const Case& c : cases) EXPECT_NEAR(Map2DDetail::Sample(S, c.u, c.v), c.expected, 1e-12) << c.u << "," << c.v;
}

TEST(BilinearSample, PositionsOutsideTheAreaOrNotNumbersAreVoids)
{
   auto m = MakeUnitMap("s2", 3, 2, Label);
   const auto S = Map2DDetail::PixelsOf(static_cast<const TH2D&>(*m));
   // Besides positions just past each edge, the list has values such as 3e9 and 1e300 that do not
   // fit an int. Converting those is undefined behaviour, so the range has to be tested on the
   // double first. NaN fails every ordered comparison and therefore needs a test that rejects it
   // too.
   const double outside[][2] = {{-0.01, 1}, {3.01, 1},  {1, -1e-9}, {1, 2.5},    {kNaN, 1}, {1, kNaN},
                                {kInf, 1},  {-kInf, 1}, {1e300, 1}, {-1e300, 1}, {1, 3e9},  {-3e9, 1}};
   for (const auto& p : outside) EXPECT_EQ(Map2DDetail::Sample(S, p[0], p[1]), 0) << p[0] << "," << p[1];
}

TEST(BilinearSample, VoidsNearTheLowEdge)
{
   // Below the centre of pixel 1 the sample extrapolates from pixels 1 and 2: void if pixel 1
   // is void, pixel 1's value if only pixel 2 is.
   auto m = MakeUnitMap("s3", 2, 1, [](int i, int) { return i == 1 ? 5.0 : 0.0; });
   const auto S = Map2DDetail::PixelsOf(static_cast<const TH2D&>(*m));
   // At u = 0.2 the position is 0.3 pixels below the first centre, so the weights are 1.3 for
   // pixel 1 and -0.3 for pixel 2. The void in pixel 2 weighs less than one half and is dropped,
   // which leaves 5 itself rather than 1.3 * 5.
   EXPECT_EQ(Map2DDetail::Sample(S, 0.2, 0.5), 5.0);
   // The view taken above refers to the map's own array, so these writes are seen through it
   // without taking a new one. With pixel 1 void its weight of 1.3 decides, and the sample is void
   // although pixel 2 holds 7.
   m->SetBinContent(1, 1, 0);
   m->SetBinContent(2, 1, 7);
   EXPECT_EQ(Map2DDetail::Sample(S, 0.2, 0.5), 0.0);
}

// ---- Add -------------------------------------------------------------------------------------

TEST(Add, MismatchedMapsAreRefusedAndLeaveTheMapUnchanged)
{
   auto m = MakeUnitMap("a", 4, 3, Label);
   const auto before = Contents(*m);
   // One map differs in columns only and the other in rows only, so a check that looked at a
   // single axis would let one of them through.
   auto wide = MakeUnitMap("b", 5, 3, Label), tall = MakeUnitMap("c", 4, 4, Label);
   for (const Map2D* other : {wide.get(), tall.get()}) {
      StderrCapture err;
      m->Add(other, 2);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{
                                "Error in Map2D::Add - source and destination histograms have different dimensions, "
                                "cannot add them"});
      EXPECT_EQ(Contents(*m), before);
   }
}

TEST(Add, OneMapAddsPixelByPixelWithoutLookingAtLimits)
{
   // The voids fall at (1, 2), (2, 1) and (3, 3). The other map has none, since i - j + 0.5 is
   // never 0, and its limits are entirely different, which must not matter.
   auto m = MakeUnitMap("a", 3, 3, [](int i, int j) { return (i + j) % 3 == 0 ? 0.0 : double(i * j); });
   auto other = MakeMap("o", 3, -50, 50, 3, 7, 8, [](int i, int j) { return i - j + 0.5; });
   auto before = Contents(*m);
   m->Add(other.get(), 3);
   for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) {
         // The saved contents are the whole array with its outside ring. Three columns plus two
         // ring bins make five bins a row, so pixel (i, j) is at i + 5 * j.
         const double old = before[i + 5 * j];
         // For the void at (1, 2) this gives 3 * (-0.5) + 0 = -1.5: adding needs no special case
         // for voids of this map.
         EXPECT_EQ(m->GetBinContent(i, j), 3 * (i - j + 0.5) + old); // a void takes c times the other
      }
   EXPECT_TRUE(OutsideRingIsVoid(*m));
}

// Source and destination are the same array here, so each pixel must be read in full before it is
// written. Adding with factor 1 doubles it, and adding with factor -1 brings it to exactly 0,
// which is a void.
TEST(Add, ItselfDoublesOrVoidsEveryPixelButNaN)
{
   auto m = MakeUnitMap("a", 3, 2, Label);
   m->SetBinContent(2, 2, kNaN);
   m->Add(m.get(), 1);
   EXPECT_EQ(m->GetBinContent(1, 1), 2 * Label(1, 1));
   EXPECT_EQ(m->GetBinContent(3, 2), 2 * Label(3, 2));
   m->Add(m.get(), -1);
   for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 2; ++j) {
         // NaN minus NaN is still NaN, so this pixel cannot turn into a void the way its
         // neighbours do.
         if (i == 2 && j == 2)
            EXPECT_TRUE(std::isnan(m->GetBinContent(i, j)));
         else
            EXPECT_EQ(m->GetBinContent(i, j), 0);
      }
}

TEST(Add, TwoMapsIntoAMapOfOtherCountsTakesTheFirstMapsGridAndClearsTheRing)
{
   // The destination starts with 7 x 5 pixels and different limits, so the result can only be
   // right if it is given new axes and a new array size before the sum is written.
   auto m1 = MakeMap("m1", 4, -2, 2, 3, 0, 6, Label);
   auto m2 = MakeMap("m2", 4, 0, 1, 3, 0, 1, [](int i, int j) { return i + j; });
   auto dest = MakeMap("dest", 7, 0, 7, 5, 0, 5, [](int, int) { return 9.0; });
   // Stale contents all over the old array, ring included.
   for (int b = 0; b < dest->GetSize(); ++b) dest->GetArray()[b] = 9.0;
   // Pixel (1, 1) becomes 2 * 101 - 2 = 200; the nines must not enter the sum.
   dest->Add(m1.get(), m2.get(), 2, -1);
   EXPECT_STREQ(dest->GetName(), "dest");
   EXPECT_EQ(dest->GetNbinsX(), 4);
   EXPECT_EQ(dest->GetNbinsY(), 3);
   EXPECT_EQ(dest->GetXaxis()->GetXmin(), -2);
   EXPECT_EQ(dest->GetYaxis()->GetXmax(), 6);
   for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 3; ++j) EXPECT_EQ(dest->GetBinContent(i, j), 2 * Label(i, j) - (i + j));
   EXPECT_TRUE(OutsideRingIsVoid(*dest));
}

// When the counts already agree the grid is left alone, so the destination keeps its limits of 10
// to 13 although the source runs from -2 to 2. One map serves as both sources, which is allowed.
TEST(Add, TwoMapsIntoAMapOfEqualCountsKeepsItsLimits)
{
   auto m1 = MakeMap("m1", 3, -2, 2, 2, 0, 6, Label);
   auto dest = MakeMap("dest", 3, 10, 13, 2, 20, 22, [](int, int) { return 1.0; });
   dest->Add(m1.get(), m1.get(), 1, 1);
   EXPECT_EQ(dest->GetXaxis()->GetXmin(), 10);
   EXPECT_EQ(dest->GetYaxis()->GetXmax(), 22);
   EXPECT_EQ(dest->GetBinContent(3, 2), 2 * Label(3, 2)); // previous content does not enter
}

// Both sources have to be compared with each other before anything is written. Checking just the
// first against the destination would pass here, and the sum would then work on a second map with
// one row more.
TEST(Add, TwoSourcesOfDifferentCountsAreRefusedEvenWhenThisMapMatchesTheFirst)
{
   auto m1 = MakeUnitMap("m1", 3, 2, Label), m2 = MakeUnitMap("m2", 3, 3, Label);
   auto dest = MakeUnitMap("dest", 3, 2, [](int, int) { return 4.0; });
   const auto before = Contents(*dest);
   StderrCapture err;
   dest->Add(m1.get(), m2.get());
   EXPECT_EQ(err.Lines(), std::vector<std::string>{
                             "Error in Map2D::Add - two source histograms have different dimensions, cannot add them"});
   EXPECT_EQ(Contents(*dest), before);
}

TEST(NullMaps, AreRefusedWithOneLineAndChangeNothing)
{
   auto m = MakeUnitMap("n", 2, 2, Label);
   const auto before = Contents(*m);
   // Each case pairs a call with the single line it must write. The lambdas capture the map by
   // reference, so one map goes through all refusals and must still hold its first contents after
   // each.
   struct Case {
      std::function<void()> call;
      std::string line;
   };
   // The first two calls differ only in their second argument: a number selects the one-map Add, a
   // pointer the two-map Add. That is why their messages name the argument differently.
   const Case cases[] = {
      {[&] { m->Add(nullptr, 2); }, "Error in Map2D::Add - argument map is a null pointer."},
      {[&] { m->Add(nullptr, m.get()); }, "Error in Map2D::Add - first argument map is a null pointer."},
      {[&] { m->Add(m.get(), nullptr); }, "Error in Map2D::Add - second argument map is a null pointer."},
      {[&] { m->Mask(nullptr); }, "Error in Map2D::Mask - argument map is a null pointer."},
      {[&] { m->Fill(nullptr); }, "Error in Map2D::Fill - source map is a null pointer."},
   };
   for (const Case& c : cases) {
      StderrCapture err;
      c.call();
      EXPECT_EQ(err.Lines(), std::vector<std::string>{c.line});
      EXPECT_EQ(Contents(*m), before);
   }
}

// ---- Flood, Mask, ZeroSuppress --------------------------------------------------------------

TEST(Flood, DefaultBoundsCoverTheWholeMapVoidsIncluded)
{
   // Column 2 starts out void, which shows that Flood sets pixels by position and not by whether
   // they hold data.
   auto m = MakeUnitMap("f", 4, 3, [](int i, int) { return i == 2 ? 0.0 : 1.0; });
   m->Flood(5);
   for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 3; ++j) EXPECT_EQ(m->GetBinContent(i, j), 5);
   EXPECT_TRUE(OutsideRingIsVoid(*m));
}

TEST(Flood, ClosedRectangleOfPixelCentres)
{
   // Unit pixels: centres at 0.5, 1.5, ... The rectangle [1.5, 3.5] x [0.5, 1.5] holds the
   // centres of columns 2..4 and rows 1..2, its bounds lying exactly on centres.
   struct Case {
      double xlow, ylow, xhigh, yhigh;
      int i0, i1, j0, j1; // flooded block, empty when i0 > i1
   };
   const double inf = kInf;
   // The block is given in pixel numbers. A range of 1 to 0 matches no pixel, which is how the
   // cases without a flooded pixel are written. In the third case the bounds 1.6 and 2.4 fall
   // between the centres 1.5 and 2.5, so nothing is flooded although the rectangle overlaps
   // pixels.
   const Case cases[] = {
      {1.5, 0.5, 3.5, 1.5, 2, 4, 1, 2},
      {-inf, -inf, inf, inf, 1, 5, 1, 4},
      {1.6, 0.6, 2.4, 1.4, 1, 0, 1, 0}, // contains no pixel centre
      {3.5, 0, 1.5, 4, 1, 0, 1, 0},     // inverted
   };
   for (const Case& c : cases) {
      // A new map for each case, since the previous flood has already turned pixels into voids.
      auto m = MakeUnitMap("f", 5, 4, Label);
      // Flooding with 0 makes the change visible everywhere, because no label is 0.
      m->Flood(0, c.xlow, c.ylow, c.xhigh, c.yhigh);
      for (int i = 1; i <= 5; ++i)
         for (int j = 1; j <= 4; ++j) {
            const bool in = i >= c.i0 && i <= c.i1 && j >= c.j0 && j <= c.j1;
            EXPECT_EQ(m->GetBinContent(i, j), in ? 0.0 : Label(i, j)) << i << "," << j;
         }
   }
}

TEST(Mask, MismatchedMapIsRefused)
{
   auto m = MakeUnitMap("m", 3, 3, Label), other = MakeUnitMap("o", 3, 4, Label);
   const auto before = Contents(*m);
   StderrCapture err;
   m->Mask(other.get());
   EXPECT_EQ(err.Lines(), std::vector<std::string>{
                             "Error in Map2D::Mask - argument map has different pixel dimensions from the object "
                             "being masked."});
   EXPECT_EQ(Contents(*m), before);
}

TEST(Mask, SelectsByTheOtherMapsData)
{
   // this: void at (1,1); selector: void at (2, *), NaN at (3, 1).
   auto sel = MakeUnitMap("sel", 3, 2, [](int i, int) { return i == 2 ? 0.0 : 1.0; });
   // NaN is not equal to 0 and so counts as data in the selector: pixel (3, 1) must be treated
   // like those holding 1.
   sel->SetBinContent(3, 1, kNaN);
   auto fresh = [] {
      return MakeUnitMap("m", 3, 2, [](int i, int j) { return i == 1 && j == 1 ? 0.0 : Label(i, j); });
   };
   struct Case {
      int neg;
      double value;
      std::function<double(int, int)> expected;
   };
   // With neg at 0 the pixels where the selector has data are selected, and with any other neg,
   // negative ones included, those where it is void. Pixels not selected become 0. Selected ones
   // keep their content when value is 0 and are set to value otherwise, which is why the last case
   // turns even the void at (1, 1) into 2.
   const Case cases[] = {
      {0, 0, [](int i, int j) { return i == 2 || (i == 1 && j == 1) ? 0.0 : Label(i, j); }},
      {1, 0, [](int i, int j) { return i == 2 ? Label(i, j) : 0.0; }},
      {-3, 0, [](int i, int j) { return i == 2 ? Label(i, j) : 0.0; }},
      {0, 2, [](int i, int) { return i == 2 ? 0.0 : 2.0; }}, // voids of this map are set too
   };
   for (const Case& c : cases) {
      auto m = fresh();
      m->Mask(sel.get(), c.neg, c.value);
      for (int i = 1; i <= 3; ++i)
         for (int j = 1; j <= 2; ++j) EXPECT_EQ(m->GetBinContent(i, j), c.expected(i, j)) << c.neg << " " << i << j;
   }
}

TEST(ZeroSuppress, ReplacesDataBelowTheThreshold)
{
   const double values[] = {-5, 0, 0.5, 1, 2};
   struct Case {
      double zero;
      double expected[5];
   };
   // With threshold 1, -5 and 0.5 are replaced and counted, giving 2. The value 1 stays since it
   // is not below the threshold. The replacement 7 shows that the void is skipped: it is still 0
   // afterwards, whereas a replacement of 0 could not tell the difference.
   const Case cases[] = {{0, {0, 0, 0, 1, 2}}, {7, {7, 0, 7, 1, 2}}};
   for (const Case& c : cases) {
      auto m = MakeUnitMap("z", 5, 1, [&](int i, int) { return values[i - 1]; });
      EXPECT_EQ(m->ZeroSuppress(1, c.zero), 2);
      for (int i = 1; i <= 5; ++i) EXPECT_EQ(m->GetBinContent(i, 1), c.expected[i - 1]);
   }
   // A comparison with NaN is false, so NaN is never below the threshold; it is neither replaced
   // nor counted.
   auto n = MakeUnitMap("z", 2, 1, [](int, int) { return kNaN; });
   EXPECT_EQ(n->ZeroSuppress(1), 0);
   EXPECT_TRUE(std::isnan(n->GetBinContent(1, 1)));
}

// ---- Fill ------------------------------------------------------------------------------------

TEST(Fill, IdenticalGridCopiesDataAndKeepsPixelsWhereTheSourceIsVoid)
{
   // Data and voids alternate like a chessboard. The destination holds negative labels, so each
   // pixel shows whether it was copied from the source or kept.
   auto src = MakeMap("src", 4, -1, 1, 3, 2, 5, [](int i, int j) { return (i + j) % 2 ? Label(i, j) : 0.0; });
   auto m = MakeMap("m", 4, -1, 1, 3, 2, 5, [](int i, int j) { return -Label(i, j); });
   m->Fill(src.get());
   for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 3; ++j)
         EXPECT_NEAR(m->GetBinContent(i, j), (i + j) % 2 ? Label(i, j) : -Label(i, j), 1e-12) << i << "," << j;
}

TEST(Fill, IdenticalGridCopiesDataPixelsExactlyWhereCentresRound)
{
   // Limits whose pixel centres, taken through the coordinates, miss the source's centres by
   // a rounding at some pixels (checked first): the copy is still exact.
   const int n = 40;
   const double x0 = 0.1, x1 = 0.7, y0 = -1.9, y1 = 2.3;
   const double wx = (x1 - x0) / n, wy = (y1 - y0) / n;
   // Each term takes a pixel centre to its coordinate and back to a pixel position, as a
   // resampling would, and counts those that do not return to exactly k - 0.5.
   int rounded = 0;
   for (int k = 1; k <= n; ++k)
      rounded += ((((k - 0.5) * wx + x0) - x0) / wx != k - 0.5) + ((((k - 0.5) * wy + y0) - y0) / wy != k - 0.5);
   // Without at least one rounded centre the limits chosen above would not exercise anything, and
   // the exact comparison below would pass for a plain interpolation too.
   ASSERT_GT(rounded, 0);
   // Pixels with 7i + 3j divisible by 5 are void, for instance (1, 1) with 10. The other values
   // are mostly not exact binary fractions, so an interpolation with weights slightly off 0 and 1
   // would alter them.
   auto value = [](int i, int j) { return (i * 7 + j * 3) % 5 ? 0.1 * i + 3.7 * j + 1.0 / (i + j) : 0.0; };
   auto src = MakeMap("src", n, x0, x1, n, y0, y1, value);
   auto m = MakeMap("m", n, x0, x1, n, y0, y1, [](int i, int j) { return -1.0 - i - j; });
   // Fill raises the entry count by the number of pixels it sets. Voids of the source set nothing,
   // so the expected rise is the count of data pixels and not n * n.
   const double entries = m->GetEntries();
   long long data = 0;
   for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) data += value(i, j) != 0;
   m->Fill(src.get());
   for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j)
         EXPECT_EQ(m->GetBinContent(i, j), value(i, j) != 0 ? value(i, j) : -1.0 - i - j) << i << "," << j;
   EXPECT_TRUE(OutsideRingIsVoid(*m));
   EXPECT_EQ(m->GetEntries(), entries + data);
}

TEST(Fill, FromATwiceFinerSourceAveragesTheTwoPixelsEitherSide)
{
   // The term i * i curves the values along x, so averaging the wrong pair of fine pixels gives a
   // different result. The leading 1 keeps them all above 0, away from the rule for voids.
   auto src = MakeMap("fine", 8, 0, 4, 6, 0, 3, [](int i, int j) { return 1 + i * i + 3.0 * j; });
   auto m = MakeMap("coarse", 4, 0, 4, 3, 0, 3);
   m->Fill(src.get());
   for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 3; ++j) {
         auto s = [&](int a, int b) { return src->GetBinContent(a, b); };
         // The centre of a coarse pixel lies on the corner shared by four fine pixels, so each
         // weighs one quarter. For pixel (1, 1) these are 5, 8, 8 and 11, with the mean 8.
         const double expected =
            0.25 * (s(2 * i - 1, 2 * j - 1) + s(2 * i, 2 * j - 1) + s(2 * i - 1, 2 * j) + s(2 * i, 2 * j));
         EXPECT_NEAR(m->GetBinContent(i, j), expected, 1e-12);
      }
}

TEST(Fill, FromAWiderAlignedSourceCopiesItsInnerPixels)
{
   // The source begins one pixel lower on both axes with pixels of the same size, so centres
   // coincide with an offset of one: pixel (1, 1) takes Label(2, 2), which is 202.
   auto src = MakeMap("wide", 6, -1, 5, 5, -1, 4, Label);
   auto m = MakeMap("inner", 4, 0, 4, 3, 0, 3);
   m->Fill(src.get());
   for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 3; ++j) EXPECT_NEAR(m->GetBinContent(i, j), Label(i + 1, j + 1), 1e-12);
}

TEST(Fill, AllVoidSourceItselfAndUncoveredPixelsLeaveTheMapUnchanged)
{
   auto m = MakeMap("m", 5, 0, 5, 4, 0, 4, Label);
   const auto before = Contents(*m);
   // Made without a pixel function, this map is void throughout. Its different counts and limits
   // send Fill through the resampling rather than a copy between equal grids.
   auto empty = MakeMap("empty", 7, -1, 3, 2, 0, 9);
   m->Fill(empty.get());
   EXPECT_EQ(Contents(*m), before);
   // The map is read and written at once here. A result taken from neighbours that were already
   // overwritten would show as a change.
   m->Fill(m.get());
   for (int b = 0; b < m->GetSize(); ++b) EXPECT_NEAR(m->GetArray()[b], before[b], 1e-12);
   // A source far away covers no pixel centre of this map.
   auto far = MakeMap("far", 3, 100, 103, 3, 100, 103, Label);
   m->Fill(far.get());
   EXPECT_EQ(Contents(*m), before);
}

TEST(Fill, PixelsBeyondThePartlyCoveringSourceKeepTheirContent)
{
   // Source covers x in [0, 2]: pixel centres 0.5 and 1.5 inside, 2.5 and 3.5 outside.
   auto src = MakeMap("half", 2, 0, 2, 2, 0, 2, [](int, int) { return 3.0; });
   auto m = MakeMap("m", 4, 0, 4, 2, 0, 2, [](int, int) { return -1.0; });
   m->Fill(src.get());
   for (int j = 1; j <= 2; ++j) {
      EXPECT_EQ(m->GetBinContent(1, j), 3.0);
      EXPECT_EQ(m->GetBinContent(2, j), 3.0);
      EXPECT_EQ(m->GetBinContent(3, j), -1.0);
      EXPECT_EQ(m->GetBinContent(4, j), -1.0);
   }
   EXPECT_TRUE(OutsideRingIsVoid(*m));
}

// ---- Direct pixel access ----------------------------------------------------------------------

TEST(PixelAccess, ViewsAndTheStatisticsMatchBinByBinWrites)
{
   // Pixels written through the public view, then ContentsWritten, leave what SetBinContent
   // for each would: the same bins, entries and (recomputed) statistics. The view's rows
   // include the outside ring: bin (i, j) at Row(j)[i].
   auto viewed = MakeMap("viewed", 5, -1, 4, 3, 2, 8);
   auto direct = MakeMap("direct", 5, -1, 4, 3, 2, 8);
   // The entry count starts at 4 on both maps, to tell adding to the count from setting it: 15
   // written pixels have to give 19.
   viewed->SetEntries(4);
   direct->SetEntries(4);
   const Map2DPixels::Pixels P = Map2DPixels::PixelsOf(*viewed);
   // The stride is the five columns plus a ring bin on each side. Using the pixel count as the
   // stride would put each row after the first in the wrong place.
   ASSERT_EQ(P.stride, 7);
   for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 5; ++i) {
         P.Row(j)[i] = Label(i, j);
         direct->SetBinContent(i, j, Label(i, j));
      }
   // Writes through the view bypass the histogram, so its entry count and statistics know nothing
   // of them until this call. The number passed is how many pixels were written.
   Map2DPixels::ContentsWritten(*viewed, 15);
   EXPECT_EQ(Contents(*viewed), Contents(*direct));
   EXPECT_EQ(viewed->GetEntries(), direct->GetEntries());
   EXPECT_EQ(viewed->GetEntries(), 19);
   EXPECT_EQ(viewed->GetMean(1), direct->GetMean(1));
   EXPECT_EQ(viewed->GetMean(2), direct->GetMean(2));
   // The cast picks the read-only view, whose call operator takes the column first and then the
   // row, as GetBinContent does.
   const Map2DPixels::ConstPixels C = Map2DPixels::PixelsOf(static_cast<const TH2D&>(*viewed));
   EXPECT_EQ(C(4, 2), direct->GetBinContent(4, 2));
   // The widths follow from the limits: 5 units over 5 columns give 1, and 6 units over 3 rows
   // give 2. Pixels counts the 15 inside and leaves out the ring.
   const Map2DPixels::Grid g(*viewed);
   EXPECT_EQ(g.nx, 5);
   EXPECT_EQ(g.ny, 3);
   EXPECT_EQ(g.wx, 1.0);
   EXPECT_EQ(g.wy, 2.0);
   EXPECT_EQ(g.Pixels(), 15);
}

// ---- Messages and ROOT's error level ---------------------------------------------------------

TEST(Messages, FollowRootsErrorIgnoreLevel)
{
   const std::string error = "Error in Map2D::Add - argument map is a null pointer.";
   const std::string warning =
      "Warning in Map2D::Level - the map has data in fewer than two columns, there is no line to level; map left "
      "unchanged.";
   const std::string solverError = "Map2D::GreensFunction error - computing the Green's function with x0,y0 too close "
                                   "to the edge of the map, cannot continue.";
   const std::string report = "point 0: input 2.500000 output 2.500000";
   struct Case {
      Int_t level;
      bool errors, warnings, reports;
   };
   // Raising the level past kInfo silences the report, past kWarning the warning as well, and past
   // kError the errors too. The lowest setting, kUnset, behaves like kPrint.
   const Case cases[] = {{kUnset, true, true, true},       {kPrint, true, true, true},   {kInfo, true, true, true},
                         {kWarning, true, true, false},    {kError, true, false, false}, {kBreak, false, false, false},
                         {kSysError, false, false, false}, {kFatal, false, false, false}};
   const Int_t saved = gErrorIgnoreLevel;
   for (const Case& c : cases) {
      gErrorIgnoreLevel = c.level;
      // Data in column 3 alone is what makes Level give its warning, as it needs at least two
      // columns with data to fit a line.
      auto m = MakeUnitMap("m", 8, 8, [](int i, int) { return i == 3 ? 1.0 : 0.0; });
      // A single data pixel of 2.5 is the one fixed point of the solve. With nothing else to
      // match, the solution is 2.5 all over, which is why pixel (1, 1) can be checked at the end.
      auto lap = MakeUnitMap("lap", 5, 4, [](int i, int j) { return i == 4 && j == 2 ? 2.5 : 0.0; });
      std::vector<std::string> lines, out;
      {
         StderrCapture err;
         // These three calls give an error, a warning and an error in that order, and the expected
         // lines below are put together in the same order.
         m->Add(nullptr);
         m->Level();
         m->GreensFunction(0.5, 0.5);
         lines = err.Lines();
      }
      {
         StdoutCapture capture;
         lap->LaplaceSolve();
         out = capture.Lines();
      }
      // The level is a global of ROOT. It is put back before the checks so that neither they nor
      // the next round's setup runs with messages silenced.
      gErrorIgnoreLevel = saved;
      std::vector<std::string> expected;
      if (c.errors) expected.push_back(error);
      if (c.warnings) expected.push_back(warning);
      if (c.errors) expected.push_back(solverError);
      EXPECT_EQ(lines, expected) << "level " << c.level;
      EXPECT_EQ(out, c.reports ? std::vector<std::string>{report} : std::vector<std::string>{}) << "level " << c.level;
      EXPECT_EQ(lap->GetBinContent(1, 1), 2.5) << "level " << c.level; // the work is done all the same
   }
}

TEST(Messages, PublicWriterGivesTheLibrarysLines)
{
   // What a program built on the library writes through its message header: the library's
   // own form, one line each, line breaks inside the description written as blanks.
   const Int_t saved = gErrorIgnoreLevel;
   gErrorIgnoreLevel = kPrint;
   std::vector<std::string> lines;
   {
      StderrCapture err;
      // Both breaks in the description become blanks, the closing carriage return included, so the
      // expected line ends in one blank. The prefix Map2D:: is put before the name by the writer.
      Map2DMessages::ReportError("ReadFoo", "%s: line %d: %s", "a.foo", 12, "two\nlines\r");
      Map2DMessages::ReportWarning("ReadFoo", "%d points left out.", 3);
      lines = err.Lines();
   }
   gErrorIgnoreLevel = saved;
   // The parentheses around the vector are needed: the preprocessor splits macro arguments at
   // commas that only braces enclose.
   EXPECT_EQ(lines, (std::vector<std::string>{"Error in Map2D::ReadFoo - a.foo: line 12: two lines ",
                                              "Warning in Map2D::ReadFoo - 3 points left out."}));
}

TEST(Messages, QuietROOTDropsThisThreadsMessagesBelowItsLevel)
{
   // ROOT's own lines from this thread, with no quieting, the default quieting (below kBreak)
   // and one that drops system errors too (below kFatal); nested, the inner one's level holds
   // while it lives and the outer one's after.
   const std::string info = "Info in <where>: an info", warning = "Warning in <where>: a warning",
                     error = "Error in <where>: an error",
                     sysError = std::string("SysError in <where>: a system error ") + std::strerror(ENOENT);
   auto writeEach = [] {
      ::Info("where", "an info");
      ::Warning("where", "a warning");
      ::Error("where", "an error");
      // SysError appends the text for the current errno. It is set right before the call, as the
      // three messages written ahead of it may have changed it.
      errno = ENOENT;
      ::SysError("where", "a system error");
   };
   const Int_t saved = gErrorIgnoreLevel;
   // ROOT's own filter is opened fully, so any line that goes missing below was dropped by a
   // QuietROOT object.
   gErrorIgnoreLevel = kPrint;
   std::vector<std::string> none, quiet, quieter, nestedInner, nestedOuter, after;
   {
      StderrCapture err;
      writeEach();
      none = err.Lines();
   }
   {
      StderrCapture err;
      Map2DMessages::QuietROOT q;
      writeEach();
      quiet = err.Lines();
   }
   {
      StderrCapture err;
      Map2DMessages::QuietROOT q(kFatal);
      writeEach();
      quieter = err.Lines();
   }
   {
      // The outer object lives through two measurements: once with the inner one in force and once
      // after that has ended. The inner block must close before the second writeEach, or the inner
      // level would still hold.
      Map2DMessages::QuietROOT outer(kError);
      {
         StderrCapture err;
         Map2DMessages::QuietROOT inner(kFatal);
         writeEach();
         nestedInner = err.Lines();
      }
      StderrCapture err;
      writeEach();
      nestedOuter = err.Lines();
   }
   {
      // With no QuietROOT object left, all four lines have to come back, which shows that the last
      // destructor restores the normal output.
      StderrCapture err;
      writeEach();
      after = err.Lines();
   }
   gErrorIgnoreLevel = saved;
   const std::vector<std::string> all = {info, warning, error, sysError};
   EXPECT_EQ(none, all);
   // The default threshold is kBreak, and a system error ranks above it, so that line alone gets
   // through.
   EXPECT_EQ(quiet, std::vector<std::string>{sysError});
   EXPECT_EQ(quieter, std::vector<std::string>{});
   EXPECT_EQ(nestedInner, std::vector<std::string>{});
   // After the inner object is gone the outer one's level of kError applies again, which lets the
   // error and the system error pass and holds back the other two.
   EXPECT_EQ(nestedOuter, (std::vector<std::string>{error, sysError}));
   EXPECT_EQ(after, all);
}

TEST(Messages, QuietROOTNotesErrorsEvenWhenItDropsThem)
{
   // Infos and warnings are not errors; an error, dropped, is noted, and an enclosing object
   // sees what an inner one noted. Every message dropped: fatal ones too, noted as errors.
   const Int_t saved = gErrorIgnoreLevel;
   gErrorIgnoreLevel = kPrint;
   StderrCapture err;
   // The answers are kept in variables and checked after the level is restored, since the
   // QuietROOT objects that give them are gone by then.
   bool mild, severe, outerAfterInner, outerBefore, everything;
   {
      Map2DMessages::QuietROOT q;
      ::Info("where", "an info");
      ::Warning("where", "a warning");
      mild = q.ErrorSeen();
      ::Error("where", "an error");
      severe = q.ErrorSeen();
   }
   {
      Map2DMessages::QuietROOT outer;
      outerBefore = outer.ErrorSeen();
      {
         Map2DMessages::QuietROOT inner(kFatal);
         ::Error("where", "an error");
      }
      // The inner object has already ended, so its note must have been handed on to the enclosing
      // one. Code that wraps a larger step can thus learn of an error inside a nested quiet
      // section.
      outerAfterInner = outer.ErrorSeen();
   }
   {
      // ROOT's default handler ends the process on a fatal message. Dropping it has to prevent
      // that as well, so reaching the next line is already part of the test.
      Map2DMessages::QuietROOT q(Map2DMessages::QuietROOT::kEveryMessage);
      ::Fatal("where", "a fatal error, dropped: the process goes on");
      everything = q.ErrorSeen();
   }
   const std::vector<std::string> lines = err.Lines();
   gErrorIgnoreLevel = saved;
   EXPECT_FALSE(mild);
   EXPECT_TRUE(severe);
   EXPECT_FALSE(outerBefore);
   EXPECT_TRUE(outerAfterInner);
   EXPECT_TRUE(everything);
   EXPECT_EQ(lines, std::vector<std::string>{});
}

TEST(Messages, QuietROOTLeavesOtherThreadsMessagesAlone)
{
   const Int_t saved = gErrorIgnoreLevel;
   gErrorIgnoreLevel = kPrint;
   std::vector<std::string> lines;
   {
      StderrCapture err;
      // The object applies to the thread that made it. A process-wide filter would also swallow
      // the line that the second thread writes while this object is alive.
      Map2DMessages::QuietROOT quiet;
      ::Error("here", "dropped");
      std::thread other([] { ::Error("there", "written"); });
      // Joining first makes sure the other thread has finished writing before the captured text is
      // read.
      other.join();
      lines = err.Lines();
   }
   gErrorIgnoreLevel = saved;
   EXPECT_EQ(lines, std::vector<std::string>{"Error in <there>: written"});
}

// ---- Maps whose pixel array no longer matches their axes ---------------------------------------

namespace {

// Every operation, called on self with the maps good and other as its arguments where it takes
// any (the one named by argument being other).
struct OperationCase {
   // This name is also the function name expected in the error line, so it has to match the
   // operation's own spelling.
   const char* op;
   // The operation's result where it has a number or flag for one, else 0.
   std::function<double(Map2D& self, Map2D* good, Map2D* other)> call;
   const char* argument; // the name the argument is given in the line, null when none is passed
};

const std::vector<OperationCase>& EveryOperation()
{
   // Operations without a number to return use the comma operator to yield 0, which lets one
   // signature serve them all. Resize and Profile return a reference to a new map or profile, so
   // their entries delete it; this must work even when the operation is refused. An operation with
   // several map arguments may appear more than once to test different positions.
   static const std::vector<OperationCase> cases = {
      {"Add", [](Map2D& s, Map2D*, Map2D* o) { return (s.Add(o, 2), 0.0); }, "argument map"},
      {"Add", [](Map2D& s, Map2D* g, Map2D* o) { return (s.Add(o, g, 1, 1), 0.0); }, "first argument map"},
      {"Add", [](Map2D& s, Map2D* g, Map2D* o) { return (s.Add(g, o, 1, 1), 0.0); }, "second argument map"},
      {"Fill", [](Map2D& s, Map2D*, Map2D* o) { return (s.Fill(o), 0.0); }, "source map"},
      {"Mask", [](Map2D& s, Map2D*, Map2D* o) { return (s.Mask(o), 0.0); }, "argument map"},
      {"Correlation", [](Map2D& s, Map2D*, Map2D* o) { return double(s.Correlation(o)); }, "argument map"},
      {"Curl", [](Map2D& s, Map2D* g, Map2D* o) { return double(s.Curl(o, g)); }, "Vx"},
      {"TotalCurl", [](Map2D& s, Map2D* g, Map2D* o) { return double(s.TotalCurl(g, o)); }, "Vy"},
      {"Divergence", [](Map2D& s, Map2D* g, Map2D* o) { return double(s.Divergence(o, g)); }, "Vx"},
      {"Uncurl", [](Map2D& s, Map2D* g, Map2D* o) { return (s.Uncurl(g, o, 0), 0.0); }, "Vy"},
      {"Gradient", [](Map2D& s, Map2D* g, Map2D* o) { return (s.Gradient(g, o), 0.0); }, "Vy"},
      {"PoissonIter", [](Map2D& s, Map2D*, Map2D* o) { return double(s.PoissonIter(o)); }, "source map"},
      {"PoissonSolve", [](Map2D& s, Map2D*, Map2D* o) { return double(s.PoissonSolve(o)); }, "source map"},
      {"LaplaceSolve", [](Map2D& s, Map2D*, Map2D* o) { return double(s.LaplaceSolve(o)); }, "mask"},
      {"Flood", [](Map2D& s, Map2D*, Map2D*) { return (s.Flood(1), 0.0); }, nullptr},
      {"ZeroSuppress", [](Map2D& s, Map2D*, Map2D*) { return (s.ZeroSuppress(3), 0.0); }, nullptr},
      {"FillVoids", [](Map2D& s, Map2D*, Map2D*) { return (s.FillVoids(), 0.0); }, nullptr},
      {"Smear", [](Map2D& s, Map2D*, Map2D*) { return (s.Smear(1, 1), 0.0); }, nullptr},
      {"Shift", [](Map2D& s, Map2D*, Map2D*) { return (s.Shift(1, 0), 0.0); }, nullptr},
      {"Center", [](Map2D& s, Map2D*, Map2D*) { return (s.Center(), 0.0); }, nullptr},
      {"Level", [](Map2D& s, Map2D*, Map2D*) { return (s.Level(), 0.0); }, nullptr},
      {"Normalize", [](Map2D& s, Map2D*, Map2D*) { return (s.Normalize(), 0.0); }, nullptr},
      {"Rotate", [](Map2D& s, Map2D*, Map2D*) { return (s.Rotate(0, 0, 90, 1), 0.0); }, nullptr},
      {"Rescale", [](Map2D& s, Map2D*, Map2D*) { return (s.Rescale(2, 2), 0.0); }, nullptr},
      {"Resize", [](Map2D& s, Map2D*, Map2D*) { return (delete &s.Resize(2, 2, 6, 6), 0.0); }, nullptr},
      {"Despeckle", [](Map2D& s, Map2D*, Map2D*) { return double(s.Despeckle(3)); }, nullptr},
      {"Despike", [](Map2D& s, Map2D*, Map2D*) { return double(s.Despike(0.5, 2)); }, nullptr},
      {"GetSilhouette", [](Map2D& s, Map2D*, Map2D*) { return (s.GetSilhouette(), 0.0); }, nullptr},
      {"GreensFunction", [](Map2D& s, Map2D*, Map2D*) { return double(s.GreensFunction(5, 5)); }, nullptr},
      {"Profile", [](Map2D& s, Map2D*, Map2D*) { return (delete &s.Profile("mismatchprof"), 0.0); }, nullptr},
      {"RemovePolynomial", [](Map2D& s, Map2D*, Map2D*) { return (s.RemovePolynomial(1, 1), 0.0); }, nullptr},
      {"HeightParameters", [](Map2D& s, Map2D*, Map2D*) { return s.HeightParameters().n; }, nullptr},
   };
   return cases;
}

} // namespace

TEST(ArrayAndAxes, AMapWhoseAxisWasChangedIsRefusedByEveryOperation)
{
   // An axis set anew on a 10 x 10 map: its axes ask for 22 x 12 bins, its array holds 144.
   const std::string mismatch = " does not match its axes: its pixel array holds 144 bins where 20 x 10 pixels need "
                                "264 (an axis was changed after the map was made; SetBins changes both).";
   auto value = [](int i, int j) { return 1.0 + (i * 3 + j) % 7; };
   for (const OperationCase& c : EveryOperation()) {
      // As this map (every case), then as the argument named.
      for (const bool asArgument : {false, true}) {
         // Operations that take no map have nothing to change in the second round.
         if (asArgument && !c.argument) continue;
         auto self = MakeUnitMap("self", 10, 10, value);
         auto good = MakeUnitMap("good", 10, 10, value);
         auto other = MakeUnitMap("other", 10, 10, value);
         Map2D* changed = asArgument ? other.get() : self.get();
         // Setting the axis alone gives 20 columns but does not resize the array. The axes now
         // call for (20 + 2) * (10 + 2) = 264 bins while the array keeps (10 + 2) * (10 + 2) =
         // 144, so an operation trusting the axes would run past its end.
         changed->GetXaxis()->Set(20, 0, 20);
         // The contents are saved after the axis is changed, so that the later comparison is
         // between arrays in the same state.
         const auto before = Contents(*self), beforeGood = Contents(*good), beforeOther = Contents(*other);
         StderrCapture err;
         const double result = c.call(*self, good.get(), other.get());
         const std::string who = asArgument ? c.argument : "this map";
         // A refused operation returns 0, or a false flag, which converts to 0.
         EXPECT_EQ(result, 0) << c.op << " " << who;
         EXPECT_EQ(err.Lines(),
                   std::vector<std::string>{"Error in Map2D::" + std::string(c.op) + " - " + who + mismatch})
            << c.op << " " << who;
         EXPECT_EQ(Contents(*self), before) << c.op << " " << who;
         EXPECT_EQ(Contents(*good), beforeGood) << c.op << " " << who;
         EXPECT_EQ(Contents(*other), beforeOther) << c.op << " " << who;
      }
   }
}

// A map holding entries in its buffer (TH1::SetBuffer) is taken with them: each operation, with
// this map or its argument buffered, gives what it gives on maps holding the same entries in
// their pixels, lines included; and a Fill afterwards adds to the result, where a buffer left
// behind would have refilled the map from its old entries. Both kinds of buffer: entries still
// pending, and entries already filled in by a read of a bin (which the framework keeps in the
// buffer to fill again).
TEST(EntryBuffers, EveryOperationTakesTheBufferedEntriesAndKeepsItsResult)
{
   auto value = [](int i, int j) { return 1.0 + (i * 3 + j) % 7; };
   // The entries, at pixel centres of the unit grid (pixel (i, j) at (i - 0.5, j - 0.5)).
   struct Entry {
      double x, y, w;
   };
   // The first entry falls in pixel (3, 4) and adds 0.5 there. The weights differ and one is
   // negative, so entries that are lost, doubled or misplaced change the contents.
   const Entry entries[] = {{2.5, 3.5, 0.5}, {4.5, 4.5, 2}, {6.5, 1.5, -1}, {9.5, 9.5, 3}};
   auto fill = [&](Map2D& m) {
      for (const Entry& e : entries) m.Fill(e.x, e.y, e.w);
   };
   for (const bool readFirst : {false, true})
      for (const OperationCase& c : EveryOperation())
         for (const bool asArgument : {false, true}) {
            if (asArgument && !c.argument) continue;
            const std::string what = std::string(c.op) +
                                     (asArgument ? " on a buffered " + std::string(c.argument) : " on a buffered map") +
                                     (readFirst ? ", read before" : "");
            // The same call on plain maps, then on maps of which one holds the entries in a buffer.
            std::vector<double> result;
            // Index 0 holds the run on plain maps and index 1 the run with a buffer. All
            // comparisons after the loop are between these two.
            std::vector<std::vector<double>> afterFill, goodAfter, otherAfter;
            std::vector<std::vector<std::string>> lines;
            for (const bool buffered : {false, true}) {
               auto self = MakeUnitMap("self", 10, 10, value);
               auto good = MakeUnitMap("good", 10, 10, value);
               auto other = MakeUnitMap("other", 10, 10, value);
               Map2D& target = asArgument ? *other : *self;
               // The buffer is set after the map's pixels exist, so it holds only the entries
               // filled next. Its room for 100 entries is far above the four used, so it does not
               // overflow and empty itself.
               if (buffered) target.SetBuffer(100);
               fill(target);
               if (buffered) {
                  // This confirms that the entries really are in a buffer; otherwise both runs
                  // would be the same and the test would show nothing.
                  ASSERT_NE(target.GetBuffer(), nullptr) << what;
                  // Reading any bin makes ROOT fill the pending entries into the pixels while it
                  // keeps the buffer. An operation that then emptied the buffer once more on top
                  // of its result would count them twice.
                  if (readFirst) target.GetBinContent(1, 1);
               }
               StderrCapture err;
               result.push_back(c.call(*self, good.get(), other.get()));
               lines.push_back(err.Lines());
               // One more entry of weight 4 in pixel (1, 1). If the buffer had survived the
               // operation, this Fill would go into it and the next read would rebuild the map
               // from the old entries, losing the result.
               self->Fill(0.5, 0.5, 4);
               afterFill.push_back(Contents(*self));
               goodAfter.push_back(Contents(*good));
               otherAfter.push_back(Contents(*other));
               // The operation must have dropped the buffer of the map that had one, whether that
               // was this map or its argument.
               EXPECT_EQ(target.GetBuffer(), nullptr) << what;
            }
            EXPECT_EQ(lines[1], lines[0]) << what;
            // NaN is unequal to itself, so two runs that both return it need a check of their own
            // to count as equal.
            EXPECT_TRUE(result[1] == result[0] || (std::isnan(result[0]) && std::isnan(result[1]))) << what;
            EXPECT_EQ(afterFill[1], afterFill[0]) << what;
            EXPECT_EQ(goodAfter[1], goodAfter[0]) << what;
            EXPECT_EQ(otherAfter[1], otherAfter[0]) << what;
         }
}

TEST(ArrayAndAxes, NonFiniteLimitsBringNoLineOfROOTsOwn)
{
   // Limits set silently (TAxis::SetLimits); Resize reports its own line only, and its one
   // void pixel keeps the axis the map has; PoissonIter's work map takes the limits silently,
   // and with a source the sweep refuses the pixel size in a line of its own, changing nothing.
   const double kInf = std::numeric_limits<double>::infinity();
   struct Case {
      const char* what;
      double x0, x1, y0, y1;
      const char* sizes;
   };
   // The text for the pixel sizes follows from the width, (high - low) / 10: NaN in a limit gives
   // nan, an infinite limit gives inf, and the axis left at 0 to 10 gives 1.
   const Case cases[] = {{"NaN low x", kNaN, 10, 0, 10, "nan by 1"},
                         {"infinite high x", 0, kInf, 0, 10, "inf by 1"},
                         {"infinite low y", 0, 10, -kInf, 10, "1 by inf"},
                         {"NaN high y", 0, 10, 0, kNaN, "1 by nan"}};
   for (const Case& c : cases) {
      auto m =
         MakeUnitMap("m", 10, 10, [](int i, int j) { return i == 1 || j == 1 || i == 10 || j == 10 ? 1.0 : 0.0; });
      m->GetXaxis()->SetLimits(c.x0, c.x1);
      m->GetYaxis()->SetLimits(c.y0, c.y1);
      auto rho = MakeUnitMap("rho", 10, 10, [](int, int) { return 1.0; });
      // The source gets the same limits as the map, so the refusal can only come from the pixel
      // size and not from a difference between the two grids.
      rho->GetXaxis()->SetLimits(c.x0, c.x1);
      rho->GetYaxis()->SetLimits(c.y0, c.y1);
      // Resize is run with its last argument at 0 and at 1, and both ways of giving the bounds
      // must end in the same refusal.
      for (const int pixels : {0, 1}) {
         StderrCapture err;
         std::unique_ptr<Map2D> r(&m->Resize(2, 2, 6, 6, pixels));
         EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::Resize - the bounds give no map of 1 to "
                                                         "134217728 pixels; returning a map of one void pixel."})
            << c.what << " pixels " << pixels;
         // The one-pixel result is asserted first, as the checks after it read that pixel and its
         // axes.
         ASSERT_EQ(r->GetNbinsX() * r->GetNbinsY(), 1) << c.what;
         EXPECT_EQ(r->GetBinContent(1, 1), 0) << c.what;
         // An axis of the result has finite limits exactly when the map's own axis had them: the
         // refusal does not replace a bad limit, nor spoil the axis that was in order.
         EXPECT_EQ(std::isfinite(r->GetXaxis()->GetXmin()) && std::isfinite(r->GetXaxis()->GetXmax()),
                   std::isfinite(c.x0) && std::isfinite(c.x1))
            << c.what;
         EXPECT_EQ(std::isfinite(r->GetYaxis()->GetXmin()) && std::isfinite(r->GetYaxis()->GetXmax()),
                   std::isfinite(c.y0) && std::isfinite(c.y1))
            << c.what;
      }
      const auto before = Contents(*m);
      StderrCapture err;
      // The call without a source has to stay silent. The single line expected below belongs to
      // the second call, and the capture covers both.
      m->PoissonIter();
      EXPECT_EQ(m->PoissonIter(rho.get()), 0) << c.what;
      EXPECT_EQ(err.Lines(),
                std::vector<std::string>{std::string("Error in Map2D::PoissonIter - pixels of ") + c.sizes +
                                         " give the five-point Laplacian no finite coefficients; the map "
                                         "is unchanged."})
         << c.what;
      EXPECT_EQ(Contents(*m), before) << c.what;
   }
}
