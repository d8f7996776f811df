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
// Two ways to cut lines into blocks, one per kind of pass:
//  - blocks fixed by the sizes alone (LineBlocks, ForEachLineBlock), for passes that keep a
//    result per block (sums added up block after block): the same cut in every run, whatever
//    the threads, so the sums keep their bits;
//  - per-pixel passes (ForEachPixelPassBlock), split only where ROOT's pool has two threads or
//    more under implicit multithreading, else run as one block, as the serial pass always ran.

// Lines first..last in blocks of perBlock lines: block b holds lines First(b)..Last(b). The
// size constructor cuts lines 1..lines of `length` pixels into blocks of about
// kLineBlockPixels pixels (LinesPerBlock), a small map being one block.
constexpr long kLineBlockPixels = 8192;
inline int LinesPerBlock(long length)
{
   return int(length > 0 && length < kLineBlockPixels ? kLineBlockPixels / length : 1);
}
struct LineBlocks {
   int first, last, perBlock, count;
   LineBlocks(int first_, int last_, int perBlock_)
      : first(first_), last(last_), perBlock(perBlock_),
        count(last_ >= first_ ? int((long(last_) - first_ + perBlock_) / perBlock_) : 0)
   {}
   LineBlocks(int lines, long length) : LineBlocks(1, lines, LinesPerBlock(length)) {}
   int First(int b) const { return first + b * perBlock; }
   int Last(int b) const { return std::min(last, First(b) + perBlock - 1); }
};

// Runs lines(from, to) over the lines [begin, end) of `length` pixels each, cut as LineBlocks
// cuts them by size and shared out by ForEachBlock.
template <class Lines>
void ForEachLineBlock(int begin, int end, long length, Lines lines)
{
   const LineBlocks blocks(begin, end - 1, LinesPerBlock(length));
   ForEachBlock(blocks.count, [&](int b) { lines(blocks.First(b), blocks.Last(b) + 1); });
}

// Runs rows(j0, j1) over the rows first..last of a per-pixel pass (each pixel computed alone,
// or whole numbers summed, exactly): in blocks j0..j1 of kRowsPerPassBlock rows where the pool
// has two threads or more under implicit multithreading, else as one block. No split of the
// rows changes a bit. PixelPassBlocks gives the number of blocks.
constexpr int kRowsPerPassBlock = 32;
int PixelPassBlocks(int first, int last);
// Whether the per-pixel passes are split: implicit multithreading on, with a pool of two
// threads or more.
bool PixelPassesSplit();
void ForEachPixelPassBlock(int first, int last, const std::function<void(int, int)>& rows);
// std::memcpy of n values, and n zeros written, shared over the pool in fixed blocks under
// the same condition (fresh memory is then faulted in by every thread, not one).
void CopyValues(double* to, const double* from, std::size_t n);
void ZeroValues(double* to, std::size_t n);

// FFTW's planner is not thread-safe: every transform made or deleted through TVirtualFFT
// (TVirtualFFT::FFT, a transform's destructor) is made or deleted under this one lock, in
// every file; executing a plan needs none.
std::mutex& FftPlannerLock();

// Frees what the transforms keep for every thread (their plans and spectra).
void ReleaseTransforms();

} // namespace Map2DDetail

#endif
