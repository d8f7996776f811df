// Map2DIO: every reader round-trips through its writer bit for bit, infers XYZ grids, turns
// NaN and no-data markers into voids, and rejects each kind of malformed file with one line.
#include "Map2DIO.h"
#include "TestUtil.h"

#include <TCanvas.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH1D.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TH2Poly.h>
#include <TError.h>
#include <TROOT.h>
#include <TSystem.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testutil::StderrCapture;

namespace {

// NaN compares unequal to everything, itself included, so pixels that may hold it are checked
// through SameBits and not through EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fixture gives each test suite one scratch folder, shared by the suite's tests, so files stay
// behind from one test to the next and a reused name overwrites or collides. GwyTest inherits the
// set-up and tear-down but is a suite of its own, so googletest makes the folder afresh for it and
// removes it again after its last test.
class IOTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // The process id keeps two runs of the test program on one machine out of each other's
      // files.
      dir_ = "/tmp/map2d-test-io-" + std::to_string(getpid());
      gSystem->mkdir(dir_.c_str(), kTRUE);
   }
   static void TearDownTestSuite() { gSystem->Exec(("rm -rf " + dir_).c_str()); }

   static std::string Path(const std::string& name) { return dir_ + "/" + name; }
   static std::string Write(const std::string& name, const std::string& text)
   {
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the path is handed to a reader. Binary mode lets CR LF endings and NUL bytes reach
      // the file as given.
      std::ofstream(Path(name), std::ios::binary) << text;
      return Path(name);
   }
   // Static because the suite's set-up and tear-down run without a fixture object, and because a
   // new fixture object is made for each test.
   static std::string dir_;
};
std::string IOTest::dir_;

Map2DIO::ReadOptions ReadOptionsWithSkip(long rows)
{
   Map2DIO::ReadOptions o;
   o.skipRows = rows;
   return o;
}

bool SameBits(double a, double b)
{
   // Comparing the bytes tells -0.0 from 0.0, which == takes as equal, and lets a NaN match a NaN
   // of the same payload, which == would refuse.
   return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every bin, the outside ring included, holds the same bits.
::testing::AssertionResult SamePixels(const TH2D& a, const TH2D& b)
{
   // Only the pixel counts are compared here, not the axis limits. Tests that care about limits
   // check them on their own, since an inferred grid or a Gwyddion file may give limits that
   // differ in the last bits.
   if (a.GetNbinsX() != b.GetNbinsX() || a.GetNbinsY() != b.GetNbinsY())
      return ::testing::AssertionFailure() << "grids differ";
   // Indices 0 and n + 1 are ROOT's underflow and overflow bins. A 7 x 4 map is therefore compared
   // over 9 x 6 = 54 cells, and a reader that put a value into the ring would be caught.
   for (int j = 0; j <= a.GetNbinsY() + 1; ++j)
      for (int i = 0; i <= a.GetNbinsX() + 1; ++i)
         if (!SameBits(a.GetBinContent(i, j), b.GetBinContent(i, j)))
            return ::testing::AssertionFailure()
                   << "pixel (" << i << ", " << j << "): " << a.GetBinContent(i, j) << " vs " << b.GetBinContent(i, j);
   return ::testing::AssertionSuccess();
}

// A 7 x 4 map over an awkward region, with voids (one of negative zero), a NaN, negative
// values and values that need all 17 digits.
std::unique_ptr<Map2D> Awkward(const char* name = "awkward")
{
   // The indices count from 1. No pixel comes out as zero by accident, as i * 0.1 = j / 3 would
   // need i = 10 at j = 3; the only voids are those set below. Odd rows hold ordinary sizes, (1,
   // 1) giving 0.1 - 1/3 = -0.233 before it is overwritten, and even rows are scaled by -1e-7, so
   // both signs and very different magnitudes occur in one map.
   auto m = testutil::MakeMap(name, 7, -1.3, 0.1, 4, 2.0 / 3.0, 5.1,
                              [](int i, int j) { return (i * 0.1 - j / 3.0) * (j % 2 ? 1 : -1e-7); });
   m->SetTitle("awkward;x [mm];y [mm];z [nm]");
   m->SetBinContent(2, 3, 0);
   // Negative zero counts as a void, yet its sign has to survive a round trip, which SamePixels
   // checks. A text writer that printed a plain 0 for it would fail.
   m->SetBinContent(5, 1, -0.0);
   m->SetBinContent(7, 4, kNaN);
   m->SetBinContent(1, 1, 4.9406564584124654e-324); // the smallest subnormal
   // The largest finite magnitude of a double: one rounding upwards in a writer's digits would
   // turn it into an infinity or an out-of-range number.
   m->SetBinContent(6, 2, -1.7976931348623157e308);
   return m;
}

// ---- Round trips ---------------------------------------------------------------------------------

struct Format {
   // The name labels the failure trace and forms the test file's extension, as in "round.matrix".
   // Tests also compare it with "gwy" and "root" to pick what they expect, so renaming an entry
   // changes those checks. The callbacks call one given reader or writer, so the extension does
   // not choose the format.
   const char* name;
   std::function<bool(const Map2D&, const std::string&)> write;
   // Returns a new map that the caller owns, or null when the file is refused; callers put it into
   // a unique_ptr at once.
   std::function<Map2D*(const std::string&, const Map2DIO::ReadOptions&)> read;
   // False for Gwyddion, whose writer callback replaces the axis titles before saving, so the
   // original ones cannot come back.
   bool keepsAxisTitles;
};

// Yields four formats, and a fifth when the build supports Gwyddion, so a loop over the result
// covers whatever the build can do.
std::vector<Format> Formats()
{
   Map2DIO::WriteOptions top;
   // The third entry captures this object by value, because the lambdas live on in the returned
   // vector after this function has ended.
   top.topRowFirst = true;
   std::vector<Format> f = {
      {"xyz", [](const Map2D& m, const std::string& p) { return Map2DIO::WriteXYZ(m, p); },
       [](const std::string& p, const Map2DIO::ReadOptions& o) { return Map2DIO::ReadXYZ(p, o); }, true},
      {"matrix", [](const Map2D& m, const std::string& p) { return Map2DIO::WriteMatrix(m, p); },
       [](const std::string& p, const Map2DIO::ReadOptions& o) { return Map2DIO::ReadMatrix(p, o); }, true},
      {"matrix-top-first", [top](const Map2D& m, const std::string& p) { return Map2DIO::WriteMatrix(m, p, top); },
       [](const std::string& p, const Map2DIO::ReadOptions& o) {
          // The options arrive const, so a copy gets the row order that matches the writer's.
          // Without it the reader would take the first line as the lowest row and the map would
          // come back upside down.
          Map2DIO::ReadOptions t = o;
          t.topRowFirst = true;
          return Map2DIO::ReadMatrix(p, t);
       },
       true},
      {"root", [](const Map2D& m, const std::string& p) { return Map2DIO::WriteROOT(m, p, "saved"); },
       [](const std::string& p, const Map2DIO::ReadOptions& o) { return Map2DIO::ReadROOT(p, "saved", o); }, true},
   };
   if (Map2DIO::GwySupported())
      f.push_back({"gwy",
                   [](const Map2D& m, const std::string& p) {
                      // In base units, which Gwyddion keeps as they are (a prefix scales the numbers).
                      Map2D base(m);
                      // The copy shares the original's name, so it is kept out of any ROOT
                      // directory, where it could clash with a histogram of that name.
                      base.SetDirectory(nullptr);
                      // With the titles left at mm and nm the writer would multiply x and y by
                      // 1e-3 and z by 1e-9, and the rounding would spoil a comparison bit for bit.
                      // Units without a prefix leave the numbers alone.
                      base.GetXaxis()->SetTitle("x [m]");
                      base.GetYaxis()->SetTitle("y [m]");
                      base.GetZaxis()->SetTitle("z [A]");
                      return Map2DIO::WriteGwy(base, p);
                   },
                   [](const std::string& p, const Map2DIO::ReadOptions& o) { return Map2DIO::ReadGwy(p, -1, o); },
                   false});
   return f;
}

TEST_F(IOTest, EveryFormatRoundTripsBitForBit)
{
   auto original = Awkward();
   for (const Format& f : Formats()) {
      SCOPED_TRACE(f.name);
      const std::string file = Path(std::string("round.") + f.name);
      // Capturing starts before the write, so a warning from either the writer or the reader fails
      // the check that nothing was printed.
      StderrCapture err;
      ASSERT_TRUE(f.write(*original, file));
      Map2DIO::ReadOptions exact;
      exact.nanIsVoid = false; // NaN stays data, as in the map written
      std::unique_ptr<Map2D> back(f.read(file, exact));
      EXPECT_TRUE(err.Lines().empty());
      ASSERT_TRUE(back);
      EXPECT_TRUE(SamePixels(*original, *back));
      EXPECT_EQ(back->GetXaxis()->GetXmin(), -1.3);
      EXPECT_EQ(back->GetYaxis()->GetXmin(), 2.0 / 3.0);
      // Gwyddion stores the offset and the size, so its high edge is offset + size.
      const bool sized = std::string(f.name) == "gwy";
      // The expected value repeats the sum in the same order as offset plus size, because -1.3 +
      // 1.4 in doubles need not give exactly the double nearest 0.1, and EXPECT_EQ allows no
      // tolerance.
      EXPECT_EQ(back->GetXaxis()->GetXmax(), sized ? -1.3 + (0.1 - -1.3) : 0.1);
      EXPECT_EQ(back->GetYaxis()->GetXmax(), sized ? 2.0 / 3.0 + (5.1 - 2.0 / 3.0) : 5.1);
      EXPECT_STREQ(back->GetTitle(), "awkward");
      if (f.keepsAxisTitles) {
         EXPECT_STREQ(back->GetXaxis()->GetTitle(), "x [mm]");
         EXPECT_STREQ(back->GetZaxis()->GetTitle(), "z [nm]");
      }
      // The unique_ptr owns the map. If a ROOT directory held it too, it could be deleted twice.
      EXPECT_EQ(back->GetDirectory(), nullptr);
      EXPECT_EQ(back->GetEntries(), 26); // the data pixels: 28 less the two voids (NaN is data)
   }
}

TEST_F(IOTest, NaNAndTheNoDataMarkerBecomeVoidsByDefault)
{
   auto original = Awkward();
   // This pixel held data, 0.3 - 1 = -0.7, so the marker takes one more pixel from the count than
   // the NaN alone does.
   original->SetBinContent(3, 3, -9999);
   for (const Format& f : Formats()) {
      SCOPED_TRACE(f.name);
      const std::string file = Path(std::string("voids.") + f.name);
      ASSERT_TRUE(f.write(*original, file));
      Map2DIO::ReadOptions options;
      options.hasNoData = true;
      options.noData = -9999;
      std::unique_ptr<Map2D> back(f.read(file, options));
      ASSERT_TRUE(back);
      EXPECT_EQ(back->GetBinContent(7, 4), 0);
      EXPECT_EQ(back->GetBinContent(3, 3), 0);
      // The smallest subnormal lies next to zero but is data. A reader that tested for voids with
      // a tolerance would lose it here.
      EXPECT_TRUE(SameBits(back->GetBinContent(1, 1), original->GetBinContent(1, 1)));
      EXPECT_EQ(back->GetEntries(), 24); // 28 less the two voids, the NaN and the marker
   }
}

TEST_F(IOTest, MatrixRowsRunFromTheLowestYUnlessTopRowFirst)
{
   const std::string file = Write("rows.txt", "1 2 3\n4 5 6\n");
   const Map2DIO::Region region{0, 3, 0, 2};
   std::unique_ptr<Map2D> low(Map2DIO::ReadMatrix(file, region));
   ASSERT_TRUE(low);
   EXPECT_EQ(low->GetBinContent(1, 1), 1); // the first line is the row at the lowest y
   EXPECT_EQ(low->GetBinContent(3, 2), 6);
   Map2DIO::ReadOptions top;
   top.topRowFirst = true;
   std::unique_ptr<Map2D> high(Map2DIO::ReadMatrix(file, region, top));
   ASSERT_TRUE(high);
   EXPECT_EQ(high->GetBinContent(1, 2), 1);
   EXPECT_EQ(high->GetBinContent(3, 1), 6);
   // The file holds no title or name, so the map is called after the file without its folder and
   // extension.
   EXPECT_STREQ(low->GetName(), "rows");
}

// ---- Reading foreign text files --------------------------------------------------------------------

TEST_F(IOTest, XYZGridIsInferredFromPointsInAnyOrder)
{
   // Nodes at x = 1.0, 1.25, ..., 2.0 (five) and y = -1, -0.5 (two); two nodes missing, a
   // column (x = 1.5) entirely missing, the points shuffled, with commas and CR LF endings.
   const std::string file = Write("shuffled.csv", "# exported\r\n"
                                                  "2.0, -0.5, 9\r\n"
                                                  "1.0, -1, 1\r\n"
                                                  "1.25; -1; 2\r\n"
                                                  "1.75 -1 4\r\n"
                                                  "\r\n"
                                                  "1.0\t-0.5\t6\r\n"
                                                  "2.0, -1, 5,\r\n");
   // The lines mix commas, semicolons, blanks and tabs, and the last one ends in a comma. All of
   // these pass, whereas an empty field between two commas is refused in the table of malformed
   // files.
   std::unique_ptr<Map2D> m(Map2DIO::ReadXYZ(file));
   ASSERT_TRUE(m);
   ASSERT_EQ(m->GetNbinsX(), 5);
   ASSERT_EQ(m->GetNbinsY(), 2);
   // Points are pixel centres, so the limits lie half a step beyond the outermost ones. The x step
   // is 0.25, found between 1.0 and 1.25 even though 1.5 never occurs: 1.0 - 0.125 = 0.875 and 2.0
   // + 0.125 = 2.125. In y the step is 0.5, which gives -1.25 and -0.25.
   EXPECT_DOUBLE_EQ(m->GetXaxis()->GetXmin(), 0.875);
   EXPECT_DOUBLE_EQ(m->GetXaxis()->GetXmax(), 2.125);
   EXPECT_DOUBLE_EQ(m->GetYaxis()->GetXmin(), -1.25);
   EXPECT_DOUBLE_EQ(m->GetYaxis()->GetXmax(), -0.25);
   // Rows are listed from the lowest y, and a 0 stands for a node that the file does not give,
   // which must come back as a void.
   const double expected[2][5] = {{1, 2, 0, 4, 5}, {6, 0, 0, 0, 9}};
   for (int j = 1; j <= 2; ++j)
      for (int i = 1; i <= 5; ++i) EXPECT_EQ(m->GetBinContent(i, j), expected[j - 1][i - 1]) << i << "," << j;
   EXPECT_STREQ(m->GetName(), "shuffled");
   EXPECT_TRUE(testutil::OutsideRingIsVoid(*m));
}

TEST_F(IOTest, XYZGridFromTheOriginStartsAtZero)
{
   // Centres printed to two decimals, as instruments do: 0.05, 0.15, ... at a pitch of 0.1.
   const std::string file = Write("origin.xyz", "0.05 0.05 1\n0.15 0.05 2\n0.25 0.05 3\n0.05 0.15 4\n");
   std::unique_ptr<Map2D> m(Map2DIO::ReadXYZ(file));
   ASSERT_TRUE(m);
   // The low edge has to be exactly zero, although 0.05 less half of a step measured from rounded
   // decimals can leave a tiny remainder. The high edges below are only held to 1e-15.
   EXPECT_EQ(m->GetXaxis()->GetXmin(), 0.0);
   EXPECT_EQ(m->GetYaxis()->GetXmin(), 0.0);
   EXPECT_NEAR(m->GetXaxis()->GetXmax(), 0.3, 1e-15);
   EXPECT_NEAR(m->GetYaxis()->GetXmax(), 0.2, 1e-15);
   EXPECT_EQ(m->GetBinContent(3, 1), 3);
   EXPECT_EQ(m->GetBinContent(1, 2), 4);
}

TEST_F(IOTest, XYZOfOneColumnTakesTheRowSpacing)
{
   // The file starts with the UTF-8 byte order mark, which must not be taken as part of the first
   // number. The literal is split after it because a hexadecimal escape takes in all the hex
   // digits that follow, so the 5 would otherwise join the last byte.
   const std::string file = Write("column.xyz", "\xEF\xBB\xBF"
                                                "5 0.5 1\n5 1.5 2\n5 3.5 4\n");
   std::unique_ptr<Map2D> m(Map2DIO::ReadXYZ(file));
   ASSERT_TRUE(m);
   // A single x value offers no spacing, so the column takes the width found in y. The y values
   // 0.5, 1.5 and 3.5 have step 1 and so need 4 rows, of which the third has no point; x then runs
   // from 5 - 0.5 to 5 + 0.5.
   EXPECT_EQ(m->GetNbinsX(), 1);
   EXPECT_EQ(m->GetNbinsY(), 4);
   EXPECT_EQ(m->GetXaxis()->GetXmin(), 4.5);
   EXPECT_EQ(m->GetXaxis()->GetXmax(), 5.5);
   EXPECT_EQ(m->GetBinContent(1, 4), 4);
   EXPECT_EQ(m->GetBinContent(1, 3), 0);
}

TEST_F(IOTest, XYZWithoutHeaderRoundTripsItsValues)
{
   auto original = Awkward();
   Map2DIO::WriteOptions plain;
   // Without its header the file carries no grid line, so the reader has to infer the grid from
   // the printed pixel centres.
   plain.header = false;
   const std::string file = Path("plain.xyz");
   ASSERT_TRUE(Map2DIO::WriteXYZ(*original, file, plain));
   Map2DIO::ReadOptions exact;
   exact.nanIsVoid = false;
   std::unique_ptr<Map2D> back(Map2DIO::ReadXYZ(file, exact));
   ASSERT_TRUE(back);
   // The inferred grid's limits are those of the pixel centres, to the rounding of one step.
   const double wx = 1.4 / 7, wy = (5.1 - 2.0 / 3.0) / 4;
   // Inferring costs some rounding, so the limits are compared within 1e-14 while SamePixels still
   // demands the exact bits of each value. The expected widths are 1.4 / 7 = 0.2 in x and about
   // 1.108 in y.
   EXPECT_NEAR(back->GetXaxis()->GetXmin(), -1.3, 1e-14);
   EXPECT_NEAR(back->GetXaxis()->GetXmax(), 0.1, 1e-14);
   EXPECT_NEAR(back->GetYaxis()->GetXmax(), 5.1, 1e-14);
   EXPECT_NEAR(back->GetXaxis()->GetBinWidth(1), wx, 1e-14);
   EXPECT_NEAR(back->GetYaxis()->GetBinWidth(1), wy, 1e-14);
   EXPECT_TRUE(SamePixels(*original, *back));
}

// Positions measured with jitter of up to 0.5% of a spacing (and at a spacing far from 1) come
// back on the grid they were measured on; integer commas and separators stay separators.
TEST_F(IOTest, XYZJitteredWithinOnePercentIsAccepted)
{
   const double step = 3.2465e-4;
   // The jitter is a fraction of the step. The larger value displaces a point by up to 0.5% of a
   // pixel, so two neighbours can be 1% nearer or farther apart than the step.
   for (double jitter : {2e-4, 5e-3}) {
      SCOPED_TRACE(jitter);
      // A fixed seed, set anew for each jitter, makes a failure repeatable.
      std::mt19937_64 rng(5);
      std::uniform_real_distribution<double> d(-jitter, jitter);
      std::ostringstream text;
      // Seventeen digits carry a double exactly, so the jitter is the only displacement. The
      // default of six would add rounding of its own.
      text.precision(17);
      for (int j = 0; j < 20; ++j)
         for (int i = 0; i < 30; ++i)
            if ((i * 7 + j) % 11 != 0 && i != 12) // holes, and a whole column missing
               text << (10 + i + d(rng)) * step << " " << (j + d(rng)) * step << " " << 1 + i + 100 * j << "\n";
      std::unique_ptr<Map2D> m(Map2DIO::ReadXYZ(Write("jitter.xyz", text.str())));
      ASSERT_TRUE(m);
      ASSERT_EQ(m->GetNbinsX(), 30);
      ASSERT_EQ(m->GetNbinsY(), 20);
      // The grid's edges to the jitter over the span (the fit averages 600 positions).
      EXPECT_NEAR(m->GetXaxis()->GetXmin(), 9.5 * step, 2 * jitter * step);
      // The x centres run from 10 to 39 steps, which puts the edges at 9.5 and 39.5 steps. The
      // tolerance scales with the jitter: at 5e-3 it is a hundredth of a step, about 3.2e-6.
      EXPECT_NEAR(m->GetXaxis()->GetXmax(), 39.5 * step, 2 * jitter * step);
      EXPECT_NEAR(m->GetYaxis()->GetXmin(), -0.5 * step, 2 * jitter * step);
      // The test repeats the condition that left points out of the file. For i = 1, j = 4 it gives
      // 7 + 4 = 11, a hole, so pixel (2, 5) must be void; all of column 13 is void as well.
      for (int j = 0; j < 20; ++j)
         for (int i = 0; i < 30; ++i)
            EXPECT_EQ(m->GetBinContent(i + 1, j + 1), (i * 7 + j) % 11 != 0 && i != 12 ? 1 + i + 100 * j : 0.0);
   }
   std::unique_ptr<Map2D> csv(
      Map2DIO::ReadMatrix(Write("ints.csv", "1,5,2,5\n3,5,4,5\n"), Map2DIO::Region{0, 4, 0, 2}));
   ASSERT_TRUE(csv);
   // With commas alone on the line each one separates, so the first line is 1, 5, 2, 5 over four
   // columns. Commas between digits beside another separator, as in '1,5 2,5', are refused further
   // down.
   EXPECT_EQ(csv->GetBinContent(2, 1), 5);
}

TEST_F(IOTest, LeadingLinesAreSkippedOnRequest)
{
   const std::string file = Write("header.txt", "Instrument X-1000\nunits: nm, 2 x 2\n# region: 0 2 0 4\n1 2\n3 4\n");
   Map2DIO::ReadOptions skip;
   skip.skipRows = 2;
   std::unique_ptr<Map2D> m(Map2DIO::Read(file, skip));
   ASSERT_TRUE(m);
   EXPECT_EQ(m->GetYaxis()->GetXmax(), 4);
   EXPECT_EQ(m->GetBinContent(2, 2), 4);
   StderrCapture err;
   EXPECT_FALSE(Map2DIO::ReadMatrix(file, Map2DIO::Region{0, 1, 0, 1}, ReadOptionsWithSkip(1)));
   EXPECT_EQ(err.Lines(),
             std::vector<std::string>{"Error in Map2D::ReadMatrix - " + file + ": line 2: 'units:' is not a number."});
}

TEST_F(IOTest, ReadPicksTheReaderByName)
{
   auto original = Awkward();
   ASSERT_TRUE(Map2DIO::WriteXYZ(*original, Path("pick.xyz")));
   ASSERT_TRUE(Map2DIO::WriteMatrix(*original, Path("pick.txt")));
   ASSERT_TRUE(Map2DIO::WriteROOT(*original, Path("pick.root"), "one"));
   // UPDATE adds an object to the existing file; the default mode would start the file anew and
   // "one" would be gone.
   ASSERT_TRUE(Map2DIO::WriteROOT(*original, Path("pick.root"), "two", "UPDATE"));
   // A key is read as the object's name whatever extension it ends with; extensions in any case.
   ASSERT_TRUE(Map2DIO::WriteROOT(*original, Path("pick.root"), "three.xyz", "UPDATE"));
   ASSERT_TRUE(Map2DIO::WriteROOT(*original, Path("upper.ROOT"), "four"));
   ASSERT_TRUE(Map2DIO::WriteXYZ(*original, Path("upper.XyZ")));
   Map2DIO::ReadOptions exact;
   exact.nanIsVoid = false;
   for (const std::string& f : {Path("pick.xyz"), Path("pick.txt"), Path("pick.root:two"), Path("pick.root:three.xyz"),
                                Path("upper.ROOT"), Path("upper.XyZ")}) {
      SCOPED_TRACE(f);
      std::unique_ptr<Map2D> m(Map2DIO::Read(f, exact));
      ASSERT_TRUE(m);
      EXPECT_TRUE(SamePixels(*original, *m));
   }
   // All objects were written from a map named "awkward". The names that come back are the keys,
   // which shows that the reader took the requested object.
   std::unique_ptr<Map2D> two(Map2DIO::Read(Path("pick.root:two"))), three(Map2DIO::Read(Path("pick.root:three.xyz")));
   ASSERT_TRUE(two && three);
   EXPECT_STREQ(two->GetName(), "two");
   EXPECT_STREQ(three->GetName(), "three.xyz");
}

TEST_F(IOTest, AnyTH2IsConverted)
{
   TH2F f("f", "floats;u;v", 3, 0, 3, 2, 10, 12);
   // 1.5 and -0.25 are exact in single precision, so the widened values can be compared with
   // EXPECT_EQ.
   f.SetBinContent(2, 1, 1.5f);
   f.SetBinContent(3, 2, -0.25f);
   f.SetBinContent(0, 0, 7); // the outside ring is not copied
   std::unique_ptr<Map2D> m(Map2DIO::FromTH2(f));
   ASSERT_TRUE(m);
   EXPECT_EQ(m->GetBinContent(2, 1), 1.5);
   EXPECT_EQ(m->GetBinContent(3, 2), -0.25);
   EXPECT_TRUE(testutil::OutsideRingIsVoid(*m));
   EXPECT_STREQ(m->GetName(), "f");
   EXPECT_STREQ(m->GetYaxis()->GetTitle(), "v");
}

// ---- Malformed input: one error line each ---------------------------------------------------------

struct BadFile {
   // Written into the scratch folder under this name and quoted in the expected message. The
   // extension chooses the reader only for the "read" cases; the others call their reader
   // directly. Names must differ from those other tests of the suite depend on.
   std::string file;
   std::string text;
   std::string reader;  // "xyz", "matrix", "matrix-region", "root", "read" (by name, no region)
   std::string message; // after "Error in Map2D::<Reader> - <path>: "
};

// Maps the table's reader word to a call and hands ownership of the result to the caller. An
// unknown word falls through to ReadROOT, so a misspelt one shows up as a wrong message and not as
// a skipped case.
Map2D* ReadWith(const std::string& reader, const std::string& path)
{
   if (reader == "xyz") return Map2DIO::ReadXYZ(path);
   if (reader == "matrix") return Map2DIO::ReadMatrix(path);
   if (reader == "matrix-region") return Map2DIO::ReadMatrix(path, Map2DIO::Region{0, 1, 0, 1});
   if (reader == "read") return Map2DIO::Read(path);
   return Map2DIO::ReadROOT(path);
}

// Gives the name that the error line must carry. The "read" cases are text files without a region,
// which Read passes on to ReadXYZ, so they are reported under that name.
const char* ReaderName(const std::string& reader)
{
   if (reader == "xyz" || reader == "read") return "ReadXYZ";
   if (reader == "root") return "ReadROOT";
   return "ReadMatrix";
}

// The size limits can be checked by hand. 20001 x 10001 is 200,030,001 pixels, above 2^27. A grid
// of 134217728 x 1 passes that limit, but with its ring it needs 134217730 x 3 = 402653190 cells.
// Points at 0, 1e-5 and 100 make 100 / 1e-5 + 1 = 10000001 pixels, far more than 256 for each of 3
// points.
TEST_F(IOTest, MalformedTextIsRejectedWithOneLine)
{
   // Texts with a NUL byte are built with an explicit length, because a plain literal would end at
   // that byte and the case would test something else. The messages show such unprintable bytes as
   // question marks. The escaped question marks in the expected text keep compilers from reading
   // them as trigraphs.
   const std::vector<BadFile> cases = {
      {"empty.xyz", "", "xyz", "no data points."},
      {"comments.xyz", "# nothing\n\n% here\n", "xyz", "no data points."},
      {"truncated.xyz", "0 0 1\n1 0 2\n2 0", "xyz", "line 3: expected 3 numbers, found 2."},
      {"ragged.xyz", "0 0 1\n1 0 2 7\n", "xyz", "line 2: expected 3 numbers, found 4."},
      {"word.xyz", "0 0 1\n1 0 abc\n", "xyz", "line 2: 'abc' is not a number."},
      {"cut.xyz", "0 0 1\n1 0 1.5e\n", "xyz", "line 2: '1.5e' is not a number."},
      {"binary.xyz",
       std::string("\x7f"
                   "ELF\0\x01\x02",
                   7),
       "xyz", "line 1: '?ELF\?\?\?' is not a number."},
      {"huge.xyz", "0 0 1\n1 0 1e999\n", "xyz", "line 2: '1e999' is out of the range of a double."},
      {"gap.xyz", "0,,0,1\n", "xyz", "line 1: an empty field."},
      {"inf.xyz", "0 0 1\ninf 0 2\n", "xyz", "line 2: the position (inf, 0) is not finite."},
      {"irregular.xyz", "0 0 1\n1 0 2\n2.5 0 3\n", "xyz",
       "line 3: x = 2.5 is off the regular grid of spacing 1 from 0."},
      {"twice.xyz", "0 0 1\n1 0 2\n0 0 3\n", "xyz", "line 3: the node at (0, 0) is given a second time."},
      {"enormous.xyz", "0 0 1\n1 0 2\n1e9 0 3\n", "xyz",
       "x spans 1e+09 with a spacing of 1: 1000000001 pixels exceed the limit of 2^27 (134217728)."},
      {"wide.xyz", "0 0 1\n1 0 2\n20000 0 3\n0 1 1\n0 10000 1\n", "xyz",
       "a grid of 20001 x 10001 pixels exceeds the limit of 2^27 (134217728) pixels."},
      {"biggrid.xyz", "# grid: 100000 0 1 100000 0 1\n0.5e-5 0.5e-5 1\n", "xyz",
       "a grid of 100000 x 100000 pixels exceeds the limit of 2^27 (134217728) pixels."},
      {"badgrid.xyz", "# grid: 2 0 1 two 0 1\n", "xyz",
       "line 1: the grid comment must read 'grid: nx xmin xmax ny ymin ymax' with whole pixel counts from 1 to 2^27."},
      {"offgrid.xyz", "# grid: 2 0 2 1 0 1\n0.5 0.5 1\n1.2 0.5 2\n", "xyz",
       "line 3: the point (1.2, 0.5) is not at a pixel centre of the grid."},
      {"ragged.txt", "1 2 3\n4 5\n", "matrix-region", "line 2: expected 3 values, found 2."},
      {"empty.txt", "\n\n", "matrix-region", "no data."},
      {"noregion.txt", "1 2\n3 4\n", "matrix",
       "no region given, and the file has no '# region: xmin xmax ymin ymax' line."},
      {"flatregion.txt", "# region: 0 1 2 2\n1 2\n", "matrix",
       "line 1: the limits must be finite, with xmin < xmax and ymin < ymax."},
      {"word.txt", "1 2\n3 x\n", "matrix-region", "line 2: 'x' is not a number."},
      {"text.root", "not a ROOT file\n", "root", "cannot be opened as a ROOT file."},
      // An off-grid point is blamed on its own line, whatever gaps it makes with the others.
      {"line5.xyz", "0 0 1\n1 0 1\n2 0 1\n3 0 1\n2.375 1 1\n0 1 1\n", "xyz",
       "line 5: x = 2.375 is off the regular grid of spacing 1 from 0."},
      {"lowest.xyz", "1 0 1\n0.625 0 1\n2 0 1\n3 0 1\n4 0 1\n", "xyz",
       "line 2: x = 0.625 is off the regular grid of spacing 1 from 1."},
      // A matrix read for want of a region: every line holds the same count, or 3 off a grid.
      {"matrix4.txt", "1 2 3 4\n5 6 7 8\n9 10 11 12\n", "read",
       "all 3 lines hold 4 numbers: a matrix of z, not x y z points; use --region XMIN,XMAX,YMIN,YMAX to read it "
       "as a matrix."},
      {"matrix1.dat", "# a column\n1\n2\n", "read",
       "all 2 lines hold 1 numbers: a matrix of z, not x y z points; use --region XMIN,XMAX,YMIN,YMAX to read it "
       "as a matrix."},
      {"ragged4.txt", "1 2 3 4\n5 6 7\n", "read", "line 1: expected 3 numbers, found 4."},
      {"matrix3.txt", "1 2 3\n4 5 6\n7.5 8 9\n", "read",
       "line 3: x = 7.5 is off the regular grid of spacing 3 from 1; as x y z points the file is no regular grid (a "
       "matrix of 3 columns needs --region)."},
      {"twice3.txt", "1 2 3\n1 2 3\n", "read",
       "line 2: the node at (1, 2) is given a second time; as x y z points the file is no regular grid (a matrix of "
       "3 columns needs --region)."},
      // Decimal commas are refused, not read as two numbers each.
      {"comma.txt", "1,5 2,5\n3,5 4,5\n", "matrix-region",
       "line 1: '1,5' has a decimal comma; numbers need a decimal point."},
      {"comma.csv", "1.5;2,25\n", "matrix-region", "line 1: '2,25' has a decimal comma; numbers need a decimal point."},
      {"comma.xyz", "0 0 1\n1 0 0,5\n", "xyz", "line 2: '0,5' has a decimal comma; numbers need a decimal point."},
      // A tiny file may not ask for gigabytes: declared and inferred grids are bounded.
      {"ring.xyz", "# grid: 134217728 0 1 1 0 1\n0.5 0.5 1\n", "xyz",
       "a grid of 134217728 x 1 pixels needs 402653190 cells with its outside ring, beyond the limit of 2^27 + 2^17 "
       "(134348800)."},
      {"sparse.xyz", "# grid: 10000 0 1 10000 0 1\n0.00005 0.00005 1\n", "xyz",
       "a grid of 10000 x 10000 pixels for 1 points; a grid of more than 2^22 pixels needs a point for every 256 "
       "pixels."},
      {"stray.xyz", "0 0 1\n1e-5 0 2\n100 0 3\n", "xyz",
       "a grid of 10000001 x 1 pixels for 3 points; a grid of more than 2^22 pixels needs a point for every 256 "
       "pixels."},
      {"nul.xyz", std::string("0 0 1\0002\n1 0 1\n", 14), "xyz", "line 1: '1?2' is not a number."},
      {"nul.txt", std::string("1 2\0003\n", 6), "matrix-region", "line 1: '2?3' is not a number."},
      {"tiny.xyz", "0 0 1e-400\n1 0 1\n", "xyz", "line 1: '1e-400' is out of the range of a double."},
      {"late.xyz", "0 0 1\n1 0 2\n# grid: 2 0 4 1 0 1\n", "xyz",
       "line 3: the grid comment comes after the data; it must come before it."},
      {"late.txt", "1 2\n# region: 0 1 0 1\n", "matrix",
       "line 2: the region comment comes after the data; it must come before it."},
      {"fine.xyz", "0 0 1\n5e-324 0 2\n", "xyz",
       "the grid's spacing 4.9406564584124654e-324 is too fine for its pixel edges to be distinct numbers."},
   };
   for (const BadFile& c : cases) {
      SCOPED_TRACE(c.file);
      const std::string path = Write(c.file, c.text);
      StderrCapture err;
      std::unique_ptr<Map2D> m(ReadWith(c.reader, path));
      EXPECT_FALSE(m);
      // Comparing the whole list checks the wording and also that exactly one line came out, so an
      // extra message from ROOT or a second complaint fails the case.
      EXPECT_EQ(err.Lines(), std::vector<std::string>{std::string("Error in Map2D::") + ReaderName(c.reader) + " - " +
                                                      path + ": " + c.message});
   }
}

// Folders, FIFOs and devices are refused before any reader waits on them or reads them whole.
TEST_F(IOTest, OnlyRegularFilesAreRead)
{
   const std::string fifo = Path("pipe.xyz"), folder = Path("folder.root");
   // Nothing ever writes to this FIFO, so an ordinary open for reading would block. If the check
   // of the file type were lost, this test would hang and not merely fail.
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   // The folder's name ends in .root so that Read sends it to ReadROOT by its extension.
   gSystem->mkdir(folder.c_str());
   const std::string zero = Path("zero.gwy"), zeros = Path("zeros.gwy");
   // The path is a link, and the expected message speaks of a device, so the check has to follow
   // the link to what it points at.
   ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
   // A regular file, so it passes the check of the file type and must be refused for its first
   // bytes instead.
   Write("zeros.gwy", std::string(100000, '\0'));
   struct Case {
      std::string file;
      std::function<Map2D*(const std::string&)> read;
      std::string line;
   };
   std::vector<Case> cases = {
      {fifo, [](const std::string& p) { return Map2DIO::ReadXYZ(p); },
       "Error in Map2D::ReadXYZ - " + fifo + ": is a FIFO, not a regular file."},
      {fifo, [](const std::string& p) { return Map2DIO::ReadROOT(p); },
       "Error in Map2D::ReadROOT - " + fifo + ": is a FIFO, not a regular file."},
      {folder, [](const std::string& p) { return Map2DIO::Read(p); },
       "Error in Map2D::ReadROOT - " + folder + ": is a folder, not a regular file."},
      {"/dev/zero",
       [](const std::string& p) {
          return Map2DIO::ReadMatrix(p, Map2DIO::Region{0, 1, 0, 1});
       },
       "Error in Map2D::ReadMatrix - /dev/zero: is a device, not a regular file."},
   };
   // Without Gwyddion support ReadGwy gives another message for any file, so these two cases are
   // added only when the build has it.
   if (Map2DIO::GwySupported()) {
      cases.push_back({zero, [](const std::string& p) { return Map2DIO::ReadGwy(p); },
                       "Error in Map2D::ReadGwy - " + zero + ": is a device, not a regular file."});
      cases.push_back({zeros, [](const std::string& p) { return Map2DIO::ReadGwy(p); },
                       "Error in Map2D::ReadGwy - " + zeros + ": not a Gwyddion file (it does not begin with GWYP)."});
   }
   for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      StderrCapture err;
      std::unique_ptr<Map2D> m(c.read(c.file));
      EXPECT_FALSE(m);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{c.line});
   }
}

// A histogram whose stored cell count was damaged (the file is otherwise valid) must not be
// read past its array, whatever its type.
TEST_F(IOTest, ROOTCellsThatDoNotMatchTheAxesAreRefused)
{
   const std::string file = Path("cells.root");
   {
      TFile f(file.c_str(), "RECREATE");
      TH2D d("d", "", 10, 0, 1, 8, 0, 1); // 12 x 10 = 120 cells
      TH2F single("single", "", 10, 0, 1, 8, 0, 1);
      // The global bin number k runs over all 120 cells, the outside ring included, so the arrays
      // are completely filled.
      for (int k = 0; k < 120; ++k) d.SetBinContent(k, 1.5), single.SetBinContent(k, 2.5);
      // fN is the array's own count, which ROOT stores ahead of the values. Lowering it makes
      // Write store 4 values for a histogram whose axes need 120, while the memory behind it keeps
      // its full size. The counts are set back afterwards so that the histograms match their
      // arrays again.
      d.fN = 4;
      d.Write("four");
      d.fN = 0;
      d.Write("none");
      d.fN = 120;
      single.fN = 7;
      single.Write("single");
      single.fN = 120;
      f.Close();
   }
   struct Case {
      // The key is what the reader is asked for; the name is what the stored object calls itself.
      // They differ for the first two cases, and the message uses the object's name.
      const char *key, *name;
      int cells;
   };
   for (const Case& c : {Case{"four", "d", 4}, Case{"none", "d", 0}, Case{"single", "single", 7}}) {
      SCOPED_TRACE(c.key);
      StderrCapture err;
      std::unique_ptr<Map2D> m(Map2DIO::ReadROOT(file, c.key));
      EXPECT_FALSE(m);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::ReadROOT - " + file + ": '" + c.name +
                                                      "' is damaged: it holds " + std::to_string(c.cells) +
                                                      " cells where its axes need 120."});
   }
}

// The child that parses a ROOT file is bounded in time and memory (each limit set far below
// what the file needs here, standing in for a damaged file that makes ROOT loop or grow).
TEST_F(IOTest, TheReaderChildIsBoundedInTimeAndMemory)
{
   // With its ring the map holds 602 x 502 doubles, about 2.4 MB, which by itself exceeds the
   // limit of 1 MB set below.
   auto m = testutil::MakeUnitMap("big", 600, 500, [](int i, int j) { return 1.0 + i * 1e-3 + j * 0.7; });
   const std::string file = Path("bounded.root");
   ASSERT_TRUE(Map2DIO::WriteROOT(*m, file, "saved"));
   Map2DIO::ReadOptions brief;
   // A microsecond is too short for starting a process and reading a file, so the time limit
   // strikes on any machine.
   brief.readerSeconds = 1e-6;
   {
      StderrCapture err;
      EXPECT_FALSE(Map2DIO::ReadROOT(file, "saved", brief));
      EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::ReadROOT - " + file +
                                                      ": its reader took longer than the limit of 1e-06 s; it was "
                                                      "stopped."});
   }
#if defined(__SANITIZE_ADDRESS__)
   // Leaves the test at this point; the time limit above has already been checked by then.
   GTEST_SKIP() << "the address sanitizer's shadow memory exceeds any address-space limit";
#endif
   Map2DIO::ReadOptions small;
   small.readerMegabytes = 1;
   StderrCapture err;
   EXPECT_FALSE(Map2DIO::ReadROOT(file, "saved", small));
   const std::vector<std::string> lines = err.Lines();
   ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
   const std::string head = "Error in Map2D::ReadROOT - " + file + ": ";
   // Where the limit strikes depends on the ROOT version: an allocation that fails, the
   // interpreter that cannot compile what it needs, or a signal.
   const auto startsWith = [&](const std::string& text) { return lines[0].rfind(head + text, 0) == 0; };
   // Three outcomes are accepted, and a line count of one is required of each. The helper's rfind
   // with position 0 looks only at the start of the line, so a match further in does not count.
   EXPECT_TRUE(lines[0] == head + "reading it needs more than the reader's memory limit of 1 MB." ||
               startsWith("damaged file (its reader died on signal ") ||
               startsWith("damaged file (its reader failed: "))
      << lines[0];
}

TEST_F(IOTest, MissingFileIsOneLine)
{
   StderrCapture err;
   EXPECT_FALSE(Map2DIO::ReadXYZ(Path("absent.xyz")));
   EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::ReadXYZ - " + Path("absent.xyz") +
                                                   ": cannot be opened (No such file or directory)."});
}

TEST_F(IOTest, MalformedROOTContentIsRejectedWithOneLine)
{
   const std::string file = Path("objects.root");
   {
      TFile f(file.c_str(), "RECREATE");
      TH1F h1("h1", "", 4, 0, 1);
      h1.Write();
      TH2Poly poly("poly", "", 0, 1, 0, 1);
      poly.Write();
      // Bins of width 1 and 2, the smallest case of unequal spacing.
      const double edges[] = {0, 1, 3};
      TH2D variable("variable", "", 2, edges, 2, 0, 1);
      variable.Write();
      f.Close();
   }
   const std::string head = "Error in Map2D::ReadROOT - " + file + ": ";
   // With no name given the reader looks for a single 2-D histogram. It finds poly and variable,
   // leaves the 1-D h1 out of the count, and asks for a name because there are two.
   const std::vector<std::pair<std::string, std::string>> cases = {
      {"absent", "has no object named 'absent'."},
      {"h1", "'h1' is a TH1F, not a 2-D histogram."},
      {"poly", "'poly' is a TH2Poly, whose bins are no regular grid."},
      {"variable", "'variable' has bins of unequal width; a map needs a regular grid."},
      {"", "holds 2 TH2 objects (poly, variable); name the one to read."},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.first);
      StderrCapture err;
      EXPECT_FALSE(Map2DIO::ReadROOT(file, c.first));
      EXPECT_EQ(err.Lines(), std::vector<std::string>{head + c.second});
   }
}

// A truncated file, cut anywhere: a clean refusal in one line, never a crash. ROOT recovers
// files whose end (the list of keys) is cut off, so there the map may also come back whole,
// with recovered (when given) as the one warning line.
void ExpectCutsRefused(const Map2D& original, const std::string& whole, const std::string& cutFile,
                       const std::function<Map2D*(const std::string&)>& read, const std::string& head,
                       const std::string& recovered = "")
{
   std::ifstream in(whole, std::ios::binary);
   const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   // Guards against a file that could not be read back, for which the loop below would have
   // nothing to cut and would pass without testing.
   ASSERT_GT(bytes.size(), 64u);
   // The step is just above 1/97 of the size, so there are at most 97 cuts, from the empty file
   // upwards and never the whole one. For 970 bytes the step is 11 and the cuts are 0, 11, ...,
   // 968.
   for (size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 97) {
      SCOPED_TRACE(cut);
      // The same path is rewritten for each cut, and the temporary stream closes it before the
      // reader opens it.
      std::ofstream(cutFile, std::ios::binary | std::ios::trunc).write(bytes.data(), cut);
      StderrCapture err;
      std::unique_ptr<Map2D> m(read(cutFile));
      const std::vector<std::string> lines = err.Lines();
      if (m) {
         // A map that comes back must be complete, whatever was printed. A message is tolerated
         // only if the caller supplied the recovery warning, and then it must be that one line;
         // without one, a map has to come back in silence.
         if (!lines.empty() && !recovered.empty())
            EXPECT_EQ(lines, std::vector<std::string>{recovered});
         else
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
         EXPECT_TRUE(SamePixels(original, *m));
         continue;
      }
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      // Only the beginning is compared, because the reason depends on where the cut falls.
      EXPECT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
   }
}

TEST_F(IOTest, TruncatedROOTFileIsRefused)
{
   auto original = Awkward();
   const std::string whole = Path("whole.root"), cut = Path("cut.root");
   ASSERT_TRUE(Map2DIO::WriteROOT(*original, whole, "saved"));
   Map2DIO::ReadOptions exact;
   // SamePixels also compares the NaN at (7, 4), so a recovered map must keep it as NaN and not
   // turn it into a void.
   exact.nanIsVoid = false;
   ExpectCutsRefused(
      *original, whole, cut, [exact](const std::string& p) { return Map2DIO::ReadROOT(p, "saved", exact); },
      "Error in Map2D::ReadROOT - " + cut + ": ",
      "Warning in Map2D::ReadROOT - " + cut + ": was not closed properly (cut short?); ROOT recovered 1 keys from it.");
}

// Bytes changed at random: each file is refused with one line or read (never a crash; the
// readers parse ROOT and Gwyddion files in a child process, so even ROOT dying on a damaged
// file is one error line here).
void ExpectDamageSurvived(const std::string& whole, const std::string& damaged,
                          const std::function<Map2D*(const std::string&)>& read, const std::string& head)
{
   std::ifstream in(whole, std::ios::binary);
   const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   // A fixed seed damages the same positions in each run for the same file, so a failing trial can
   // be found again by its number.
   std::mt19937 rng(20240611);
   for (int trial = 0; trial < 40; ++trial) {
      SCOPED_TRACE(trial);
      std::string b = bytes;
      // Trials change 1, 2, 3 or 4 bytes in turn. A draw may hit the same byte twice or put back
      // the value it had, so a file may stay readable.
      for (int k = 0; k < 1 + trial % 4; ++k) b[rng() % b.size()] = char(rng());
      std::ofstream(damaged, std::ios::binary | std::ios::trunc) << b;
      StderrCapture err;
      std::unique_ptr<Map2D> m(read(damaged));
      const std::vector<std::string> lines = err.Lines();
      if (m) continue; // a byte that changed a value or a name: a map all the same
      // Reached only when no map came back; then there must be one error line. A map that did come
      // back is accepted without comparing its pixels or looking at what was printed.
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
   }
}

TEST_F(IOTest, DamagedROOTFileIsRefused)
{
   auto original = Awkward();
   const std::string whole = Path("intact.root"), damaged = Path("damaged.root");
   ASSERT_TRUE(Map2DIO::WriteROOT(*original, whole, "saved"));
   ExpectDamageSurvived(
      whole, damaged, [](const std::string& p) { return Map2DIO::ReadROOT(p, "saved"); },
      "Error in Map2D::ReadROOT - " + damaged + ": ");
}

// ---- Gwyddion -------------------------------------------------------------------------------------

TEST_F(IOTest, GwyddionFilesAreCheckedOrTheBuildSaysItHasNoSupport)
{
   // Differs from a real file's beginning in the fourth byte alone. The test belongs to IOTest and
   // not to GwyTest, so it also runs in builds without support and checks their message.
   const std::string junk = Write("junk.gwy", "GWYQ and then some");
   StderrCapture err;
   EXPECT_FALSE(Map2DIO::ReadGwy(junk));
   const std::string expected =
      Map2DIO::GwySupported() ? ": not a Gwyddion file (it does not begin with GWYP)."
                              : ": this build has no Gwyddion support (libgwyddion was not found when it was built).";
   EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::ReadGwy - " + junk + expected});
}

// A separate suite also means a fresh folder. Both suites use the name zero.gwy, in IOTest for a
// link to a device, which a writer would refuse to replace; the tear-down between the suites
// removes it.
class GwyTest : public IOTest {
protected:
   void SetUp() override
   {
      // A skip in SetUp keeps the test's body from running, so the tests below need no check of
      // their own.
      if (!Map2DIO::GwySupported()) GTEST_SKIP() << "built without Gwyddion support";
   }
};

TEST_F(GwyTest, TruncatedOrDamagedFilesAreRefused)
{
   auto original = Awkward();
   const std::string whole = Path("whole.gwy"), cut = Path("cut.gwy");
   ASSERT_TRUE(Map2DIO::WriteGwy(*original, whole));
   Map2DIO::ReadOptions exact;
   exact.nanIsVoid = false;
   // No recovery warning is passed, so a cut Gwyddion file must either be refused or give the
   // whole map without a word.
   ExpectCutsRefused(
      *original, whole, cut, [exact](const std::string& p) { return Map2DIO::ReadGwy(p, -1, exact); },
      "Error in Map2D::ReadGwy - " + cut + ": ");
}

TEST_F(GwyTest, DamagedFilesAreRefused)
{
   auto original = Awkward();
   const std::string whole = Path("intact.gwy"), damaged = Path("damaged.gwy");
   ASSERT_TRUE(Map2DIO::WriteGwy(*original, whole));
   ExpectDamageSurvived(
      whole, damaged, [](const std::string& p) { return Map2DIO::ReadGwy(p); },
      "Error in Map2D::ReadGwy - " + damaged + ": ");
}

// The field's declared width, patched to a huge value, no longer matches its data.
TEST_F(GwyTest, EnormousDeclaredSizeIsRefused)
{
   auto original = Awkward();
   const std::string whole = Path("size.gwy");
   ASSERT_TRUE(Map2DIO::WriteGwy(*original, whole));
   std::ifstream in(whole, std::ios::binary);
   std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   // The component's name, its terminating NUL and the type letter for a 32-bit integer come just
   // before the value. The length of 6 is given because the literal contains a NUL.
   const std::string key("xres\0i", 6);
   const size_t at = bytes.find(key);
   ASSERT_NE(at, std::string::npos);
   // 2^30 columns still fit a signed 32-bit integer, so the number itself is valid and only its
   // disagreement with the stored data can give the file away.
   const int32_t huge = 1 << 30;
   // Four bytes replace four, so the sizes recorded elsewhere in the file stay right and the width
   // is the only thing wrong.
   bytes.replace(at + key.size(), 4, reinterpret_cast<const char*>(&huge), 4);
   const std::string patched = Write("patched.gwy", bytes);
   StderrCapture err;
   EXPECT_FALSE(Map2DIO::ReadGwy(patched));
   const std::vector<std::string> lines = err.Lines();
   ASSERT_EQ(lines.size(), 1u);
   const std::string head = "Error in Map2D::ReadGwy - " + patched + ": ";
   EXPECT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
}

TEST_F(GwyTest, ChannelsAndMasks)
{
   auto original = Awkward();
   const std::string file = Path("mask.gwy");
   ASSERT_TRUE(Map2DIO::WriteGwy(*original, file));
   StderrCapture err;
   EXPECT_FALSE(Map2DIO::ReadGwy(file, 3));
   EXPECT_EQ(err.Lines(),
             std::vector<std::string>{"Error in Map2D::ReadGwy - " + file + ": has no channel 3 (its channels: 0)."});
   // The writer marks the voids in the channel's mask; reading through the mask voids them too.
   Map2DIO::ReadOptions masked;
   masked.maskIsVoid = true;
   std::unique_ptr<Map2D> m(Map2DIO::ReadGwy(file, 0, masked));
   ASSERT_TRUE(m);
   EXPECT_EQ(m->GetBinContent(2, 3), 0);
   // The pixel is about -0.7 nm, so it comes back as about -7e-10 m. The scaling rounds, hence the
   // comparison within a few units in the last place.
   EXPECT_DOUBLE_EQ(m->GetBinContent(3, 3), original->GetBinContent(3, 3) * 1e-9); // nm in m
}

// ---- Writers ----------------------------------------------------------------------------------------

TEST_F(IOTest, WritersReportAnUnwritablePath)
{
   auto original = Awkward();
   // None of the folders on this path exist, and the writers are expected to report that and not
   // to create them.
   const std::string bad = Path("no/such/folder/out");
   {
      // The block ends this capture before the next one begins, so each list holds the lines of
      // one call.
      StderrCapture err;
      EXPECT_FALSE(Map2DIO::WriteXYZ(*original, bad + ".xyz"));
      EXPECT_EQ(err.Lines(),
                std::vector<std::string>{"Error in Map2D::WriteXYZ - " + bad +
                                         ".xyz: cannot be opened for writing (No such file or directory)."});
   }
   StderrCapture err;
   EXPECT_FALSE(Map2DIO::WriteROOT(*original, bad + ".root"));
   EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::WriteROOT - " + bad +
                                                   ".root: cannot be opened for writing as a ROOT file."});
}

// A write that fails part way (here a file-size limit, as on a full disk) is reported, and
// the target keeps its old content whole; no temporary is left beside it.
TEST_F(IOTest, FailedWritesLeaveTheTargetAsItWas)
{
   // 60,000 pixels, meant to take far more than the 8192 bytes allowed below in whichever format,
   // so that the write breaks off part way.
   auto big = testutil::MakeUnitMap("big", 300, 200, [](int i, int j) { return 1.0 + i * 1e-3 + j * 0.7; });
   const std::string folder = Path("limited");
   gSystem->mkdir(folder.c_str());
   for (const Format& f : Formats()) {
      SCOPED_TRACE(f.name);
      const std::string target = folder + "/keep." + (std::string(f.name) == "root" ? "root" : "out");
      const std::string old = "the previous content\n";
      // The old content is plain text even for the ROOT target, so what must survive is the file's
      // bytes, not a ROOT file that could be updated.
      std::ofstream(target, std::ios::binary | std::ios::trunc) << old;
      struct rlimit saved, small;
      getrlimit(RLIMIT_FSIZE, &saved);
      small = saved;
      // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft
      // one again without privileges.
      small.rlim_cur = 8192;
      // By default this signal ends the process when a write passes the limit. Ignored, it lets
      // the write fail with "File too large", which the writer can report.
      void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
      bool written;
      std::vector<std::string> lines;
      {
         StderrCapture err;
         // The limit holds for the whole process, so it is in force for the write alone and lifted
         // before anything else is done.
         setrlimit(RLIMIT_FSIZE, &small);
         written = f.write(*big, target);
         setrlimit(RLIMIT_FSIZE, &saved);
         lines = err.Lines();
      }
      // The handler is restored before the assertions, one of which can leave the test early.
      signal(SIGXFSZ, previous);
      EXPECT_FALSE(written);
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      // ROOT reports a short write without its cause.
      const std::string why =
         std::string(f.name) == "root" ? "ROOT could not write all of it; is the disk full?" : "File too large";
      EXPECT_NE(lines[0].find(target + ": writing failed (" + why + ")."), std::string::npos) << lines[0];
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), old);
      // ls -A also lists names that begin with a dot, and grep returns 0 when it finds one, so a
      // non-zero status means that no hidden temporary is left.
      EXPECT_NE(gSystem->Exec(("ls -A " + folder + " | grep -q '^[.]'").c_str()), 0) << "a temporary is left";
   }
}

// A writer that talks to ROOT quiets ROOT's messages in its own thread only: every message
// another thread sends meanwhile comes out, in order, and so does the writer's thread's own
// once its writes are done.
TEST_F(IOTest, WritersQuietROOTInTheirOwnThreadOnly)
{
   // ROOT needs this call before several threads use it at once.
   ROOT::EnableThreadSafety();
   auto m = Awkward();
   const std::string file = Path("quiet.root");
   std::atomic<bool> writing{true};
   // Only the other thread changes the message count, and it is read after join, which orders the
   // two; it therefore needs no atomic.
   int sent = 0, written = 0;
   std::vector<std::string> lines;
   {
      StderrCapture err;
      std::thread other([&] {
         while (writing.load()) {
            ::Error("IOTestProbe", "message %d", sent++);
            // The pause keeps the number of lines moderate while still placing messages throughout
            // the writes.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
         }
      });
      // Each call adds 1 on success, so ten rounds of two writes give 20. The second call goes
      // through Write with a key in the name, so both ways into the ROOT writer are covered.
      for (int k = 0; k < 10; ++k) written += Map2DIO::WriteROOT(*m, file) + Map2DIO::Write(*m, file + ":key");
      writing = false;
      other.join();
      ::Error("IOTestProbe", "after the writes");
      lines = err.Lines();
   }
   EXPECT_EQ(written, 20);
   ASSERT_GT(sent, 0);
   std::vector<std::string> expected;
   // The other thread numbers its messages, so comparing the full list shows a lost, doubled or
   // reordered one.
   for (int k = 0; k < sent; ++k) expected.push_back("Error in <IOTestProbe>: message " + std::to_string(k));
   expected.push_back("Error in <IOTestProbe>: after the writes");
   EXPECT_EQ(lines, expected);
}

// Writers never replace what is not a regular file, and a ROOT file named with a key keeps
// its other objects.
TEST_F(IOTest, WritersRefuseSpecialTargetsAndUpdateROOTFiles)
{
   auto m = Awkward();
   const std::string link = Path("link.xyz"), file = Path("kept.root");
   ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
   {
      StderrCapture err;
      EXPECT_FALSE(Map2DIO::WriteXYZ(*m, link));
      EXPECT_FALSE(Map2DIO::WriteMatrix(*m, "/dev/full"));
      EXPECT_EQ(err.Lines(), (std::vector<std::string>{
                                "Error in Map2D::WriteXYZ - " + link + ": is not a regular file; it is left alone.",
                                "Error in Map2D::WriteMatrix - /dev/full: is not a regular file; it is left alone."}));
   }
   struct stat st;
   // lstat looks at the link itself, where stat would follow it. A writer that moved a finished
   // file over the path would have turned the link into a regular file.
   ASSERT_EQ(lstat(link.c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
   ASSERT_TRUE(Map2DIO::WriteROOT(*m, file, "first"));
   ASSERT_TRUE(Map2DIO::WriteROOT(*m, file, "second", "UPDATE"));
   std::unique_ptr<Map2D> first(Map2DIO::ReadROOT(file, "first")), second(Map2DIO::ReadROOT(file, "second"));
   EXPECT_TRUE(first && second);
   StderrCapture err;
   // NEW asks ROOT to create the file and fails if it exists, as it does here after the two writes
   // above.
   EXPECT_FALSE(Map2DIO::WriteROOT(*m, file, "third", "NEW"));
   EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::WriteROOT - " + file +
                                                   ": cannot be opened for writing as a ROOT file."});
}

TEST_F(IOTest, VoidTextReplacesVoids)
{
   auto m = testutil::MakeUnitMap("v", 2, 1, [](int i, int) { return i == 1 ? 0.0 : 2.5; });
   Map2DIO::WriteOptions nan;
   // Replaces the 0 that stands for a void by default. The header is switched off as well, so the
   // complete file contents can be compared.
   nan.voidText = "NaN";
   nan.header = false;
   ASSERT_TRUE(Map2DIO::WriteMatrix(*m, Path("v.txt"), nan));
   ASSERT_TRUE(Map2DIO::WriteXYZ(*m, Path("v.xyz"), nan));
   std::ifstream t(Path("v.txt")), x(Path("v.xyz"));
   std::stringstream ts, xs;
   ts << t.rdbuf();
   xs << x.rdbuf();
   EXPECT_EQ(ts.str(), "NaN 2.5\n");
   // Pixels are one unit wide from 0, so their centres are 0.5 and 1.5; the void keeps its line in
   // the list.
   EXPECT_EQ(xs.str(), "0.5 0.5 NaN\n1.5 0.5 2.5\n");
}

} // namespace

namespace {

std::string Contents(const std::string& file)
{
   // A file that cannot be opened gives an empty string, so a missing file fails the caller's
   // comparison.
   std::ifstream in(file, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Write chooses the writer by the extension, in any case, and Read takes each file back.
TEST_F(IOTest, WriteChoosesTheFormatByTheExtensionInAnyCase)
{
   auto original = Awkward();
   struct Case {
      const char* file;
      const char* begins; // the file's first bytes
   };
   const std::vector<Case> cases = {
      {"w.xyz", "# Map2D XYZ list"},
      {"w.XYZ", "# Map2D XYZ list"},
      {"w.txt", "# Map2D matrix"},
      {"w.Dat", "# Map2D matrix"},
      {"w.asc", "# Map2D matrix"},
      {"w.csv", "# Map2D matrix"},
      {"w.root", "root"},
      {"w.ROOT", "root"},
   };
   Map2DIO::ReadOptions exact;
   exact.nanIsVoid = false;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.file);
      ASSERT_TRUE(Map2DIO::Write(*original, Path(c.file)));
      EXPECT_EQ(Contents(Path(c.file)).compare(0, strlen(c.begins), c.begins), 0);
      // No region is passed, so the matrix files can be read back only because Write puts the
      // region into their header.
      std::unique_ptr<Map2D> back(Map2DIO::Read(Path(c.file), exact));
      ASSERT_TRUE(back);
      EXPECT_TRUE(SamePixels(*original, *back));
   }
   // The key of "file.ROOT:key" is the object's name.
   ASSERT_TRUE(Map2DIO::Write(*original, Path("k.ROOT:surface")));
   // The map was named "awkward"; the name after the colon replaces it in the file.
   std::unique_ptr<Map2D> keyed(Map2DIO::Read(Path("k.ROOT:surface")));
   ASSERT_TRUE(keyed);
   EXPECT_STREQ(keyed->GetName(), "surface");
}

TEST_F(IOTest, CSVIsAMatrixWithCommas)
{
   // Each value shows its place, for example 11.5 at (1, 1) and 23.5 at (3, 2), so swapped rows or
   // columns would be visible in the text.
   auto m = testutil::MakeUnitMap("c", 3, 2, [](int i, int j) { return i == 2 && j == 1 ? 0.0 : i + 10.0 * j + 0.5; });
   Map2DIO::WriteOptions nan;
   nan.voidText = "nan";
   ASSERT_TRUE(Map2DIO::Write(*m, Path("c.csv"), nan));
   EXPECT_EQ(Contents(Path("c.csv")),
             "# Map2D matrix: 3 values per line along x, 2 lines along y, the first at the lowest y\n"
             "# region: 0 3 0 2\n"
             "# title: title\n"
             "11.5,nan,13.5\n"
             "21.5,22.5,23.5\n");
   Map2DIO::WriteOptions tabs;
   // Write knows no .tsv format, so this goes to WriteMatrix directly. With no voidText set, the
   // void at (2, 1) is printed as 0.
   tabs.separator = "\t";
   tabs.header = false;
   ASSERT_TRUE(Map2DIO::WriteMatrix(*m, Path("c.tsv"), tabs));
   EXPECT_EQ(Contents(Path("c.tsv")), "11.5\t0\t13.5\n21.5\t22.5\t23.5\n");
}

TEST_F(IOTest, WriteRefusesAnUnknownFormatWithOneLine)
{
   auto m = Awkward();
   const std::string known = "(known: .xyz, .root, .gwy, .txt, .dat, .asc, .csv, .png, .x3p).";
   EXPECT_EQ(Map2DIO::WriteFormats(), "xyz root gwy txt dat asc csv png x3p");
   struct Case {
      // The format, when not empty, overrides the extension: u.txt with "tiff" is refused although
      // .txt is known. The dot in dir.v2 belongs to a folder and must not be taken for an
      // extension, and "-" stands for standard output.
      std::string file, format, message;
   };
   const std::vector<Case> cases = {
      {Path("u.foo"), "", Path("u.foo") + ": unknown format '.foo' " + known},
      {Path("dir.v2/noext"), "", Path("dir.v2/noext") + ": no extension to choose the format by " + known},
      {Path("u.txt"), "tiff", Path("u.txt") + ": unknown format '.tiff' " + known},
      {"-", "root", "-: a .root file cannot be written to standard output (text formats only)."},
      {"-", "png", "-: a .png file cannot be written to standard output (text formats only)."},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.file + " " + c.format);
      Map2DIO::WriteOptions o;
      o.format = c.format;
      StderrCapture err;
      EXPECT_FALSE(Map2DIO::Write(*m, c.file, o));
      EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::Write - " + c.message});
      // AccessPathName returns true when the path can not be accessed, the reverse of what its
      // name suggests, so true means that no file was made.
      EXPECT_TRUE(gSystem->AccessPathName(c.file.c_str())) << "a file was made";
   }
}

TEST_F(IOTest, WriteToStandardOutput)
{
   auto m = testutil::MakeUnitMap("s", 2, 1, [](int i, int) { return i * 1.5; });
   Map2DIO::WriteOptions o;
   o.header = false;
   std::vector<std::string> xyz, csv;
   {
      testutil::StdoutCapture out;
      // With neither an extension nor a format to go by, "-" gets the XYZ list.
      ASSERT_TRUE(Map2DIO::Write(*m, "-", o));
      xyz = out.Lines();
   }
   // Upper case on purpose: the format option is matched in any case, as extensions are.
   o.format = "CSV";
   {
      testutil::StdoutCapture out;
      ASSERT_TRUE(Map2DIO::Write(*m, "-", o));
      csv = out.Lines();
   }
   EXPECT_EQ(xyz, (std::vector<std::string>{"0.5 0.5 1.5", "1.5 0.5 3"}));
   EXPECT_EQ(csv, std::vector<std::string>{"1.5,3"});
}

TEST_F(IOTest, PNGIsThePicture)
{
   auto m = Awkward();
   ASSERT_TRUE(Map2DIO::Write(*m, Path("p.PNG")));
   const std::string bytes = Contents(Path("p.PNG"));
   ASSERT_GT(bytes.size(), 1000u);
   // The eight bytes with which every PNG file begins; they show that the upper-case extension led
   // to a real picture and not to text.
   EXPECT_EQ(bytes.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
   StderrCapture err;
   EXPECT_FALSE(Map2DIO::WritePNG(*m, Path("no/such/folder/p.png")));
   EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::WritePNG - " + Path("no/such/folder/p.png") +
                                                   ": the picture could not be written."});
}

// A picture leaves the user's canvases alone: the current pad is still current afterwards, and
// a canvas of the name the picture's own would have is neither deleted nor replaced.
TEST_F(IOTest, PNGLeavesTheUsersCanvases)
{
   auto m = Awkward();
   // Made under the name that the picture's own canvas would have, so a writer that looked that
   // name up and deleted or reused the canvas would be noticed below.
   TCanvas* same = new TCanvas("map2d_picture", "the user's", 300, 200);
   TCanvas current("io_current", "the user's", 300, 200);
   current.cd();
   ASSERT_EQ(gPad, &current);
   ASSERT_TRUE(Map2DIO::WritePNG(*m, Path("canvases.png")));
   EXPECT_EQ(gPad, &current);
   // Comparing the pointer shows that the list still holds the very same canvas, and the title
   // check that it was not redrawn for the picture.
   EXPECT_EQ(gROOT->GetListOfCanvases()->FindObject("map2d_picture"), same);
   EXPECT_STREQ(same->GetTitle(), "the user's");
   delete same;
}

// Runs work here while probe(k), k = 0, 1, ..., runs over and over in another thread, from
// before work starts until it ends; how many times probe ran.
int WhileAnotherThreadLoops(const std::function<void(int)>& probe, const std::function<void()>& work)
{
   // running tells the thread when to stop. started is set after the first complete probe, and
   // work waits for it, so the two overlap and the result is at least 1.
   std::atomic<bool> running{true}, started{false};
   int runs = 0;
   std::thread other([&] {
      while (running.load()) {
         // Only this thread touches the counter until join, after which the caller's thread may
         // read it.
         probe(runs++);
         started = true;
      }
   });
   while (!started.load()) std::this_thread::yield();
   // Must return normally: leaving by an exception would destroy a thread that was not joined,
   // which ends the program.
   work();
   running = false;
   other.join();
   return runs;
}

// The ROOT files' and the pictures' readers and writers change nothing that another thread
// sees: the switch that sends new histograms to the current directory (TH1::AddDirectory)
// keeps the caller's value throughout, so what another thread makes meanwhile still joins its
// directory (or none); the calling thread's current directory, and the user's histogram in it
// named as the map, stay as they were.
TEST_F(IOTest, ROOTFilesAndPicturesLeaveTheDirectorySwitchAsTheCallerSetIt)
{
   ROOT::EnableThreadSafety();
   auto m = Awkward();
   const std::string file = Path("switch.root"), picture = Path("switch.png");
   ASSERT_TRUE(Map2DIO::WriteROOT(*m, file, "saved"));
   // Each thread gets a directory of its own, so a histogram that lands in the wrong one can be
   // told apart. The names must not be taken in gROOT already.
   std::unique_ptr<TDirectory> mine(gROOT->mkdir("io_switch_mine")), theirs(gROOT->mkdir("io_switch_theirs"));
   for (bool add : {true, false}) {
      SCOPED_TRACE(add ? "TH1::AddDirectory(kTRUE)" : "TH1::AddDirectory(kFALSE)");
      TH1::AddDirectory(add);
      // Makes the directory current in this thread and restores the former one at the end of the
      // loop's round.
      TDirectory::TContext inMine(mine.get());
      // Bears the map's name on purpose. A map that joined this directory on being read or drawn
      // would clash with it, and ROOT could replace it.
      TH1D held(m->GetName(), "the user's", 3, 0, 1);
      int astray = 0, read = 0;
      const int made = WhileAnotherThreadLoops(
         [&](int k) {
            TDirectory::TContext inTheirs(theirs.get());
            TH1D h(("made" + std::to_string(k)).c_str(), "", 3, 0, 1);
            // Counts a probe as astray if the switch differs from the caller's value or if the new
            // histogram went anywhere but to this thread's directory, or to none when the switch
            // is off. Reading happens after join, so a plain int will do.
            astray += TH1::AddDirectoryStatus() != add || h.GetDirectory() != (add ? theirs.get() : nullptr);
         },
         [&] {
            for (int k = 0; k < 4; ++k) {
               EXPECT_TRUE(Map2DIO::WriteROOT(*m, file, "saved"));
               std::unique_ptr<Map2D> back(Map2DIO::ReadROOT(file, "saved"));
               // Adds 1 only for a map that was read and belongs to no directory, whatever the
               // switch says; four rounds must give 4.
               read += back && back->GetDirectory() == nullptr;
               EXPECT_TRUE(Map2DIO::WritePNG(*m, picture));
            }
         });
      EXPECT_EQ(read, 4);
      EXPECT_GT(made, 0);
      EXPECT_EQ(astray, 0) << "of " << made;
      EXPECT_EQ(TH1::AddDirectoryStatus(), add);
      EXPECT_EQ(gDirectory, mine.get());
      EXPECT_EQ(held.GetDirectory(), add ? mine.get() : nullptr);
      // The user's histogram is the only thing that may be listed here, and only when the switch
      // is on. The other thread's histograms are destroyed at the end of each probe, so its
      // directory must be empty.
      EXPECT_EQ(mine->GetList()->GetSize(), add ? 1 : 0);
      EXPECT_EQ(theirs->GetList()->GetSize(), 0);
   }
   // Sets the switch to ROOT's default again, as it is global and would affect the tests that
   // follow.
   TH1::AddDirectory(kTRUE);
}

// No line another thread writes to standard error is lost while files are read and written
// and pictures drawn: they all come out, in order, beside the calls' own error lines.
TEST_F(IOTest, NoLineOfAnotherThreadIsLostMeanwhile)
{
   ROOT::EnableThreadSafety();
   auto m = Awkward();
   const std::string file = Path("lines.root"), nowhere = Path("no/such/folder/lines.png");
   std::vector<std::string> lines;
   int written = 0, sent = 0;
   {
      StderrCapture err;
      sent = WhileAnotherThreadLoops(
         [](int k) {
            // One call writes one complete line, and the numbers let a missing or misplaced line
            // show.
            fprintf(stderr, "probe %d\n", k);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
         },
         [&] {
            for (int k = 0; k < 4; ++k) {
               // Each round adds 3: the picture, the ROOT file and the map read back. The refused
               // picture adds nothing, so four rounds give 12.
               written += Map2DIO::WritePNG(*m, Path("lines.png")) + Map2DIO::WriteROOT(*m, file, "saved");
               std::unique_ptr<Map2D> back(Map2DIO::ReadROOT(file, "saved"));
               written += back != nullptr;
               written += Map2DIO::WritePNG(*m, nowhere); // refused: one line
            }
         });
      lines = err.Lines();
   }
   EXPECT_EQ(written, 12);
   std::vector<std::string> probes, refusals;
   // The two threads' lines may interleave in any way, so they are sorted by origin first and only
   // the order within each group is checked.
   for (const std::string& l : lines) (l.compare(0, 6, "probe ") == 0 ? probes : refusals).push_back(l);
   std::vector<std::string> expected;
   for (int k = 0; k < sent; ++k) expected.push_back("probe " + std::to_string(k));
   EXPECT_EQ(probes, expected);
   EXPECT_EQ(refusals, std::vector<std::string>(4, "Error in Map2D::WritePNG - " + nowhere +
                                                      ": the picture could not be written."));
}

// Pictures may be drawn from many threads at once on distinct maps: each file is the one a
// lone call writes, byte for byte, nothing is said on standard error, and ROOT's batch mode
// is as the caller set it, on or off.
TEST_F(IOTest, PicturesFromEightThreadsAtOnceAreThoseOfLoneCalls)
{
   ROOT::EnableThreadSafety();
   constexpr int kThreads = 8, kRounds = 3;
   std::vector<std::unique_ptr<Map2D>> maps;
   std::vector<std::string> lone;
   for (int t = 0; t < kThreads; ++t) {
      // Size and contents change with t, from 24 x 30 pixels to 59 x 23, so a picture drawn from
      // another thread's map would not match its own reference.
      maps.push_back(testutil::MakeUnitMap(("picture" + std::to_string(t)).c_str(), 24 + 5 * t, 30 - t,
                                           [t](int i, int j) { return (i * j) % (7 + t) == 0 ? 0.0 : i - t * j; }));
      const std::string file = Path("lone" + std::to_string(t) + ".png");
      ASSERT_TRUE(Map2DIO::WritePNG(*maps[t], file));
      lone.push_back(Contents(file));
      ASSERT_GT(lone.back().size(), 1000u);
   }
   // The batch flag is global to ROOT. It is remembered here and put back after both settings have
   // been tried.
   const bool callers = gROOT->IsBatch();
   for (bool batch : {true, false}) {
      SCOPED_TRACE(batch ? "batch mode" : "not in batch mode");
      gROOT->SetBatch(batch);
      // Eight threads add to this count at once, so it has to be atomic; 8 threads of 3 rounds
      // give 24.
      std::atomic<int> written{0};
      std::vector<std::string> lines;
      {
         StderrCapture err;
         std::vector<std::thread> threads;
         // The index is captured by value, since the loop moves on while the thread is starting.
         // Each thread uses its own map and its own file names, so they share nothing but the
         // library.
         for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
               for (int r = 0; r < kRounds; ++r)
                  written +=
                     Map2DIO::WritePNG(*maps[t], Path("many" + std::to_string(t) + "_" + std::to_string(r) + ".png"));
            });
         for (std::thread& t : threads) t.join();
         lines = err.Lines();
      }
      EXPECT_EQ(gROOT->IsBatch(), batch);
      EXPECT_EQ(written.load(), kThreads * kRounds);
      EXPECT_EQ(lines, std::vector<std::string>());
      // The bytes are compared with == inside EXPECT_TRUE, so a mismatch reports thread and round
      // without printing two binary files.
      for (int t = 0; t < kThreads; ++t)
         for (int r = 0; r < kRounds; ++r)
            EXPECT_TRUE(Contents(Path("many" + std::to_string(t) + "_" + std::to_string(r) + ".png")) == lone[t])
               << "thread " << t << ", round " << r;
   }
   gROOT->SetBatch(callers);
}

} // namespace

namespace {

// Gwyddion keeps base SI units: the writer moves the prefixes of the axis titles' units into
// the numbers, and the reader gives them back in those units.
TEST_F(GwyTest, UnitsGoIntoTheFileInBaseSIUnits)
{
   auto m = testutil::MakeMap("u", 4, -1.5, 2.5, 3, 10, 13,
                              [](int i, int j) { return i == 2 && j == 2 ? 0.0 : i - 2.5 * j; });
   // #mum is ROOT's notation for micrometres, so the values are scaled by 1e-6 while both axes in
   // mm are scaled by 1e-3.
   m->SetTitle("units;x [mm];y [mm];z [#mum]");
   ASSERT_TRUE(Map2DIO::Write(*m, Path("units.gwy")));
   std::unique_ptr<Map2D> back(Map2DIO::Read(Path("units.gwy")));
   ASSERT_TRUE(back);
   EXPECT_STREQ(back->GetXaxis()->GetTitle(), "x [m]");
   EXPECT_STREQ(back->GetYaxis()->GetTitle(), "y [m]");
   EXPECT_STREQ(back->GetZaxis()->GetTitle(), "z [m]");
   EXPECT_DOUBLE_EQ(back->GetXaxis()->GetXmin(), -1.5e-3);
   EXPECT_DOUBLE_EQ(back->GetXaxis()->GetXmax(), 2.5e-3);
   EXPECT_DOUBLE_EQ(back->GetYaxis()->GetXmin(), 10e-3);
   EXPECT_DOUBLE_EQ(back->GetYaxis()->GetXmax(), 13e-3);
   // For example, pixel (1, 1) holds 1 - 2.5 = -1.5 micrometres and must come back as -1.5e-6. The
   // void at (2, 2) stays 0 under any factor.
   for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 4; ++i)
         EXPECT_DOUBLE_EQ(back->GetBinContent(i, j), (i == 2 && j == 2 ? 0.0 : i - 2.5 * j) * 1e-6);
   // Without units the numbers are kept as they are.
   m->SetTitle("plain");
   // A title without semicolons changes the map's title only, so the axis titles with their units
   // are cleared one by one. With no unit there is no factor, and the pixels can be compared bit
   // for bit.
   m->GetXaxis()->SetTitle("");
   m->GetYaxis()->SetTitle("");
   m->GetZaxis()->SetTitle("");
   ASSERT_TRUE(Map2DIO::Write(*m, Path("plain.gwy")));
   std::unique_ptr<Map2D> plain(Map2DIO::Read(Path("plain.gwy")));
   ASSERT_TRUE(plain);
   EXPECT_TRUE(SamePixels(*m, *plain));
   EXPECT_STREQ(plain->GetXaxis()->GetTitle(), "x");
}

// "file.gwy:N" reads channel N; the mask voids pixels on request.
TEST_F(GwyTest, ReadByNameTakesTheChannelAfterTheColon)
{
   auto m = Awkward();
   ASSERT_TRUE(Map2DIO::WriteGwy(*m, Path("zero.gwy")));
   // The same container with its channel renumbered 2 (the keys "/0/..." become "/2/...").
   std::string bytes = Contents(Path("zero.gwy"));
   // Each replacement removes one match, so the search ends when none is left. The new key is as
   // long as the old one, which leaves the sizes stored in the file valid.
   for (size_t at; (at = bytes.find("/0/")) != std::string::npos;) bytes[at + 1] = '2';
   const std::string two = Write("two.gwy", bytes);
   std::unique_ptr<Map2D> picked(Map2DIO::Read(two + ":2"));
   ASSERT_TRUE(picked);
   // The expected value is one multiplication by the nm factor, so it can be compared exactly.
   EXPECT_EQ(picked->GetBinContent(3, 3), m->GetBinContent(3, 3) * 1e-9);
   // The name comes from the file alone; the channel number after the colon is not part of it.
   EXPECT_STREQ(picked->GetName(), "two");
   StderrCapture err;
   EXPECT_FALSE(Map2DIO::Read(two + ":0"));
   EXPECT_EQ(err.Lines(),
             std::vector<std::string>{"Error in Map2D::ReadGwy - " + two + ": has no channel 0 (its channels: 2)."});
   // Voids are 0 in the data and marked in the mask; a mask alone also voids a pixel.
   Map2DIO::ReadOptions masked;
   masked.maskIsVoid = true;
   std::unique_ptr<Map2D> through(Map2DIO::Read(Path("zero.gwy:0"), masked));
   ASSERT_TRUE(through);
   EXPECT_EQ(through->GetBinContent(2, 3), 0);
}

} // namespace
