// Speckle and spike removal.
#include "Map2D.h"
#include "detail/Messages.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/HistogramStorage.h"
#include "detail/Lanes.h"
#include "detail/Threads.h"
#include "detail/Regions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

using namespace Map2DDetail;

// The helpers of the operations, declared here and defined after them.
namespace {

// ---- Region labels ---------------------------------------------------------------------------
// Labels are int32: a TH2D keeps its bin count in an Int_t, so a map has fewer than 2^31
// pixels and never opens more labels than that. Counts and pixel indices are 64-bit.
using Label = int32_t;

// The label tables of Despeckle: a link per label (0 for a root) and the pixel count of each
// region at its root. Label 0 stands for the voids and is never linked.
class RegionTables {
public:
   RegionTables() : link_(1, 0), count_(1, 0) {}

   Label Open()
   {
      link_.push_back(0);
      count_.push_back(0);
      return Label(link_.size() - 1);
   }

   // Follows the links to the root. Path halving shortens the chains on the way; a label's
   // root never changes by it, so neither does any result, and every look-up stays cheap.
   Label Root(Label k)
   {
      while (link_[k] != 0) {
         const Label parent = link_[k];
         if (link_[parent] != 0) link_[k] = link_[parent];
         k = link_[k];
      }
      return k;
   }

   // Joins two roots: the larger label is linked to the smaller, which takes its count.
   Label Merge(Label a, Label b)
   {
      const Label small = std::min(a, b), large = std::max(a, b);
      link_[large] = small;
      count_[small] += count_[large];
      count_[large] = 0;
      return small;
   }

   // Adds the labels of t after this table's own: t's label k becomes k + offset, where
   // offset is the number of labels this table had (label 0 aside).
   void Append(const RegionTables& t)
   {
      const Label offset = Labels() - 1;
      for (Label k = 1; k < t.Labels(); ++k) {
         link_.push_back(t.link_[k] == 0 ? 0 : t.link_[k] + offset);
         count_.push_back(t.count_[k]);
      }
   }

   void CountPixels(Label k, int64_t n) { count_[k] += n; }
   int64_t Count(Label k) const { return count_[k]; }
   bool IsRoot(Label k) const { return link_[k] == 0; }
   Label Labels() const { return Label(link_.size()); }

private:
   std::vector<Label> link_;
   std::vector<int64_t> count_;
};

// A run of data pixels along a row, columns first..last, with the label it was given when
// scanned (resolve it through the tables' roots).
struct Run {
   int32_t first, last;
   Label label;
};

// The runs of a block of rows, row after row (those of the block's row r are
// runs[rowStart[r]] .. runs[rowStart[r + 1] - 1], in increasing columns), and its tables.
struct BlockRuns {
   std::vector<Run> runs;
   std::vector<size_t> rowStart;
   RegionTables tables;
};

// Where a scan finds the data pixels of a row: a map's own (MapRows), or a field's, Vx masked
// by Vy's voids (FieldRows).
struct MapRows {
   ConstPixels P;
   struct Row {
      const double* z;
      bool Void(int i) const { return IsVoid(z[i]); }
   };
   Row At(int j) const { return Row{P.Row(j)}; }
};
struct FieldRows {
   ConstPixels X, Y;
   struct Row {
      const double *x, *y;
      bool Void(int i) const { return IsVoid(x[i]) || IsVoid(y[i]); }
   };
   Row At(int j) const { return Row{X.Row(j), Y.Row(j)}; }
};

template <class Rows>
void LabelRuns(const Rows& data, int nx, int j0, int j1, BlockRuns& block);
void JoinAcrossBlocks(const BlockRuns& below, Label offsetBelow, const BlockRuns& above, Label offsetAbove,
                      RegionTables& tables);
long long RemoveRuns(const BlockRuns& block, int j0, Label offset, const std::vector<uint8_t>& small,
                     const PixelBox& kept, const Pixels& T, std::vector<VoidedPixel>* voided);

// The regions of a map's data pixels. Blocks of rows are labelled apart, run by run, then
// their tables put after one another and the regions joined across each block's lowest row:
// the regions, and so their sizes, are those of one scan whatever the blocks.
class Regions {
public:
   // Sized for a map of nx x ny pixels, its blocks to be labelled (LabelBlock), then joined (Join).
   Regions(int nx, int ny) : nx_(nx), rows_(ny, std::max(1, nx / 4)), blocks_(rows_.count) {}
   explicit Regions(const ConstPixels& P) : Regions(P.nx, P.ny)
   {
      ForEachBlock(rows_.count, [&](int b) { LabelBlock(MapRows{P}, b); });
      Join();
   }

   const LineBlocks& Blocks() const { return rows_; }
   // Labels block b; distinct blocks may be labelled at once.
   template <class Rows>
   void LabelBlock(const Rows& data, int b)
   {
      LabelRuns(data, nx_, rows_.First(b), rows_.Last(b), blocks_[b]);
   }
   // Once every block is labelled: their tables one after the other, joined across blocks.
   void Join()
   {
      offset_.resize(rows_.count);
      for (int b = 0; b < rows_.count; ++b) {
         offset_[b] = tables_.Labels() - 1;
         tables_.Append(blocks_[b].tables);
         blocks_[b].tables = RegionTables();
         if (b > 0) JoinAcrossBlocks(blocks_[b - 1], offset_[b - 1], blocks_[b], offset_[b], tables_);
      }
   }

   // small[k]: whether label k's region has at most maxsize pixels. Returns whether any has.
   bool MarkSmall(int64_t maxsize, std::vector<uint8_t>& small) const
   {
      small.assign(size_t(tables_.Labels()), 0);
      bool any = false;
      for (Label k = 1; k < tables_.Labels(); ++k) {
         small[k] = tables_.Count(tables_.Root(k)) <= maxsize;
         any = any || small[k];
      }
      return any;
   }

   // Voids the pixels of the small regions in T, those of kept aside; returns how many. With
   // voided, their contents are kept there first.
   long long Remove(const std::vector<uint8_t>& small, const Pixels& T, const PixelBox& kept = PixelBox(),
                    VoidedPixels* voided = nullptr) const
   {
      std::vector<long long> removedIn(rows_.count, 0);
      if (voided) voided->assign(size_t(rows_.count), {});
      ForEachBlock(rows_.count, [&](int b) {
         removedIn[b] =
            RemoveRuns(blocks_[b], rows_.First(b), offset_[b], small, kept, T, voided ? &(*voided)[b] : nullptr);
      });
      long long removed = 0;
      for (long long r : removedIn) removed += r;
      return removed;
   }

   // The number of regions of more than maxsize pixels.
   Int_t Larger(int64_t maxsize) const
   {
      Int_t n = 0;
      ForEachRoot([&](int64_t size) { n += size > maxsize; });
      return n;
   }

   // The sizes of the largest region and of the next (one of the same size, if any); 0 for
   // those missing.
   void TwoLargest(int64_t& largest, int64_t& second) const
   {
      largest = second = 0;
      ForEachRoot([&](int64_t size) {
         if (size > largest) {
            second = largest;
            largest = size;
         } else if (size > second)
            second = size;
      });
   }

   // visit(size) for every region, in the order of its root label.
   template <class Visit>
   void ForEachRoot(Visit visit) const
   {
      for (Label k = 1; k < tables_.Labels(); ++k)
         if (tables_.IsRoot(k)) visit(tables_.Count(k));
   }

private:
   int nx_;
   LineBlocks rows_;
   std::vector<BlockRuns> blocks_;
   std::vector<Label> offset_;
   // Root() shortens the links as it goes, changing no root: the tables stay the same
   // regions under any look-up.
   mutable RegionTables tables_;
};

// What Despeckle(m) for m = first, next(first), ... while it returns more than 1, then
// Despeckle(0), do, worked out from one labelling. Removing whole regions neither joins nor
// splits the others: every call sees the regions of the first less those removed before, so
// the calls stop at the first maxsize at least the second largest size, and call k removes
// the regions above the maxsize before it.
struct DespeckleSteps {
   std::vector<uint8_t> small;       // by label: whether a call removes its region
   std::vector<long long> removedBy; // the pixels each call removes
   Int_t left;                       // what the last call returns

   DespeckleSteps(const Regions& regions, Int_t first, Int_t (*next)(Int_t))
   {
      int64_t largest = 0, second = 0;
      regions.TwoLargest(largest, second);
      std::vector<Int_t> steps{first};
      while (second > steps.back()) steps.push_back(next(steps.back()));
      // The step that removes each region: the first maxsize at least its size.
      removedBy.assign(steps.size(), 0);
      regions.MarkSmall(steps.back(), small);
      regions.ForEachRoot([&](int64_t size) {
         if (size > steps.back()) return;
         const size_t k = std::lower_bound(steps.begin(), steps.end(), size) - steps.begin();
         removedBy[k] += size;
      });
      left = regions.Larger(steps.back());
   }
   // The entries count each call adds to map.
   void CountRemovals(Map2D& map) const
   {
      for (long long r : removedBy)
         if (r) ContentsWritten(map, r);
   }
};

// ---- Despike ---------------------------------------------------------------------------------

// Flags of n items, 64 to a word. The pixels' flags are kept in the order of the detection
// scan, column after column: bit (i - 1) ny + (j - 1) is pixel (i, j)'s.
class Bits {
public:
   Bits() = default;
   Bits(const Bits&) = delete;
   Bits& operator=(const Bits&) = delete;
   static int64_t Words(int64_t n) { return (n + 63) / 64; }
   void Make(int64_t n)
   {
      own_.assign(size_t(Words(n)), 0);
      words_ = own_.data();
      size_ = own_.size();
   }
   // Flags of n items in the Words(n) words at words, as they stand there.
   void Over(uint64_t* words, int64_t n)
   {
      own_.clear();
      words_ = words;
      size_ = size_t(Words(n));
   }
   void Clear() { std::fill(words_, words_ + size_, 0); }
   bool Test(int64_t k) const { return (words_[size_t(k >> 6)] >> (k & 63)) & 1; }
   void Set(int64_t k) { words_[size_t(k >> 6)] |= uint64_t(1) << (k & 63); }
   void Reset(int64_t k) { words_[size_t(k >> 6)] &= ~(uint64_t(1) << (k & 63)); }
   // Sets bits first..last.
   void SetRange(int64_t first, int64_t last);
   // Clears the words holding bits first..end - 1, first a multiple of 64.
   void ClearWords(int64_t first, int64_t end);
   // The first set bit from k on below end, or end.
   int64_t Next(int64_t k, int64_t end) const;
   // Bits k..k + n - 1 (n of 1..64), from bit 0 on; reads only the words holding them.
   uint64_t Run(int64_t k, int n) const
   {
      const size_t word = size_t(k >> 6);
      const int bit = int(k & 63);
      uint64_t run = words_[word] >> bit;
      if (bit + n > 64) run |= words_[word + 1] << (64 - bit);
      return n == 64 ? run : run & ((uint64_t(1) << n) - 1);
   }
   void Swap(Bits& other)
   {
      own_.swap(other.own_);
      std::swap(words_, other.words_);
      std::swap(size_, other.size_);
   }

private:
   std::vector<uint64_t> own_; // the words, unless they are another's (Over)
   uint64_t* words_ = nullptr;
   size_t size_ = 0;
};

// Sums and counts of the spikes taken out at points of an fx x fy grid, by boxes: a
// two-dimensional Fenwick tree (log fx * log fy steps per point or box corner).
class SpikeTree {
public:
   SpikeTree(int fx, int fy) : fx_(fx), fy_(fy), sum_(size_t(int64_t(fx) * fy), 0.0), count_(sum_.size(), 0) {}
   void Add(int a, int b, double z)
   {
      for (int p = a; p <= fx_; p += p & -p)
         for (int q = b; q <= fy_; q += q & -q) {
            sum_[Cell(p, q)] += z;
            count_[Cell(p, q)] += 1;
         }
   }
   // The spikes in a0..a1 x b0..b1.
   void Box(int a0, int a1, int b0, int b1, double& sum, int32_t& count) const
   {
      double s = 0;
      int32_t c = 0;
      Corner(a1, b1, +1, s, c);
      Corner(a0 - 1, b1, -1, s, c);
      Corner(a1, b0 - 1, -1, s, c);
      Corner(a0 - 1, b0 - 1, +1, s, c);
      sum = s;
      count = c;
   }

private:
   int64_t Cell(int p, int q) const { return int64_t(p - 1) * fy_ + (q - 1); }
   void Corner(int a, int b, int sign, double& s, int32_t& c) const
   {
      for (int p = a; p > 0; p -= p & -p)
         for (int q = b; q > 0; q -= q & -q) {
            s += sign * sum_[Cell(p, q)];
            c += sign * count_[Cell(p, q)];
         }
   }
   int fx_, fy_;
   std::vector<double> sum_;
   std::vector<int32_t> count_;
};

// The windows of a map that no window spans whole, their sums and counts (whole numbers,
// exact in a double) kept by strips of columns: each strip's pixels row after row, the strips
// one after another. The passes over the windows run strip by strip along the rows, and a
// strip's rows follow one another in memory: whole pages, where the map's rows a strip apart
// would each be a page of their own.
//
// A spike is taken out of every window that holds it, one update per window, as long as the
// updates made so far stay within a budget of kUpdatesPerPixel per pixel: with the usual
// small windows and few spikes they always do. Beyond it (large windows, many spikes) each
// further spike goes into a SpikeTree instead, and a window's sum and count are its entries
// less the tree's box: the cost per spike and per test no longer grows with the window. An
// axis that every window spans whole (regionsize at least its pixels less one) is one point
// of the tree.
struct SpikeWindows {
   static constexpr int64_t kUpdatesPerPixel = 32;
   ConstPixels P; // the contents, unchanged until the replacement
   int nx, ny, R;
   int stripShift;       // strips of 2^stripShift columns, the last one narrower
   double* S = nullptr;  // window sums (negative contents included)
   int32_t* C = nullptr; // positive pixels in the window (fewer than a map's 2^31)
   Bits out;             // the spikes taken out
   int64_t updates = 0;  // window updates made so far
   std::unique_ptr<SpikeTree> tree;

   int Strips() const { return int(((int64_t(nx) - 1) >> stripShift) + 1); }
   int StripOf(int i) const { return (i - 1) >> stripShift; }
   int StripFirst(int s) const { return int((int64_t(s) << stripShift) + 1); }
   int StripLast(int s) const { return int(std::min<int64_t>(nx, (int64_t(s) + 1) << stripShift)); }
   int64_t At(int i, int j) const
   {
      const int before = StripFirst(StripOf(i)) - 1, width = std::min(nx - before, 1 << stripShift);
      return int64_t(before) * ny + int64_t(j - 1) * width + (i - 1 - before);
   }
   int64_t Scan(int i, int j) const { return int64_t(i - 1) * ny + (j - 1); }
   int Low(int k) const { return std::max(1, k - R); }
   int High(int k, int n) const { return int(std::min<int64_t>(n, int64_t(k) + R)); }
   bool WholeX() const { return R >= nx - 1; }
   bool WholeY() const { return R >= ny - 1; }
   double Content(int i, int j) const { return P.Row(j)[i]; }
   // Asks for the lines of pixel (i, j)'s window and content ahead of their use.
   void Prefetch(int i, int j) const
   {
      const int64_t k = At(i, j);
      __builtin_prefetch(S + k);
      __builtin_prefetch(C + k);
      __builtin_prefetch(P.Row(j) + i);
   }
   // Whether pixel (i, j) is positive and still in the statistics.
   bool Counted(int i, int j) const { return Content(i, j) > 0 && !out.Test(Scan(i, j)); }

   // The sum and count of the window of pixel (i, j), the spikes taken out less.
   void Window(int i, int j, double& sum, double& count) const
   {
      const int64_t k = At(i, j);
      sum = S[k];
      count = C[k];
      if (!tree) return;
      double s;
      int32_t c;
      const int a0 = WholeX() ? 1 : Low(i), a1 = WholeX() ? 1 : High(i, nx);
      const int b0 = WholeY() ? 1 : Low(j), b1 = WholeY() ? 1 : High(j, ny);
      tree->Box(a0, a1, b0, b1, s, c);
      sum -= s;
      count -= c;
   }

   // Whether the pixel (i, j), in the statistics, differs from its window's mean by more
   // than maxheight.
   bool StandsOut(int i, int j, double maxheight) const
   {
      double sum, count;
      Window(i, j, sum, count);
      return std::fabs(Content(i, j) - sum / count) > maxheight;
   }
};

// Window sums and counts by running sums, first along x in every row and then along y in
// every column, each window the difference of two running sums. Both go strip by strip, row
// after row: a row's running sums over the strip's columns and R more on either side, then
// the running sums along y of the strip's columns (the last 2R + 2 rows of them kept). A
// strip's running sums along x start from those of the row up to its first column less R,
// taken beforehand row by row. Each pixel's first test goes with its window. Rows and strips
// are summed alone, shared over ROOT's pool in fixed blocks under implicit multithreading:
// the same sums in the same order whatever the number of threads.
constexpr int kSumLines = 64;
// Columns per strip, a power of two of at least 64: a strip's first pixel then starts a word
// of the scan bits, and each strip writes words of its own. Split over the pool, strips of
// kStripColumns; else as wide as the map, but for the kRingBytes that the running sums along
// y may take. Short columns take enough of them for kLineBlockPixels pixels.
constexpr int kStripColumns = 128;
constexpr int64_t kRingBytes = int64_t(1) << 21;
int StripShift(int nx, int ny, int R);

// The running sums along x of every row up to each strip's first column less R.
// Left unset until the blocks of rows write them: their pages are then first touched over
// the pool, not cleared beforehand in one thread.
struct RowStarts {
   int strips;
   std::unique_ptr<double[]> sum, count; // (counts are whole numbers, exact in a double)
};
void RowStartsOfBlock(const SpikeWindows& w, RowStarts& starts, int j0, int j1);
void SumStrip(SpikeWindows& w, const RowStarts& starts, double maxheight, Bits& marks, int s);
void TestStrip(const SpikeWindows& w, double maxheight, Bits& marks, int s);
// Keeps the marks of strip s on the pixels that stand out against their windows.
void KeepStandingOut(const SpikeWindows& w, double maxheight, Bits& marks, int s);
// A spike taken out in a detection pass, at pixel (i, j).
struct Spike {
   int i, j;
};
// Takes z out of the windows of columns c0..c1 and rows jlo..jhi.
void SubtractFromWindows(SpikeWindows& w, double z, int c0, int c1, int jlo, int jhi);
// Marks in next the pixels of columns c0..c1 of the window of the spike at (i, j) that come
// before it in column order: tested before it was taken out.
void MarkBefore(const SpikeWindows& w, int i, int j, int c0, int c1, Bits& next);
// The window updates that taking out the spike at (i, j) makes, and whether updates that
// many stay within the budget.
int64_t TakeOutCost(const SpikeWindows& w, int i, int j);
bool WithinBudget(const SpikeWindows& w, int64_t updates);
// Takes the spike at (i, j) out of every window that contains it, and marks in next the
// pixels of its window before it in column order.
void TakeOut(SpikeWindows& w, int i, int j, Bits& next);
// One detection pass runs in column order, and later tests already see the windows updated
// by the spikes taken out earlier in the pass. A test can only change where a spike was
// taken out in the window since the pixel's last test, so only some pixels are tested again:
// - the marked ones: in the first pass those that stand out against the windows as they
//   stand at its start, tested beforehand in the strips; after a pass, of the pixels whose
//   windows lost a spike after their tests in that pass (the window's pixels before the
//   spike in column order, marked as it is taken out), those that stand out against the
//   windows at the start of the next, tested again in the strips - or, once the spike tree
//   is in use, every pixel that does;
// - in column order, in this thread, every pixel in the window of a spike taken out earlier
//   in the same pass: a count per row of the spikes in the last R + 1 columns whose windows
//   reach the row, and a flag for each row with any, say which (R + 1 steps per spike, where
//   marking its window would take (R + 1)^2).
// Returns whether any spike was taken out; next holds the marks of the following pass.
bool WindowPass(SpikeWindows& w, double maxheight, const Bits& marks, Bits& next);
// Walks columns first..last of a pass as above, the spikes `before` (in the order taken out)
// counting as taken out earlier in the pass: standsOut(i, j) tests a pixel in the statistics
// against its window, takeOut(i, j) takes out the one that stands out, and the walk ends
// after column c when stop(c).
template <class StandsOut, class TakeOutAt, class Stop>
void WalkColumns(const SpikeWindows& w, const Bits& marks, int first, int last, const std::vector<Spike>& before,
                 StandsOut standsOut, TakeOutAt takeOut, Stop stop);

// A pass shared over ROOT's pool, strip by strip, with the bits of the serial one. A strip's
// tests depend on the spikes taken out before them in the pass within R columns only: every
// strip is first walked on its own, as if the strips before it took out nothing there (the
// guess); then a strip that such spikes reach is walked again with them until its spikes
// agree with the guess over R columns beyond their reach, from where every test goes as
// guessed: first, over the pool, with the spikes the strips before it guessed, then, strip
// after strip in this thread, again where the spikes settled before it differ from those. A
// strip's walk sees the windows its spikes change in a ring of its next R + 1 columns
// (PassWindows); the spikes are taken out of the windows themselves only once the pass's are
// known, strip by strip, each window in the pass's order: the sums of the serial pass. Returns whether any spike was taken out, or -1 (nothing
// changed) where the serial pass would exceed the budget and start the spike tree.
int BlockPass(SpikeWindows& w, double maxheight, const Bits& marks, Bits& next);
// The pass: shared over the pool where the passes are split, the map has several strips and
// the windows' ring is small enough (PassWindows::Fits), else WindowPass.
bool Pass(SpikeWindows& w, double maxheight, const Bits& marks, Bits& next);

// The windows of columns column..column + R as the spikes a strip's walk took out leave
// them: a window's sum and count are copied from those at the start of the pass when a spike
// first changes it, and its column's slot of the ring is cleared as the walk leaves it.
class PassWindows {
public:
   // Whether the ring for w's windows is small enough (and the spike tree not in use).
   static bool Fits(const SpikeWindows& w);
   PassWindows(const SpikeWindows& w, int first);
   // The walk moves on to column i.
   void Enter(int i);
   // Takes the spike at (i, j) out of the windows in the ring.
   void TakeOut(int i, int j);
   bool StandsOut(int i, int j, double maxheight) const;

private:
   static constexpr int64_t kRingWindows = int64_t(1) << 18;
   const SpikeWindows& w_;
   int span_, column_;
   // Row after row, a window per slot of the row: slot c % span_ for column c. A spike's
   // windows are then a few pages, side by side along the rows.
   std::unique_ptr<double[]> sum_, count_;
   std::vector<Bits> held_; // which windows of each slot the ring holds
};
Int_t ReplaceSpikes(const SpikeWindows& w, const Pixels& T, int s);
Int_t DespikeWindows(const ConstPixels& P, const Pixels& T, double maxheight, int R);

// Every window the whole map: one sum and count for all of them, the mean changing only when
// a spike is taken out. The contents are copied in scan order, each positive one as it is and
// every other 0, and a spike taken out is marked -1 in place; the scan passes over whole runs
// of kRunPixels pixels whose lowest and highest content in the statistics both lie within
// maxheight of the mean. The copy, and the replacement, go by tiles of kTilePixels x
// kTilePixels pixels, whose rows and columns all stay in the processor's caches.
constexpr int kRunPixels = 256;
constexpr int kTilePixels = 64;
Int_t DespikeWholeMap(const ConstPixels& P, const Pixels& T, double maxheight);

} // namespace

Int_t Map2D::Despeckle(Int_t maxsize)
{
   if (!ArrayMatchesAxes("Despeckle", this)) return 0;
   const Regions regions(PixelsOf(static_cast<const TH2D&>(*this)));
   // Removal: with maxsize 0 or less no region is small enough, so the scan is skipped, as it
   // is when no region is small enough.
   if (maxsize > 0) {
      // Whether each label's region is small enough to go, looked up once per label.
      std::vector<uint8_t> small;
      if (regions.MarkSmall(maxsize, small)) {
         const long long removed = regions.Remove(small, PixelsOf(*this));
         if (removed) ContentsWritten(*this, removed);
      }
   }
   return regions.Larger(maxsize);
}

bool Map2DDetail::DespeckleWhileSeveral(Map2D& map, Int_t first, Int_t (*next)(Int_t), Int_t& left)
{
   const TH2D& h = map;
   if (!PixelArrayMatchesAxes(h)) return false;
   const Regions regions(PixelsOf(h));
   const DespeckleSteps steps(regions, first, next);
   regions.Remove(steps.small, PixelsOf(map));
   steps.CountRemovals(map);
   left = steps.left;
   return true;
}

struct FieldRegions::State {
   FieldRows rows;
   Regions regions;
   std::unique_ptr<DespeckleSteps> steps;
};

FieldRegions::FieldRegions(const ConstPixels& X, const ConstPixels& Y)
   : state_(new State{FieldRows{X, Y}, Regions(X.nx, X.ny), nullptr})
{}

FieldRegions::~FieldRegions() = default;

const LineBlocks& FieldRegions::Blocks() const
{
   return state_->regions.Blocks();
}

void FieldRegions::Label(int b)
{
   state_->regions.LabelBlock(state_->rows, b);
}

void FieldRegions::LabelCopy(int b, const ConstPixels& copy)
{
   state_->regions.LabelBlock(MapRows{copy}, b);
}

Int_t FieldRegions::Despeckle(Map2D& map, Int_t first, Int_t (*next)(Int_t))
{
   state_->regions.Join();
   state_->steps.reset(new DespeckleSteps(state_->regions, first, next));
   state_->steps->CountRemovals(map);
   return state_->steps->left;
}

void FieldRegions::Remove(const Pixels& T, const PixelBox& kept, VoidedPixels* voided) const
{
   state_->regions.Remove(state_->steps->small, T, kept, voided);
}

Int_t Map2D::Despike(Double_t maxheight, Int_t regionsize)
{
   if (!ArrayMatchesAxes("Despike", this)) return 0;
   if (regionsize < 0) {
      ReportError("Despike", "regionsize must be 0 or more, got %d; nothing done.", regionsize);
      return 0;
   }
   const ConstPixels P = PixelsOf(static_cast<const TH2D&>(*this));
   const Pixels T = PixelsOf(*this);
   // A window wider than the map is the whole map; clamping keeps i + R within an int.
   const int R = std::min(regionsize, std::max(P.nx, P.ny));
   const Int_t replaced =
      R >= P.nx - 1 && R >= P.ny - 1 ? DespikeWholeMap(P, T, maxheight) : DespikeWindows(P, T, maxheight, R);
   if (replaced) ContentsWritten(*this, replaced);
   return replaced;
}

namespace {

// Labels the runs of data pixels of rows j0..j1 by their regions (4-neighbour connectivity),
// as if the map ended below j0. Which pixels form a region, and so each region's size, does
// not depend on the order of the scan: it runs along rows, a run at a time. A run joins the
// regions of the runs below it that it overlaps in x, or opens a region of its own.
template <class Rows>
void LabelRuns(const Rows& data, int nx, int j0, int j1, BlockRuns& block)
{
   std::vector<Run>& runs = block.runs;
   RegionTables& tables = block.tables;
   // Room for the most runs the rows can hold (a row of nx pixels has at most nx / 2 + 1): no
   // copy as the runs grow, and only the pages written are ever taken from the system.
   runs.reserve(size_t(j1 - j0 + 1) * (nx / 2 + 1));
   block.rowStart.assign(1, 0);
   for (int j = j0; j <= j1; ++j) {
      const typename Rows::Row row = data.At(j);
      // The runs of the row below: [below, belowEnd), passed by in step with this row's.
      size_t below = j > j0 ? block.rowStart[block.rowStart.size() - 2] : runs.size();
      const size_t belowEnd = runs.size();
      int i = 1;
      for (;;) {
         while (i <= nx && row.Void(i)) ++i;
         if (i > nx) break;
         const int first = i;
         while (i <= nx && !row.Void(i)) ++i;
         const int last = i - 1;
         while (below < belowEnd && runs[below].last < first) ++below;
         Label region = 0;
         for (size_t k = below; k < belowEnd && runs[k].first <= last; ++k) {
            const Label root = tables.Root(runs[k].label);
            if (region == 0)
               region = root;
            else if (root != region)
               region = tables.Merge(root, region);
         }
         if (region == 0) region = tables.Open();
         runs.push_back(Run{first, last, region});
         tables.CountPixels(region, last - first + 1);
      }
      block.rowStart.push_back(runs.size());
   }
}

// Joins the regions of the lowest row of block `above` (its labels plus offsetAbove) with
// those of the top row of block `below` under it (plus offsetBelow) wherever two runs overlap
// in x.
void JoinAcrossBlocks(const BlockRuns& below, Label offsetBelow, const BlockRuns& above, Label offsetAbove,
                      RegionTables& tables)
{
   size_t d = below.rowStart[below.rowStart.size() - 2];
   const size_t dEnd = below.runs.size();
   size_t a = above.rowStart[0];
   const size_t aEnd = above.rowStart[1];
   while (a < aEnd && d < dEnd) {
      const Run &up = above.runs[a], &down = below.runs[d];
      if (up.last < down.first) {
         ++a;
         continue;
      }
      if (down.last < up.first) {
         ++d;
         continue;
      }
      const Label ra = tables.Root(up.label + offsetAbove), rb = tables.Root(down.label + offsetBelow);
      if (ra != rb) tables.Merge(ra, rb);
      if (up.last < down.last)
         ++a;
      else
         ++d;
   }
}

// Voids the runs of the block whose rows begin at row j0 and whose regions are small (by the
// global label, block label plus offset), but for the pixels of kept; returns the number of
// pixels voided.
long long RemoveRuns(const BlockRuns& block, int j0, Label offset, const std::vector<uint8_t>& small,
                     const PixelBox& kept, const Pixels& T, std::vector<VoidedPixel>* voided)
{
   long long removed = 0;
   for (size_t r = 0; r + 1 < block.rowStart.size(); ++r) {
      const int j = j0 + int(r);
      double* row = T.Row(j);
      const int64_t rowAt = row - T.data;
      auto voidPixels = [&](int first, int last) {
         if (voided)
            for (int i = first; i <= last; ++i) voided->push_back(VoidedPixel{rowAt + i, row[i]});
         std::fill(row + first, row + last + 1, 0.0);
         removed += last - first + 1;
      };
      const bool clipped = kept.HoldsRow(j);
      for (size_t k = block.rowStart[r]; k < block.rowStart[r + 1]; ++k) {
         const Run& run = block.runs[k];
         if (!small[run.label + offset]) continue;
         if (!clipped) {
            voidPixels(run.first, run.last);
            continue;
         }
         // The parts of the run left and right of the kept columns.
         for (const auto& [first, last] : {std::make_pair(run.first, std::min(run.last, kept.i0 - 1)),
                                           std::make_pair(std::max(run.first, kept.i1 + 1), run.last)})
            if (first <= last) voidPixels(first, last);
      }
   }
   return removed;
}

} // namespace

void Map2DDetail::PutBack(const VoidedPixels& voided, const Pixels& T)
{
   for (const std::vector<VoidedPixel>& block : voided)
      for (const VoidedPixel& p : block) T.data[p.at] = p.value;
}

namespace {

void Bits::SetRange(int64_t first, int64_t last)
{
   for (int64_t k = first; k <= last;) {
      const int bit = int(k & 63);
      const int64_t bits = std::min<int64_t>(64 - bit, last - k + 1);
      const uint64_t ones = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
      words_[size_t(k >> 6)] |= ones << bit;
      k += bits;
   }
}

void Bits::ClearWords(int64_t first, int64_t end)
{
   std::fill(words_ + (first >> 6), words_ + ((end + 63) >> 6), 0);
}

int64_t Bits::Next(int64_t k, int64_t end) const
{
   if (k >= end) return end;
   size_t word = size_t(k >> 6);
   const size_t last = size_t((end - 1) >> 6);
   uint64_t bits = words_[word] & (~uint64_t(0) << (k & 63));
   while (!bits) {
      if (++word > last) return end;
      bits = words_[word];
   }
   return std::min(end, int64_t(word) * 64 + __builtin_ctzll(bits));
}

int StripShift(int nx, int ny, int R)
{
   const int64_t kept = std::min<int64_t>(2 * int64_t(R) + 2, int64_t(ny) + 1);
   int64_t columns = std::max<int64_t>(64, kRingBytes / (2 * int64_t(sizeof(double)) * kept));
   if (PixelPassesSplit()) columns = std::min<int64_t>(columns, kStripColumns);
   columns = std::max<int64_t>(columns, (kLineBlockPixels + ny - 1) / ny);
   int shift = 6;
   while (shift < 30 && (int64_t(1) << (shift + 1)) <= columns && (int64_t(1) << shift) < nx) ++shift;
   return shift;
}

// A row's running sum along x and its count of positive pixels (a whole number, exact in a
// double), a pixel at a time.
struct RowRun {
   const double* row;
   double sum = 0, count = 0;
   void Add(int k)
   {
      const double v = row[k];
      sum = sum + v;
      count = count + (v > 0 ? 1.0 : 0.0);
   }
};

void RowStartsOfBlock(const SpikeWindows& w, RowStarts& starts, int j0, int j1)
{
   auto keep = [&](const RowRun& r, int j, int s) {
      starts.sum[size_t(j - 1) * starts.strips + s] = r.sum;
      starts.count[size_t(j - 1) * starts.strips + s] = r.count;
   };
   int j = j0;
   // Four rows' chains of additions side by side, each in its own order.
   for (; j + 3 <= j1; j += 4) {
      RowRun r0{w.P.Row(j)}, r1{w.P.Row(j + 1)}, r2{w.P.Row(j + 2)}, r3{w.P.Row(j + 3)};
      int k = 0;
      for (int s = 0; s < starts.strips; ++s) {
         for (const int first = std::max(0, w.StripFirst(s) - 1 - w.R); k < first;) {
            ++k;
            r0.Add(k);
            r1.Add(k);
            r2.Add(k);
            r3.Add(k);
         }
         keep(r0, j, s);
         keep(r1, j + 1, s);
         keep(r2, j + 2, s);
         keep(r3, j + 3, s);
      }
   }
   for (; j <= j1; ++j) {
      RowRun r{w.P.Row(j)};
      int k = 0;
      for (int s = 0; s < starts.strips; ++s) {
         for (const int first = std::max(0, w.StripFirst(s) - 1 - w.R); k < first;) r.Add(++k);
         keep(r, j, s);
      }
   }
}

// The running sums along x of row t over pixels a + 1..b, after runS[0], runC[0] (those
// through a).
struct RowChain {
   RowRun run;
   double* runS;
   double* runC;
   RowChain(const SpikeWindows& w, const RowStarts& starts, int s, int t, double* rs, double* rc)
      : run{w.P.Row(t)}, runS(rs), runC(rc)
   {
      const size_t at = size_t(t - 1) * starts.strips + s;
      if (starts.strips > 1) {
         run.sum = starts.sum[at];
         run.count = starts.count[at];
      }
      runS[0] = run.sum;
      runC[0] = run.count;
   }
   void Step(int k, int a)
   {
      run.Add(k);
      runS[k - a] = run.sum;
      runC[k - a] = run.count;
   }
};

// Those of rows t..t + 3, their four chains of additions side by side.
void FourRowRuns(const SpikeWindows& w, const RowStarts& starts, int s, int t, int a, int b, double* runS, double* runC,
                 size_t stride)
{
   RowChain r0(w, starts, s, t, runS, runC), r1(w, starts, s, t + 1, runS + stride, runC + stride);
   RowChain r2(w, starts, s, t + 2, runS + 2 * stride, runC + 2 * stride);
   RowChain r3(w, starts, s, t + 3, runS + 3 * stride, runC + 3 * stride);
   for (int k = a + 1; k <= b; ++k) {
      r0.Step(k, a);
      r1.Step(k, a);
      r2.Step(k, a);
      r3.Step(k, a);
   }
}

// Stores the lanes of v, whole numbers, as int32 at p.
template <class D>
void StoreCounts(int32_t* p, D v)
{
   typedef int32_t Counts __attribute__((vector_size(sizeof(D) / 2)));
   const Counts n = __builtin_convertvector(v, Counts);
   std::memcpy(p, &n, sizeof n);
}

// The windows of strip s, and the first test of its pixels: each positive pixel standing out
// against its window is marked.
void SumStrip(SpikeWindows& w, const RowStarts& starts, double maxheight, Bits& marks, int s)
{
   const int nx = w.nx, ny = w.ny;
   const int i0 = w.StripFirst(s), i1 = w.StripLast(s), width = i1 - i0 + 1;
   // The running sums along x over pixels a + 1..b, after those through a, of kRowsAtOnce rows.
   constexpr int kRowsAtOnce = 4;
   const int a = std::max(0, i0 - 1 - w.R), b = w.High(i1, nx);
   const size_t runLength = size_t(b - a) + 1;
   std::vector<double> runS(runLength * kRowsAtOnce), runC(runS.size());
   // Columns c of [inFirst, inEnd) have whole windows along x: their running sums at c + above
   // and c + below. The others' are clipped to the map (hi, lo).
   const int above = i0 + w.R - a, below = i0 - w.R - 1 - a;
   const int inFirst = std::min(width, std::max(0, w.R + 1 - i0));
   const int inEnd = std::max(inFirst, int(std::min<int64_t>(width, int64_t(nx) - w.R - i0 + 1)));
   std::vector<int> hi(width), lo(width);
   for (int c = 0; c < width; ++c) {
      hi[c] = w.High(i0 + c, nx) - a;
      lo[c] = w.Low(i0 + c) - 1 - a;
   }
   // The running sums along y through row t at line t % kept; line 0 starts as those
   // through row 0.
   const int kept = int(std::min<int64_t>(2 * int64_t(w.R) + 2, int64_t(ny) + 1));
   std::vector<double> colS(size_t(kept) * width, 0.0), colC(colS.size(), 0.0);
   auto line = [&](std::vector<double>& run, int t) { return run.data() + size_t(t % kept) * width; };
   auto windows = [&](int j) {
      const int top = w.High(j, ny), bottom = w.Low(j) - 1;
      const double *sHi = line(colS, top), *sLo = line(colS, bottom);
      const double *cHi = line(colC, top), *cLo = line(colC, bottom);
      double* S = w.S + w.At(i0, j);
      int32_t* C = w.C + w.At(i0, j);
      const double* z = w.P.Row(j) + i0;
      auto mark = [&](int c) { marks.Set(w.Scan(i0 + c, j)); };
      WithLanes([&](auto lanes) {
         using L = decltype(lanes);
         // In locals: through the captures every step would load them again.
         const double *const sh = sHi, *const sl = sLo, *const ch = cHi, *const cl = cLo, *const zs = z;
         double* const sums = S;
         int32_t* const counts = C;
         const int n = width;
         // |v - mean| > maxheight as two comparisons: false for a NaN, as the absolute value's.
         const typename L::D zero = L::Splat(0.0), height = L::Splat(maxheight), depth = L::Splat(-maxheight);
         int c = 0;
         for (; c + L::N <= n; c += L::N) {
            const typename L::D sum = L::Load(sh + c) - L::Load(sl + c);
            const typename L::D count = L::Load(ch + c) - L::Load(cl + c);
            L::Store(sums + c, sum);
            StoreCounts(counts + c, count);
            const typename L::D v = L::Load(zs + c), off = v - sum / count;
            const typename L::M out =
               L::And((typename L::M)(v > zero), L::Or((typename L::M)(off > height), (typename L::M)(off < depth)));
            if (L::Any(out))
               for (int l = 0; l < L::N; ++l)
                  if (out[l]) mark(c + l);
         }
         for (; c < n; ++c) {
            sums[c] = sh[c] - sl[c];
            counts[c] = int32_t(ch[c] - cl[c]);
            if (zs[c] > 0 && std::fabs(zs[c] - sums[c] / counts[c]) > maxheight) mark(c);
         }
      });
   };
   // Row t's sums along x taken into the running sums along y, then the windows whose rows
   // are all summed.
   auto addRow = [&](int t, const double* rowS, const double* rowC) {
      const double *sBefore = line(colS, t - 1), *cBefore = line(colC, t - 1);
      double *sNow = line(colS, t), *cNow = line(colC, t);
      // Columns c0..c1-1, whose windows along x the map's edges clip.
      auto clipped = [&](int c0, int c1) {
         for (int c = c0; c < c1; ++c) {
            sNow[c] = sBefore[c] + (rowS[hi[c]] - rowS[lo[c]]);
            cNow[c] = cBefore[c] + (rowC[hi[c]] - rowC[lo[c]]);
         }
      };
      clipped(0, inFirst);
      WithLanes([&](auto lanes) {
         using L = decltype(lanes);
         // In locals: through the captures every step would load them again.
         const double *const sb = sBefore, *const cb = cBefore;
         const double *const sHi = rowS + above, *const sLo = rowS + below;
         const double *const cHi = rowC + above, *const cLo = rowC + below;
         double *const sn = sNow, *const cn = cNow;
         const int end = inEnd;
         int c = inFirst;
         for (; c + L::N <= end; c += L::N) {
            L::Store(sn + c, L::Load(sb + c) + (L::Load(sHi + c) - L::Load(sLo + c)));
            L::Store(cn + c, L::Load(cb + c) + (L::Load(cHi + c) - L::Load(cLo + c)));
         }
         for (; c < end; ++c) {
            sn[c] = sb[c] + (sHi[c] - sLo[c]);
            cn[c] = cb[c] + (cHi[c] - cLo[c]);
         }
      });
      clipped(inEnd, width);
      if (t < ny) {
         if (t - w.R >= 1) windows(t - w.R);
      } else {
         for (int j = std::max(1, ny - w.R); j <= ny; ++j) windows(j);
      }
   };
   int t = 1;
   for (; t + kRowsAtOnce - 1 <= ny; t += kRowsAtOnce) {
      FourRowRuns(w, starts, s, t, a, b, runS.data(), runC.data(), runLength);
      for (int g = 0; g < kRowsAtOnce; ++g) addRow(t + g, runS.data() + g * runLength, runC.data() + g * runLength);
   }
   for (; t <= ny; ++t) {
      RowChain chain(w, starts, s, t, runS.data(), runC.data());
      for (int k = a + 1; k <= b; ++k) chain.Step(k, a);
      addRow(t, runS.data(), runC.data());
   }
}

// Marks every pixel of strip s in the statistics that stands out against its window.
void TestStrip(const SpikeWindows& w, double maxheight, Bits& marks, int s)
{
   const int i0 = w.StripFirst(s), i1 = w.StripLast(s);
   marks.ClearWords(w.Scan(i0, 1), w.Scan(i1, w.ny) + 1);
   for (int j = 1; j <= w.ny; ++j)
      for (int i = i0; i <= i1; ++i)
         if (w.Counted(i, j) && w.StandsOut(i, j, maxheight)) marks.Set(w.Scan(i, j));
}

// The marks lie column after column, the windows and contents row after row: the marks are
// taken a tile of kTileColumns columns and 64 rows at a time and its pixels tested row by
// row, each row's windows of the tile side by side in memory. Each test stands alone, so
// the order leaves every mark as it would be.
constexpr int kTileColumns = 8;
void KeepStandingOut(const SpikeWindows& w, double maxheight, Bits& marks, int s)
{
   const int i1 = w.StripLast(s);
   for (int c0 = w.StripFirst(s); c0 <= i1; c0 += kTileColumns) {
      const int columns = std::min(kTileColumns, i1 - c0 + 1);
      for (int j0 = 1; j0 <= w.ny; j0 += 64) {
         const int rows = std::min(64, w.ny - j0 + 1);
         uint64_t marked[kTileColumns], inTile = 0;
         for (int c = 0; c < columns; ++c) {
            marked[c] = marks.Run(w.Scan(c0 + c, j0), rows);
            inTile |= marked[c];
         }
         // The rows' windows and contents are mostly out of the caches: asked for all at once,
         // their loads overlap instead of waiting on one another through the tests.
         for (uint64_t ahead = inTile; ahead; ahead &= ahead - 1) w.Prefetch(c0, j0 + __builtin_ctzll(ahead));
         for (; inTile; inTile &= inTile - 1) {
            const int r = __builtin_ctzll(inTile), j = j0 + r;
            for (int c = 0; c < columns; ++c)
               if ((marked[c] >> r) & 1) {
                  const int i = c0 + c;
                  if (!w.Counted(i, j) || !w.StandsOut(i, j, maxheight)) marks.Reset(w.Scan(i, j));
               }
         }
      }
   }
}

void SubtractFromWindows(SpikeWindows& w, double z, int c0, int c1, int jlo, int jhi)
{
   for (int first = c0; first <= c1;) {
      const int last = std::min(c1, w.StripLast(w.StripOf(first)));
      for (int jj = jlo; jj <= jhi; ++jj) {
         double* S = w.S + w.At(first, jj);
         int32_t* C = w.C + w.At(first, jj);
         for (int k = 0; k <= last - first; ++k) {
            S[k] -= z;
            C[k] -= 1;
         }
      }
      first = last + 1;
   }
}

void MarkBefore(const SpikeWindows& w, int i, int j, int c0, int c1, Bits& next)
{
   const int jlo = w.Low(j), jhi = w.High(j, w.ny);
   for (int ii = c0; ii <= std::min(c1, i - 1); ++ii) next.SetRange(w.Scan(ii, jlo), w.Scan(ii, jhi));
   if (c0 <= i && i <= c1 && j > jlo) next.SetRange(w.Scan(i, jlo), w.Scan(i, j - 1));
}

int64_t TakeOutCost(const SpikeWindows& w, int i, int j)
{
   return int64_t(w.High(i, w.nx) - w.Low(i) + 1) * (w.High(j, w.ny) - w.Low(j) + 1);
}

bool WithinBudget(const SpikeWindows& w, int64_t updates)
{
   return updates <= SpikeWindows::kUpdatesPerPixel * int64_t(w.nx) * w.ny;
}

void TakeOut(SpikeWindows& w, int i, int j, Bits& next)
{
   const double z = w.Content(i, j);
   const int64_t cost = TakeOutCost(w, i, j);
   w.out.Set(w.Scan(i, j));
   if (!w.tree && !WithinBudget(w, w.updates + cost))
      w.tree = std::make_unique<SpikeTree>(w.WholeX() ? 1 : w.nx, w.WholeY() ? 1 : w.ny);
   if (w.tree) {
      w.tree->Add(w.WholeX() ? 1 : i, w.WholeY() ? 1 : j, z);
      return;
   }
   w.updates += cost;
   SubtractFromWindows(w, z, w.Low(i), w.High(i, w.nx), w.Low(j), w.High(j, w.ny));
   MarkBefore(w, i, j, w.Low(i), w.High(i, w.nx), next);
}

template <class StandsOut, class TakeOutAt, class Stop>
void WalkColumns(const SpikeWindows& w, const Bits& marks, int first, int last, const std::vector<Spike>& before,
                 StandsOut standsOut, TakeOutAt takeOut, Stop stop)
{
   // reach[j - 1]: the spikes taken out in this pass in columns i - R..i whose windows hold
   // row j, and near's bit j - 1 whether there is any; spikes[oldest..] those spikes, in the
   // order they were taken out.
   std::vector<int32_t> reach(size_t(w.ny), 0);
   Bits near;
   near.Make(w.ny);
   std::vector<Spike> spikes;
   size_t oldest = 0;
   auto reachRows = [&](int j, int step) {
      for (int jj = w.Low(j); jj <= w.High(j, w.ny); ++jj) {
         reach[jj - 1] += step;
         if (reach[jj - 1] == 0)
            near.Reset(jj - 1);
         else
            near.Set(jj - 1);
      }
   };
   for (const Spike& s : before)
      if (int64_t(s.i) + w.R >= first) {
         spikes.push_back(s);
         reachRows(s.j, +1);
      }
   for (int i = first; i <= last; ++i) {
      for (; oldest < spikes.size() && spikes[oldest].i < i - w.R; ++oldest) reachRows(spikes[oldest].j, -1);
      const int64_t column = w.Scan(i, 1), end = column + w.ny;
      // The windows and contents of the column's marked rows, asked for at once (see
      // KeepStandingOut).
      for (int64_t k = marks.Next(column, end); k < end; k = marks.Next(k + 1, end)) w.Prefetch(i, int(k - column) + 1);
      // The next row marked and the next row in reach (0 for row 1, ny for none).
      int64_t mark = marks.Next(column, end) - column;
      int64_t reached = oldest < spikes.size() ? near.Next(0, w.ny) : w.ny;
      for (;;) {
         const int64_t r = std::min(mark, reached);
         if (r >= w.ny) break;
         if (mark == r) mark = marks.Next(column + r + 1, end) - column;
         if (reached == r) reached = near.Next(r + 1, w.ny);
         const int j = int(r) + 1;
         if (!w.Counted(i, j) || !standsOut(i, j)) continue;
         takeOut(i, j);
         spikes.push_back(Spike{i, j});
         reachRows(j, +1);
         reached = near.Next(r + 1, w.ny);
      }
      if (stop(i)) return;
   }
}

bool WindowPass(SpikeWindows& w, double maxheight, const Bits& marks, Bits& next)
{
   next.Clear();
   bool found = false;
   WalkColumns(
      w, marks, 1, w.nx, {}, [&](int i, int j) { return w.StandsOut(i, j, maxheight); },
      [&](int i, int j) {
         TakeOut(w, i, j, next);
         found = true;
      },
      [](int) { return false; });
   return found;
}

bool PassWindows::Fits(const SpikeWindows& w)
{
   return !w.tree && (int64_t(w.R) + 1) * w.ny <= kRingWindows;
}

PassWindows::PassWindows(const SpikeWindows& w, int first)
   : w_(w), span_(w.R + 1), column_(first), sum_(new double[size_t(span_) * w.ny]),
     count_(new double[size_t(span_) * w.ny]), held_(size_t(span_))
{
   for (Bits& b : held_) b.Make(w.ny);
}

void PassWindows::Enter(int i)
{
   // Column i - 1 leaves; its slot takes column i + R.
   if (i > column_) held_[size_t(int64_t(i - 1) % span_)].Clear();
   column_ = i;
}

void PassWindows::TakeOut(int i, int j)
{
   const double z = w_.Content(i, j);
   const int jlo = w_.Low(j), jhi = w_.High(j, w_.ny);
   // Row by row: the windows of a row lie side by side in memory, those of a column a strip's
   // row apart.
   const int c0 = std::max(i, column_), c1 = w_.High(i, w_.nx);
   for (int jj = jlo; jj <= jhi; ++jj) {
      w_.Prefetch(c0, jj);
      w_.Prefetch(c1, jj);
   }
   const size_t first = size_t(int64_t(c0) % span_);
   for (int jj = jlo; jj <= jhi; ++jj)
      for (int c = c0, slot = int(first); c <= c1; ++c, slot = slot + 1 == span_ ? 0 : slot + 1) {
         double& S = sum_[size_t(jj - 1) * span_ + slot];
         double& C = count_[size_t(jj - 1) * span_ + slot];
         if (!held_[size_t(slot)].Test(jj - 1)) {
            const int64_t k = w_.At(c, jj);
            S = w_.S[k];
            C = w_.C[k];
            held_[size_t(slot)].Set(jj - 1);
         }
         S -= z;
         C -= 1;
      }
}

bool PassWindows::StandsOut(int i, int j, double maxheight) const
{
   const size_t slot = size_t(int64_t(i) % span_);
   if (!held_[slot].Test(j - 1)) return w_.StandsOut(i, j, maxheight);
   const double sum = sum_[size_t(j - 1) * span_ + slot], count = count_[size_t(j - 1) * span_ + slot];
   return std::fabs(w_.Content(i, j) - sum / count) > maxheight;
}

// Walks the columns of strip s from its first one, the spikes `before` taken out earlier in
// the pass; appends the spikes it takes out to `spikes`. Stops after column c when stop(c).
template <class Stop>
void WalkStrip(const SpikeWindows& w, double maxheight, const Bits& marks, int s, const std::vector<Spike>& before,
               std::vector<Spike>& spikes, Stop stop)
{
   const int i0 = w.StripFirst(s);
   PassWindows windows(w, i0);
   for (const Spike& b : before) windows.TakeOut(b.i, b.j);
   WalkColumns(
      w, marks, i0, w.StripLast(s), before, [&](int i, int j) { return windows.StandsOut(i, j, maxheight); },
      [&](int i, int j) {
         windows.TakeOut(i, j);
         spikes.push_back(Spike{i, j});
      },
      [&](int i) {
         if (stop(i)) return true;
         windows.Enter(i + 1);
         return false;
      });
}

// Puts before the spikes `before` those of `spikes` (in the pass's order) whose windows reach
// column first.
void PrependReaching(const SpikeWindows& w, const std::vector<Spike>& spikes, int first, std::vector<Spike>& before)
{
   auto from = std::lower_bound(spikes.begin(), spikes.end(), int64_t(first) - w.R,
                                [](const Spike& a, int64_t column) { return a.i < column; });
   before.insert(before.begin(), from, spikes.end());
}

// Appends to `spikes` those of the pass in strip s, given those before it that reach into it
// (the strip walked again from its start with them, until its spikes agree with the guessed
// ones for R columns past their reach, from where the guess holds).
void SettleStrip(const SpikeWindows& w, double maxheight, const Bits& marks, int s, const std::vector<Spike>& guess,
                 const std::vector<Spike>& before, std::vector<Spike>& spikes)
{
   if (before.empty()) {
      spikes.insert(spikes.end(), guess.begin(), guess.end());
      return;
   }
   const int i0 = w.StripFirst(s);
   size_t guessed = 0, columnStart = spikes.size();
   int agree = 0, settled = w.StripLast(s);
   WalkStrip(w, maxheight, marks, s, before, spikes, [&](int c) {
      size_t g = guessed;
      while (g < guess.size() && guess[g].i == c) ++g;
      const bool same = size_t(g - guessed) == spikes.size() - columnStart &&
                        std::equal(guess.begin() + guessed, guess.begin() + g, spikes.begin() + columnStart,
                                   [](const Spike& a, const Spike& b) { return a.j == b.j; });
      guessed = g;
      columnStart = spikes.size();
      agree = same ? agree + 1 : 0;
      if (int64_t(c) < int64_t(i0) + w.R - 1 || agree < w.R) return false;
      settled = c;
      return true;
   });
   for (const Spike& g : guess)
      if (g.i > settled) spikes.push_back(g);
}

// Takes the spikes of a pass out of the windows of strip s and marks the pixels of the strip
// tested before a spike of their window was taken out, spike after spike in the pass's order.
void TakeOutOfStrip(SpikeWindows& w, const std::vector<Spike>& spikes, Bits& next, int s)
{
   const int c0 = w.StripFirst(s), c1 = w.StripLast(s);
   auto from = std::lower_bound(spikes.begin(), spikes.end(), c0 - w.R,
                                [](const Spike& a, int64_t column) { return a.i < column; });
   for (auto p = from; p != spikes.end() && int64_t(p->i) - w.R <= c1; ++p) {
      const int lo = std::max(c0, w.Low(p->i)), hi = std::min(c1, w.High(p->i, w.nx));
      SubtractFromWindows(w, w.Content(p->i, p->j), lo, hi, w.Low(p->j), w.High(p->j, w.ny));
      MarkBefore(w, p->i, p->j, lo, hi, next);
   }
}

int BlockPass(SpikeWindows& w, double maxheight, const Bits& marks, Bits& next)
{
   const int strips = w.Strips();
   std::vector<std::vector<Spike>> guesses(static_cast<size_t>(strips));
   ForEachBlock(strips,
                [&](int s) { WalkStrip(w, maxheight, marks, s, {}, guesses[size_t(s)], [](int) { return false; }); });
   // Each strip settled against the guesses before it, which mostly hold where they reach.
   std::vector<std::vector<Spike>> assumed(static_cast<size_t>(strips)), settled(assumed.size());
   ForEachBlock(strips, [&](int s) {
      const int first = w.StripFirst(s);
      for (int t = s - 1; t >= 0 && int64_t(w.StripLast(t)) + w.R >= first; --t)
         PrependReaching(w, guesses[size_t(t)], first, assumed[size_t(s)]);
      SettleStrip(w, maxheight, marks, s, guesses[size_t(s)], assumed[size_t(s)], settled[size_t(s)]);
   });
   std::vector<Spike> spikes, before;
   for (int s = 0; s < strips; ++s) {
      before.clear();
      PrependReaching(w, spikes, w.StripFirst(s), before);
      const std::vector<Spike>& thought = assumed[size_t(s)];
      if (std::equal(before.begin(), before.end(), thought.begin(), thought.end(),
                     [](const Spike& a, const Spike& b) { return a.i == b.i && a.j == b.j; }))
         spikes.insert(spikes.end(), settled[size_t(s)].begin(), settled[size_t(s)].end());
      else
         SettleStrip(w, maxheight, marks, s, guesses[size_t(s)], before, spikes);
   }
   int64_t updates = w.updates;
   for (const Spike& p : spikes) {
      updates += TakeOutCost(w, p.i, p.j);
      if (!WithinBudget(w, updates)) return -1;
   }
   w.updates = updates;
   for (const Spike& p : spikes) w.out.Set(w.Scan(p.i, p.j));
   next.Clear();
   ForEachBlock(strips, [&](int s) { TakeOutOfStrip(w, spikes, next, s); });
   return !spikes.empty();
}

bool Pass(SpikeWindows& w, double maxheight, const Bits& marks, Bits& next)
{
   if (PixelPassesSplit() && w.Strips() > 1 && PassWindows::Fits(w)) {
      const int found = BlockPass(w, maxheight, marks, next);
      if (found >= 0) return found;
   }
   return WindowPass(w, maxheight, marks, next);
}

// Puts the mean of what remains in its window into every pixel of strip s taken out (when
// anything remains); returns how many it wrote.
Int_t ReplaceSpikes(const SpikeWindows& w, const Pixels& T, int s)
{
   Int_t replaced = 0;
   for (int i = w.StripFirst(s); i <= w.StripLast(s); ++i) {
      const int64_t column = w.Scan(i, 1), end = column + w.ny;
      for (int64_t k = w.out.Next(column, end); k < end; k = w.out.Next(k + 1, end)) {
         const int j = int(k - column) + 1;
         double sum, count;
         w.Window(i, j, sum, count);
         if (count > 0) {
            T(i, j) = sum / count;
            ++replaced;
         }
      }
   }
   return replaced;
}

Int_t DespikeWindows(const ConstPixels& P, const Pixels& T, double maxheight, int R)
{
   SpikeWindows w;
   w.P = P;
   w.nx = P.nx;
   w.ny = P.ny;
   w.R = R;
   w.stripShift = StripShift(P.nx, P.ny, R);
   const Int_t pixels = P.nx * P.ny;
   // Kept for the next call on a map of this size: fresh pages would cost more than the sums.
   const ScratchValues sums(pixels), counts(Int_t((int64_t(pixels) + 1) / 2));
   w.S = sums.Data();
   w.C = ::new (static_cast<void*>(counts.Data())) int32_t[size_t(pixels)];
   // The spikes taken out and the two passes' marks, in one array kept like the sums.
   const int64_t words = Bits::Words(pixels);
   const ScratchValues flags(Int_t(3 * words));
   uint64_t* const flagWords = ::new (static_cast<void*>(flags.Data())) uint64_t[size_t(3 * words)]();
   Bits marks, next;
   w.out.Over(flagWords, pixels);
   marks.Over(flagWords + words, pixels);
   next.Over(flagWords + 2 * words, pixels);

   const int strips = w.Strips();
   RowStarts starts{strips, {}, {}};
   if (strips > 1) {
      starts.sum.reset(new double[size_t(P.ny) * strips]);
      starts.count.reset(new double[size_t(P.ny) * strips]);
      const LineBlocks rows(1, P.ny, kSumLines);
      ForEachBlock(rows.count, [&](int b) { RowStartsOfBlock(w, starts, rows.First(b), rows.Last(b)); });
   }
   ForEachBlock(strips, [&](int s) { SumStrip(w, starts, maxheight, marks, s); });
   while (Pass(w, maxheight, marks, next)) {
      if (w.tree) {
         ForEachBlock(strips, [&](int s) { TestStrip(w, maxheight, marks, s); });
      } else {
         marks.Swap(next);
         ForEachBlock(strips, [&](int s) { KeepStandingOut(w, maxheight, marks, s); });
      }
   }

   std::vector<Int_t> replacedIn(strips, 0);
   ForEachBlock(strips, [&](int s) { replacedIn[s] = ReplaceSpikes(w, T, s); });
   Int_t replaced = 0;
   for (Int_t r : replacedIn) replaced += r;
   return replaced;
}

// The one window's sum and count as spikes are taken out. Each of the first ones is taken out
// of the sum and count themselves, an update of all nx ny windows against the budget of
// SpikeWindows; once that is spent, the later ones are summed apart, as the spike tree's one
// point sums them, and taken from the sum and count at every test.
struct WholeMapSums {
   double sum;
   int32_t count;
   double treeSum = 0;
   int32_t treeCount = 0;
   int64_t taken = 0;
   void TakeOut(double z)
   {
      if (taken++ < SpikeWindows::kUpdatesPerPixel) {
         sum -= z;
         count -= 1;
      } else {
         treeSum += z;
         treeCount += 1;
      }
   }
   double Sum() const { return taken > SpikeWindows::kUpdatesPerPixel ? sum - treeSum : sum; }
   int32_t Count() const { return taken > SpikeWindows::kUpdatesPerPixel ? count - treeCount : count; }
   double Mean() const { return Sum() / Count(); }
};

// The sum is the one the running sums give every window: each row's total summed along the
// row, the totals summed along y, in that order.
Int_t DespikeWholeMap(const ConstPixels& P, const Pixels& T, double maxheight)
{
   const int nx = P.nx, ny = P.ny;
   const int64_t pixels = int64_t(nx) * ny, runs = (pixels + kRunPixels - 1) / kRunPixels;
   // Kept for the next call on a map of this size: fresh pages would cost more than the scan.
   const ScratchValues contents{Int_t(pixels)};
   double* z = contents.Data();
   auto scan = [&](int i, int j) { return int64_t(i - 1) * ny + (j - 1); };
   // visit(i, j0, j1) for rows j0..j1 of each column i of i0..i1, a tile at a time.
   auto byTiles = [&](int i0, int i1, auto visit) {
      for (int j0 = 1; j0 <= ny; j0 += kTilePixels)
         for (int t = i0; t <= i1; t += kTilePixels)
            for (int i = t; i <= std::min(i1, t + kTilePixels - 1); ++i)
               visit(i, j0, std::min(ny, j0 + kTilePixels - 1));
   };

   // The lowest and highest content in the statistics of each run (an inverted pair for
   // none), found again only for the runs where a spike was taken out since (stale).
   std::vector<double> lowest(runs), highest(runs);
   std::vector<uint8_t> stale(runs, 1);
   auto findExtremes = [&](int64_t r) {
      const double none = std::numeric_limits<double>::infinity();
      double lo = none, hi = -none;
      for (int64_t k = r * kRunPixels; k < std::min(pixels, (r + 1) * kRunPixels); ++k) {
         const bool counted = z[k] > 0;
         lo = std::min(lo, counted ? z[k] : none);
         hi = std::max(hi, counted ? z[k] : -none);
      }
      lowest[r] = lo;
      highest[r] = hi;
      stale[r] = 0;
   };

   // The rows' totals and the copy of the contents. On a map of several blocks of kTilePixels
   // rows both go by those blocks, a tile at a time, each row's total summed along the row
   // tile after tile: the contents are read once. Else the rows' totals and the copy by
   // columns run as blocks of one pool; the totals' one chain of additions, over a single long
   // row the longest block, runs beside the copy.
   const LineBlocks rows(1, ny, kSumLines), columns(1, nx, std::max(kTilePixels, LinesPerBlock(ny)));
   const LineBlocks tileRows(1, ny, kTilePixels);
   std::vector<double> rowSum(ny, 0.0);
   std::vector<int64_t> rowCount(ny, 0);
   const bool byRows = tileRows.count >= 3;
   ForEachBlock(byRows ? tileRows.count : rows.count + columns.count, [&](int b) {
      if (byRows) {
         const int j0 = tileRows.First(b), j1 = tileRows.Last(b);
         for (int t = 1; t <= nx; t += kTilePixels) {
            const int last = std::min(nx, t + kTilePixels - 1);
            for (int j = j0; j <= j1; ++j) {
               const double* row = P.Row(j);
               double sum = rowSum[j - 1];
               int64_t count = rowCount[j - 1];
               for (int i = t; i <= last; ++i) {
                  sum += row[i];
                  count += row[i] > 0 ? 1 : 0;
               }
               rowSum[j - 1] = sum;
               rowCount[j - 1] = count;
            }
            for (int i = t; i <= last; ++i)
               for (int j = j0; j <= j1; ++j) {
                  const double v = P.Row(j)[i];
                  z[scan(i, j)] = v > 0 ? v : 0.0;
               }
         }
         return;
      }
      if (b >= rows.count) {
         const int i0 = columns.First(b - rows.count), i1 = columns.Last(b - rows.count);
         byTiles(i0, i1, [&](int i, int j0, int j1) {
            for (int j = j0; j <= j1; ++j) {
               const double v = P.Row(j)[i];
               z[scan(i, j)] = v > 0 ? v : 0.0;
            }
         });
         // The first pass's extremes of the runs the block copied whole, while the copy is in
         // the caches (and, on a single row, beside the chain of the row's total).
         const int64_t from = scan(i0, 1), end = scan(i1, ny) + 1;
         for (int64_t r = (from + kRunPixels - 1) / kRunPixels; (r + 1) * kRunPixels <= end; ++r) findExtremes(r);
         return;
      }
      for (int j = rows.First(b); j <= rows.Last(b); ++j) {
         const double* row = P.Row(j);
         double sum = 0;
         int64_t count = 0;
         for (int i = 1; i <= nx; ++i) {
            sum += row[i];
            count += row[i] > 0 ? 1 : 0;
         }
         rowSum[j - 1] = sum;
         rowCount[j - 1] = count;
      }
   });
   WholeMapSums w{0, 0};
   int64_t count = 0;
   for (int j = 0; j < ny; ++j) {
      w.sum += rowSum[j];
      count += rowCount[j];
   }
   w.count = int32_t(count);

   Bits out; // the spikes taken out, for the replacement
   out.Make(pixels);
   const LineBlocks blocks(int(std::min<int64_t>(runs, INT32_MAX)), kRunPixels);
   for (bool found = true; found;) {
      ForEachBlock(blocks.count, [&](int b) {
         for (int r = blocks.First(b) - 1; r < blocks.Last(b); ++r)
            if (stale[r]) findExtremes(r);
      });
      found = false;
      double mean = w.Mean();
      // |z - mean| grows with z on either side of the mean, in floating point too: a run whose
      // extremes are within maxheight holds no spike.
      auto within = [&](double v) { return !(std::fabs(v - mean) > maxheight); };
      for (int64_t r = 0; r < runs; ++r) {
         if (lowest[r] > highest[r] || (within(lowest[r]) && within(highest[r]))) continue;
         const int64_t end = std::min(pixels, (r + 1) * int64_t(kRunPixels));
         for (int64_t k = r * int64_t(kRunPixels); k < end; ++k) {
            if (!(z[k] > 0) || within(z[k])) continue;
            w.TakeOut(z[k]);
            z[k] = -1;
            out.Set(k);
            found = true;
            stale[r] = 1;
            mean = w.Mean();
         }
      }
   }

   // Every spike gets the one mean of what remains, when anything does.
   if (w.taken == 0 || !(w.Count() > 0)) return 0;
   const double mean = w.Mean();
   // Only the spikes' bits are visited: in a single row the block's pixels are one stretch of
   // the scan, else each column of a tile is one.
   ForEachBlock(columns.count, [&](int b) {
      if (ny == 1) {
         const int64_t end = scan(columns.Last(b), 1) + 1;
         for (int64_t k = out.Next(scan(columns.First(b), 1), end); k < end; k = out.Next(k + 1, end))
            T.Row(1)[k + 1] = mean;
         return;
      }
      byTiles(columns.First(b), columns.Last(b), [&](int i, int j0, int j1) {
         const int64_t column = scan(i, 1), end = scan(i, j1) + 1;
         for (int64_t k = out.Next(scan(i, j0), end); k < end; k = out.Next(k + 1, end))
            T.Row(int(k - column) + 1)[i] = mean;
      });
   });
   return Int_t(w.taken);
}

} // namespace
