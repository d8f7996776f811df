// Comparison and projection: correlation and the value histogram.
#include "Map2D.h"
#include "detail/Messages.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/Threads.h"
#include "detail/Lanes.h"
#include "detail/HistogramStorage.h"
#include "detail/BinValues.h"
#include "detail/Threads.h"
#include <TH1D.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

using namespace Map2DDetail;

// The helpers of the operations, declared here and defined after them.
namespace {

// The six weighted sums of the correlation coefficient.
struct CorrelationSums {
   double W = 0, Sa = 0, Sb = 0, Sab = 0, Saa = 0, Sbb = 0;

   void Add(const CorrelationSums& o)
   {
      W += o.W;
      Sa += o.Sa;
      Sb += o.Sb;
      Sab += o.Sab;
      Saa += o.Saa;
      Sbb += o.Sbb;
   }

   double Coefficient() const
   {
      const double ma = Sa / W, mb = Sb / W;
      const double cov = Sab / W - mb * ma;
      const double va = Saa / W - ma * ma;
      const double vb = Sbb / W - mb * mb;
      // A map without variance would divide by zero: the tiny guard keeps the result finite.
      const double d = (va * vb > 0) ? va * vb : 1e-100;
      return cov / std::sqrt(d);
   }
};

template <class L, bool kHeavy>
void AddPixels(const double* pairs, int n, double contrast, CorrelationSums& sums);

// The band buffers of one correlation's blocks: a block takes a free one, or makes one, and
// gives it back. Without the pool one buffer serves every block; each thread of the pool
// needs at most one. Left unwritten when made: the gathering writes every pair the sums read.
class BandBuffers {
public:
   explicit BandBuffers(size_t size) : size_(size) {}
   std::unique_ptr<double[]> Take()
   {
      std::lock_guard<std::mutex> hold(lock_);
      if (free_.empty()) return std::unique_ptr<double[]>(new double[size_]);
      std::unique_ptr<double[]> band = std::move(free_.back());
      free_.pop_back();
      return band;
   }
   void Give(std::unique_ptr<double[]> band)
   {
      std::lock_guard<std::mutex> hold(lock_);
      free_.push_back(std::move(band));
   }

private:
   size_t size_;
   std::mutex lock_;
   std::vector<std::unique_ptr<double[]>> free_;
};

constexpr double kAutomaticLimit = 999.;

// Columns per band of the correlation's gathered copy: each row gives a band eight cache lines
// of each map. (Narrower bands measured slower at 2048 x 2048 pixels; software prefetching
// of the rows ahead measured no faster.)
constexpr int kBand = 64;

inline int PairStride(int ny);
inline void StorePair(double* at, double a, double b);

template <class L>
void GatherBand(const ConstPixels& A, const ConstPixels& B, int i0, int width, double* band);
void DataExtremes(const TH2D& map, double& lowest, double& highest);
bool BinBlock(const ConstPixels& P, int j0, int j1, int nbins, double low, double high, bool overflowsCount,
              double* counts, BinnedValues& v);
bool AxisCanBin(const TH1D& h);
TH1D* NewHistogram(const char* name, const char* title, Int_t nbins, double xlow, double xhigh);

} // namespace

namespace Map2DDetail {

bool BinDataValues(const ConstPixels& P, int nbins, double low, double high, bool overflowsCount, BinnedValues& v)
{
   const int blocks = (P.ny + kRowsPerValueBlock - 1) / kRowsPerValueBlock;
   std::vector<BinnedValues> parts(std::max(blocks, 1));
   std::vector<char> finite(parts.size(), 1);
   v.counts.assign(std::size_t(nbins) + 2, 0.0);
   auto rowsOf = [&](int b, int& j0, int& j1) {
      j0 = 1 + b * kRowsPerValueBlock;
      j1 = std::min(P.ny, j0 + kRowsPerValueBlock - 1);
   };
   // Over the pool each block counts into bins of its own, when those stay smaller than the
   // map; otherwise the blocks run here, in order, into one set of bins. Counts are whole
   // numbers and add up exactly either way.
   const bool pooled = PixelPassBlocks(1, P.ny) > 1 && (std::size_t(nbins) + 2) * blocks <= std::size_t(P.nx) * P.ny;
   if (pooled) {
      ForEachBlock(blocks, [&](int b) {
         int j0, j1;
         rowsOf(b, j0, j1);
         parts[b].counts.assign(std::size_t(nbins) + 2, 0.0);
         finite[b] = BinBlock(P, j0, j1, nbins, low, high, overflowsCount, parts[b].counts.data(), parts[b]);
      });
   } else {
      for (int b = 0; b < blocks; ++b) {
         int j0, j1;
         rowsOf(b, j0, j1);
         if (!BinBlock(P, j0, j1, nbins, low, high, overflowsCount, v.counts.data(), parts[b])) return false;
      }
   }
   for (char f : finite)
      if (!f) return false;
   for (const BinnedValues& part : parts) {
      v.entries += part.entries;
      v.counted += part.counted;
      v.sum += part.sum;
      v.squares += part.squares;
      for (std::size_t bin = 0; bin < part.counts.size(); ++bin) v.counts[bin] += part.counts[bin];
   }
   return true;
}

} // namespace Map2DDetail

Double_t Map2D::Correlation(const Map2D* map, Double_t contrast) const
{
   if (!NotNull("Correlation", map) || !ArrayMatchesAxes("Correlation", this) ||
       !ArrayMatchesAxes("Correlation", map, "argument map"))
      return 0;
   if (!SameBinCounts(*this, *map)) {
      ReportError("Correlation", "maps must have the same dimensions.");
      return 0;
   }
   // The sums run over columns, then rows, as the coefficient's rounding depends on it.
   // Walking a column strides a whole row per pixel (a cache line and often a page each), so
   // bands of columns are first gathered row by row into column-major buffers, then summed
   // column by column in exactly that order. The bands are summed in fixed blocks
   // (LineBlocks), each block's sums apart, added up block after block: the same sums
   // whatever the number of threads, and a map of one block keeps the order of one pass.
   ConstPixels A = PixelsOf(*this), B = PixelsOf(*map);
   const int ny = A.ny, stride = PairStride(ny);
   const LineBlocks bands((A.nx + kBand - 1) / kBand, kBand * ny);
   std::vector<CorrelationSums> blockSums(bands.count);
   // As wide as the map when it is narrower than a band: a tall, narrow map would otherwise
   // get a buffer many times its own size.
   BandBuffers buffers((size_t)std::min(kBand, A.nx) * stride);
   // The lanes are chosen inside each block: the kernels are compiled for them within
   // WithLanes, and a call out of it through the pool would lose that.
   ForEachBlock(bands.count, [&](int b) {
      std::unique_ptr<double[]> band = buffers.Take();
      WithLanes([&](auto lanes) {
         typedef decltype(lanes) L;
         for (int k = bands.First(b); k <= bands.Last(b); ++k) {
            const int i0 = 1 + (k - 1) * kBand, width = std::min(kBand, A.nx - i0 + 1);
            GatherBand<L>(A, B, i0, width, band.get());
            for (int c = 0; c < width; ++c) {
               const double* pairs = band.get() + (size_t)c * stride;
               if (contrast > 1)
                  AddPixels<L, true>(pairs, ny, contrast, blockSums[b]);
               else
                  AddPixels<L, false>(pairs, ny, contrast, blockSums[b]);
            }
         }
      });
      buffers.Give(std::move(band));
   });
   CorrelationSums sums;
   for (const CorrelationSums& b : blockSums) sums.Add(b);
   return sums.Coefficient();
}

TH1D& Map2D::Profile(const char* name, const char* title, Int_t nbins, Double_t xlow, Double_t xhigh)
{
   if (!ArrayMatchesAxes("Profile", this)) return *NewHistogram(name, title, 1, xlow, xhigh);
   if (nbins > kMaxPixels) {
      ReportError("Profile",
                  "%d bins exceed the largest histogram the library makes (%lld bins); the histogram is left "
                  "empty with one bin.",
                  nbins, kMaxPixels);
      return *NewHistogram(name, title, 1, xlow, xhigh);
   }
   // The framework's rule, said in the library's words: fewer than one bin becomes one bin.
   if (nbins < 1) {
      ReportWarning("Profile", "%d bins asked for, fewer than 1; the histogram gets 1 bin.", nbins);
      nbins = 1;
   }
   if (xlow == kAutomaticLimit || xhigh == kAutomaticLimit) {
      double lowest, highest;
      DataExtremes(*this, lowest, highest);
      if (xlow == kAutomaticLimit) xlow = lowest;
      if (xhigh == kAutomaticLimit) xhigh = highest;
   }
   // Limits with xlow >= xhigh make a histogram that picks its range from its entries (the
   // framework's rule).
   TH1D* h = NewHistogram(name, title, nbins, xlow, xhigh);
   if (!AxisCanBin(*h)) {
      ReportError("Profile",
                  "values cannot be binned between %g and %g (the limits must be finite and %d bins over "
                  "their distance must not overflow); the histogram is left empty.",
                  xlow, xhigh, h->GetNbinsX());
      return *h;
   }
   // Filled column by column, as the histogram's running sums depend on the order.
   if (FillInBulk(*h, *this)) return *h;
   ConstPixels P = PixelsOf(static_cast<const TH2D&>(*this));
   for (int i = 1; i <= P.nx; ++i)
      for (int j = 1; j <= P.ny; ++j) {
         const double z = P(i, j);
         if (!IsVoid(z)) h->Fill(z);
      }
   return *h;
}

namespace {

// Adds the pixel pairs {a, b} at pairs[0..2n-1] to the sums, in that order. Each pixel weighs
// 1, or contrast where either map is void; above 1 (kHeavy) a void is read as -contrast at
// full weight, so that the outlines of the two maps weigh in strongly. The six sums are six
// independent chains of additions, carried two to a vector ({Sa, Sb}, {Saa, Sbb}, {W, Sab})
// and fed from the pair as it lies in memory: every lane does the scalar operations of its
// own sum in the same order, so the sums keep their bits. The weights and void readings are
// selects, not branches: voids come in blobs and speckles, which branches predict badly.
template <class L, bool kHeavy>
void AddPixels(const double* pairs, int n, double contrast, CorrelationSums& sums)
{
   Double2 sumsAB = {sums.Sa, sums.Sb}, squares = {sums.Saa, sums.Sbb}, weightAndCross = {sums.W, sums.Sab};
   const Double2 zero = Splat2(0), one = Splat2(1), c = Splat2(contrast);
   const Long2 firstLane = {-1, 0};
   for (int j = 0; j < n; ++j) {
      Double2 xy = Load2(pairs + 2 * j); // a, b
      const Double2 yx = {xy[1], xy[0]};
      Double2 w = L::SelectPair(xy * yx == zero, c, one); // a b, in both lanes
      if (kHeavy) {
         const Long2 heavy = w > one;
         xy = L::SelectPair(And2(heavy, xy == zero), -w, xy);
         w = L::SelectPair(heavy, one, w);
      }
      const Double2 weighted = w * xy; // w a, w b
      sumsAB += weighted;
      squares += weighted * xy;                                       // (w a) a, (w b) b
      const Double2 crossed = Double2{weighted[1], weighted[0]} * xy; // (w b) a, (w a) b
      weightAndCross += L::SelectPair(firstLane, w, crossed);         // w, (w a) b
   }
   sums.Sa = sumsAB[0];
   sums.Sb = sumsAB[1];
   sums.Saa = squares[0];
   sums.Sbb = squares[1];
   sums.W = weightAndCross[0];
   sums.Sab = weightAndCross[1];
}

// The band holds column c of both maps as pairs {a, b}, row after row, at band[c * stride]:
// the stride is the pairs of a column padded by a cache line, as columns a power of two apart
// would all fall in the same cache set.
inline int PairStride(int ny)
{
   return 2 * ny + 8;
}

inline void StorePair(double* at, double a, double b)
{
   at[0] = a;
   at[1] = b;
}

// Copies columns i0..i0+width-1 of A and B, rows 1..ny, into the band as pairs. With four
// lanes two rows of four columns of both maps are transposed at a time, into the two
// consecutive pairs of each column; with two, one row of two columns.
template <class L>
void GatherBand(const ConstPixels& A, const ConstPixels& B, int i0, int width, double* band)
{
   const int ny = A.ny, stride = PairStride(ny);
   constexpr int kRows = L::N == 4 ? 2 : 1;
   int j = 1;
   for (; j + kRows - 1 <= ny; j += kRows) {
      const double *a = A.Row(j) + i0, *b = B.Row(j) + i0;
      double* out = band + 2 * (j - 1);
      int c = 0;
      if constexpr (L::N == 4) {
         const double *aUp = A.Row(j + 1) + i0, *bUp = B.Row(j + 1) + i0;
         for (; c + 3 < width; c += 4) {
            const typename L::D lowerEven = L::EvenLanes(L::Load(a + c), L::Load(b + c));
            const typename L::D lowerOdd = L::OddLanes(L::Load(a + c), L::Load(b + c));
            const typename L::D upperEven = L::EvenLanes(L::Load(aUp + c), L::Load(bUp + c));
            const typename L::D upperOdd = L::OddLanes(L::Load(aUp + c), L::Load(bUp + c));
            double* at = out + (size_t)c * stride;
            L::Store(at, L::LowHalves(lowerEven, upperEven));
            L::Store(at + stride, L::LowHalves(lowerOdd, upperOdd));
            L::Store(at + 2 * (size_t)stride, L::HighHalves(lowerEven, upperEven));
            L::Store(at + 3 * (size_t)stride, L::HighHalves(lowerOdd, upperOdd));
         }
         for (; c < width; ++c) {
            StorePair(out + (size_t)c * stride, a[c], b[c]);
            StorePair(out + (size_t)c * stride + 2, aUp[c], bUp[c]);
         }
      } else {
         for (; c + 1 < width; c += 2) {
            const Double2 x = Load2(a + c), y = Load2(b + c);
            Store2(out + (size_t)c * stride, Double2{x[0], y[0]});
            Store2(out + (size_t)(c + 1) * stride, Double2{x[1], y[1]});
         }
         for (; c < width; ++c) StorePair(out + (size_t)c * stride, a[c], b[c]);
      }
   }
   for (; j <= ny; ++j) {
      const double *a = A.Row(j) + i0, *b = B.Row(j) + i0;
      for (int c = 0; c < width; ++c) StorePair(band + (size_t)c * stride + 2 * (j - 1), a[c], b[c]);
   }
}

// The smallest and largest data value (NaN never wins a comparison), starting from 1e30 and
// -1e30 so that a map without data gives an inverted range.
void DataExtremes(const TH2D& map, double& lowest, double& highest)
{
   ConstPixels P = PixelsOf(map);
   // By blocks of rows, the blocks' extremes compared in the same way.
   std::vector<double> lows(PixelPassBlocks(1, P.ny), 1e30), highs(lows.size(), -1e30);
   ForEachPixelPassBlock(1, P.ny, [&](int j0, int j1) {
      double lo = 1e30, hi = -1e30;
      for (int j = j0; j <= j1; ++j) {
         const double* row = P.Row(j);
         for (int i = 1; i <= P.nx; ++i) {
            const double z = row[i];
            if (IsVoid(z)) continue;
            if (z < lo) lo = z;
            if (z > hi) hi = z;
         }
      }
      lows[(j0 - 1) / kRowsPerPassBlock] = lo;
      highs[(j0 - 1) / kRowsPerPassBlock] = hi;
   });
   lowest = 1e30;
   highest = -1e30;
   for (std::size_t b = 0; b < lows.size(); ++b) {
      if (lows[b] < lowest) lowest = lows[b];
      if (highs[b] > highest) highest = highs[b];
   }
}

// BinDataValues for the rows j0..j1, column by column, the counts added into counts; false at
// the first value that is not finite.
bool BinBlock(const ConstPixels& P, int j0, int j1, int nbins, double low, double high, bool overflowsCount,
              double* counts, BinnedValues& v)
{
   for (int i = 1; i <= P.nx; ++i)
      for (int j = j0; j <= j1; ++j) {
         const double z = P(i, j);
         if (IsVoid(z)) continue;
         if (!Finite(z)) return false;
         v.entries += 1;
         // The axis's rule for equal bins: below the low edge the underflow, from the high
         // edge on the overflow, a value below the high edge never past the last bin.
         int bin = z < low ? 0 : !(z < high) ? nbins + 1 : 1 + int(nbins * (z - low) / (high - low));
         if (z < high && bin > nbins) bin = nbins; // a value just below the high edge, rounded up
         counts[bin] += 1;
         if ((bin == 0 || bin > nbins) && !overflowsCount) continue;
         v.counted += 1;
         v.sum += z;
         v.squares += z * z;
      }
   return true;
}

// True when the histogram's Fill can place every value. The framework computes a bin as
// 1 + int(n*(x - low)/(high - low)) for low <= x < high, which is only defined when the
// limits are finite and n*(high - low) does not overflow (x - low never exceeds high - low).
// With low >= high no value takes that path: the histogram buffers its entries and picks
// its range from them later.
bool AxisCanBin(const TH1D& h)
{
   const TAxis* axis = h.GetXaxis();
   const double low = axis->GetXmin(), high = axis->GetXmax();
   if (low >= high) return true;
   return Finite(low) && Finite(high) && Finite(axis->GetNbins() * (high - low));
}

// The histogram TH1D(name, title, nbins, xlow, xhigh) would make, without the framework's
// own message lines: its constructor writes "Error in <TAxis::TAxis::Set>" for limits that
// are not finite (and keeps them). Such limits are set after construction instead, from
// placeholders that make the same choice between a binned and a buffering histogram
// (the framework buffers when xlow >= xhigh). nbins must be at least 1.
TH1D* NewHistogram(const char* name, const char* title, Int_t nbins, double xlow, double xhigh)
{
   if (Finite(xlow) && Finite(xhigh)) return new TH1D(name, title, nbins, xlow, xhigh);
   const bool buffers = xlow >= xhigh;
   TH1D* h = new TH1D(name, title, nbins, buffers ? 1.0 : 0.0, buffers ? 0.0 : 1.0);
   h->GetXaxis()->SetLimits(xlow, xhigh);
   return h;
}

} // namespace
