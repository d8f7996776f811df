// Every public operation at once from several threads on distinct maps, with shared input
// maps read by all of them: the same bits, return values and messages as one thread running
// them one after the other.
//
// ROOT's thread safety is on and new histograms join no directory (ROOT's advice for
// histograms made in threads: every thread's current directory starts as gROOT, and the work
// maps' fixed names would otherwise meet there).
#include "TestUtil.h"

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TH1D.h>
#include <TROOT.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testutil::MakeMap;
using testutil::StderrCapture;
using testutil::StdoutCapture;

namespace {

// A tilted, rippled surface with voids in a blob and on a sparse lattice.
double Surface(int i, int j)
{
   if ((i - 30) * (i - 30) + (j - 22) * (j - 22) < 40) return 0;
   if ((i * 5 + j * 3) % 11 == 0) return 0;
   return 2.0 + 0.01 * i - 0.02 * j + 0.3 * std::sin(0.4 * i) * std::cos(0.3 * j) + (i * 7 + j) % 13 * 0.01;
}

// One region of data with a few spikes (for Despike) and speckles (for Despeckle).
double Spiky(int i, int j)
{
   if ((i == 7 && j == 9) || (i == 40 && j == 31)) return 25.0;
   if (i == 3 && j == 40) return 1.0; // an island
   if (i <= 2 || j <= 2 || i >= 62 || j >= 46) return 0;
   return Surface(i, j) + 0.5;
}

struct Inputs {
   std::unique_ptr<Map2D> surface, spiky, other, coarse, vx, vy, rho, mask, small, smallRho, smallMask;
};

Inputs MakeInputs()
{
   Inputs in;
   in.surface = MakeMap("surface", 64, 0, 6.4, 48, 0, 4.8, Surface);
   in.spiky = MakeMap("spiky", 64, 0, 6.4, 48, 0, 4.8, Spiky);
   in.other = MakeMap("other", 64, 0, 6.4, 48, 0, 4.8, [](int i, int j) { return Surface(j, i) - 1.0; });
   in.coarse = MakeMap("coarse", 21, -0.3, 6.1, 17, 0.2, 5.0, [](int i, int j) { return 1.0 + 0.1 * i * j; });
   in.vx = MakeMap("vx", 64, 0, 6.4, 48, 0, 4.8, [](int i, int j) { return Spiky(i, j) ? 0.1 * j + 0.01 * i : 0.0; });
   in.vy = MakeMap("vy", 64, 0, 6.4, 48, 0, 4.8, [](int i, int j) { return Spiky(i, j) ? -0.1 * i + 0.02 * j : 0.0; });
   in.rho = MakeMap("rho", 64, 0, 6.4, 48, 0, 4.8, [](int i, int j) { return (i + j) % 9 == 0 ? 0.5 : 0.0; });
   in.mask = MakeMap("mask in", 64, 0, 6.4, 48, 0, 4.8, [](int i, int j) { return (i * j) % 7 ? 1.0 : 0.0; });
   in.small = MakeMap("small", 14, 0, 1.4, 12, 0, 1.2, [](int i, int j) { return 1.0 + 0.05 * i - 0.03 * j; });
   in.smallRho =
      MakeMap("small rho", 14, 0, 1.4, 12, 0, 1.2, [](int i, int j) { return i == 7 && j == 6 ? 1.0 : 0.0; });
   in.smallMask = MakeMap("small mask", 14, 0, 1.4, 12, 0, 1.2,
                          [](int i, int j) { return i == 1 || j == 1 || i == 14 || j == 12 ? 1.0 : 0.0; });
   return in;
}

// What an operation gave: the bits of every map it changed or made and of what it returned.
using Outcome = std::vector<double>;

void Append(Outcome& o, const TH1& h)
{
   const double* a = dynamic_cast<const TArrayD&>(h).GetArray();
   o.insert(o.end(), a, a + h.GetNcells());
   o.push_back(h.GetEntries());
}

// Opens the protected convolution to the test.
class Smearable : public Map2D {
public:
   explicit Smearable(const Map2D& m) : Map2D(m) {}
   using Map2D::smear;
};

struct Operation {
   const char* name;
   std::function<void(Map2D& m, const Inputs& in, Outcome& o)> run;
   std::unique_ptr<Map2D> Inputs::*start = &Inputs::surface; // the map each run works on a copy of
};

const std::vector<Operation>& Operations()
{
   static const std::vector<Operation> ops = {
      {"Add", [](Map2D& m, const Inputs& in, Outcome&) { m.Add(in.other.get(), -0.5); }},
      {"Add two", [](Map2D& m, const Inputs& in, Outcome&) { m.Add(in.other.get(), in.surface.get(), 2, -1); }},
      {"Fill", [](Map2D& m, const Inputs& in, Outcome&) { m.Fill(in.coarse.get()); }},
      {"Flood", [](Map2D& m, const Inputs&, Outcome&) { m.Flood(0, 1, 1, 2.5, 3); }},
      {"FillVoids", [](Map2D& m, const Inputs&, Outcome&) { m.FillVoids(); }},
      {"Smear", [](Map2D& m, const Inputs&, Outcome&) { m.Smear(0.25, 0.4); }},
      {"smear",
       [](Map2D& m, const Inputs&, Outcome& o) {
          Smearable s(m);
          s.smear(0.3, 0.2);
          Append(o, s);
       }},
      {"Shift", [](Map2D& m, const Inputs&, Outcome&) { m.Shift(0.27, -0.13, 0.5); }},
      {"Center", [](Map2D& m, const Inputs&, Outcome&) { m.Center(); }},
      {"Level", [](Map2D& m, const Inputs&, Outcome&) { m.Level(); }},
      {"Normalize",
       [](Map2D& m, const Inputs&, Outcome& o) {
          m.Normalize();
          o.push_back(m.GetMaximum());
          o.push_back(m.GetMinimum());
       }},
      {"Rotate", [](Map2D& m, const Inputs&, Outcome&) { m.Rotate(30, 2, 17, 1); }},
      {"Rescale", [](Map2D& m, const Inputs&, Outcome&) { m.Rescale(-1.3, 0.8, 2); }},
      {"Mask", [](Map2D& m, const Inputs& in, Outcome&) { m.Mask(in.mask.get(), 1, 3); }},
      {"Resize",
       [](Map2D& m, const Inputs&, Outcome& o) {
          std::unique_ptr<Map2D> r(&m.Resize(0.55, 1.2, 4.1, 3.3));
          Append(o, *r);
       }},
      {"ZeroSuppress", [](Map2D& m, const Inputs&, Outcome& o) { o.push_back(m.ZeroSuppress(2.1)); }},
      {"Despeckle", [](Map2D& m, const Inputs&, Outcome& o) { o.push_back(m.Despeckle(3)); }, &Inputs::spiky},
      {"Despike", [](Map2D& m, const Inputs&, Outcome& o) { o.push_back(m.Despike(1.5, 3)); }, &Inputs::spiky},
      {"Correlation", [](Map2D& m, const Inputs& in, Outcome& o) { o.push_back(m.Correlation(in.other.get(), 0.5)); }},
      {"TotalCurl",
       [](Map2D& m, const Inputs& in, Outcome& o) {
          Map2D* silhouette = nullptr;
          o.push_back(m.TotalCurl(in.vx.get(), in.vy.get(), &silhouette));
          if (silhouette) Append(o, *silhouette);
          delete silhouette;
       },
       &Inputs::spiky},
      {"GetSilhouette", [](Map2D& m, const Inputs&, Outcome&) { m.GetSilhouette(); }, &Inputs::spiky},
      {"Curl", [](Map2D& m, const Inputs& in, Outcome& o) { o.push_back(m.Curl(in.vx.get(), in.vy.get())); }},
      {"Uncurl", [](Map2D& m, const Inputs& in, Outcome&) { m.Uncurl(in.vx.get(), in.vy.get(), 1); }},
      {"Divergence",
       [](Map2D& m, const Inputs& in, Outcome& o) { o.push_back(m.Divergence(in.vx.get(), in.vy.get())); }},
      {"Gradient",
       [](Map2D& m, const Inputs&, Outcome& o) {
          Map2D gx(m), gy(m);
          o.push_back(m.Gradient(&gx, &gy));
          Append(o, gx);
          Append(o, gy);
       }},
      {"GreensFunction", [](Map2D& m, const Inputs&, Outcome& o) { o.push_back(m.GreensFunction(3.1, 2.4)); }},
      {"PoissonIter",
       [](Map2D& m, const Inputs& in, Outcome& o) {
          for (int k = 0; k < 3; ++k) o.push_back(m.PoissonIter(in.rho.get(), in.mask.get()));
       }},
      {"PoissonSolve",
       [](Map2D& m, const Inputs& in, Outcome& o) {
          o.push_back(m.PoissonSolve(in.smallRho.get(), in.smallMask.get()));
       },
       &Inputs::small},
      {"LaplaceSolve", [](Map2D& m, const Inputs& in, Outcome& o) { o.push_back(m.LaplaceSolve(in.smallMask.get())); },
       &Inputs::small},
      {"Profile",
       [](Map2D& m, const Inputs&, Outcome& o) {
          std::unique_ptr<TH1D> h(&m.Profile("heights", "", 40));
          Append(o, *h);
       }},
   };
   return ops;
}

// Runs operation k on a fresh copy of its starting map: what it gave, the map included.
Outcome RunOn(const Operation& op, const Inputs& in)
{
   Map2D m(*(in.*op.start).get());
   Outcome o;
   op.run(m, in, o);
   Append(o, m);
   return o;
}

bool SameBits(const Outcome& a, const Outcome& b)
{
   return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::vector<std::string> Sorted(std::vector<std::string> lines)
{
   std::sort(lines.begin(), lines.end());
   return lines;
}

class Concurrency : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      ROOT::EnableThreadSafety();
      TH1::AddDirectory(kFALSE);
   }

   void SetUp() override
   {
      in_ = MakeInputs();
      StdoutCapture out;
      StderrCapture err;
      for (const Operation& op : Operations()) serial_.push_back(RunOn(op, in_));
      serialOut_ = out.Lines();
      serialErr_ = err.Lines();
   }

   // Each of the results of one operation's run in a thread against the serial run.
   void ExpectSerialResults(const std::vector<std::vector<Outcome>>& results)
   {
      for (size_t t = 0; t < results.size(); ++t)
         for (size_t k = 0; k < results[t].size(); ++k)
            EXPECT_TRUE(SameBits(results[t][k], serial_[k % serial_.size()]))
               << Operations()[k % serial_.size()].name << ", thread " << t << ", run " << k;
   }

   // The lines of `copies` serial runs, sorted.
   std::vector<std::string> Repeated(const std::vector<std::string>& lines, int copies) const
   {
      std::vector<std::string> all;
      for (int c = 0; c < copies; ++c) all.insert(all.end(), lines.begin(), lines.end());
      return Sorted(all);
   }

   Inputs in_;
   std::vector<Outcome> serial_;
   std::vector<std::string> serialOut_, serialErr_;
};

constexpr int kThreads = 8;

// Rounds of every operation per thread: MAP2D_THREAD_ROUNDS, else 3.
int Rounds()
{
   const char* r = std::getenv("MAP2D_THREAD_ROUNDS");
   return r ? std::max(1, std::atoi(r)) : 3;
}

TEST_F(Concurrency, EveryOperationFromEightThreadsGivesTheSerialBits)
{
   const int rounds = Rounds();
   const size_t n = Operations().size();
   std::vector<std::vector<Outcome>> results(kThreads);
   StdoutCapture out;
   StderrCapture err;
   {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
         threads.emplace_back([&, t] {
            // Each thread starts at another operation, so that different ones overlap.
            std::vector<Outcome>& mine = results[t];
            mine.resize(rounds * n);
            for (size_t r = 0; r < rounds * n; ++r) {
               const size_t k = (r + t * 5) % (rounds * n);
               mine[k] = RunOn(Operations()[k % n], in_);
            }
         });
      for (std::thread& th : threads) th.join();
   }
   EXPECT_EQ(Sorted(err.Lines()), Repeated(serialErr_, kThreads * rounds));
   EXPECT_EQ(Sorted(out.Lines()), Repeated(serialOut_, kThreads * rounds));
   ExpectSerialResults(results);
}

TEST_F(Concurrency, ThreadExecutorMapOverMapsGivesTheSerialBits)
{
   // Every operation on its own map, mapped over ROOT's own pool of threads.
   const size_t n = Operations().size();
   const int rounds = Rounds();
   ROOT::TThreadExecutor pool(kThreads);
   StdoutCapture out;
   StderrCapture err;
   const std::vector<Outcome> results =
      pool.Map([&](unsigned k) { return RunOn(Operations()[k % n], in_); }, ROOT::TSeqU(rounds * n));
   EXPECT_EQ(Sorted(err.Lines()), Repeated(serialErr_, rounds));
   EXPECT_EQ(Sorted(out.Lines()), Repeated(serialOut_, rounds));
   ExpectSerialResults({results});
}

// Bytes the process holds from malloc (small blocks and mapped ones).
double HeldBytes()
{
   const struct mallinfo2 info = mallinfo2();
   return double(info.uordblks) + double(info.hblkhd);
}

// Whether HeldBytes sees what malloc hands out (not so under a sanitizer's allocator).
bool MallocStatisticsSeen()
{
   const double start = HeldBytes();
   std::vector<double> probe(1 << 20, 1.0);
   const volatile double touched = probe[12345];
   (void)touched;
   return HeldBytes() - start >= 8.0 * (1 << 20);
}

TEST(Caches, ThreadsFreeTheirsWhenTheyEndAndReleaseCachesTheRest)
{
   if (!MallocStatisticsSeen()) GTEST_SKIP() << "malloc's statistics miss this allocator (a sanitizer's)";
   ROOT::EnableThreadSafety();
   TH1::AddDirectory(kFALSE);
   const auto smooth = [] {
      auto m = MakeMap("cached", 1024, 0, 10.24, 512, 0, 5.12, Surface);
      m->Smear(0.05, 0.03);
      m->FillVoids();
      return testutil::Contents(*m);
   };
   const std::vector<double> first = smooth(); // loads the FFT plug-in and plans the sizes
   Map2D::ReleaseCaches();
   const double before = HeldBytes();
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { smooth(); });
   for (std::thread& th : threads) th.join();
   // The threads' spare pixel arrays went with them; the transforms' kept plans and spectra
   // (a 1024 x 512 spectrum is 4 MB) stay within their bound of 80 MB.
   const double kept = HeldBytes() - before;
   EXPECT_LE(kept, 80.0 * (1 << 20)) << kept;
   EXPECT_GT(kept, 4.0 * (1 << 20)) << kept; // the last spectrum of this size is kept
   Map2D::ReleaseCaches();
   EXPECT_LE(HeldBytes() - before, 1.0 * (1 << 20)) << HeldBytes() - before;
   EXPECT_EQ(smooth(), first); // planned and allocated afresh: the same bits
}

// Smear keeps two spectra of each size it ran (4 MB and more at 1024 x 512 and up) and the
// plans of the size, one set for each thread that took part: over ten sizes the spectra alone
// would fill the 80 MB, and the plans must share it.
TEST(Caches, SpectraOfManySizesShareTheBoundWithThePlans)
{
   if (!MallocStatisticsSeen()) GTEST_SKIP() << "malloc's statistics miss this allocator (a sanitizer's)";
   TH1::AddDirectory(kFALSE);
   MakeMap("plugin", 16, 0, 1.6, 8, 0, 0.8, Surface)->Smear(0.2, 0.2); // loads the FFT plug-in
   Map2D::ReleaseCaches();
   ROOT::EnableImplicitMT(4);
   const double before = HeldBytes();
   for (int k = 0; k < 10; ++k) {
      const int ny = 512 + 16 * k;
      auto m = MakeMap("sizes", 1024, 0, 1024, ny, 0, ny, Surface); // pixels of 1: the one-read route
      m->Smear(5, 3);
   }
   ROOT::DisableImplicitMT();
   const double kept = HeldBytes() - before;
   EXPECT_LE(kept, 80.0 * (1 << 20)) << kept;
   EXPECT_GT(kept, 72.0 * (1 << 20)) << kept; // the bound is used, not left empty
   Map2D::ReleaseCaches();
}

} // namespace
