// The histogram storage layer's bulk paths beside the framework's public calls they stand
// for, on the same map, in one run: each pair is "<step>/bulk" and "<step>/framework", and
// their ratio is what the bulk path gains on that step.
//
//   build/bench/bench_storage [--size=N] [Google Benchmark flags]
//
// The map (N x N pixels, 2048 unless told) is a smooth surface with a quarter of its pixels
// void, made the same way in every run.
#include "Map2D.h"
#include "detail/HistogramStorage.h"
#include "detail/MapBuilders.h"

#include <TDirectory.h>
#include <TH1D.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Map2DDetail;

namespace {

int gSize = 2048;

std::unique_ptr<Map2D> MakeSurface(const char* name)
{
   TDirectory::TContext outside(nullptr);
   auto m = std::make_unique<Map2D>(TH2D(name, "", gSize, 0, gSize, gSize, 0, gSize));
   double* z = m->GetArray();
   const int stride = gSize + 2;
   for (int j = 1; j <= gSize; ++j)
      for (int i = 1; i <= gSize; ++i) {
         const bool hole = std::sin(0.013 * i) * std::cos(0.017 * j) > 0.6;
         z[j * stride + i] = hole ? 0.0 : 3 + std::sin(0.05 * i) + 0.001 * j;
      }
   return m;
}

const Map2D& Surface()
{
   static const std::unique_ptr<Map2D> m = MakeSurface("surface");
   return *m;
}

// One timed call per iteration; restore (untimed) brings the input back first.
template <class Restore, class Call>
void Timed(benchmark::State& state, Restore restore, Call call)
{
   for (auto _ : state) {
      state.PauseTiming();
      restore();
      state.ResumeTiming();
      call();
   }
   state.SetLabel(std::to_string(gSize) + "^2");
}

void CopyBulk(benchmark::State& s)
{
   Timed(
      s, [] {}, [] { DeleteWorkMap(NewCopyOf(Surface())); });
}
void CopyFramework(benchmark::State& s)
{
   Timed(
      s, [] {}, [] { delete NewDetachedCopy(Surface()); });
}

void EmptyLikeBulk(benchmark::State& s)
{
   Timed(
      s, [] {}, [] { DeleteWorkMap(NewEmptyLike(Surface())); });
}
void LikeForOverwriteBulk(benchmark::State& s)
{
   Timed(
      s, [] {}, [] { DeleteWorkMap(NewLikeForOverwrite(Surface())); });
}
void EmptyLikeFramework(benchmark::State& s)
{
   Timed(
      s, [] {},
      [] {
         Map2D* r = NewDetachedCopy(Surface());
         r->Reset("");
         delete r;
      });
}

void TakeContentsBulk(benchmark::State& s)
{
   auto target = MakeSurface("target");
   std::unique_ptr<Map2D> result(NewCopyOf(Surface()));
   Timed(
      s, [] {}, [&] { TakeContents(*target, *result); });
}
void TakeContentsFramework(benchmark::State& s)
{
   auto target = MakeSurface("target");
   std::unique_ptr<Map2D> result(NewCopyOf(Surface()));
   Timed(
      s, [] {}, [&] { AssignGridKeepingName(*target, *result); });
}

void ResetStatsBulk(benchmark::State& s)
{
   std::unique_ptr<Map2D> m(NewCopyOf(Surface()));
   Timed(
      s, [] {}, [&] { ResetStatsInBulk(*m); });
}
void ResetStatsFramework(benchmark::State& s)
{
   std::unique_ptr<Map2D> m(NewCopyOf(Surface()));
   Timed(
      s, [] {}, [&] { m->ResetStats(); });
}

void FillBulk(benchmark::State& s)
{
   TH1D h("h", "", 100, 2, 5);
   h.SetDirectory(nullptr);
   Timed(
      s, [&] { h.Reset(); }, [&] { FillInBulk(h, Surface()); });
}
void FillFramework(benchmark::State& s)
{
   TH1D h("h", "", 100, 2, 5);
   h.SetDirectory(nullptr);
   Timed(
      s, [&] { h.Reset(); },
      [&] {
         const Map2D& m = Surface();
         for (int i = 1; i <= gSize; ++i)
            for (int j = 1; j <= gSize; ++j) {
               const double z = m.GetBinContent(i, j);
               if (z != 0) h.Fill(z);
            }
      });
}

// The division of a numerator by the data indicator, as Smear does it.
struct Division {
   std::unique_ptr<Map2D> map{NewCopyOf(Surface())}, mask{NewCopyOf(Surface())};
   Division()
   {
      double* d = mask->GetArray();
      for (int k = 0; k < mask->GetSize(); ++k) d[k] = d[k] != 0 ? 1.0 : 0.0;
   }
   void Restore() { std::memcpy(map->GetArray(), Surface().GetArray(), sizeof(double) * map->GetSize()); }
};
void DivideBulk(benchmark::State& s)
{
   Division d;
   Timed(
      s, [&] { d.Restore(); }, [&] { DivideByMask(*d.map, *d.mask); });
}
void DivideFramework(benchmark::State& s)
{
   Division d;
   Timed(
      s, [&] { d.Restore(); }, [&] { d.map->Divide(d.mask.get()); });
}

// Scaling every pixel by s, as Smear's last step does it.
void ScaleBulk(benchmark::State& s)
{
   std::unique_ptr<Map2D> m(NewCopyOf(Surface()));
   Timed(
      s, [&] { std::memcpy(m->GetArray(), Surface().GetArray(), sizeof(double) * m->GetSize()); },
      [&] {
         if (!ScalingIsExact(*m)) return;
         double* z = m->GetArray();
         const int stride = gSize + 2;
         for (int j = 1; j <= gSize; ++j)
            for (int i = 1; i <= gSize; ++i) z[j * stride + i] *= 0.25;
         ScaledLikeRescale(*m);
      });
}
void ScaleFramework(benchmark::State& s)
{
   std::unique_ptr<Map2D> m(NewCopyOf(Surface()));
   Timed(
      s, [&] { std::memcpy(m->GetArray(), Surface().GetArray(), sizeof(double) * m->GetSize()); },
      [&] { m->Rescale(1, 1, 0.25); });
}

// Operations that make a result map of the map's size, with the spare arrays kept from the
// last call, and with every thread's spares freed before each call (fresh memory each time).
template <bool kKeepSpares>
void Operation(benchmark::State& s, void (*op)(Map2D&))
{
   std::unique_ptr<Map2D> m(NewCopyOf(Surface()));
   Timed(
      s,
      [&] {
         std::memcpy(m->GetArray(), Surface().GetArray(), sizeof(double) * m->GetSize());
         if (!kKeepSpares) Map2D::ReleaseCaches();
      },
      [&] { op(*m); });
}
void RescaleOp(Map2D& m)
{
   m.Rescale(1.5, 1.5, 1);
}
void ShiftOp(Map2D& m)
{
   m.Shift(10.3, -5.7, 0);
}
void RotateOp(Map2D& m)
{
   m.Rotate(0, 0, 17, 1);
}

} // namespace

int main(int argc, char** argv)
{
   std::vector<char*> rest{argv[0]};
   for (int k = 1; k < argc; ++k) {
      if (std::strncmp(argv[k], "--size=", 7) == 0)
         gSize = std::atoi(argv[k] + 7);
      else
         rest.push_back(argv[k]);
   }
   int n = int(rest.size());
   const auto add = [](const char* name, void (*f)(benchmark::State&)) {
      benchmark::RegisterBenchmark(name, f)->Unit(benchmark::kMillisecond)->UseRealTime();
   };
   add("NewCopyOf/bulk", CopyBulk);
   add("NewCopyOf/framework", CopyFramework);
   add("NewEmptyLike/bulk", EmptyLikeBulk);
   add("NewEmptyLike/framework", EmptyLikeFramework);
   add("NewLikeForOverwrite/bulk", LikeForOverwriteBulk);
   add("NewLikeForOverwrite/framework", EmptyLikeFramework);
   add("TakeContents/bulk", TakeContentsBulk);
   add("TakeContents/framework", TakeContentsFramework);
   add("ResetStats/bulk", ResetStatsBulk);
   add("ResetStats/framework", ResetStatsFramework);
   add("FillHistogram/bulk", FillBulk);
   add("FillHistogram/framework", FillFramework);
   add("Divide/bulk", DivideBulk);
   add("Divide/framework", DivideFramework);
   add("Scale/bulk", ScaleBulk);
   add("Scale/framework", ScaleFramework);
   for (auto [name, op] : {std::pair{"Rescale", RescaleOp}, {"Shift", ShiftOp}, {"Rotate", RotateOp}}) {
      benchmark::RegisterBenchmark((std::string(name) + "/spares").c_str(), Operation<true>, op)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
      benchmark::RegisterBenchmark((std::string(name) + "/fresh").c_str(), Operation<false>, op)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
   }
   benchmark::Initialize(&n, rest.data());
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
