// Work inside one operation shared over ROOT's thread pool, and the FFT planner's lock.
#ifndef MAP2D_DETAIL_THREADS_H
#define MAP2D_DETAIL_THREADS_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>

namespace Map2DDetail {

// Runs body(b) for every block b = 0..blocks-1: over ROOT's own thread pool when implicit
// multithreading is on (ROOT::IsImplicitMTEnabled()) and there are several blocks, else in
// this thread, in order. The blocks are fixed by the caller, never by the number of threads,
// and each writes only its own part of the result, so the bits do not depend on which thread
// ran which block.
void ForEachBlock(int blocks, const std::function<void(int)>& body);
// Runs rows(j0, j1) over the rows first..last: as blocks j0..j1 of kRowsPerPassBlock rows
// where ROOT's pool has two threads or more under implicit multithreading, else as one block.
// For passes that compute each pixel alone (or sum whole numbers, exactly), where no split of
// the rows changes a bit, so the serial pass runs as it always did. PassBlocks gives the
// number of blocks.
constexpr int kRowsPerPassBlock = 32;
int PassBlocks(int first, int last);
void ForEachRowBlock(int first, int last, const std::function<void(int, int)>& rows);
// std::memcpy of n values, shared over the pool in fixed blocks under the same condition.
void CopyValues(double* to, const double* from, std::size_t n);

// Lines of `length` pixels go in blocks of about kLineBlockPixels pixels (a small map is one
// block): this many lines to a block. The cut depends only on the sizes.
constexpr long kLineBlockPixels = 8192;
inline int LinesPerBlock(long length)
{
   return int(length > 0 && length < kLineBlockPixels ? kLineBlockPixels / length : 1);
}

// Runs lines(from, to) over the lines [begin, end) of `length` pixels each, cut into blocks of
// LinesPerBlock(length) lines and shared out by ForEachBlock.
template <class Lines>
void ForEachLineBlock(int begin, int end, long length, Lines lines)
{
   const int per = LinesPerBlock(length);
   const int blocks = end > begin ? int((long(end) - begin + per - 1) / per) : 0;
   ForEachBlock(blocks, [&](int b) {
      const int from = begin + b * per;
      lines(from, int(std::min<long>(end, long(from) + per)));
   });
}

// The same cut of lines 1..lines, by block number, for passes that keep a result per block
// (sums added up block after block): block b holds lines First(b)..Last(b).
struct LineBlocks {
   int lines, perBlock, count;
   LineBlocks(int lines_, long length)
      : lines(lines_), perBlock(LinesPerBlock(length)), count(lines_ > 0 ? (lines_ + perBlock - 1) / perBlock : 0)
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
