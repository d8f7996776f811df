// The operations that share their work over ROOT's thread pool give the same bits with
// implicit multithreading off and on with 2, 4 or 8 threads. Each thread count runs in a
// process of its own (a child forked before any thread starts), since ROOT fixes the pool's
// size for the process once it is made.
#include "DespikeReference.h"
#include "TestUtil.h"
#include "detail/Threads.h"

#include <TError.h>
#include <TH1D.h>
#include <TROOT.h>
#include <TRandom3.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using testutil::MakeMap;

namespace {

// A rippled surface with voids in blobs and on a sparse lattice, on a map large enough that
// every pass is split into several blocks.
double Surface(int i, int j)
{
   if ((i - 60) * (i - 60) + (j - 50) * (j - 50) < 150) return 0;
   if ((i * 5 + j * 3) % 11 == 0) return 0;
   return 2.0 + 0.01 * i - 0.02 * j + 0.3 * std::sin(0.2 * i) * std::cos(0.15 * j) + (i * 7 + j) % 13 * 0.01;
}

// Opens the protected convolution to the test.
class Smearable : public Map2D {
public:
   explicit Smearable(const Map2D& m) : Map2D(m) {}
   using Map2D::smear;
};

struct Parallel {
   const char* name;
   std::function<void(Map2D&)> run;
};

// A field on m's grid with a curl: m's gradient plus a swirl on the links that hold data.
struct Swirl {
   std::unique_ptr<Map2D> x, y;
   explicit Swirl(const Map2D& m) : x(std::make_unique<Map2D>(m)), y(std::make_unique<Map2D>(m))
   {
      x->SetName("swirlx");
      y->SetName("swirly");
      m.Gradient(x.get(), y.get());
      for (int i = 1; i <= m.GetNbinsX(); ++i)
         for (int j = 1; j <= m.GetNbinsY(); ++j) {
            if (x->GetBinContent(i, j) != 0) x->SetBinContent(i, j, x->GetBinContent(i, j) - 0.003 * j);
            if (y->GetBinContent(i, j) != 0) y->SetBinContent(i, j, y->GetBinContent(i, j) + 0.002 * i);
         }
   }
};

// A value an operation returns, kept in the map's first outside bin so that it is compared too.
void Keep(Map2D& m, double value)
{
   m.SetBinContent(0, 0, value);
}

// m with the voids of the lattice filled, so that its field is in one piece but for a 3 x 3
// island in a void ring, which the curl operations' preparation removes; the island and the
// blob lie in different blocks of rows.
std::unique_ptr<Map2D> OnePiece(const Map2D& m)
{
   auto whole = std::make_unique<Map2D>(m);
   whole->SetName("onepiece");
   for (int i = 1; i <= m.GetNbinsX(); ++i)
      for (int j = 1; j <= m.GetNbinsY(); ++j) {
         const bool blob = (i - 60) * (i - 60) + (j - 50) * (j - 50) < 150;
         const int di = std::abs(i - 150), dj = std::abs(j - 110);
         const bool ring = std::max(di, dj) >= 2 && std::max(di, dj) <= 3;
         if (blob || ring)
            whole->SetBinContent(i, j, 0);
         else if (whole->GetBinContent(i, j) == 0)
            whole->SetBinContent(i, j, 1.5 + 0.002 * i * j);
      }
   return whole;
}

// A field 256 x 640 pixels (five blocks of rows in the labelling of Curl's preparation, four
// bands of columns in its circulations) in one piece but for islands that the preparation
// removes: on the edges, across the edges of the blocks of rows, and from the first column
// into those whose pixels the circulations write.
std::unique_ptr<Swirl> FieldWithIslandsOnItsEdges()
{
   auto in = [](int i, int j) {
      const bool islandLeft = i <= 2 && j >= 120 && j <= 140;
      const bool islandBottom = j <= 2 && i >= 60 && i <= 70;
      const bool islandAcross = i <= 9 && j >= 300 && j <= 302;
      const bool islandTop = j >= 639 && i >= 250;
      const bool moat = (i <= 3 && j >= 119 && j <= 141) || (j <= 3 && i >= 59 && i <= 71) ||
                        (i <= 10 && j >= 299 && j <= 303) || (j >= 638 && i >= 249);
      return islandLeft || islandBottom || islandAcross || islandTop || !moat;
   };
   auto z = MakeMap("islands", 256, 0, 25.6, 640, 0, 64, [&](int i, int j) {
      return in(i, j) ? 1.0 + 0.01 * i + 0.003 * j + 0.2 * std::sin(0.1 * i * j) : 0.0;
   });
   return std::make_unique<Swirl>(*z);
}

// The bits of every bin of big and its entries count folded into m's bins, 32 bits a bin: a
// bin of big that changes changes m.
void Fold(const Map2D& big, Map2D& m)
{
   const int n = m.GetNcells() / 2;
   std::vector<uint64_t> folded(n, 0);
   const double* b = big.GetArray();
   for (int k = 0; k <= big.GetNcells(); ++k) {
      const double v = k < big.GetNcells() ? b[k] : big.GetEntries();
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      const int turn = (k / n) % 64;
      folded[k % n] ^= turn ? bits << turn | bits >> (64 - turn) : bits;
   }
   for (int k = 0; k < n; ++k) {
      m.GetArray()[2 * k] = double(folded[k] >> 32);
      m.GetArray()[2 * k + 1] = double(folded[k] & 0xffffffffu);
   }
}

// Twelve sample pixels for the harmonic fit.
std::unique_ptr<Map2D> FitMask(const Map2D& m)
{
   auto mask = std::make_unique<Map2D>(m);
   mask->SetName("fitmask");
   mask->Reset("");
   for (int k = 0; k < 12; ++k) mask->SetBinContent(20 + 13 * k, 10 + (37 * k) % 130, 1.0);
   return mask;
}

const std::vector<Parallel> kParallel = {
   {"Smear", [](Map2D& m) { m.Smear(0.9, 1.7); }},
   // The statistics Smear recomputes, summed in blocks of rows, written into the first pixels.
   {"Smear's statistics",
    [](Map2D& m) {
       m.Smear(2.5, 1.2);
       Double_t stats[TH1::kNstat] = {0};
       m.GetStats(stats);
       const double entries = m.GetEntries();
       for (int k = 0; k < 7; ++k) m.SetBinContent(k + 1, 1, stats[k]);
       Keep(m, entries);
    }},
   // On a map of 18 blocks of rows the statistics' blocks are summed by several tasks, a few
   // blocks at once in each; the sums come out in the first pixels of the map compared.
   {"Smear's statistics in several tasks",
    [](Map2D& m) {
       auto tall = MakeMap("tall", m.GetNbinsX(), 0, 0.1 * m.GetNbinsX(), 700, 0, 70, Surface);
       tall->Smear(2.5, 1.2);
       Double_t stats[TH1::kNstat] = {0};
       tall->GetStats(stats);
       for (int k = 0; k < 7; ++k) m.SetBinContent(k + 1, 1, stats[k]);
       Keep(m, tall->GetEntries());
    }},
   // A value beyond the bound of the one-read route: the work maps' route.
   {"Smear near overflow",
    [](Map2D& m) {
       m.SetBinContent(37, 21, 1e260);
       m.Smear(1.3, 0.8);
    }},
   {"smear",
    [](Map2D& m) {
       Smearable s(m);
       s.smear(2.5, 0.6);
       m = s;
    }},
   {"FillVoids", [](Map2D& m) { m.FillVoids(); }},
   // A void band 120 pixels wide: the passes widen until the spot's upper columns are left out.
   {"FillVoids of a wide band",
    [](Map2D& m) {
       m.Flood(0, 4, -HUGE_VAL, 16, HUGE_VAL); // pixels 41 to 160, of 0.1
       m.FillVoids();
    }},
   {"Despike",
    [](Map2D& m) {
       m.SetBinContent(30, 40, 40.0);
       m.SetBinContent(170, 20, 25.0);
       m.Despike(1.0, 3);
    }},
   // Spikes in a band across the edge of the first strip of columns (128 wide), close enough
   // that those before the edge change the tests beyond it, in the pass shared by strips.
   {"Despike across a strip's edge",
    [](Map2D& m) {
       for (int i = 120; i <= 137; ++i)
          for (int j = 10 + i % 3; j <= 140; j += 2 + (i + j) % 3) m.SetBinContent(i, j, 6.0 + (i * 7 + j * 5) % 11);
       Keep(m, m.Despike(1.5, 2));
    }},
   // A window of 41 x 41 pixels, more spikes than a small window holds.
   {"Despike large window",
    [](Map2D& m) {
       for (int k = 0; k < 40; ++k) m.SetBinContent(5 + (k * 37) % 190, 3 + (k * 23) % 140, 20.0 + k);
       Keep(m, m.Despike(1.0, 20));
    }},
   // So many spikes in 41 x 41 windows that a pass spends its budget of window updates and
   // goes over to the spike tree; heights that are not whole numbers, so the order in which
   // they leave the windows' sums shows in the bits.
   {"Despike large window beyond the budget",
    [](Map2D& m) {
       for (int k = 0; k < 1500; ++k)
          m.SetBinContent(1 + (k * 37) % 200, 1 + (k * 7 + k / 200 * 3) % 150, 20.37 + 0.613 * k);
       Keep(m, m.Despike(1.0, 20));
    }},
   // Windows spanning the map: a threshold that takes out pixels pass after pass, on the map
   // and on its pixels laid out as one row (written back in the same order).
   {"Despike whole map", [](Map2D& m) { Keep(m, m.Despike(0.3, 1 << 30)); }},
   {"Despike one row",
    [](Map2D& m) {
       const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
       auto row = MakeMap("imtRow", nx * ny, 0, nx * ny, 1, 0, 1,
                          [&](int k, int) { return m.GetBinContent((k - 1) % nx + 1, (k - 1) / nx + 1); });
       Keep(m, row->Despike(0.3, 1 << 30));
       for (int k = 1; k <= nx * ny; ++k) m.SetBinContent((k - 1) % nx + 1, (k - 1) / nx + 1, row->GetBinContent(k, 1));
    }},
   // In place, rows upwards (the whole-pixel shift along y at most 0) and downwards; the
   // second moves by more rows than a block holds.
   {"Shift down", [](Map2D& m) { m.Shift(1.37, -0.29, 0.5); }},
   {"Shift up", [](Map2D& m) { m.Shift(-0.73, 4.13, 0); }},
   // In place by 19 whole rows: blocks of 80 rows, each reading 20 rows of the next.
   {"Shift down by more than half a block", [](Map2D& m) { m.Shift(0.41, -1.9, 0); }},
   // In place: a stretch (rows read nearer the middle), a shrink (farther from it) and a
   // mirror along y (rows read across the map).
   {"Rescale stretch", [](Map2D& m) { m.Rescale(1.3, 1.7, 2); }},
   {"Rescale shrink", [](Map2D& m) { m.Rescale(0.6, 0.45, 1); }},
   {"Rescale mirror", [](Map2D& m) { m.Rescale(1.1, -0.9, -1); }},
   {"Rotate", [](Map2D& m) { m.Rotate(0, 0, 17, 1); }},
   {"Rotate tilted", [](Map2D& m) { m.Rotate(30, 2, 0, 1); }},
   // One tilt, its heights made from the rows it writes over; and both tilts into new maps
   // before the turn.
   {"Rotate tilted about x alone", [](Map2D& m) { m.Rotate(0, 2, 0, 1); }},
   {"Rotate tilted and turned", [](Map2D& m) { m.Rotate(30, 2, 17, 1); }},
   // Data in one corner alone: the pivot's rings reach past the map's edges, in several
   // batches.
   {"Rotate tilted, data far from the centre",
    [](Map2D& m) {
       for (int i = 1; i <= m.GetNbinsX(); ++i)
          for (int j = 1; j <= m.GetNbinsY(); ++j)
             if (i + j > 60) m.SetBinContent(i, j, 0);
       m.Rotate(30, 2, 0, 1);
    }},
   // Whole numbers but for ring 1 about the centre pixel (100, 75), where the walk meets
   // 1e16, 1 and -1e16 one after the other: the 1 is lost in walk order alone (summed side
   // by side, or in any other order, it is kept), so the pivot, and every tilted height, shows
   // the order of the sum.
   {"Rotate tilted, pivot summed in walk order",
    [](Map2D& m) {
       for (int i = 1; i <= m.GetNbinsX(); ++i)
          for (int j = 1; j <= m.GetNbinsY(); ++j) {
             const bool ring = std::max(std::abs(i - 100), std::abs(j - 75)) == 1;
             if (ring || m.GetBinContent(i, j) != 0) m.SetBinContent(i, j, ring ? 0.0 : 1 + (i * 7 + j) % 13);
          }
       m.SetBinContent(100, 75, 1);
       m.SetBinContent(99, 74, 1e16);
       m.SetBinContent(101, 74, 1);
       m.SetBinContent(101, 76, -1e16);
       const int level = gErrorIgnoreLevel;
       gErrorIgnoreLevel = kError; // no warnings of the far heights
       m.Rotate(30, 2, 0, 1);
       gErrorIgnoreLevel = level;
    }},
   {"Fill",
    [](Map2D& m) {
       // Resampled onto a grid offset by a fraction of a pixel, into a target holding data.
       auto target = MakeMap("imtFill", m.GetNbinsX(), 0.037, 20.037, m.GetNbinsY(), -0.061, 14.939,
                             [](int i, int j) { return (i + j) % 7 == 0 ? 9.0 : 0.0; });
       target->Fill(&m);
       std::memcpy(m.GetArray(), target->GetArray(), sizeof(double) * m.GetNcells());
    }},
   {"Fill from a map on the same grid",
    [](Map2D& m) {
       // The data pixels copied into a target holding data elsewhere; its entries kept.
       auto target = MakeMap("imtFillSame", m.GetNbinsX(), 0, 0.1 * m.GetNbinsX(), m.GetNbinsY(), 0,
                             0.1 * m.GetNbinsY(), [](int i, int j) { return (i + j) % 7 == 0 ? 9.0 : 0.0; });
       target->Fill(&m);
       std::memcpy(m.GetArray(), target->GetArray(), sizeof(double) * m.GetNcells());
       Keep(m, target->GetEntries());
    }},
   {"Center", [](Map2D& m) { m.Center(); }},
   {"Resize",
    [](Map2D& m) {
       // A block of 160 x 100 pixels offset by fractions of a pixel, written over the map's
       // first bins.
       std::unique_ptr<Map2D> r(&m.Resize(1.37, 2.61, 17.37, 12.61));
       std::fill(m.GetArray(), m.GetArray() + m.GetNcells(), 0.0);
       std::copy(r->GetArray(), r->GetArray() + r->GetNcells(), m.GetArray());
    }},
   {"Profile",
    [](Map2D& m) {
       // The histogram's bins, statistics and entries, written over the map's first pixels.
       std::unique_ptr<TH1D> h(&m.Profile("imtProfile", "", 50));
       Double_t stats[TH1::kNstat] = {0};
       h->GetStats(stats);
       double* out = m.GetArray();
       std::fill(out, out + m.GetNcells(), 0.0);
       out = std::copy(h->GetArray(), h->GetArray() + h->GetSize(), out);
       out = std::copy(stats, stats + 4, out);
       *out = h->GetEntries();
    }},
   {"Despeckle", [](Map2D& m) { Keep(m, m.Despeckle(3)); }},
   {"Level", [](Map2D& m) { m.Level(); }},
   {"RemovePolynomial", [](Map2D& m) { m.RemovePolynomial(3, 2); }},
   // The scalar results, written into the first pixels.
   {"Correlation",
    [](Map2D& m) {
       Map2D other(m);
       other.Smear(2, 2);
       const double r1 = m.Correlation(&other, 1), r2 = m.Correlation(&other, 2.5);
       m.SetBinContent(1, 1, r1);
       m.SetBinContent(2, 1, r2);
    }},
   {"HeightParameters",
    [](Map2D& m) {
       const Map2D::SurfaceParameters s = m.HeightParameters();
       const double all[] = {s.Sa, s.Sq, s.Ssk, s.Sku, s.Sp, s.Sv, s.Sz, double(s.n)};
       for (int k = 0; k < 8; ++k) m.SetBinContent(k + 1, 1, all[k]);
    }},
   {"Gradient",
    [](Map2D& m) {
       Map2D gx(m), gy(m);
       const int count = m.Gradient(&gx, &gy);
       Keep(m, m.Divergence(&gx, &gy) + count);
    }},
   {"Curl",
    [](Map2D& m) {
       const Swirl f(m);
       Keep(m, m.Curl(f.x.get(), f.y.get()));
    }},
   {"TotalCurl",
    [](Map2D& m) {
       const Swirl f(m);
       Map2D* silhouette = nullptr;
       Keep(m, m.TotalCurl(f.x.get(), f.y.get(), &silhouette));
       m.Add(silhouette, 1000);
       delete silhouette;
    }},
   {"GetSilhouette", [](Map2D& m) { m.GetSilhouette(); }},
   // Cleared beside the walk, with no silhouette to make.
   {"TotalCurl without a silhouette",
    [](Map2D& m) {
       const Swirl f(m);
       Keep(m, m.TotalCurl(f.x.get(), f.y.get()));
    }},
   {"Curl of a field in one piece",
    [](Map2D& m) {
       const Swirl f(*OnePiece(m));
       Keep(m, m.Curl(f.x.get(), f.y.get()));
    }},
   {"TotalCurl of a field in one piece",
    [](Map2D& m) {
       const Swirl f(*OnePiece(m));
       Map2D* silhouette = nullptr;
       Keep(m, m.TotalCurl(f.x.get(), f.y.get(), &silhouette));
       m.Add(silhouette, 1000);
       delete silhouette;
    }},
   {"Curl in many blocks of rows, islands on the edges",
    [](Map2D& m) {
       const auto f = FieldWithIslandsOnItsEdges();
       Map2D big(*f->x);
       big.SetBinContent(0, 0, big.Curl(f->x.get(), f->y.get()));
       Fold(big, m);
    }},
   // A channel one pixel wide from the left edge that winds twelve times across the edge of
   // two blocks of rows of the erosion (more rounds than it takes before finishing in one
   // thread), and a hole across the next edge, which stays.
   {"GetSilhouette eroded in rounds",
    [](Map2D& m) {
       auto channel = [](int i, int j) {
          if (j == 60 && i <= 10) return true;
          if (i < 10 || i > 58) return false;
          const int k = (i - 10) / 4, at = (i - 10) % 4;
          return at == 0 ? j >= 60 && j <= 70 : j == (k % 2 == 0 ? 70 : 60);
       };
       for (int i = 1; i <= m.GetNbinsX(); ++i)
          for (int j = 1; j <= m.GetNbinsY(); ++j) {
             const bool hole = (i - 150) * (i - 150) + (j - 130) * (j - 130) < 30;
             m.SetBinContent(i, j, channel(i, j) || hole ? 0.0 : 1.0 + 0.01 * i * j);
          }
       m.GetSilhouette();
    }},
   // Stuck where it begins (the region lies left of the middle column), with islands the
   // preparation removes in several blocks of rows, the middle one included.
   {"GetSilhouette stuck, its islands put back",
    [](Map2D& m) {
       for (int i = 1; i <= m.GetNbinsX(); ++i)
          for (int j = 1; j <= m.GetNbinsY(); ++j) {
             const bool left = i >= 3 && i <= 60 && j >= 3 && j <= m.GetNbinsY() - 10;
             const bool speck = i % 37 == 5 && j % 23 == 7;
             m.SetBinContent(i, j, left ? 1.0 + 0.01 * i * j : speck ? 2.5 + i : 0.0);
          }
       m.GetSilhouette();
    }},
   {"GetSilhouette of a map in one piece",
    [](Map2D& m) {
       m = *OnePiece(m);
       m.GetSilhouette();
    }},
   {"Mask",
    [](Map2D& m) {
       auto holes = MakeMap("imtHoles", m.GetNbinsX(), 0, 20, m.GetNbinsY(), 0, 15,
                            [](int i, int j) { return (i * 3 + j * 7) % 5 == 0 ? 0.0 : 1.0; });
       m.Mask(holes.get(), 0, 0);
       m.Mask(holes.get(), 1, 2.5);
    }},
   {"Uncurl_x",
    [](Map2D& m) {
       const Swirl f(m);
       m.Uncurl(f.x.get(), f.y.get(), 0);
    }},
   {"Uncurl_y_over_Vy",
    [](Map2D& m) {
       const Swirl f(m);
       f.y->Uncurl(f.x.get(), f.y.get(), 1);
       m = *f.y;
    }},
   {"Uncurl_x_over_Vx",
    [](Map2D& m) {
       const Swirl f(m);
       f.x->Uncurl(f.x.get(), f.y.get(), 0);
       m = *f.x;
    }},
   {"PoissonIter",
    [](Map2D& m) {
       Map2D rho(m);
       rho.Reset("");
       for (int i = 1; i <= m.GetNbinsX(); ++i)
          for (int j = 1; j <= m.GetNbinsY(); ++j) rho.SetBinContent(i, j, 0.5 + 0.001 * i * j);
       const double first = m.PoissonIter(&rho, nullptr);
       Keep(m, first + m.PoissonIter(&rho, FitMask(m).get()));
    }},
   {"LaplaceSolve",
    [](Map2D& m) {
       const int level = gErrorIgnoreLevel;
       gErrorIgnoreLevel = kWarning; // no report of the samples
       Keep(m, m.LaplaceSolve(FitMask(m).get()));
       gErrorIgnoreLevel = level;
    }},
};

// Every bin of every operation's result on a fresh map, one operation after the other.
std::vector<double> Results(int nx, int ny)
{
   auto start = MakeMap("imt", nx, 0, 0.1 * nx, ny, 0, 0.1 * ny, Surface);
   std::vector<double> all;
   for (const Parallel& p : kParallel) {
      Map2D m(*start);
      p.run(m);
      all.insert(all.end(), m.GetArray(), m.GetArray() + m.GetNcells());
   }
   return all;
}

// The cores this process may run on.
int Cores()
{
   cpu_set_t set;
   return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// compute() run in a child process with `threads` threads in ROOT's pool (0: implicit
// multithreading off).
std::vector<double> InChildWithThreads(int threads, const std::function<std::vector<double>()>& compute)
{
   int fds[2];
   EXPECT_EQ(pipe(fds), 0);
   const pid_t child = fork();
   if (child == 0) {
      close(fds[0]);
      if (threads > 0) ROOT::EnableImplicitMT(threads);
      // ROOT gives the pool no more threads than the process may run on at once.
      const bool on = ROOT::IsImplicitMTEnabled() && ROOT::GetThreadPoolSize() == unsigned(std::min(threads, Cores()));
      const std::vector<double> r = compute();
      const std::size_t n = r.size();
      bool ok = write(fds[1], &on, sizeof on) == sizeof on && write(fds[1], &n, sizeof n) == sizeof n;
      const char* p = reinterpret_cast<const char*>(r.data());
      for (std::size_t left = n * sizeof(double); ok && left > 0;) {
         const ssize_t w = write(fds[1], p, left);
         ok = w > 0;
         p += ok ? w : 0;
         left -= ok ? w : 0;
      }
      _exit(ok ? 0 : 1);
   }
   close(fds[1]);
   bool on = false;
   std::size_t n = 0;
   std::vector<double> r;
   if (read(fds[0], &on, sizeof on) == sizeof on && read(fds[0], &n, sizeof n) == sizeof n) {
      r.resize(n);
      char* p = reinterpret_cast<char*>(r.data());
      for (std::size_t left = n * sizeof(double); left > 0;) {
         const ssize_t got = read(fds[0], p, left);
         if (got <= 0) break;
         p += got;
         left -= got;
      }
   }
   close(fds[0]);
   int status = 0;
   waitpid(child, &status, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << threads << " threads";
   EXPECT_EQ(on, threads > 0) << "implicit multithreading with " << threads << " threads";
   return r;
}

TEST(ImplicitMT, ParallelOperationsGiveTheSameBitsWhateverTheThreadCount)
{
   // 200 x 150 pixels: 10 blocks of rows, 13 blocks of columns in the transforms' passes;
   // 3 blocks of rows and 2 strips of columns in Despike's window sums; 4 blocks of rows (of
   // bands of columns in Correlation) in the sums over the pixels; 5 blocks of rows in the
   // geometric transforms.
   const int nx = 200, ny = 150;
   // The sums over the pixels keep a result per block of rows: with one block the bits could
   // not depend on the threads whatever the sums did.
   ASSERT_GT(Map2DDetail::LineBlocks(ny, nx).count, 1);
   const std::vector<double> off = InChildWithThreads(0, [&] { return Results(nx, ny); });
   ASSERT_FALSE(off.empty());
   for (int threads : {2, 4, 8}) {
      const std::vector<double> on = InChildWithThreads(threads, [&] { return Results(nx, ny); });
      ASSERT_EQ(on.size(), off.size()) << threads << " threads";
      const std::size_t perOp = off.size() / kParallel.size();
      for (std::size_t k = 0; k < off.size(); ++k)
         if (std::memcmp(&on[k], &off[k], sizeof(double)) != 0) {
            ADD_FAILURE() << kParallel[k / perOp].name << " with " << threads << " threads differs at bin " << k % perOp
                          << ": " << on[k] << " against " << off[k];
            break;
         }
   }
}

} // namespace

TEST(ImplicitMT, DespikeSharedByStripsFollowsTheRule)
{
   // Spikes dense enough that those near a strip's edge (every 128 columns here) change the
   // tests beyond it, in whole numbers so that every sum is exact: the bits of the rule. The
   // spikes of one case spend the window updates' budget within a pass, which the serial
   // pass finishes with the spike tree. In the last, a row of 13 on a plateau of 1 goes pixel
   // after pixel from its first, 40 (each of them stands out by 9 once the one before is out,
   // by 8 before): strips but the first guess nothing, and each strip's spikes reach the next
   // only when the strips before it are settled.
   struct Case {
      const char* what;
      int nx, ny, regionsize;
      double spikes, maxheight;
      int row; // of the chain, 0 for none
   };
   const Case cases[] = {{"window of 3 x 3, dense", 300, 70, 1, 0.2, 5, 0},
                         {"window of 7 x 7", 300, 64, 3, 0.08, 5, 0},
                         {"window of 41 x 41", 290, 45, 20, 0.01, 5, 0},
                         {"window of 41 x 41, budget spent", 300, 40, 20, 0.05, 5, 0},
                         {"a chain through every strip", 300, 64, 1, 0, 8.5, 30}};
   std::vector<std::vector<std::vector<double>>> maps;
   for (const Case& c : cases) {
      TRandom3 random(23);
      std::vector<std::vector<double>> z(c.nx, std::vector<double>(c.ny));
      for (int i = 0; i < c.nx; ++i)
         for (int j = 0; j < c.ny; ++j) {
            double& v = z[i][j];
            if (c.row) {
               v = j + 1 != c.row ? 1 : i == 0 ? 40 : 13;
               continue;
            }
            const double u = random.Uniform();
            v = u < c.spikes          ? double(random.Integer(50) + 30)
                : u < c.spikes + 0.03 ? 0.0
                : u < c.spikes + 0.05 ? -1.0
                                      : double(random.Integer(3) + 1);
         }
      maps.push_back(z);
   }
   // The replaced counts and every pixel, case after case.
   auto despiked = [&] {
      std::vector<double> all;
      for (size_t k = 0; k < maps.size(); ++k) {
         const auto& z = maps[k];
         auto m =
            MakeMap("strips", cases[k].nx, 0, 1, cases[k].ny, 0, 1, [&](int i, int j) { return z[i - 1][j - 1]; });
         all.push_back(m->Despike(cases[k].maxheight, cases[k].regionsize));
         for (int i = 1; i <= cases[k].nx; ++i)
            for (int j = 1; j <= cases[k].ny; ++j) all.push_back(m->GetBinContent(i, j));
      }
      return all;
   };
   std::vector<double> expected;
   for (size_t k = 0; k < maps.size(); ++k) {
      auto z = maps[k];
      const int replaced = despikeref::ReferenceDespike(z, cases[k].maxheight, cases[k].regionsize);
      ASSERT_GE(replaced, cases[k].row ? cases[k].nx : 100) << cases[k].what;
      expected.push_back(replaced);
      for (const auto& column : z) expected.insert(expected.end(), column.begin(), column.end());
   }
   for (int threads : {0, 4}) {
      const std::vector<double> got = InChildWithThreads(threads, despiked);
      ASSERT_EQ(got.size(), expected.size()) << threads << " threads";
      size_t at = 0;
      for (size_t k = 0; k < maps.size(); ++k) {
         EXPECT_EQ(got[at], expected[at]) << cases[k].what << ", " << threads << " threads: replaced";
         const size_t end = at + 1 + size_t(cases[k].nx) * cases[k].ny;
         for (size_t p = at + 1; p < end; ++p)
            if (std::memcmp(&got[p], &expected[p], sizeof(double)) != 0) {
               const size_t pixel = p - at - 1;
               ADD_FAILURE() << cases[k].what << ", " << threads << " threads: pixel " << pixel / cases[k].ny + 1 << ","
                             << pixel % cases[k].ny + 1 << " is " << got[p] << ", the rule gives " << expected[p];
               break;
            }
         at = end;
      }
   }
}
