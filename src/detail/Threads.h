// Work inside one operation shared over ROOT's thread pool, and the FFT planner's lock.
#ifndef MAP2D_DETAIL_THREADS_H
#define MAP2D_DETAIL_THREADS_H

#include <algorithm>
#include <functional>
#include <mutex>

namespace Map2DDetail {

// Runs body(b) for every block b = 0..blocks-1: over ROOT's own thread pool when implicit
// multithreading is on (ROOT::IsImplicitMTEnabled()) and there are several blocks, else in
// this thread, in order. The blocks are fixed by the caller, never by the number of threads,
// and each writes only its own part of the result, so the bits do not depend on which thread
// ran which block.
void ForEachBlock(int blocks, const std::function<void(int)>& body);

// Lines 1..lines (rows or columns) of `length` pixels each, in blocks of whole lines holding
// at least kPixels pixels together: fixed by the map's size alone, and a map of fewer pixels
// is one block, so a small map pays nothing for the split and a sum over it keeps the order
// of one plain pass. Block b holds lines First(b)..Last(b).
struct LineBlocks {
   static constexpr long long kPixels = 1 << 14;
   int lines, perBlock, count;
   LineBlocks(int lines_, int length)
      : lines(lines_), perBlock(int(std::min<long long>(std::max(lines_, 1), (kPixels + length - 1) / std::max(length, 1)))),
        count((lines_ + perBlock - 1) / perBlock)
   {
   }
   int First(int b) const { return 1 + b * perBlock; }
   int Last(int b) const { return std::min(lines, (b + 1) * perBlock); }
};

// FFTW's planner is not thread-safe: every transform made or deleted through TVirtualFFT
// (TVirtualFFT::FFT, a transform's destructor) is made or deleted under this one lock, in
// every file; executing a plan needs none.
std::mutex& FftPlannerLock();

// Frees what the transforms keep for every thread (their plans and spectra).
void ReleaseTransforms();

} // namespace Map2DDetail

#endif
