// Comparison and projection: correlation and the value histogram.
#include "Map2DInternal.h"
#include <TH1D.h>

using namespace Map2DDetail;

namespace {

// The six weighted sums of the correlation coefficient.
struct CorrelationSums {
   double W = 0, Sa = 0, Sb = 0, Sab = 0, Saa = 0, Sbb = 0;

   void Add(double a, double b, double contrast)
   {
      double w = (a * b == 0) ? contrast : 1.0;
      // Above 1 a void is read as -contrast at full weight, so that the outlines of the two
      // maps weigh in strongly.
      if (w > 1) {
         if (a == 0) a = -w;
         if (b == 0) b = -w;
         w = 1;
      }
      W += w;
      Sa += w * a;
      Sb += w * b;
      Sab += w * a * b;
      Saa += w * a * a;
      Sbb += w * b * b;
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

constexpr double kAutomaticLimit = 999.;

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
   ConstPixels A = PixelsOf(*this), B = PixelsOf(*map);
   CorrelationSums sums;
   for (int i = 1; i <= A.nx; ++i)
      for (int j = 1; j <= A.ny; ++j) sums.Add(A(i, j), B(i, j), contrast);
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
   ConstPixels P = PixelsOf(static_cast<const TH2D&>(*this));
   for (int i = 1; i <= P.nx; ++i)
      for (int j = 1; j <= P.ny; ++j) {
         const double z = P(i, j);
         if (!IsVoid(z)) h->Fill(z);
      }
   return *h;
}
