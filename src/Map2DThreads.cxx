// Work inside an operation shared over ROOT's thread pool, the FFT planner's lock, and the caches' release.
#include "Map2D.h"
#include "detail/HistogramStorage.h"
#include "detail/Threads.h"

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TROOT.h>

#include <algorithm>
#include <cstring>

void Map2D::ReleaseCaches()
{
   Map2DDetail::ReleaseTransforms();
   Map2DDetail::ReleaseSpareArrays();
}

namespace Map2DDetail {

std::mutex& FftPlannerLock()
{
   static std::mutex lock;
   return lock;
}

void ForEachBlock(int blocks, const std::function<void(int)>& body)
{
   if (blocks > 1 && ROOT::IsImplicitMTEnabled()) {
      ROOT::TThreadExecutor pool;
      pool.Foreach(body, ROOT::TSeqI(blocks));
      return;
   }
   for (int b = 0; b < blocks; ++b) body(b);
}

bool PixelPassesSplit()
{
   return ROOT::IsImplicitMTEnabled() && ROOT::GetThreadPoolSize() >= 2;
}

int PixelPassBlocks(int first, int last)
{
   const int rows = last - first + 1;
   if (rows <= kRowsPerPassBlock || !PixelPassesSplit()) return 1;
   return (rows + kRowsPerPassBlock - 1) / kRowsPerPassBlock;
}

void ForEachPixelPassBlock(int first, int last, const std::function<void(int, int)>& rows)
{
   if (first > last) return;
   const int blocks = PixelPassBlocks(first, last);
   if (blocks == 1) {
      rows(first, last);
      return;
   }
   ForEachBlock(blocks, [&](int b) {
      const int j0 = first + b * kRowsPerPassBlock;
      rows(j0, std::min(last, j0 + kRowsPerPassBlock - 1));
   });
}

namespace {

// Runs values(first, count) over the values 0..n-1: in fixed blocks over the pool where it has
// two threads or more under implicit multithreading, else as one block.
template <class Values>
void ForEachValueBlock(std::size_t n, Values values)
{
   constexpr std::size_t kValuesPerBlock = std::size_t(1) << 17;
   const bool split = n > kValuesPerBlock && PixelPassesSplit();
   if (!split) {
      values(std::size_t(0), n);
      return;
   }
   ForEachBlock(int((n + kValuesPerBlock - 1) / kValuesPerBlock), [&](int b) {
      const std::size_t first = std::size_t(b) * kValuesPerBlock;
      values(first, std::min(kValuesPerBlock, n - first));
   });
}

} // namespace

void CopyValues(double* to, const double* from, std::size_t n)
{
   ForEachValueBlock(
      n, [&](std::size_t first, std::size_t count) { std::memcpy(to + first, from + first, sizeof(double) * count); });
}

void ZeroValues(double* to, std::size_t n)
{
   ForEachValueBlock(n,
                     [&](std::size_t first, std::size_t count) { std::memset(to + first, 0, sizeof(double) * count); });
}

} // namespace Map2DDetail
