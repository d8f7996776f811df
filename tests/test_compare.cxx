// Correlation of two maps and the histogram of a map's values.
#include "TestUtil.h"

#include <TAxis.h>
#include <TH1D.h>
#include <TROOT.h>

#include <sys/resource.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using testutil::Contents;
using testutil::MakeMap;
using testutil::MakeUnitMap;
using testutil::StderrCapture;

namespace {

// A one-row map holding values in order along x.
std::unique_ptr<Map2D> RowMap(const char* name, const std::vector<double>& values)
{
   // Pixels count from 1 and the vector from 0, so values[0] lands in pixel 1. A 0 in the vector
   // makes a void.
   return MakeUnitMap(name, int(values.size()), 1, [&](int i, int) { return values[i - 1]; });
}

// ---- Correlation -------------------------------------------------------------------------------

struct CorrelationCase {
   // Shown by SCOPED_TRACE when a check fails, so that the failing row of the table can be told.
   const char* what;
   std::vector<double> a, b;
   // Weight of a pixel where either map is 0. Above 1 it is no longer a weight: each 0 there is
   // replaced by minus the contrast and the pixel counts with weight 1.
   double contrast;
   double expected; // NaN: the result must be NaN
};

TEST(Correlation, WeightedCoefficient)
{
   // With contrast 0 and no pixel filled in both maps the total weight is 0, and the coefficient
   // comes out as 0/0. The two constant maps differ from that: their weights are 3, cov and va*vb
   // are both 0, and the result is an exact 0.
   const double nan = std::numeric_limits<double>::quiet_NaN();
   // Hand-worked sums: with contrast 1 the pairs are (1,1) (2,2) (3,0) (0,4): means 1.5 and
   // 1.75, cov = 5/4 - 2.625, va = 14/4 - 2.25, vb = 21/4 - 1.75^2.
   // With contrast 100: (1,1) (2,2) (3,-100) (-100,4): cov = -695/4 - (93/4)(94/4) = -720.125,
   // va = 10014/4 - (94/4)^2 = 1951.25, vb = 10021/4 - (93/4)^2 = 1964.6875.
   // Same outline at contrast 100: (1,3) (2,1) (3,2) (-100,-100): cov = 1950.5, va = vb = 1951.25.
   const std::vector<CorrelationCase> cases = {
      {"self", {1, 2, 3, 5, 8}, {1, 2, 3, 5, 8}, 1, 1.0},
      {"negative", {1, 2, 3, 5, 8}, {-1, -2, -3, -5, -8}, 1, -1.0},
      {"voids count as 0 at contrast 1", {1, 2, 3, 0}, {1, 2, 0, 4}, 1, -1.375 / std::sqrt(1.25 * 2.1875)},
      {"voids drop out at contrast 0", {1, 2, 3, 0}, {1, 2, 0, 4}, 0, 1.0},
      {"no common data at contrast 0", {1, 0}, {0, 1}, 0, nan},
      {"contrast 100, other outline", {1, 2, 3, 0}, {1, 2, 0, 4}, 100, -720.125 / std::sqrt(1951.25 * 1964.6875)},
      {"contrast 100, same outline", {1, 2, 3, 0}, {3, 1, 2, 0}, 100, 1950.5 / 1951.25},
      {"two constant maps", {5, 5, 5}, {5, 5, 5}, 1, 0.0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto a = RowMap("a", c.a);
      auto b = RowMap("b", c.b);
      // Copies taken before the call, to show that Correlation changes neither its own map nor its
      // argument.
      const auto beforeA = Contents(*a), beforeB = Contents(*b);
      StderrCapture err;
      const double r = a->Correlation(b.get(), c.contrast);
      EXPECT_TRUE(err.Lines().empty());
      // NaN compares unequal to everything, itself included, so EXPECT_DOUBLE_EQ could not pass
      // for it and the NaN case needs a branch of its own.
      if (std::isnan(c.expected))
         EXPECT_TRUE(std::isnan(r)) << r;
      else
         EXPECT_DOUBLE_EQ(r, c.expected);
      EXPECT_EQ(Contents(*a), beforeA);
      EXPECT_EQ(Contents(*b), beforeB);
   }
}

// A map large enough to be summed in several blocks of columns, against the direct sums in
// long double. Values near 1 with variances near 0.1: the coefficient's round-off stays
// below 1e-13.
TEST(Correlation, SummedInBlocksMatchesTheDirectSums)
{
   const int nx = 400, ny = 90;
   // The voids of the two maps follow different patterns, every tenth pixel of a row here and
   // every thirteenth in the other, so pixels void in one map, in both and in neither all occur.
   auto a = MakeUnitMap(
      "ba", nx, ny, [](int i, int j) { return (i * 7 + j * 3) % 10 == 0 ? 0.0 : 1 + std::sin(0.1 * i + 0.05 * j); });
   auto b = MakeUnitMap("bb", nx, ny,
                        [](int i, int j) { return (i + j * 5) % 13 == 0 ? 0.0 : 1 + std::cos(0.07 * i - 0.02 * j); });
   // One contrast for each way of treating voids: 1 counts them as plain zeros, 0.4 gives their
   // pixels less weight, 3 replaces them by -3.
   for (double contrast : {1.0, 0.4, 3.0}) {
      long double W = 0, Sa = 0, Sb = 0, Sab = 0, Saa = 0, Sbb = 0;
      for (int i = 1; i <= nx; ++i)
         for (int j = 1; j <= ny; ++j) {
            long double x = a->GetBinContent(i, j), y = b->GetBinContent(i, j);
            long double w = (x == 0 || y == 0) ? contrast : 1.0;
            if (w > 1) {
               // Both replacements must come before w is set to 1, since they take the contrast
               // from w. With contrast 3, a pixel (0, 1.5) enters the sums as (-3, 1.5) with
               // weight 1; in the other order it would enter as (-1, 1.5).
               if (x == 0) x = -w;
               if (y == 0) y = -w;
               w = 1;
            }
            W += w, Sa += w * x, Sb += w * y, Sab += w * x * y, Saa += w * x * x, Sbb += w * y * y;
         }
      const long double ma = Sa / W, mb = Sb / W;
      const long double expected = (Sab / W - ma * mb) / std::sqrt((Saa / W - ma * ma) * (Sbb / W - mb * mb));
      EXPECT_NEAR(a->Correlation(b.get(), contrast), double(expected), 1e-13) << "contrast " << contrast;
   }
}

TEST(Correlation, ConstantMapDividesByTheGuard)
{
   // A constant 0.1 has no variance; rounding leaves va*vb <= 0, so the result is cov/1e-50.
   auto a = RowMap("a", {0.1, 0.1, 0.1});
   auto b = RowMap("b", {0.1, 0.2, 0.7});
   const double W = 3;
   // The sums run in pixel order, as plain doubles. The expected value is a rounding residue
   // divided by 1e-50, so a different order or precision here could change it completely.
   const double Sa = 0.1 + 0.1 + 0.1, Sb = 0.1 + 0.2 + 0.7;
   const double Saa = 0.1 * 0.1 + 0.1 * 0.1 + 0.1 * 0.1, Sbb = 0.1 * 0.1 + 0.2 * 0.2 + 0.7 * 0.7;
   const double Sab = 0.1 * 0.1 + 0.1 * 0.2 + 0.1 * 0.7;
   // Exactly 0 in real arithmetic, because a constant map has no covariance with anything; what
   // remains is the rounding of the sums and products.
   const double cov = Sab / W - (Sb / W) * (Sa / W);
   const double va = Saa / W - (Sa / W) * (Sa / W), vb = Sbb / W - (Sb / W) * (Sb / W);
   // The two assertions check the premise of the test. With va*vb above 0 the guard would not come
   // into play, and with cov equal to 0 the quotient would be 0 whatever the divisor.
   ASSERT_LE(va * vb, 0);
   ASSERT_NE(cov, 0);
   EXPECT_DOUBLE_EQ(a->Correlation(b.get()), cov / 1e-50);
}

TEST(Correlation, SameCountsOtherLimitsAreCompared)
{
   // Both maps hold i + 2j on 3 x 2 pixels, but over different x and y limits. A coefficient of 1
   // without any message shows that pixels are paired by index and that only the counts have to
   // agree.
   auto a = MakeMap("a", 3, 0, 3, 2, 0, 2, [](int i, int j) { return i + 2.0 * j; });
   auto b = MakeMap("b", 3, -7, 1, 2, 10, 20, [](int i, int j) { return i + 2.0 * j; });
   StderrCapture err;
   EXPECT_DOUBLE_EQ(a->Correlation(b.get()), 1.0);
   EXPECT_TRUE(err.Lines().empty());
}

long PeakResidentKilobytes()
{
   struct rusage usage;
   getrusage(RUSAGE_SELF, &usage);
   // The highest resident size the process has reached so far, in kilobytes on Linux. It does not
   // fall when memory is freed, so a difference of two readings shows growth beyond the earlier
   // peak only.
   return usage.ru_maxrss;
}

TEST(Correlation, TallNarrowMapsNeedNoBufferLargerThanThemselves)
{
   // One column of 2 000 000 rows (16 MB a map): the column-major buffer holds one column of
   // each map, not a band's worth (2 GB).
   const int ny = 2000000;
   auto a = MakeUnitMap("a", 1, ny, [](int, int j) { return 1.0 + j % 7; });
   auto b = MakeUnitMap("b", 1, ny, [](int, int j) { return 2.0 + j % 5; });
   // Read after both maps exist, so that their own 32 MB are not charged to Correlation.
   const long before = PeakResidentKilobytes();
   const double r = a->Correlation(b.get());
   // 256 MB leaves ample room for one column of each map (32 MB together) and is far below the 2
   // GB of a whole band.
   EXPECT_LT(PeakResidentKilobytes() - before, 256L * 1024) << "kB";
   EXPECT_TRUE(std::isfinite(r));
   EXPECT_LT(std::fabs(r), 0.01); // periods 7 and 5: nearly uncorrelated
}

TEST(Correlation, RefusedArguments)
{
   // The two maps differ in the number of rows only, so the refusal has to come from the y count.
   auto a = MakeUnitMap("a", 10, 10, [](int i, int j) { return i + j; });
   auto b = MakeUnitMap("b", 10, 12, [](int i, int j) { return i + j; });
   const auto before = Contents(*a);
   struct Case {
      const Map2D* map;
      std::string line;
   };
   const std::vector<Case> cases = {
      {b.get(), "Error in Map2D::Correlation - maps must have the same dimensions."},
      {nullptr, "Error in Map2D::Correlation - argument map is a null pointer."},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      StderrCapture err;
      // A refused call returns 0, which is also a possible coefficient; the message on stderr is
      // what tells the two apart.
      EXPECT_EQ(a->Correlation(c.map), 0);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{c.line});
      EXPECT_EQ(Contents(*a), before);
   }
}

// ---- Profile -------------------------------------------------------------------------------------

// The bin contents 0..n+1 of h.
std::vector<double> BinContents(const TH1D& h)
{
   std::vector<double> v;
   // Bin 0 is the underflow and bin n+1 the overflow, so the vector has two elements more than the
   // histogram has bins.
   for (int b = 0; b <= h.GetNbinsX() + 1; ++b) v.push_back(h.GetBinContent(b));
   return v;
}

TEST(Profile, AutomaticLimits)
{
   // Data from 2 to 7, two pixels at 7, and voids.
   const std::vector<double> values = {2, 0, 3.5, 7, 0, 4.25, 7, 5};
   auto m = RowMap("m", values);
   const auto before = Contents(*m);
   StderrCapture err;
   TH1D& h = m->Profile();
   EXPECT_TRUE(err.Lines().empty());
   EXPECT_STREQ(h.GetName(), "prof");
   EXPECT_STREQ(h.GetTitle(), "");
   EXPECT_EQ(h.GetNbinsX(), 100);
   EXPECT_EQ(h.GetXaxis()->GetXmin(), 2);
   EXPECT_EQ(h.GetXaxis()->GetXmax(), 7);
   // Eight pixels less the two voids, which are not filled.
   EXPECT_EQ(h.GetEntries(), 6);
   EXPECT_EQ(h.GetBinContent(1), 1);   // 2 is the lower edge of bin 1
   EXPECT_EQ(h.GetBinContent(31), 1);  // 3.5: (3.5 - 2)/0.05 = 30 lower edges below it
   // The bins are (7 - 2)/100 = 0.05 wide: 4.25 has 45 whole bins below it and falls in bin 46,
   // and 5 has 60 and falls in bin 61.
   EXPECT_EQ(h.GetBinContent(46), 1);  // 4.25
   EXPECT_EQ(h.GetBinContent(61), 1);  // 5
   // A bin includes its lower edge but not its upper one, so with an automatic upper limit the
   // pixels at the maximum are counted in the overflow, not in bin 100.
   EXPECT_EQ(h.GetBinContent(101), 2); // the largest value lies on the upper limit
   EXPECT_EQ(h.GetBinContent(100), 0);
   EXPECT_EQ(gDirectory->FindObject("prof"), &h);
   EXPECT_EQ(Contents(*m), before);
   // The histogram is registered in the current directory and returned by reference; each test
   // deletes it, which also frees its name for the next one.
   delete &h;
}

struct ProfileCase {
   const char* what;
   std::vector<double> values;
   int nbins;
   // 999 for either limit asks for the smallest or largest data value instead.
   double xlow, xhigh;
   double low, high;         // the histogram's limits
   std::vector<double> bins; // contents of bins 0..nbins+1
};

TEST(Profile, GivenAndMixedLimits)
{
   const double nan = std::numeric_limits<double>::quiet_NaN();
   // In the first case the 0 is a void and is skipped, 10 lies on the upper limit and joins 12 in
   // the overflow. In the second the largest value is itself 999, the bins are 499 wide, 1 and 3
   // share bin 1, and the NaN influences neither limit. In the third the lower limit becomes 4 and
   // the bins are 1 wide: 4 goes to bin 1, 6 to bin 3 and 9 to the overflow.
   const std::vector<ProfileCase> cases = {
      {"given limits, under- and overflow",
       {-1, 0.5, 0, 3.5, 9.5, 10, 12},
       10,
       0,
       10,
       0,
       10,
       {1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 2}},
      {"NaN goes to the overflow, 999 is automatic", {nan, 1, 999, 3}, 2, 1, 999, 1, 999, {0, 2, 0, 2}},
      {"automatic lower limit only", {4, 0, 6, 9}, 4, 999, 8, 4, 8, {0, 1, 0, 1, 0, 1}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto m = RowMap("m", c.values);
      StderrCapture err;
      TH1D& h = m->Profile("h", "t", c.nbins, c.xlow, c.xhigh);
      EXPECT_TRUE(err.Lines().empty());
      EXPECT_STREQ(h.GetName(), "h");
      EXPECT_STREQ(h.GetTitle(), "t");
      EXPECT_EQ(h.GetXaxis()->GetXmin(), c.low);
      EXPECT_EQ(h.GetXaxis()->GetXmax(), c.high);
      EXPECT_EQ(BinContents(h), c.bins);
      delete &h;
   }
}

TEST(Profile, RangeFromTheEntriesWhenLimitsCollapse)
{
   // No data: the automatic limits stay at 1e30 and -1e30 and nothing is filled.
   auto empty = MakeUnitMap("empty", 3, 3);
   TH1D& e = empty->Profile();
   EXPECT_EQ(e.GetXaxis()->GetXmin(), 1e30);
   EXPECT_EQ(e.GetXaxis()->GetXmax(), -1e30);
   EXPECT_EQ(e.GetEntries(), 0);
   delete &e;

   // One value: the limits are v and v; the framework then picks a range around its entries.
   auto flat = MakeUnitMap("flat", 3, 2, [](int i, int) { return i == 2 ? 0.0 : 2.5; });
   TH1D& f = flat->Profile();
   // The limits have to be read before GetMean: asking for the statistics empties the histogram's
   // buffer, and that is when the framework picks the range. The same two calls give other values
   // below.
   EXPECT_EQ(f.GetXaxis()->GetXmin(), 2.5);
   EXPECT_EQ(f.GetXaxis()->GetXmax(), 2.5);
   EXPECT_EQ(f.GetEntries(), 4);
   EXPECT_DOUBLE_EQ(f.GetMean(), 2.5);
   EXPECT_LT(f.GetXaxis()->GetXmin(), 2.5);
   EXPECT_GT(f.GetXaxis()->GetXmax(), 2.5);
   // Integral leaves out underflow and overflow, so 4 means that the new range takes in every
   // entry.
   EXPECT_EQ(f.Integral(), 4);
   delete &f;
}

TEST(Profile, TooFewBinsBecomeOne)
{
   auto m = RowMap("m", {1, 2, 3});
   for (int nbins : {0, -5}) {
      SCOPED_TRACE(nbins);
      StderrCapture err;
      TH1D& h = m->Profile("h", "", nbins, 0, 4);
      EXPECT_EQ(err.Lines(), std::vector<std::string>{"Warning in Map2D::Profile - " + std::to_string(nbins) +
                                                      " bins asked for, fewer than 1; the histogram gets 1 bin."});
      EXPECT_EQ(h.GetNbinsX(), 1);
      // The single bin spans the given limits 0 to 4 and holds all three values.
      EXPECT_EQ(BinContents(h), (std::vector<double>{0, 3, 0}));
      delete &h;
   }
}

struct UnbinnableCase {
   const char* what;
   std::vector<double> values;
   int nbins;
   double xlow, xhigh;
   double low, high; // the histogram's limits, kept as the framework's constructor keeps them
   // The exact lines expected on stderr.
   std::vector<std::string> lines;
};

// Equal, or both NaN.
bool SameLimit(double a, double b)
{
   return a == b || (std::isnan(a) && std::isnan(b));
}

TEST(Profile, UnbinnableLimitsLeaveTheHistogramEmpty)
{
   const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
   const std::string head = "Error in Map2D::Profile - values cannot be binned between ";
   const std::string tail = " must not overflow); the histogram is left empty.";
   // In the third case the infinity comes from the data, through the automatic lower limit. In the
   // last one both limits are finite, but their distance of 2e308 is above the largest double,
   // about 1.8e308.
   const std::vector<UnbinnableCase> cases = {
      {"NaN lower limit",
       {1, 2},
       10,
       nan,
       5,
       nan,
       5,
       {head + "nan and 5 (the limits must be finite and 10 bins over their distance" + tail}},
      {"infinite limits",
       {1, 2},
       10,
       -inf,
       inf,
       -inf,
       inf,
       {head + "-inf and inf (the limits must be finite and 10 bins over their distance" + tail}},
      {"automatic limit at -inf",
       {1, -inf, 2},
       10,
       999,
       999,
       -inf,
       2,
       {head + "-inf and 2 (the limits must be finite and 10 bins over their distance" + tail}},
      {"span overflows",
       {1, 2},
       100,
       -1e308,
       1e308,
       -1e308,
       1e308,
       {head + "-1e+308 and 1e+308 (the limits must be finite and 100 bins over their distance" + tail}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto m = RowMap("m", c.values);
      StderrCapture err;
      TH1D& h = m->Profile("h", "", c.nbins, c.xlow, c.xhigh);
      EXPECT_EQ(err.Lines(), c.lines);
      EXPECT_EQ(h.GetEntries(), 0);
      // The bin count asked for is kept here, unlike in the refusal of too many bins, where one
      // bin is left.
      EXPECT_EQ(h.GetNbinsX(), c.nbins);
      EXPECT_TRUE(SameLimit(h.GetXaxis()->GetXmin(), c.low)) << h.GetXaxis()->GetXmin();
      EXPECT_TRUE(SameLimit(h.GetXaxis()->GetXmax(), c.high)) << h.GetXaxis()->GetXmax();
      // Without a buffer no entries are pending, so no later call can replace the limits by a
      // range of the framework's choosing.
      EXPECT_EQ(h.GetBuffer(), nullptr);
      delete &h;
   }
}

// A lower limit of +inf lies above any upper one: as with any xlow >= xhigh, the histogram
// buffers its entries and picks its range from them, and nothing is reported.
TEST(Profile, AnInfiniteLowerLimitAboveTheUpperMakesABufferingHistogram)
{
   const double inf = std::numeric_limits<double>::infinity();
   auto m = RowMap("m", {1, 2});
   StderrCapture err;
   TH1D& h = m->Profile("h", "", 10, inf, 5);
   EXPECT_TRUE(err.Lines().empty());
   EXPECT_NE(h.GetBuffer(), nullptr);
   // The two entries are counted while they are still in the buffer, before any range has been
   // picked.
   EXPECT_EQ(h.GetEntries(), 2);
   delete &h;
}

TEST(Profile, TooManyBinsAreRefused)
{
   auto m = RowMap("m", {1, 2});
   StderrCapture err;
   // One bin more than the limit of 2^27 = 134217728. The contents of so many bins would take
   // about 1 GB as doubles; the histogram returned has one bin instead.
   TH1D& h = m->Profile("h", "", (1 << 27) + 1, 0, 3);
   EXPECT_EQ(err.Lines(), std::vector<std::string>{"Error in Map2D::Profile - 134217729 bins exceed the largest "
                                                   "histogram the library makes (134217728 bins); the histogram is "
                                                   "left empty with one bin."});
   EXPECT_EQ(h.GetNbinsX(), 1);
   EXPECT_EQ(h.GetEntries(), 0);
   delete &h;
}

} // namespace
