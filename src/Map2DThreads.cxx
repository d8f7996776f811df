// Work inside an operation shared over ROOT's thread pool, the FFT planner's lock, and the caches' release.
#include "Map2D.h"
#include "detail/HistogramStorage.h"
#include "detail/Threads.h"

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TROOT.h>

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

} // namespace Map2DDetail
