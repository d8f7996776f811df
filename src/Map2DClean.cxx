// Speckle and spike removal.
#include "Map2D.h"
#include "detail/Messages.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/Threads.h"
#include "detail/Regions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace Map2DDetail;

// The helpers of the operations, declared here and defined after them.
namespace {

// A per-pixel array left unwritten when made: where each element is written before any read
// (the window sums), zeroing them first would only add a pass over the memory.
template <class T>
class PixelArray {
public:
   void Make(size_t n) { data_.reset(new T[n]); }
   T* data() const { return data_.get(); }
   T& operator[](int64_t k) const { return data_[k]; }

private:
   std::unique_ptr<T[]> data_;
};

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

void LabelRuns(const ConstPixels& P, int j0, int j1, BlockRuns& block);
void JoinAcrossBlocks(const BlockRuns& below, Label offsetBelow, const BlockRuns& above, Label offsetAbove,
                      RegionTables& tables);
long long RemoveRuns(const BlockRuns& block, int j0, Label offset, const std::vector<uint8_t>& small, const Pixels& T);

// The regions of a map's data pixels. Blocks of rows are labelled apart, run by run, then
// their tables put after one another and the regions joined across each block's lowest row:
// the regions, and so their sizes, are those of one scan whatever the blocks.
class Regions {
public:
   explicit Regions(const ConstPixels& P) : rows_(P.ny, std::max(1, P.nx / 4)), blocks_(rows_.count)
   {
      ForEachBlock(rows_.count, [&](int b) { LabelRuns(P, rows_.First(b), rows_.Last(b), blocks_[b]); });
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

   // Voids the pixels of the small regions in T; returns how many.
   long long Remove(const std::vector<uint8_t>& small, const Pixels& T) const
   {
      std::vector<long long> removedIn(rows_.count, 0);
      ForEachBlock(rows_.count,
                   [&](int b) { removedIn[b] = RemoveRuns(blocks_[b], rows_.First(b), offset_[b], small, T); });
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
   LineBlocks rows_;
   std::vector<BlockRuns> blocks_;
   std::vector<Label> offset_;
   // Root() shortens the links as it goes, changing no root: the tables stay the same
   // regions under any look-up.
   mutable RegionTables tables_;
};

// ---- Window sums for Despike -------------------------------------------------------------------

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

// Per-pixel arrays, column-major: element (i-1)*ny + (j-1) belongs to pixel (i, j), so that
// the column-wise detection scan and the window updates run along contiguous memory.
//
// A spike is taken out of every window that holds it, one update per window, as long as the
// updates made so far stay within a budget of kUpdatesPerPixel per pixel: with the usual
// small windows and few spikes they always do. Beyond it (large windows, many spikes) each
// further spike goes into a SpikeTree instead, and a window's sum and count are its entries
// less the tree's box: the cost per spike and per test no longer grows with the window. An
// axis that every window spans whole (regionsize at least its pixels less one) is one point
// of the tree, so a window spanning the map costs nothing per spike. When every window spans
// the whole map, all of them hold the same sum and count, kept once (element 0).
struct SpikeWindows {
   static constexpr int64_t kUpdatesPerPixel = 32;
   int nx, ny, R;
   PixelArray<double> S;     // window sums (negative contents included)
   PixelArray<int32_t> C;    // positive pixels in the window
   PixelArray<int8_t> state; // 1 positive and in the statistics, 0 other, -1 taken out
   PixelArray<double> z;     // the pixel contents at the start
   int64_t updates = 0;      // window updates made so far
   std::unique_ptr<SpikeTree> tree;

   int64_t At(int i, int j) const { return int64_t(i - 1) * ny + (j - 1); }
   int Low(int k) const { return std::max(1, k - R); }
   int High(int k, int n) const { return int(std::min<int64_t>(n, int64_t(k) + R)); }
   bool WholeX() const { return R >= nx - 1; }
   bool WholeY() const { return R >= ny - 1; }
   bool WholeMap() const { return WholeX() && WholeY(); }

   // The sum and count of the window of pixel (i, j), the spikes taken out less.
   void Window(int i, int j, double& sum, int32_t& count) const
   {
      const int64_t k = WholeMap() ? 0 : At(i, j);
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
      double sum;
      int32_t count;
      Window(i, j, sum, count);
      const double mean = sum / count;
      return std::fabs(z[At(i, j)] - mean) > maxheight;
   }
};

// Window sums and counts by running sums, first along x in every row and then along y in
// every column, each window the difference of two running sums. Every row, then every column,
// is summed alone, in fixed blocks shared over ROOT's pool under implicit multithreading: the
// same sums in the same order whatever the number of threads.
constexpr int kSumLines = 64;
// Columns per tile when the rows' sums are turned into the column-major arrays: a cache line
// of each row read at a time.
constexpr int kTileColumns = 8;

void RunAlongRow(const ConstPixels& P, int j, std::vector<double>& runS, std::vector<int64_t>& runC);
void SumRowsOfBlock(const ConstPixels& P, SpikeWindows& w, int j0, int j1);
void SumWindows(const ConstPixels& P, SpikeWindows& w);
// When every window is the whole map, its one sum and count (element 0), and the contents
// and states of every pixel.
void SumWholeMap(const ConstPixels& P, SpikeWindows& w);
void LayOutColumns(const ConstPixels& P, SpikeWindows& w, int i0, int i1);
void TakeOut(SpikeWindows& w, int i, int j);

// One detection pass runs in column order, and later tests already see the windows updated
// by the spikes found earlier in the pass. Two ways to the same spikes, taken out in the
// same order:
// - every window the whole map: the one mean changes only when a spike is taken out, and
//   runs of pixels whose extremes both lie within maxheight of it are passed over whole;
// - any other window: every pixel is first tested against the windows as they stand at the
//   start of the pass, in fixed blocks of columns shared over ROOT's pool, and those that
//   stood out are marked. A test can only change where a spike taken out earlier in the
//   pass lies in the window, so in column order, in this thread, the marked pixels are
//   tested again, and so is every pixel in the window of such a spike: a count per row of
//   the spikes in the last R + 1 columns whose windows reach the row says which (R + 1
//   steps per spike, where marking its window would take (R + 1)^2).
// Each returns whether any spike was taken out.
constexpr int kRunPixels = 256; // pixels per run of the whole-map pass

// What the passes keep from one to the next: the marks, one per pixel; the lowest and
// highest content in the statistics of each run of the whole-map pass, found again only for
// the runs where a spike was taken out since (stale).
struct PassScratch {
   std::vector<uint8_t> retest;
   std::vector<double> lowest, highest;
   std::vector<uint8_t> stale;
};

bool WholeMapPass(SpikeWindows& w, double maxheight, PassScratch& scratch);
bool WindowPass(SpikeWindows& w, double maxheight, std::vector<uint8_t>& retest);
int NextMark(const uint8_t* column, int j, int last);
bool DetectionPass(SpikeWindows& w, double maxheight, PassScratch& scratch);
Int_t ReplaceSpikes(const SpikeWindows& w, const Pixels& T, int i0, int i1);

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
   const long long nx = h.GetXaxis()->GetNbins(), ny = h.GetYaxis()->GetNbins();
   if (!(nx >= 1 && ny >= 1 && h.GetNcells() == (nx + 2) * (ny + 2) && h.GetSize() == h.GetNcells())) return false;
   const Regions regions(PixelsOf(h));
   // Removing whole regions neither joins nor splits the others: every call sees the regions
   // of the first less those removed before, so the calls stop at the first maxsize at least
   // the second largest size, and call k removes the regions above the maxsize before it.
   int64_t largest = 0, second = 0;
   regions.TwoLargest(largest, second);
   std::vector<Int_t> steps{first};
   while (second > steps.back()) steps.push_back(next(steps.back()));
   // The step that removes each region (the first maxsize at least its size), and the pixels
   // each step removes, for the entries count each call adds.
   std::vector<long long> removedBy(steps.size(), 0);
   std::vector<uint8_t> small;
   regions.MarkSmall(steps.back(), small);
   regions.ForEachRoot([&](int64_t size) {
      if (size > steps.back()) return;
      const size_t k = std::lower_bound(steps.begin(), steps.end(), size) - steps.begin();
      removedBy[k] += size;
   });
   regions.Remove(small, PixelsOf(map));
   for (long long r : removedBy)
      if (r) ContentsWritten(map, r);
   left = regions.Larger(steps.back());
   return true;
}

Int_t Map2D::Despike(Double_t maxheight, Int_t regionsize)
{
   if (!ArrayMatchesAxes("Despike", this)) return 0;
   if (regionsize < 0) {
      ReportError("Despike", "regionsize must be 0 or more, got %d; nothing done.", regionsize);
      return 0;
   }
   const ConstPixels P = PixelsOf(static_cast<const TH2D&>(*this));
   SpikeWindows w;
   w.nx = P.nx;
   w.ny = P.ny;
   // A window wider than the map is the whole map; clamping keeps i + R within an int.
   w.R = std::min(regionsize, std::max(P.nx, P.ny));
   const size_t pixels = size_t(int64_t(P.nx) * P.ny);
   // Windows spanning the map all hold the same sum and count, kept once.
   w.S.Make(w.WholeMap() ? 1 : pixels);
   w.C.Make(w.WholeMap() ? 1 : pixels);
   w.state.Make(pixels);
   w.z.Make(pixels);

   SumWindows(P, w);
   PassScratch scratch;
   while (DetectionPass(w, maxheight, scratch)) {
   }

   const Pixels T = PixelsOf(*this);
   const LineBlocks columns(w.nx, w.ny);
   std::vector<Int_t> replacedIn(columns.count, 0);
   ForEachBlock(columns.count, [&](int b) { replacedIn[b] = ReplaceSpikes(w, T, columns.First(b), columns.Last(b)); });
   Int_t replaced = 0;
   for (Int_t r : replacedIn) replaced += r;
   if (replaced) ContentsWritten(*this, replaced);
   return replaced;
}

namespace {

// Labels the runs of data pixels of rows j0..j1 by their regions (4-neighbour connectivity),
// as if the map ended below j0. Which pixels form a region, and so each region's size, does
// not depend on the order of the scan: it runs along rows, a run at a time. A run joins the
// regions of the runs below it that it overlaps in x, or opens a region of its own.
void LabelRuns(const ConstPixels& P, int j0, int j1, BlockRuns& block)
{
   const int nx = P.nx;
   std::vector<Run>& runs = block.runs;
   RegionTables& tables = block.tables;
   // Room for the most runs the rows can hold (a row of nx pixels has at most nx / 2 + 1): no
   // copy as the runs grow, and only the pages written are ever taken from the system.
   runs.reserve(size_t(j1 - j0 + 1) * (nx / 2 + 1));
   block.rowStart.assign(1, 0);
   for (int j = j0; j <= j1; ++j) {
      const double* row = P.Row(j);
      // The runs of the row below: [below, belowEnd), passed by in step with this row's.
      size_t below = j > j0 ? block.rowStart[block.rowStart.size() - 2] : runs.size();
      const size_t belowEnd = runs.size();
      int i = 1;
      for (;;) {
         while (i <= nx && IsVoid(row[i])) ++i;
         if (i > nx) break;
         const int first = i;
         while (i <= nx && !IsVoid(row[i])) ++i;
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
// global label, block label plus offset); returns the number of pixels voided.
long long RemoveRuns(const BlockRuns& block, int j0, Label offset, const std::vector<uint8_t>& small, const Pixels& T)
{
   long long removed = 0;
   for (size_t r = 0; r + 1 < block.rowStart.size(); ++r) {
      double* row = T.Row(j0 + int(r));
      for (size_t k = block.rowStart[r]; k < block.rowStart[r + 1]; ++k) {
         const Run& run = block.runs[k];
         if (!small[run.label + offset]) continue;
         std::fill(row + run.first, row + run.last + 1, 0.0);
         removed += run.last - run.first + 1;
      }
   }
   return removed;
}

// The running sums of row j: runS[i] and runC[i] over pixels 1..i.
void RunAlongRow(const ConstPixels& P, int j, std::vector<double>& runS, std::vector<int64_t>& runC)
{
   const double* row = P.Row(j);
   runS[0] = 0;
   runC[0] = 0;
   for (int i = 1; i <= P.nx; ++i) {
      const double v = row[i];
      runS[i] = runS[i - 1] + v;
      runC[i] = runC[i - 1] + (v > 0 ? 1 : 0);
   }
}

// The contents, states and row-window sums of rows j0..j1 into the column-major arrays.
// Written row by row, that would touch a cache line of every column per pixel: unless the
// columns are short, the rows' sums go to a row-major buffer first and from there a tile of
// columns at a time.
void SumRowsOfBlock(const ConstPixels& P, SpikeWindows& w, int j0, int j1)
{
   const int nx = w.nx, rows = j1 - j0 + 1;
   const bool direct = w.ny < kTileColumns;
   // The buffer's rows padded by a cache line: rows a power of two apart in memory would
   // all fall in the same cache set when read down a column.
   const size_t stride = size_t(nx) + 8;
   std::vector<double> runS(nx + 1);
   std::vector<int64_t> runC(nx + 1);
   PixelArray<double> rowS;
   PixelArray<int32_t> rowC;
   if (!direct) {
      rowS.Make(size_t(rows) * stride);
      rowC.Make(size_t(rows) * stride);
   }
   double *z = w.z.data(), *S = w.S.data();
   int8_t* state = w.state.data();
   int32_t* C = w.C.data();
   for (int r = 0; r < rows; ++r) {
      const int j = j0 + r;
      RunAlongRow(P, j, runS, runC);
      for (int i = 1; i <= nx; ++i) {
         const int hi = w.High(i, nx), lo = w.Low(i) - 1;
         const double sum = runS[hi] - runS[lo];
         const int32_t count = int32_t(runC[hi] - runC[lo]);
         if (direct) {
            const int64_t k = w.At(i, j);
            const double v = P.Row(j)[i];
            z[k] = v;
            state[k] = v > 0 ? 1 : 0;
            S[k] = sum;
            C[k] = count;
         } else {
            rowS[r * stride + i - 1] = sum;
            rowC[r * stride + i - 1] = count;
         }
      }
   }
   if (direct) return;
   for (int i0 = 1; i0 <= nx; i0 += kTileColumns)
      for (int i = i0; i <= std::min(nx, i0 + kTileColumns - 1); ++i) {
         const int64_t k = w.At(i, j0);
         for (int r = 0; r < rows; ++r) {
            const double v = P.Row(j0 + r)[i];
            z[k + r] = v;
            state[k + r] = v > 0 ? 1 : 0;
            S[k + r] = rowS[r * stride + i - 1];
            C[k + r] = rowC[r * stride + i - 1];
         }
      }
}

void SumWindows(const ConstPixels& P, SpikeWindows& w)
{
   if (w.WholeMap()) {
      SumWholeMap(P, w);
      return;
   }
   const int nx = w.nx, ny = w.ny;
   const LineBlocks rows(1, ny, kSumLines), columns(1, nx, kSumLines);
   ForEachBlock(rows.count, [&](int b) { SumRowsOfBlock(P, w, rows.First(b), rows.Last(b)); });
   ForEachBlock(columns.count, [&](int b) {
      std::vector<double> runS(ny + 1);
      std::vector<int64_t> runC(ny + 1);
      for (int i = columns.First(b); i <= columns.Last(b); ++i) {
         double* S = w.S.data() + w.At(i, 1);
         int32_t* C = w.C.data() + w.At(i, 1);
         runS[0] = 0;
         runC[0] = 0;
         for (int j = 1; j <= ny; ++j) {
            runS[j] = runS[j - 1] + S[j - 1];
            runC[j] = runC[j - 1] + C[j - 1];
         }
         for (int j = 1; j <= ny; ++j) {
            const int hi = w.High(j, ny), lo = w.Low(j) - 1;
            S[j - 1] = runS[hi] - runS[lo];
            C[j - 1] = int32_t(runC[hi] - runC[lo]);
         }
      }
   });
}

// The sum is the one the running sums give every window: each row's total summed along the
// row, the totals summed along y, in that order. The rows' totals and the layout of the
// pixels run as blocks of one pool; the totals' one chain of additions, over a single long
// row the longest block, runs beside the layout.
void SumWholeMap(const ConstPixels& P, SpikeWindows& w)
{
   const int nx = w.nx, ny = w.ny;
   const LineBlocks rows(1, ny, kSumLines), columns(1, nx, std::max(kTileColumns, LinesPerBlock(ny)));
   std::vector<double> rowSum(ny);
   std::vector<int64_t> rowCount(ny);
   ForEachBlock(rows.count + columns.count, [&](int b) {
      if (b >= rows.count) {
         LayOutColumns(P, w, columns.First(b - rows.count), columns.Last(b - rows.count));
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
   double sum = 0;
   int64_t count = 0;
   for (int j = 0; j < ny; ++j) {
      sum += rowSum[j];
      count += rowCount[j];
   }
   w.S[0] = sum;
   w.C[0] = int32_t(count);
}

// The contents and states of columns i0..i1, a tile of columns at a time: each row's cache
// line of the tile read once, into as many runs along the columns.
void LayOutColumns(const ConstPixels& P, SpikeWindows& w, int i0, int i1)
{
   for (int t = i0; t <= i1; t += kTileColumns) {
      const int last = std::min(i1, t + kTileColumns - 1);
      for (int j = 1; j <= w.ny; ++j) {
         const double* row = P.Row(j);
         for (int i = t; i <= last; ++i) {
            const int64_t k = w.At(i, j);
            w.z[k] = row[i];
            w.state[k] = row[i] > 0 ? 1 : 0;
         }
      }
   }
}

// Takes the spike at (i, j) out of every window that contains it.
void TakeOut(SpikeWindows& w, int i, int j)
{
   const double z = w.z[w.At(i, j)];
   const int jlo = w.Low(j), jhi = w.High(j, w.ny);
   const int ilo = w.Low(i), ihi = w.High(i, w.nx);
   const int64_t cost = int64_t(ihi - ilo + 1) * (jhi - jlo + 1);
   if (!w.tree && w.updates + cost > SpikeWindows::kUpdatesPerPixel * int64_t(w.nx) * w.ny)
      w.tree = std::make_unique<SpikeTree>(w.WholeX() ? 1 : w.nx, w.WholeY() ? 1 : w.ny);
   if (w.tree) {
      w.tree->Add(w.WholeX() ? 1 : i, w.WholeY() ? 1 : j, z);
      w.state[w.At(i, j)] = -1;
      return;
   }
   w.updates += cost;
   w.state[w.At(i, j)] = -1;
   if (w.WholeMap()) {
      // Every window's sum and count, each updated as it would be alone.
      w.S[0] -= z;
      w.C[0] -= 1;
      return;
   }
   for (int ii = ilo; ii <= ihi; ++ii) {
      double* S = w.S.data() + w.At(ii, jlo);
      int32_t* C = w.C.data() + w.At(ii, jlo);
      for (int k = 0; k <= jhi - jlo; ++k) {
         S[k] -= z;
         C[k] -= 1;
      }
   }
}

bool WholeMapPass(SpikeWindows& w, double maxheight, PassScratch& scratch)
{
   const int64_t pixels = int64_t(w.nx) * w.ny, runs = (pixels + kRunPixels - 1) / kRunPixels;
   // The lowest and highest content in the statistics in each run (an inverted pair for none).
   std::vector<double>&lowest = scratch.lowest, &highest = scratch.highest;
   std::vector<uint8_t>& stale = scratch.stale;
   if (stale.empty()) {
      lowest.resize(runs);
      highest.resize(runs);
      stale.assign(runs, 1);
   }
   const LineBlocks blocks(int(std::min<int64_t>(runs, INT32_MAX)), kRunPixels);
   ForEachBlock(blocks.count, [&](int b) {
      for (int r = blocks.First(b) - 1; r < blocks.Last(b); ++r) {
         if (!stale[r]) continue;
         const double none = std::numeric_limits<double>::infinity();
         double lo = none, hi = -none;
         for (int64_t k = r * int64_t(kRunPixels); k < std::min(pixels, (r + 1) * int64_t(kRunPixels)); ++k) {
            const bool counted = w.state[k] == 1;
            lo = std::min(lo, counted ? w.z[k] : none);
            hi = std::max(hi, counted ? w.z[k] : -none);
         }
         lowest[r] = lo;
         highest[r] = hi;
         stale[r] = 0;
      }
   });
   bool found = false;
   double sum;
   int32_t count;
   w.Window(1, 1, sum, count);
   double mean = sum / count;
   // |z - mean| grows with z on either side of the mean, in floating point too: a run whose
   // extremes are within maxheight holds no spike.
   auto within = [&](double z) { return !(std::fabs(z - mean) > maxheight); };
   for (int64_t r = 0; r < runs; ++r) {
      if (lowest[r] > highest[r] || (within(lowest[r]) && within(highest[r]))) continue;
      for (int64_t k = r * int64_t(kRunPixels); k < std::min(pixels, (r + 1) * int64_t(kRunPixels)); ++k) {
         if (w.state[k] != 1 || within(w.z[k])) continue;
         TakeOut(w, int(k / w.ny) + 1, int(k % w.ny) + 1);
         found = true;
         stale[r] = 1;
         w.Window(1, 1, sum, count);
         mean = sum / count;
      }
   }
   return found;
}

bool WindowPass(SpikeWindows& w, double maxheight, std::vector<uint8_t>& retest)
{
   const LineBlocks columns(w.nx, w.ny);
   ForEachBlock(columns.count, [&](int b) {
      for (int i = columns.First(b); i <= columns.Last(b); ++i)
         for (int j = 1; j <= w.ny; ++j) {
            const int64_t k = w.At(i, j);
            retest[k] = w.state[k] == 1 && w.StandsOut(i, j, maxheight);
         }
   });
   // reach[j - 1]: the spikes taken out in this pass in columns i - R..i whose windows hold
   // row j; spikes[oldest..] those spikes, in the order they were taken out.
   std::vector<int32_t> reach(size_t(w.ny), 0);
   std::vector<std::pair<int, int>> spikes;
   size_t oldest = 0;
   auto reachRows = [&](int j, int step) {
      for (int jj = w.Low(j); jj <= w.High(j, w.ny); ++jj) reach[jj - 1] += step;
   };
   bool found = false;
   for (int i = 1; i <= w.nx; ++i) {
      for (; oldest < spikes.size() && spikes[oldest].first < i - w.R; ++oldest) reachRows(spikes[oldest].second, -1);
      const uint8_t* marks = retest.data() + w.At(i, 1);
      for (int j = 1; j <= w.ny; ++j) {
         // With no spike in reach only the marks need a test.
         if (oldest == spikes.size() && (j = NextMark(marks, j, w.ny)) > w.ny) break;
         if (!marks[j - 1] && reach[j - 1] == 0) continue;
         const int64_t k = w.At(i, j);
         if (w.state[k] != 1 || !w.StandsOut(i, j, maxheight)) continue;
         TakeOut(w, i, j);
         found = true;
         spikes.emplace_back(i, j);
         reachRows(j, +1);
      }
   }
   return found;
}

// The first row from j on whose mark is set in column (its rows 1..last), or last + 1: eight
// marks at a time where they are all clear.
int NextMark(const uint8_t* column, int j, int last)
{
   for (; j + 7 <= last; j += 8) {
      uint64_t eight;
      std::memcpy(&eight, column + j - 1, sizeof eight);
      if (eight) break;
   }
   for (; j <= last && !column[j - 1]; ++j) {
   }
   return j;
}

bool DetectionPass(SpikeWindows& w, double maxheight, PassScratch& scratch)
{
   if (w.WholeMap()) return WholeMapPass(w, maxheight, scratch);
   scratch.retest.resize(size_t(int64_t(w.nx) * w.ny));
   return WindowPass(w, maxheight, scratch.retest);
}

// Puts the mean of what remains in its window into every pixel taken out (when anything
// remains) in columns i0..i1; returns how many it wrote.
Int_t ReplaceSpikes(const SpikeWindows& w, const Pixels& T, int i0, int i1)
{
   Int_t replaced = 0;
   for (int i = i0; i <= i1; ++i)
      for (int j = 1; j <= w.ny; ++j) {
         if (w.state[w.At(i, j)] != -1) continue;
         double sum;
         int32_t count;
         w.Window(i, j, sum, count);
         if (count > 0) {
            T(i, j) = sum / count;
            ++replaced;
         }
      }
   return replaced;
}

} // namespace
