// Comparison and projection: correlation and the value histogram.
#include "Map2DInternal.h"
#include <TH1D.h>

#include <algorithm>
#include <vector>

using namespace Map2DDetail;

namespace {

// The six weighted sums of the correlation coefficient.
struct CorrelationSums {
   double W = 0, Sa = 0, Sb = 0, Sab = 0, Saa = 0, Sbb = 0;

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

// Adds the pixels a[0..n-1], b[0..n-1] to the sums, in that order. Each pixel weighs 1, or
// contrast where either map is void; above 1 (kHeavy) a void is read as -contrast at full
// weight, so that the outlines of the two maps weigh in strongly. The six sums are six
// independent chains of additions, carried two to a vector: every lane does the scalar
// operations of its own sum in the same order, so the sums keep their bits.
template <bool kHeavy>
void AddPixels(const double* a, const double* b, int n, double contrast, CorrelationSums& sums)
{
   Double2 sumsAB = {sums.Sa, sums.Sb}, squares = {sums.Saa, sums.Sbb}, weightAndCross = {sums.W, sums.Sab};
   // One pixel's terms: x = a, y = b with weight w.
   const auto add = [&](double x, double y, double w) {
      const Double2 xy = {x, y};
      const Double2 weighted = Splat2(w) * xy; // w a, w b
      sumsAB += weighted;
      squares += weighted * xy;                      // (w a) a, (w b) b
      weightAndCross += Double2{w, weighted[0] * y}; // w, (w a) b
   };
   // The weights and void readings of two pixels at a time, by selects: voids come in blobs
   // and speckles, which branches predict badly.
   const Double2 zero = Splat2(0), one = Splat2(1), c = Splat2(contrast);
   int j = 0;
   for (; j + 1 < n; j += 2) {
      Double2 x = Load2(a + j), y = Load2(b + j);
      Double2 w = Select2(x * y == zero, c, one);
      if (kHeavy) {
         const Long2 heavy = w > one;
         x = Select2(And2(heavy, x == zero), -w, x);
         y = Select2(And2(heavy, y == zero), -w, y);
         w = Select2(heavy, one, w);
      }
      add(x[0], y[0], w[0]);
      add(x[1], y[1], w[1]);
   }
   for (; j < n; ++j) {
      double x = a[j], y = b[j];
      double w = (x * y == 0) ? contrast : 1.0;
      if (kHeavy) {
         const bool heavy = w > 1;
         x = (heavy && x == 0) ? -w : x;
         y = (heavy && y == 0) ? -w : y;
         w = heavy ? 1.0 : w;
      }
      add(x, y, w);
   }
   sums.Sa = sumsAB[0];
   sums.Sb = sumsAB[1];
   sums.Saa = squares[0];
   sums.Sbb = squares[1];
   sums.W = weightAndCross[0];
   sums.Sab = weightAndCross[1];
}

constexpr double kAutomaticLimit = 999.;

// Columns per band of the correlation's gathered copy: a row's slice of a band is one or two
// cache lines, and the band's buffers stay in the second-level cache for common heights.
constexpr int kBand = 32;

// Rows ahead of the gather at which the next slices are requested from memory.
constexpr int kAhead = 32;

// Copies columns i0..i0+width-1 of P, rows 1..ny, into band: column c at band[c * stride].
// The stride is the height padded by a cache line: columns a power of two apart would all
// fall in the same cache set.
inline int BandStride(int ny) { return ny + 8; }
// Asks for rows j.. of the band's slice ahead of their use: rows lie a whole row apart, a
// stride the hardware does not prefetch.
inline void PrefetchSlice(const ConstPixels& P, int j, int i0, int width)
{
   if (j > P.ny) return;
   const double* ahead = P.Row(j) + i0;
   for (int c = 0; c < width; c += 8) __builtin_prefetch(ahead + c);
   __builtin_prefetch(ahead + width - 1);
}

void GatherBand(const ConstPixels& P, int i0, int width, double* band)
{
   const int ny = P.ny, stride = BandStride(ny);
   int j = 1;
   // Two rows by two columns at a time: the pairs of a row are transposed into pairs of a
   // column with one unpack each.
   for (; j + 1 <= ny; j += 2) {
      PrefetchSlice(P, j + kAhead, i0, width);
      PrefetchSlice(P, j + 1 + kAhead, i0, width);
      const double *lower = P.Row(j) + i0, *upper = P.Row(j + 1) + i0;
      int c = 0;
      for (; c + 1 < width; c += 2) {
         const Double2 l = Load2(lower + c), u = Load2(upper + c);
         Store2(band + (size_t)c * stride + (j - 1), Double2{l[0], u[0]});
         Store2(band + (size_t)(c + 1) * stride + (j - 1), Double2{l[1], u[1]});
      }
      for (; c < width; ++c) {
         band[(size_t)c * stride + (j - 1)] = lower[c];
         band[(size_t)c * stride + j] = upper[c];
      }
   }
   for (; j <= ny; ++j) {
      const double* row = P.Row(j) + i0;
      for (int c = 0; c < width; ++c) band[(size_t)c * stride + (j - 1)] = row[c];
   }
}

// The smallest and largest data value (NaN never wins a comparison), starting from 1e30 and
// -1e30 so that a map without data gives an inverted range.
void DataExtremes(const TH2D& map, double& lowest, double& highest)
{
   lowest = 1e30;
   highest = -1e30;
   ConstPixels P = PixelsOf(map);
   for (int j = 1; j <= P.ny; ++j) {
      const double* row = P.Row(j);
      for (int i = 1; i <= P.nx; ++i) {
         const double z = row[i];
         if (IsVoid(z)) continue;
         if (z < lowest) lowest = z;
         if (z > highest) highest = z;
      }
   }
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

Double_t Map2D::Correlation(const Map2D* map, Double_t contrast) const
{
   if (!NotNull("Correlation", map)) return 0;
   if (!SameBinCounts(*this, *map)) {
      ReportError("Correlation", "maps must have the same dimensions.");
      return 0;
   }
   // The sums run over columns, then rows, as the coefficient's rounding depends on it.
   // Walking a column strides a whole row per pixel (a cache line and often a page each), so
   // bands of columns are first gathered row by row into column-major buffers, then summed
   // column by column in exactly that order.
   ConstPixels A = PixelsOf(*this), B = PixelsOf(*map);
   CorrelationSums sums;
   const int ny = A.ny, stride = BandStride(ny);
   std::vector<double> bandA((size_t)kBand * stride), bandB((size_t)kBand * stride);
   for (int i0 = 1; i0 <= A.nx; i0 += kBand) {
      const int width = std::min(kBand, A.nx - i0 + 1);
      GatherBand(A, i0, width, bandA.data());
      GatherBand(B, i0, width, bandB.data());
      for (int c = 0; c < width; ++c) {
         const double *a = bandA.data() + (size_t)c * stride, *b = bandB.data() + (size_t)c * stride;
         if (contrast > 1)
            AddPixels<true>(a, b, ny, contrast, sums);
         else
            AddPixels<false>(a, b, ny, contrast, sums);
      }
   }
   return sums.Coefficient();
}

TH1D& Map2D::Profile(const char* name, const char* title, Int_t nbins, Double_t xlow, Double_t xhigh)
{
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
