// Timings of every public Map2D operation, with Google Benchmark.
//
// The maps are made by a deterministic generator (a tilted, gently rippled surface with
// noise, about a quarter of its pixels void in round blobs, small islands of data inside the
// blobs, and a few spikes) or read from the files that the peer comparison shares with the
// other tools. Each operation runs on 256^2, 1024^2 and 2048^2 pixels, first as the first call
// of the process for that operation and size ("<op>/<n>/first"), then as repeated calls
// ("<op>/<n>/repeat"). Every call works on a fresh copy of its input, restored outside the
// timed region, so repeated calls do the same work as the first.
//
// Own flags, read before Google Benchmark's:
//   --write-maps=DIR  write the maps of every size (z_<n>.map, z2_<n>.map) into DIR and exit
//   --maps=DIR        read the maps from DIR instead of generating them
//   --sizes=LIST      comma-separated sizes to run (default 256,1024,2048)
//   --ops=LIST        comma-separated operation names to run (default: all)
//   --no-first        skip the first-call runs
//   --imt=N           run with ROOT's implicit multithreading on, N threads in its pool
//   --solver-sizes=LIST  sizes for GreensFunction and PoissonSolve (default: --sizes)
//   --solver-table=LIST  print the field solvers' table (ours beside ROOT's TDecompSVD path)
//                     at these sizes and exit
//
// Map file: 8 bytes "MAP2DBM1", int32 nx, int32 ny, float64 xmin, xmax, ymin, ymax, then
// nx*ny float64 pixels, row by row (y outer, x fastest), little-endian; a void is 0.
#include "Map2D.h"
#include "Map2DOperations.h"
#include "SvdReferences.h"

#include <TH1D.h>
#include <TH2D.h>
#include <TROOT.h>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- Deterministic map generator ---------------------------------------------------------

// splitmix64: small, fast, and the same sequence on every platform.
class Rng {
public:
   explicit Rng(uint64_t seed) : state_(seed) {}
   uint64_t Next()
   {
      uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return z ^ (z >> 31);
   }
   double Uniform() { return (Next() >> 11) * 0x1.0p-53; }
   double Normal()
   {
      const double u1 = 1.0 - Uniform(), u2 = Uniform();
      return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
   }
   int Below(int n) { return int(Uniform() * n); }

private:
   uint64_t state_;
};

constexpr double kVoidFraction = 0.25;

// n x n pixels over [0, n] x [0, n] (unit pixels), pixels row by row.
std::vector<double> GeneratePixels(int n, uint64_t seed)
{
   Rng rng(seed);
   const long npix = long(n) * n;
   std::vector<double> surface(npix);
   for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
         const double x = i + 0.5, y = j + 0.5;
         surface[long(j) * n + i] = 8.0 + 4.0 * x / n + 2.0 * y / n +
                                    0.5 * std::sin(6 * M_PI * x / n) * std::cos(4 * M_PI * y / n) + 0.05 * rng.Normal();
      }

   // Voids: discs of radius n/64 .. n/16 until a quarter of the map is void.
   std::vector<char> isVoid(npix, 0);
   long voids = 0;
   while (voids < long(kVoidFraction * npix)) {
      const double cx = rng.Uniform() * n, cy = rng.Uniform() * n;
      const double r = std::max(2.0, n / 64.0 + rng.Uniform() * (n / 16.0 - n / 64.0));
      const int i0 = std::max(0, int(cx - r)), i1 = std::min(n - 1, int(cx + r));
      const int j0 = std::max(0, int(cy - r)), j1 = std::min(n - 1, int(cy + r));
      for (int j = j0; j <= j1; ++j)
         for (int i = i0; i <= i1; ++i) {
            const double dx = i + 0.5 - cx, dy = j + 0.5 - cy;
            char& v = isVoid[long(j) * n + i];
            if (!v && dx * dx + dy * dy <= r * r) {
               v = 1;
               ++voids;
            }
         }
   }

   // Speckles: small islands of data (a short random walk of 1..12 pixels) inside the voids.
   for (int s = 0; s < n / 8; ++s) {
      int i = rng.Below(n), j = rng.Below(n);
      if (!isVoid[long(j) * n + i]) continue;
      const int steps = 1 + rng.Below(12);
      for (int k = 0; k < steps; ++k) {
         isVoid[long(j) * n + i] = 0;
         switch (rng.Below(4)) {
         case 0: i = std::min(n - 1, i + 1); break;
         case 1: i = std::max(0, i - 1); break;
         case 2: j = std::min(n - 1, j + 1); break;
         default: j = std::max(0, j - 1); break;
         }
      }
   }

   std::vector<double> z(npix);
   for (long k = 0; k < npix; ++k) z[k] = isVoid[k] ? 0.0 : surface[k];

   // Spikes: a few data pixels raised by 5 to 20.
   const long spikes = std::max(4L, npix / 10000);
   for (long s = 0; s < spikes; ++s) {
      const long k = long(rng.Below(n)) * n + rng.Below(n);
      if (z[k] != 0) z[k] += 5.0 + 15.0 * rng.Uniform();
   }
   return z;
}

// ---- Maps and map files ----------------------------------------------------------------------

std::unique_ptr<Map2D> MakeMap(const std::string& name, int nx, double x0, double x1, int ny, double y0, double y1)
{
   TH2D frame(name.c_str(), name.c_str(), nx, x0, x1, ny, y0, y1);
   return std::make_unique<Map2D>(frame);
}

// Pixels row by row (x fastest) into a map of the same size, outside ring untouched.
void SetPixels(Map2D& m, const std::vector<double>& z)
{
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
   double* a = m.GetArray();
   for (int j = 1; j <= ny; ++j) std::memcpy(a + long(nx + 2) * j + 1, &z[long(j - 1) * nx], nx * sizeof(double));
   m.SetEntries(double(nx) * ny);
}

std::vector<double> GetPixels(const Map2D& m)
{
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
   std::vector<double> z(long(nx) * ny);
   const double* a = m.GetArray();
   for (int j = 1; j <= ny; ++j) std::memcpy(&z[long(j - 1) * nx], a + long(nx + 2) * j + 1, nx * sizeof(double));
   return z;
}

const char kMagic[8] = {'M', 'A', 'P', '2', 'D', 'B', 'M', '1'};

std::string MapFile(const std::string& dir, const char* stem, int n)
{
   return dir + "/" + stem + "_" + std::to_string(n) + ".map";
}

bool WriteMapFile(const std::string& path, const Map2D& m)
{
   FILE* f = std::fopen(path.c_str(), "wb");
   if (!f) return false;
   const int32_t dims[2] = {m.GetNbinsX(), m.GetNbinsY()};
   const double limits[4] = {m.GetXaxis()->GetXmin(), m.GetXaxis()->GetXmax(), m.GetYaxis()->GetXmin(),
                             m.GetYaxis()->GetXmax()};
   const std::vector<double> z = GetPixels(m);
   bool ok = std::fwrite(kMagic, 1, 8, f) == 8 && std::fwrite(dims, sizeof dims, 1, f) == 1 &&
             std::fwrite(limits, sizeof limits, 1, f) == 1 &&
             std::fwrite(z.data(), sizeof(double), z.size(), f) == z.size();
   return std::fclose(f) == 0 && ok;
}

std::unique_ptr<Map2D> ReadMapFile(const std::string& path, const std::string& name)
{
   FILE* f = std::fopen(path.c_str(), "rb");
   if (!f) return nullptr;
   char magic[8];
   int32_t dims[2];
   double limits[4];
   std::unique_ptr<Map2D> m;
   if (std::fread(magic, 1, 8, f) == 8 && std::memcmp(magic, kMagic, 8) == 0 &&
       std::fread(dims, sizeof dims, 1, f) == 1 && std::fread(limits, sizeof limits, 1, f) == 1 && dims[0] > 0 &&
       dims[1] > 0) {
      std::vector<double> z(long(dims[0]) * dims[1]);
      if (std::fread(z.data(), sizeof(double), z.size(), f) == z.size()) {
         m = MakeMap(name, dims[0], limits[0], limits[1], dims[1], limits[2], limits[3]);
         SetPixels(*m, z);
      }
   }
   std::fclose(f);
   return m;
}

std::unique_ptr<Map2D> GenerateMap(const std::string& name, int n, uint64_t seed)
{
   auto m = MakeMap(name, n, 0, n, n, 0, n);
   SetPixels(*m, GeneratePixels(n, seed));
   return m;
}

// ---- The inputs of one size ----------------------------------------------------------------

std::string gMapDir; // empty: generate

struct Inputs {
   int n = 0;
   std::unique_ptr<Map2D> z, z2;  // the two generated maps (different seeds)
   std::unique_ptr<Map2D> vx, vy; // the gradient of z, a field for the vector operators
   std::unique_ptr<Map2D> rho;    // a source of 1 at every pixel
   std::unique_ptr<Map2D> data;   // 1 where z holds data, 0 at its voids
   std::unique_ptr<Map2D> ring;   // 16 sample pixels on a ring (solver mask)
   std::unique_ptr<Map2D> points; // 8 point sources (sparse Poisson source)
};

std::unique_ptr<Map2D> Like(const Map2D& m, const std::string& name, const std::function<double(int, int)>& f)
{
   auto out = std::make_unique<Map2D>(m);
   out->SetName(name.c_str());
   out->Reset("");
   for (int j = 1; j <= m.GetNbinsY(); ++j)
      for (int i = 1; i <= m.GetNbinsX(); ++i) out->SetBinContent(i, j, f(i, j));
   return out;
}

Inputs& InputsFor(int n)
{
   static std::map<int, std::unique_ptr<Inputs>> cache;
   auto& slot = cache[n];
   if (slot) return *slot;
   auto in = std::make_unique<Inputs>();
   in->n = n;
   const std::string sn = std::to_string(n);
   if (gMapDir.empty()) {
      in->z = GenerateMap("z" + sn, n, 1);
      in->z2 = GenerateMap("zz" + sn, n, 2);
   } else {
      in->z = ReadMapFile(MapFile(gMapDir, "z", n), "z" + sn);
      in->z2 = ReadMapFile(MapFile(gMapDir, "z2", n), "zz" + sn);
      if (!in->z || !in->z2) {
         std::fprintf(stderr, "bench_map2d: cannot read the maps of size %d from %s\n", n, gMapDir.c_str());
         std::exit(1);
      }
   }
   const Map2D& z = *in->z;
   in->vx = Like(z, "vx" + sn, [](int, int) { return 0.0; });
   in->vy = Like(z, "vy" + sn, [](int, int) { return 0.0; });
   z.Gradient(in->vx.get(), in->vy.get());
   in->vx->SetName(("vx" + sn).c_str());
   in->vy->SetName(("vy" + sn).c_str());
   in->rho = Like(z, "rho" + sn, [](int, int) { return 1.0; });
   in->data = Like(z, "data" + sn, [&z](int i, int j) { return z.GetBinContent(i, j) != 0 ? 1.0 : 0.0; });
   in->ring = Like(z, "ring" + sn, [](int, int) { return 0.0; });
   for (int k = 0; k < 16; ++k) {
      const double a = 2 * M_PI * k / 16;
      in->ring->SetBinContent(1 + int(n * (0.5 + 0.4 * std::cos(a))), 1 + int(n * (0.5 + 0.4 * std::sin(a))), 1.0);
   }
   in->points = Like(z, "points" + sn, [](int, int) { return 0.0; });
   for (int k = 0; k < 8; ++k) in->points->SetBinContent(1 + (n / 9) * (k + 1), 1 + (n / 9) * ((3 * k) % 8 + 1), 1.0);
   slot = std::move(in);
   return *slot;
}

// ---- Cases ---------------------------------------------------------------------------------

// What one timed call needs: restore() puts the inputs back (outside the timing), run() is
// the call. keep holds the work maps for the lifetime of the case.
struct Case {
   std::function<void()> restore;
   std::function<void()> run;
   std::vector<std::unique_ptr<TObject>> keep;
};

// A working copy of src under another name; restoring copies the pixels back.
Map2D* WorkCopy(Case& c, const Map2D& src, const char* name = "work")
{
   auto w = std::make_unique<Map2D>(src);
   w->SetName(name);
   Map2D* raw = w.get();
   c.keep.push_back(std::move(w));
   const Map2D* from = &src;
   c.restore = [raw, from] {
      if (raw->GetSize() != from->GetSize())
         *raw = *from;
      else
         std::memcpy(raw->GetArray(), from->GetArray(), sizeof(double) * from->GetSize());
   };
   return raw;
}

// Runs fn with standard output sent to /dev/null (LaplaceSolve reports every sample).
void Quietly(const std::function<void()>& fn)
{
   std::fflush(stdout);
   const int saved = dup(1), null = open("/dev/null", O_WRONLY);
   dup2(null, 1);
   close(null);
   fn();
   std::fflush(stdout);
   dup2(saved, 1);
   close(saved);
}

// Light: many calls per repetition. Heavy: one call per repetition. Solver: one call.
enum class Cost { Light, Heavy, Solver };

struct Op {
   std::string name;
   Cost cost;
   std::function<void(Case&, Inputs&)> make;
};

std::vector<Op> Operations()
{
   std::vector<Op> ops;
   auto add = [&ops](const std::string& name, Cost cost, std::function<void(Case&, Inputs&)> make) {
      ops.push_back({name, cost, std::move(make)});
   };
   const Cost L = Cost::Light, H = Cost::Heavy;

   // The bandwidth reference: a plain copy of the contents, outside ring included.
   add("Copy", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const Map2D* z = in.z.get();
      c.restore = nullptr;
      c.run = [w, z] { std::memcpy(w->GetArray(), z->GetArray(), sizeof(double) * z->GetSize()); };
   });
   add("Add", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const Map2D* z2 = in.z2.get();
      c.run = [w, z2] { w->Add(z2, 0.5); };
   });
   add("Add2", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const Map2D *z = in.z.get(), *z2 = in.z2.get();
      c.run = [w, z, z2] { w->Add(z, z2, 1, -1); };
   });
   add("Flood", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const double a = 0.1 * in.n, b = 0.9 * in.n;
      c.run = [w, a, b] { w->Flood(5.0, a, a, b, b); };
   });
   add("Mask", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const Map2D* z2 = in.z2.get();
      c.run = [w, z2] { w->Mask(z2); };
   });
   add("ZeroSuppress", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->ZeroSuppress(8.4); };
   });
   add("Fill", L, [](Case& c, Inputs& in) {
      const int n = in.n;
      auto t = MakeMap("fillTarget", n, 0.37, n + 0.37, n, 0.61, n + 0.61);
      Map2D* target = t.get();
      c.keep.push_back(std::move(t));
      const Map2D* z = in.z.get();
      c.restore = [target] { std::memset(target->GetArray(), 0, sizeof(double) * target->GetSize()); };
      c.run = [target, z] { target->Fill(z); };
   });
   add("Resize", L, [](Case& c, Inputs& in) {
      const double n = in.n;
      const Map2D* z = in.z.get();
      auto made = std::make_shared<Map2D*>(nullptr);
      c.restore = [made] {
         delete *made;
         *made = nullptr;
      };
      c.run = [made, z, n] { *made = &z->Resize(0.1 * n + 0.37, 0.1 * n + 0.61, 0.9 * n + 0.37, 0.9 * n + 0.61); };
   });
   add("Shift", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->Shift(10.3, -5.7, 0); };
   });
   add("Rescale", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->Rescale(1.5, 1.5, 1); };
   });
   add("Rotate", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->Rotate(0, 0, 17, 1); };
   });
   add("RotateTilt", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->Rotate(30, 2, 0, 1); };
   });
   add("Center", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->Center(); };
   });
   add("Level", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->Level(); };
   });
   add("Normalize", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->Normalize(); };
   });
   for (int sigma : {3, 10, 30})
      add("Smear_s" + std::to_string(sigma), H, [sigma](Case& c, Inputs& in) {
         Map2D* w = WorkCopy(c, *in.z);
         c.run = [w, sigma] { w->Smear(sigma, sigma); };
      });
   add("FillVoids", H, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->FillVoids(); };
   });
   add("Despeckle", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->Despeckle(20); };
   });
   add("Despike", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->Despike(2.0, 3); };
   });
   // A 41 x 41 window: each spike taken out changes more than a thousand windows.
   add("Despike_r20", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->Despike(2.0, 20); };
   });
   // A window spanning the map, on the square map and on its pixels laid out as one row: the
   // cost must not grow with the window.
   add("Despike_whole", H, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->Despike(2.0, 1 << 30); };
   });
   add("Despike_row_whole", H, [](Case& c, Inputs& in) {
      const Map2D& z = *in.z;
      const int nx = z.GetNbinsX(), ny = z.GetNbinsY();
      TH2D frame("row", "", nx * ny, 0, nx * ny, 1, 0, 1);
      auto row = std::make_unique<Map2D>(frame);
      for (int j = 1; j <= ny; ++j)
         for (int i = 1; i <= nx; ++i) row->SetBinContent((j - 1) * nx + i, 1, z.GetBinContent(i, j));
      Map2D* w = WorkCopy(c, *row, "rowwork");
      c.keep.push_back(std::move(row));
      c.run = [w] { w->Despike(2.0, 1 << 30); };
   });
   add("RemovePolynomial_1_1", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->RemovePolynomial(1, 1); };
   });
   add("RemovePolynomial_5_5", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->RemovePolynomial(5, 5); };
   });
   add("HeightParameters", L, [](Case& c, Inputs& in) {
      const Map2D* z = in.z.get();
      c.run = [z] { benchmark::DoNotOptimize(z->HeightParameters()); };
   });
   add("Correlation", L, [](Case& c, Inputs& in) {
      const Map2D *z = in.z.get(), *z2 = in.z2.get();
      c.run = [z, z2] { benchmark::DoNotOptimize(z->Correlation(z2, 1)); };
   });
   add("Profile", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.restore = nullptr;
      c.run = [w] { delete &w->Profile("benchProfile", "", 100); };
   });
   add("Gradient", L, [](Case& c, Inputs& in) {
      Map2D* gx = WorkCopy(c, *in.vx, "gx");
      Map2D* gy = WorkCopy(c, *in.vy, "gy");
      c.restore = nullptr;
      const Map2D* z = in.z.get();
      c.run = [z, gx, gy] { z->Gradient(gx, gy); };
   });
   add("Divergence", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.restore = nullptr;
      const Map2D *vx = in.vx.get(), *vy = in.vy.get();
      c.run = [w, vx, vy] { benchmark::DoNotOptimize(w->Divergence(vx, vy)); };
   });
   add("Curl", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const Map2D *vx = in.vx.get(), *vy = in.vy.get();
      c.run = [w, vx, vy] { benchmark::DoNotOptimize(w->Curl(vx, vy)); };
   });
   add("TotalCurl", H, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const Map2D *vx = in.vx.get(), *vy = in.vy.get();
      c.run = [w, vx, vy] { benchmark::DoNotOptimize(w->TotalCurl(vx, vy)); };
   });
   add("GetSilhouette", H, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      c.run = [w] { w->GetSilhouette(); };
   });
   add("Uncurl", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const Map2D *vx = in.vx.get(), *vy = in.vy.get();
      c.run = [w, vx, vy] { w->Uncurl(vx, vy, 0); };
   });
   add("GreensFunction", Cost::Solver, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const double x0 = in.n / 2 + 0.3;
      c.run = [w, x0] { w->GreensFunction(x0, x0); };
   });
   add("PoissonIter", L, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const Map2D *rho = in.rho.get(), *mask = in.data.get();
      c.run = [w, rho, mask] { benchmark::DoNotOptimize(w->PoissonIter(rho, mask)); };
   });
   add("PoissonSolve", Cost::Solver, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const Map2D *rho = in.points.get(), *mask = in.ring.get();
      c.run = [w, rho, mask] { Quietly([&] { w->PoissonSolve(rho, mask); }); };
   });
   add("LaplaceSolve", H, [](Case& c, Inputs& in) {
      Map2D* w = WorkCopy(c, *in.z);
      const Map2D* mask = in.ring.get();
      c.run = [w, mask] { Quietly([&] { w->LaplaceSolve(mask); }); };
   });
   return ops;
}

// The operation a case times: its name is the member's, or the member's and a variant
// ("Add2", "Smear_s3"); nullptr for the bandwidth reference and for a name of no operation.
const Map2DOperations::Operation* TimedOperation(const std::string& name)
{
   for (std::string member = name; !member.empty(); member.pop_back())
      if (const Map2DOperations::Operation* op = Map2DOperations::Find(member.c_str())) return op;
   return nullptr;
}

// Every public operation of the library has a case, and every case but the bandwidth
// reference times one; false after naming what is missing.
bool CoversTheOperations(const std::vector<Op>& ops)
{
   bool ok = true;
   std::set<std::string> timed;
   for (const Op& op : ops) {
      const Map2DOperations::Operation* member = TimedOperation(op.name);
      if (member) timed.insert(member->name);
      if (!member && op.name != "Copy") {
         std::fprintf(stderr, "bench_map2d: the case %s times no operation of the library\n", op.name.c_str());
         ok = false;
      }
   }
   for (const Map2DOperations::Operation& op : Map2DOperations::kAll)
      if (op.access == Map2DOperations::Access::Public && !timed.count(op.name)) {
         std::fprintf(stderr, "bench_map2d: no case times %s\n", op.name);
         ok = false;
      }
   return ok;
}

// ---- Running -------------------------------------------------------------------------------

void RunCase(benchmark::State& state, const Op& op, int n)
{
   Inputs& in = InputsFor(n);
   Case c;
   op.make(c, in);
   for (auto _ : state) {
      if (c.restore) c.restore();
      const auto t0 = std::chrono::steady_clock::now();
      c.run();
      const auto t1 = std::chrono::steady_clock::now();
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
   }
   if (c.restore) c.restore();
   state.counters["pixels"] = double(n) * n;
}

std::vector<std::string> SplitList(const std::string& s)
{
   std::vector<std::string> out;
   std::stringstream ss(s);
   std::string item;
   while (std::getline(ss, item, ','))
      if (!item.empty()) out.push_back(item);
   return out;
}

bool StartsWith(const std::string& s, const std::string& prefix)
{
   return s.compare(0, prefix.size(), prefix) == 0;
}

struct Options {
   std::string writeMaps;
   std::vector<int> sizes{256, 1024, 2048};
   std::vector<int> solverSizes;
   std::set<std::string> ops;
   bool first = true;
   int imt = 0; // ROOT's implicit multithreading with this many threads (0: off)
   std::vector<int> solverTable;
};

// Takes this program's own flags out of argv and leaves Google Benchmark's.
Options ParseOwnFlags(int& argc, char** argv)
{
   Options o;
   int kept = 1;
   for (int k = 1; k < argc; ++k) {
      const std::string a = argv[k];
      if (StartsWith(a, "--write-maps="))
         o.writeMaps = a.substr(13);
      else if (StartsWith(a, "--maps="))
         gMapDir = a.substr(7);
      else if (StartsWith(a, "--sizes=")) {
         o.sizes.clear();
         for (const auto& s : SplitList(a.substr(8))) o.sizes.push_back(std::stoi(s));
      } else if (StartsWith(a, "--solver-sizes=")) {
         for (const auto& s : SplitList(a.substr(15))) o.solverSizes.push_back(std::stoi(s));
      } else if (StartsWith(a, "--solver-table=")) {
         for (const auto& s : SplitList(a.substr(15))) o.solverTable.push_back(std::stoi(s));
      } else if (StartsWith(a, "--ops=")) {
         for (const auto& s : SplitList(a.substr(6))) o.ops.insert(s);
      } else if (a == "--no-first")
         o.first = false;
      else if (StartsWith(a, "--imt="))
         o.imt = std::stoi(a.substr(6));
      else
         argv[kept++] = argv[k];
   }
   argc = kept;
   if (o.solverSizes.empty()) o.solverSizes = o.sizes;
   return o;
}

int WriteMaps(const Options& o)
{
   for (int n : o.sizes) {
      const std::string sn = std::to_string(n);
      for (auto [stem, seed] : {std::pair<const char*, uint64_t>{"z", 1}, {"z2", 2}}) {
         auto m = GenerateMap(stem + sn, n, seed);
         const std::string path = MapFile(o.writeMaps, stem, n);
         if (!WriteMapFile(path, *m)) {
            std::fprintf(stderr, "bench_map2d: cannot write %s\n", path.c_str());
            return 1;
         }
      }
   }
   return 0;
}

// Repetitions and timing per operation and size: light operations repeat for at least 0.1 s
// five times; heavy ones run one call per repetition, five repetitions (three from 1024^2);
// the solvers one call.
void Configure(benchmark::internal::Benchmark* b, const Op& op, int n)
{
   b->UseManualTime()->Unit(benchmark::kMillisecond);
   if (op.cost == Cost::Solver)
      b->Iterations(1)->Repetitions(1);
   else if (op.cost == Cost::Heavy)
      b->Iterations(1)->Repetitions(n >= 1024 ? 3 : 5);
   else
      b->MinTime(0.1)->Repetitions(5);
   b->ReportAggregatesOnly(true);
}

// ---- The field solvers beside ROOT's dense SVD ------------------------------------------------
// One call each, timed with the steady clock: GreensFunction on the full patch and on the
// smallest shortened one, LaplaceSolve and PoissonSolve (a source in every pixel) with a
// border mask, P = 4n - 4 samples. Beside them, where it finishes within a minute, the same
// system solved the literal way with ROOT's TDecompSVD (the fit's basis with pow, cos and sin),
// and the ratio ROOT / ours in the same run.

double Seconds(const std::function<void()>& fn)
{
   const auto t0 = std::chrono::steady_clock::now();
   fn();
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::unique_ptr<Map2D> BorderMaskFor(const Map2D& m)
{
   const int n = m.GetNbinsX();
   return Like(m, "border", [n](int i, int j) { return i == 1 || j == 1 || i == n || j == n ? 1.0 : 0.0; });
}

// The Green's function's patch system of n x n pixels (unit pixels, source at the centre),
// dense, solved by TDecompSVD.
void RootGreenPatch(int n)
{
   auto g = MakeMap("g_svd", n, 0, n, n, 0, n); // not "g": the table's map of that name is alive
   const int source = n / 2 + 1;
   benchmark::DoNotOptimize(svdref::DenseSvdPatchSolution(*g, n, 1, 1, source, source, source - 0.5, source - 0.5));
}

// LaplaceSolve's steps with TDecompSVD and the basis evaluated term by term with pow.
void RootLaplaceFit(const Map2D& m, const Map2D& mask)
{
   benchmark::DoNotOptimize(
      svdref::RootHarmonicFit(m, [&mask](int i, int j) { return mask.GetBinContent(i, j) != 0; }));
}

void PrintSolverRow(const char* call, const std::string& size, double ours, double root, const char* note)
{
   if (root > 0)
      std::printf("%-34s %-10s %12.4f %12.3f %10.0f\n", call, size.c_str(), ours, root, root / ours);
   else if (ours > 0)
      std::printf("%-34s %-10s %12.4f %12s %10s  %s\n", call, size.c_str(), ours, "-", "-", note);
   else
      std::printf("%-34s %-10s %12s %12s %10s  %s\n", call, size.c_str(), "-", "-", "-", note);
   std::fflush(stdout);
}

int SolverTable(const std::vector<int>& sizes)
{
   std::printf("Field solvers, one call each, one thread (seconds; ratio = ROOT's TDecompSVD path / ours)\n");
   std::printf("%-34s %-10s %12s %12s %10s\n", "call", "pixels", "ours", "ROOT SVD", "ratio");
   {
      // The smallest shortened patch: 20 x 20 pixels around pixel (3, 3) of a 7 x 7 map.
      auto g = MakeMap("g", 7, 0, 7, 7, 0, 7);
      // Its near-edge warning goes to standard error, away from the table.
      std::fflush(stderr);
      const int saved = dup(2), null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(null);
      const double ours = Seconds([&] { g->GreensFunction(2.5, 2.5); });
      dup2(saved, 2);
      close(saved);
      PrintSolverRow("GreensFunction, 20 x 20 patch", "7^2", ours, Seconds([] { RootGreenPatch(20); }), "");
   }
   for (int n : sizes) {
      const std::string size = std::to_string(n) + "^2";
      auto g = MakeMap("g", n, 0, n, n, 0, n);
      const double ours = Seconds([&] { g->GreensFunction(n / 2 + 0.3, n / 2 + 0.3); });
      PrintSolverRow("GreensFunction, 35 x 35 patch", size, ours, 0, "ROOT: dense SVD of 1225 unknowns, over a minute");
   }
   for (int n : sizes) {
      const std::string size = std::to_string(n) + "^2";
      const int P = 4 * n - 4;
      auto m = GenerateMap("z", n, 1);
      for (int i = 1; i <= n; ++i)
         for (int j = 1; j <= n; ++j)
            if (m->GetBinContent(i, j) == 0) m->SetBinContent(i, j, 1); // every border pixel holds data
      const auto mask = BorderMaskFor(*m);
      const std::string call = "LaplaceSolve, border, P = " + std::to_string(P);
      if (P > 2100) {
         PrintSolverRow(call.c_str(), size, 0, 0, "skipped: a dense SVD of over 4000 unknowns, about 80 s");
         continue;
      }
      auto w = std::make_unique<Map2D>(*m);
      const double ours = Seconds([&] { Quietly([&] { w->LaplaceSolve(mask.get()); }); });
      const double root = P <= 1100 ? Seconds([&] { RootLaplaceFit(*m, *mask); }) : 0;
      PrintSolverRow(call.c_str(), size, ours, root, "ROOT: P x P TDecompSVD, about 7 minutes");
   }
   for (int n : sizes) {
      const std::string size = std::to_string(n) + "^2";
      auto m = GenerateMap("z", n, 1);
      auto rho = Like(*m, "rho", [](int i, int j) { return 1 + 0.5 * std::cos(0.05 * i * j); });
      const bool border = 4 * n - 4 <= 2100;
      // Beyond, a ring of 16 samples: the superposition by FFT and the Green's function alone.
      const auto mask = border ? BorderMaskFor(*m) : Like(*m, "ring", [n](int i, int j) {
         return (i == n / 4 || i == 3 * n / 4) && (j % (n / 4) == 0) ? 1.0 : 0.0;
      });
      auto w = std::make_unique<Map2D>(*m);
      const double ours = Seconds([&] { Quietly([&] { w->PoissonSolve(rho.get(), mask.get()); }); });
      PrintSolverRow(border ? "PoissonSolve, border mask" : "PoissonSolve, 8 samples", size, ours, 0,
                     "ROOT: its Green's function alone takes over a minute");
   }
   return 0;
}
} // namespace

int main(int argc, char** argv)
{
   Options opt = ParseOwnFlags(argc, argv);
   if (!opt.writeMaps.empty()) return WriteMaps(opt);
   if (opt.imt > 0) ROOT::EnableImplicitMT(opt.imt);
   if (!opt.solverTable.empty()) return SolverTable(opt.solverTable);

   static const std::vector<Op> ops = Operations();
   if (!CoversTheOperations(ops)) return 1;
   auto selected = [&opt](const Op& op, int n) {
      const auto& sizes = op.cost == Cost::Solver ? opt.solverSizes : opt.sizes;
      return (opt.ops.empty() || opt.ops.count(op.name)) && std::count(sizes.begin(), sizes.end(), n);
   };
   // First calls come first, in this order, so each is the first call of its operation and
   // size in the process (after the operations registered before it).
   if (opt.first)
      for (const Op& op : ops)
         for (int n : opt.sizes)
            if (selected(op, n))
               benchmark::RegisterBenchmark((op.name + "/" + std::to_string(n) + "/first").c_str(),
                                            [&op, n](benchmark::State& s) { RunCase(s, op, n); })
                  ->UseManualTime()
                  ->Unit(benchmark::kMillisecond)
                  ->Iterations(1)
                  ->Repetitions(1);
   for (const Op& op : ops)
      for (int n : opt.sizes)
         if (selected(op, n))
            Configure(benchmark::RegisterBenchmark((op.name + "/" + std::to_string(n) + "/repeat").c_str(),
                                                   [&op, n](benchmark::State& s) { RunCase(s, op, n); }),
                      op, n);

   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
