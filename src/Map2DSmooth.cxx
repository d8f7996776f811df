// Gaussian smearing (smear, Smear) and void filling (FillVoids).
//
// The convolution is circular and computed with ROOT's FFT (TVirtualFFT, FFTW back-end): the
// map's real-to-complex spectrum times the spot's, transformed back and scaled by 1/(nx ny).
// One forward transform gives both parts of a spectrum, and the spot's spectrum is computed
// once for all the maps convolved with it (the map and its mask in Smear, the numerator and
// denominator of a FillVoids pass), so Smear runs five transforms.
//
// The transforms are planned with FFTW's estimate ("ES"), which picks its algorithm by rule
// rather than by timing: the same calls give the same bits in every run and every process,
// and planning a size costs milliseconds. (The estimate does consult the wisdom that earlier
// planning in the process left, so a size's plans may depend on what was planned before.)
// Plans by measurement, kept as FFTW wisdom, would give the same bits only once they are
// kept, and on these one-dimensional lines they are not faster: timed against the estimate's
// plans for 256 to 4096 points (real to complex, complex both ways, complex to real), they
// gained 0 to 10 % on most sizes and lost as much on some. So the estimate's plans stay.
// A 2-D transform is computed as a pass of one-dimensional row transforms and a pass of
// column transforms, so the results agree with the two-dimensional transforms that TH1::FFT
// "R2C ES" and TVirtualFFT "C2R ES" build to round-off. The spot and the spectra stay in
// the transforms' buffers, never in maps. The work maps (the data indicator, a FillVoids
// pass's numerator and denominator) are made in no directory, so that no object of the
// user's is ever replaced or found in their place, whatever the names involved. A FillVoids
// pass on values far from overflow makes none of them: its denominator is kept at the voids
// alone, and the voids are filled as the numerator comes out of its last transforms.
//
// On a plain map (ScalingIsExact) whose values stay far from overflow, Smear and a FillVoids
// pass take both spectra, the pixels' and the data indicator's, from one read of the map, and
// write the quotient as the rows come out of the last transforms, with no work map: the same
// operations on the same values as the work maps' route, so the same bits.
//
// Two steps avoid ROOT's per-bin machinery where the result is provably the same bits: the
// scaling by 1/(nx ny) is applied while the result is copied out of the transform wherever
// Rescale(1, 1, s) would give exactly v s (see ScalingIsExact), and Smear divides the arrays
// itself where TH1::Divide would do nothing more than c1 ? c0/c1 : 0 and ResetStats. Elsewhere
// (bin errors, a buffer, functions or contours attached, axes whose pixel centres do not map
// exactly onto themselves, non-finite values, a subclass) they go through Rescale and Divide.
#include "Map2D.h"
#include "detail/Messages.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/Sample.h"
#include "detail/MapBuilders.h"
#include "detail/WorkMapNames.h"
#include "detail/HistogramStorage.h"
#include "detail/Threads.h"
#include "detail/Lanes.h"

#include <TFFTComplex.h>
#include <TFFTComplexReal.h>
#include <TFFTRealComplex.h>
#include <TList.h>
#include <TVirtualFFT.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <vector>

using namespace Map2DDetail;

// The helpers of the operations, declared here and defined after them.
namespace {

bool WidthsUsable(const char* operation, double xsigma, double ysigma);
bool GridUsable(const char* operation, const Grid& g);
void ReportNoTransform(const char* operation);
double SquaredPixelWidth(double sigma, double pixel);
bool TransformsAvailable(int nx, int ny);
Map2D* NewWorkCopy(const Map2D& m, const char* name);
Map2D* NewWorkForInterior(const Map2D& m, const char* name);
void WriteDataIndicator(const Map2D& source, Map2D& target);
void WriteIndicatorRow(const double* row, double* to, int n);
bool WriteIndicatorRowWithin(const double* row, double* to, int n, double largest);
bool HasData(const Map2D& m);
int MaxFillPasses(const Grid& g);
int FillReachedVoids(Map2D& map, const Map2D& mask, const Map2D& numerator, const Map2D& denominator);

// A magnitude far enough below overflow that no transform of a map whose values are all at
// most this large can overflow: with nx ny below 2^40, the convolution's values stay below
// 1e250 times 2^120 and small factors of the transforms' round-off, far from 1.8e308.
constexpr double kFarFromOverflow = 1e250;

// The voids of a map as runs along its rows, in row order: run r covers pixels
// runs[2r]..runs[2r + 1] - 1 of its row (1-based). Row j (0-based) holds the runs
// rowRuns[j]..rowRuns[j + 1] - 1 and the voids rowVoids[j]..rowVoids[j + 1] - 1 of the map's
// voids counted row by row.
struct VoidRuns {
   std::vector<int> runs;
   std::vector<std::size_t> rowRuns, rowVoids;
   std::size_t Voids() const { return rowVoids.back(); }
};
// A FillVoids start: its voids, and whether every pixel is finite and at most kFarFromOverflow
// in magnitude.
struct StartVoids {
   VoidRuns runs;
   bool farFromOverflow = true;
};
StartVoids ScanStart(const Map2D& m);
Map2D* NewDataIndicatorOfStart(const Map2D& m, const VoidRuns& voids);
// What a FillVoids pass left: the voids out of reach, the pixels written, and whether every
// value written is finite and at most kFarFromOverflow in magnitude.
struct FillTally {
   long long unfilled = 0, writes = 0;
   bool farFromOverflow = true;
};

// The spot's spectrum at point (k, l): the product of its spectra along x and y.
struct SpotSpectrum {
   std::vector<double> x, y; // nx/2 + 1 and ny points (interleaved re, im)
   // The panels of columns transformed (Panels): all of them, or those up to the last
   // column whose spectrum along x is not negligible (NegligibleColumns); the columns beyond
   // are taken as zeros.
   int panels = 0;
};

// Whether a convolution leaves out the columns whose spot spectrum is negligible: where
// |Sx(k)| <= 2^-60 Sx(0) for every column k from the first panel left out on. Since
// |S(k, l)| <= |Sx(k)| Sy(0) and the spot's mass is Sx(0) Sy(0), the columns left out
// contribute at most 2^-60 times the mass times the sum of |z| to any pixel, a 2048th of
// the transforms' round-off bound (8 ulps of that product); for a wide spot most columns
// are left out.
enum class NegligibleColumns { kTransformed, kLeftOut };

// Circular convolution of maps of one grid with one Gaussian spot, whose spectrum is
// computed once: a pass of row transforms, then each column transformed, multiplied by the
// spot's spectrum and transformed back, then a pass of inverse row transforms.
class SpotConvolution {
public:
   // Ready() tells whether ROOT gave the transforms.
   SpotConvolution(int nx, int ny, double sx2, double sy2,
                   NegligibleColumns negligible = NegligibleColumns::kTransformed);
   bool Ready() const { return ready_; }

   // Replaces the contents of m by their convolution with the spot.
   void Apply(Map2D& m) { Apply(m, m); }

   // Writes the convolution of source's pixels 1..nx x 1..ny with the spot into those of
   // target, a map of the same grid (source itself, or a work map that would be its copy).
   // False, target untouched, when a pass could not have its transforms.
   bool Apply(const Map2D& source, Map2D& target);
   // The same for source's data indicator (1 at data pixels, 0 at voids): what Apply gives
   // a map holding it, without writing it first.
   bool ApplyToDataIndicator(const Map2D& source, Map2D& target);
   // Smear's result in m, which ScalingIsExact: the convolution of its pixels divided by that
   // of its data indicator (0 where that is 0), scaled as WriteScaled scales them, with both
   // spectra taken from one read of the pixels and the quotient written as the rows come out
   // of the last transforms: the bits that the work maps and DivideByMask give, the
   // statistics left for ResetStatsInBulk. False, m untouched, when a value of m is not
   // finite or exceeds kFarFromOverflow in magnitude, or the transforms before the last could
   // not be had; rows whose last transforms could not be had keep their values.
   bool ApplyDividedByDataIndicator(Map2D& m);
   // A FillVoids pass on map: the convolutions d of its data indicator and n of its pixels,
   // both spectra taken from one read of the pixels, each void set to n/d where d exceeds
   // 1e-6 as the rows come out of the last transforms, as FillReachedVoids does from the work
   // maps; reach (room for a value per void) holds d meanwhile. False, map untouched, when the
   // transforms before the last could not be had; rows whose last transforms could not be had
   // keep their voids, counted unfilled.
   bool FillVoidsFromConvolutions(Map2D& map, const VoidRuns& voids, double* reach, FillTally& tally);

private:
   // Apply for count (1 or 2) spectra of source at once: row by row, spectrum s is
   // transformed from the values values(s, row, line, nx) writes into the transform's line
   // from the row's pixels, and the convolved spectra are handed to out(z), z[s] spectrum s,
   // whose result is returned.
   template <class Values, class Out>
   bool Convolve(const Map2D& source, int count, Values values, Out out);
   // The unnormalised inverse transform of the spectrum z, scaled by 1/(nx ny) into m:
   // directly where that gives Rescale's bits, else written as it is and scaled by Rescale.
   void WriteScaled(Map2D& m, const double* z);

   int nx_, ny_;
   SpotSpectrum spot_;
   bool ready_ = false;
};

} // namespace

Map2D* Map2D::smear(double xsigma, double ysigma)
{
   if (!ArrayMatchesAxes("smear", this)) return this;
   const Grid g(*this);
   if (!WidthsUsable("smear", xsigma, ysigma) || !GridUsable("smear", g)) return this;
   const double sx2 = SquaredPixelWidth(xsigma, g.wx), sy2 = SquaredPixelWidth(ysigma, g.wy);
   if (sx2 == 0 && sy2 == 0) return this; // a delta along both axes: nothing changes
   SpotConvolution convolution(g.nx, g.ny, sx2, sy2);
   if (!convolution.Ready()) {
      ReportNoTransform("smear");
      return this;
   }
   convolution.Apply(*this);
   return this;
}

Map2D& Map2D::Smear(double xsigma, double ysigma)
{
   if (!ArrayMatchesAxes("Smear", this)) return *this;
   const Grid g(*this);
   if (!WidthsUsable("Smear", xsigma, ysigma) || !GridUsable("Smear", g)) return *this;
   const double sx2 = SquaredPixelWidth(xsigma, g.wx), sy2 = SquaredPixelWidth(ysigma, g.wy);
   if (sx2 == 0 && sy2 == 0) return *this;
   SpotConvolution convolution(g.nx, g.ny, sx2, sy2);
   if (!convolution.Ready()) {
      ReportNoTransform("Smear");
      return *this;
   }
   // The indicator's work map is written whole; a copy of this map is needed only where the
   // convolution's result goes through Rescale.
   const bool direct = ScalingIsExact(*this);
   if (direct && convolution.ApplyDividedByDataIndicator(*this)) {
      ResetStatsInBulk(*this);
      return *this;
   }
   Map2D* mask = direct ? NewWorkForInterior(*this, WorkMapName::kDataIndicator)
                        : NewWorkCopy(*this, WorkMapName::kDataIndicator);
   WriteDataIndicator(*this, *mask);
   convolution.Apply(*this);
   convolution.Apply(*mask);
   DivideByMask(*this, *mask);
   DeleteWorkMap(mask);
   return *this;
}

Map2D& Map2D::FillVoids()
{
   const char* op = "FillVoids";
   if (!ArrayMatchesAxes(op, this)) return *this;
   const Grid g(*this);
   if (!GridUsable(op, g)) return *this;
   if (!HasData(*this)) return *this; // no pass could ever reach a void
   double sigma = std::sqrt(g.wx * g.wx + g.wy * g.wy);
   if (!Finite(sigma) || (sigma == 0 && (g.wx != 0 || g.wy != 0))) sigma = std::hypot(g.wx, g.wy);
   if (!TransformsAvailable(g.nx, g.ny)) {
      ReportNoTransform(op);
      return *this;
   }
   // Where the convolution writes its result directly, the numerator and denominator need
   // not start as copies of this map: the one is written by the convolution of this map's
   // pixels, the other by the data indicator.
   const bool direct = ScalingIsExact(*this);
   // The voids of the start, the only pixels written. Where the values stay far from overflow
   // (FarFromOverflow), a pass keeps the denominator at the voids alone and fills them as the
   // numerator comes out of its last transforms, with no work map in between: the same
   // quotients, bit for bit, as the work maps would give.
   const StartVoids start = ScanStart(*this);
   if (start.runs.Voids() == 0) return *this; // a pass would write nothing
   bool inPlace = direct && start.farFromOverflow;
   ScratchValues reach(inPlace ? Int_t(start.runs.Voids()) : 0); // the denominator at the voids
   // Only the pixels of the start's data indicator are read; made when a pass first needs it.
   Map2D* mask = nullptr;
   const int maxPasses = MaxFillPasses(g);
   int unfilled = 0, passes = 0;
   do {
      const double sx2 = SquaredPixelWidth(sigma, g.wx), sy2 = SquaredPixelWidth(sigma, g.wy);
      const bool smears = sx2 != 0 || sy2 != 0; // not so for pixels of zero size
      std::optional<SpotConvolution> convolution;
      if (smears) convolution.emplace(g.nx, g.ny, sx2, sy2, NegligibleColumns::kLeftOut);
      FillTally tally;
      // Should a pass lack its transforms before any pixel is written, it goes the work maps'
      // way, which handles that.
      if (inPlace && smears && convolution->FillVoidsFromConvolutions(*this, start.runs, reach.Data(), tally)) {
         unfilled = int(tally.unfilled);
         inPlace = tally.farFromOverflow;
      } else {
         if (!mask) mask = NewDataIndicatorOfStart(*this, start.runs); // Flood(1), then Mask(this)
         Map2D* numerator = direct && smears ? NewWorkForInterior(*this, WorkMapName::kNumerator)
                                             : NewWorkCopy(*this, WorkMapName::kNumerator);
         // Should a pass lack its transforms, the numerator holds this map, as its copy would.
         if (smears && !convolution->Apply(*this, *numerator))
            std::memcpy(numerator->GetArray(), GetArray(), sizeof(double) * std::size_t(GetNcells()));
         Map2D* denominator = direct ? NewWorkForInterior(*this, WorkMapName::kDenominator)
                                     : NewWorkCopy(*this, WorkMapName::kDenominator);
         // Flood(1), then Mask(this): 1 at data, 0 at voids, smeared as it goes into the
         // transforms.
         if (!smears || !convolution->ApplyToDataIndicator(*this, *denominator))
            WriteDataIndicator(*this, *denominator);
         unfilled = FillReachedVoids(*this, *mask, *numerator, *denominator);
         DeleteWorkMap(numerator);
         DeleteWorkMap(denominator);
         inPlace = false;
      }
      sigma = 1.5 * sigma;
      ++passes;
   } while (unfilled > 0 && passes < maxPasses);
   if (mask) DeleteWorkMap(mask);
   if (unfilled > 0)
      ReportWarning(op, "%d voids are still out of reach of the data after %d passes; they stay void.", unfilled,
                    passes);
   return *this;
}

namespace {

const double kInf = HUGE_VAL;

// ---- Arguments -----------------------------------------------------------------------------

bool WidthsUsable(const char* operation, double xsigma, double ysigma)
{
   if (Finite(xsigma) && Finite(ysigma)) return true;
   ReportError(operation, "the widths must be finite numbers (got %g and %g); the map is unchanged.", xsigma, ysigma);
   return false;
}

// Pixels of a finite size (0 is accepted: the widths then span the whole axis), and no more
// pixels than the library makes maps of, since every work map has the map's size.
bool GridUsable(const char* operation, const Grid& g)
{
   if (!Finite(g.wx) || !Finite(g.wy)) {
      ReportError(operation, "the map's pixel size is not finite; the map is unchanged.");
      return false;
   }
   if (g.Pixels() > kMaxPixels) {
      ReportError(operation, "the map has more than %lld pixels, too many for its work maps; the map is unchanged.",
                  kMaxPixels);
      return false;
   }
   return true;
}

void ReportNoTransform(const char* operation)
{
   ReportError(operation, "no FFT back-end is available (TVirtualFFT::FFT gave no transform); the map is unchanged.");
}

// The squared width in pixels. A width of 0 gives 0 whatever the pixel size: the delta.
double SquaredPixelWidth(double sigma, double pixel)
{
   if (sigma == 0) return 0;
   const double s = sigma / pixel;
   return s * s;
}

// ---- Transforms ----------------------------------------------------------------------------

bool DefaultBackEndIsFftw()
{
   // TVirtualFFT::FFT sets the default's name when it is empty.
   std::lock_guard<std::mutex> planning(FftPlannerLock());
   const char* name = TVirtualFFT::GetDefaultFFT();
   return !name || !*name || strcmp(name, "fftw") == 0;
}

// The rows one task of a row pass transforms: a memory page of each panel of the spectrum.
constexpr int kRowsPerBlock = 16;

// The columns of a panel of the spectrum (Spectrum), which one task of the column pass
// transforms: 256 bytes of each row, whole cache lines, a panel of 2048 rows (512 kB)
// staying in a core's cache while its columns are transformed.
constexpr int kColumnBatch = 16;

// The columns the column pass moves between a panel and its own buffer in one sweep of the
// panel's rows: a cache line of each row.
constexpr int kColumnsPerSweep = 4;
// The values from one column's start in that buffer to the next's: its 2 ny values and a cache
// line, so that the columns written side by side in a sweep do not all fall in one set of
// the cache (for a power of two ny, 2 ny values span whole pages).
inline std::size_t HeldColumnStride(int ny)
{
   return 2 * std::size_t(ny) + 8;
}

// The panels of a spectrum of nx/2 + 1 columns, and the offset of point (k, l) in it, in
// values.
inline int Panels(int nx)
{
   return (nx / 2 + 1 + kColumnBatch - 1) / kColumnBatch;
}
inline std::size_t PanelPoint(int k, int l, int ny)
{
   const std::size_t panel = k / kColumnBatch, column = k % kColumnBatch;
   return 2 * ((panel * ny + l) * kColumnBatch + column);
}

// The arrays a transform of ROOT's FFTW back-end reads and writes (its protected fIn and
// fOut, reached through a class derived from it): the passes fill and read them themselves,
// with plain copies of whole lines instead of the interface's loops over points, and the
// column pass writes the product with the spot's spectrum from the forward transform's
// output straight into the inverse's input, with no copy in between. Only transforms of the
// class named are handed in (IsTransformOf); the sanitizer's check of the cast is left out,
// since it needs the type information of a plug-in this library does not link against.
template <class Transform>
struct TransformArrays : Transform {
   __attribute__((no_sanitize("vptr"))) static double* Input(TVirtualFFT* t)
   {
      return static_cast<double*>(static_cast<Transform*>(t)->*(&TransformArrays::fIn));
   }
   __attribute__((no_sanitize("vptr"))) static double* Output(TVirtualFFT* t)
   {
      void* out = static_cast<Transform*>(t)->*(&TransformArrays::fOut);
      return out ? static_cast<double*>(out) : Input(t); // a transform in place writes its input
   }
};

bool IsTransformOf(const TVirtualFFT* t, const char* className)
{
   return t && strcmp(t->ClassName(), className) == 0;
}

// The one-dimensional transforms of one map size, with FFTW's estimated plans ("ES"): along
// x, real to complex (nx points to nx/2 + 1) and back; along y, complex to complex both ways
// (ny points); and room for a batch of columns. A 2-D transform is a pass of row transforms
// then a pass of column transforms; each line is transformed by the same plan whichever task
// takes it, so the results do not depend on how the lines are shared out.
struct LineTransforms {
   int nx = 0, ny = 0;
   TVirtualFFT* rowForward = nullptr;
   TVirtualFFT* rowInverse = nullptr;
   TVirtualFFT* columnForward = nullptr;
   TVirtualFFT* columnInverse = nullptr;
   // The transforms' own arrays: nx real points, nx/2 + 1 and ny complex ones (interleaved
   // re, im).
   double* rowForwardIn = nullptr;
   const double* rowForwardOut = nullptr;
   double* rowInverseIn = nullptr;
   const double* rowInverseOut = nullptr;
   double* columnForwardIn = nullptr;
   const double* columnForwardOut = nullptr;
   double* columnInverseIn = nullptr;
   const double* columnInverseOut = nullptr;
   std::vector<double> lines; // the spectra of a block of rows (kRowsPerBlock lines of nx/2 + 1 points)
   std::vector<double> columns; // kColumnsPerSweep columns of ny points (HeldColumnStride apart), for the column pass

   ~LineTransforms()
   {
      std::lock_guard<std::mutex> planning(FftPlannerLock());
      delete rowForward;
      delete rowInverse;
      delete columnForward;
      delete columnInverse;
   }
   std::size_t Bytes() const
   {
      const std::size_t hx = nx / 2 + 1;
      return sizeof(double) * (2 * (nx + 2 * hx) + 8 * std::size_t(ny) + lines.size() + columns.size());
   }
   bool Fits(int x, int y) const { return nx == x && ny == y; }
};

// The transforms for nx x ny pixels, or null when ROOT provides none. With another default
// back-end ROOT hands out only its one current transform, which cannot serve both ways.
std::unique_ptr<LineTransforms> MakeLineTransforms(int nx, int ny)
{
   if (!DefaultBackEndIsFftw()) return nullptr;
   auto t = std::make_unique<LineTransforms>();
   t->nx = nx;
   t->ny = ny;
   Int_t n[1] = {nx}, m[1] = {ny};
   {
      std::lock_guard<std::mutex> planning(FftPlannerLock());
      t->rowForward = TVirtualFFT::FFT(1, n, "R2C ES K");
      t->rowInverse = TVirtualFFT::FFT(1, n, "C2R ES K");
      t->columnForward = TVirtualFFT::FFT(1, m, "C2CF ES K");
      t->columnInverse = TVirtualFFT::FFT(1, m, "C2CB ES K");
   }
   if (!IsTransformOf(t->rowForward, "TFFTRealComplex") || !IsTransformOf(t->rowInverse, "TFFTComplexReal") ||
       !IsTransformOf(t->columnForward, "TFFTComplex") || !IsTransformOf(t->columnInverse, "TFFTComplex"))
      return nullptr;
   t->rowForwardIn = TransformArrays<TFFTRealComplex>::Input(t->rowForward);
   t->rowForwardOut = TransformArrays<TFFTRealComplex>::Output(t->rowForward);
   t->rowInverseIn = TransformArrays<TFFTComplexReal>::Input(t->rowInverse);
   t->rowInverseOut = TransformArrays<TFFTComplexReal>::Output(t->rowInverse);
   using Complex = TransformArrays<TFFTComplex>;
   t->columnForwardIn = Complex::Input(t->columnForward);
   t->columnForwardOut = Complex::Output(t->columnForward);
   t->columnInverseIn = Complex::Input(t->columnInverse);
   t->columnInverseOut = Complex::Output(t->columnInverse);
   t->lines.resize(2 * std::size_t(nx / 2 + 1) * kRowsPerBlock);
   t->columns.resize(HeldColumnStride(ny) * kColumnsPerSweep);
   return t;
}

// The spectrum of a map, nx/2 + 1 by ny points (interleaved re, im), in panels of
// kColumnBatch columns (the last one padded): panel p holds the columns k = p kColumnBatch
// onwards, row after row, so that the column pass reads and writes one contiguous panel, and
// the row passes move each row's part of a panel beside the next row's, a memory page
// holding 16 rows of a panel (PanelPoint).
struct Spectrum {
   int nx = 0, ny = 0;
   std::vector<double> values;
   std::size_t Bytes() const { return sizeof(double) * values.size(); }
   bool Fits(int x, int y) const { return nx == x && ny == y; }
};

// What the transforms keep between calls, shared by every thread: the line transforms and
// spectra given back after use, the most recent first, for the next call of their size. At
// most kKeptBytes in all, both kinds together; the oldest of the kind given back go first.
constexpr std::size_t kKeptBytes = std::size_t(80) << 20;

// The lock and the byte count that the kept transforms and spectra share.
struct KeptTotal {
   std::mutex lock;
   std::size_t bytes = 0;
};
KeptTotal& SharedKeptTotal()
{
   static KeptTotal* total = new KeptTotal; // never destroyed: used until exit
   return *total;
}

template <class T>
class Kept {
public:
   std::unique_ptr<T> Take(int nx, int ny)
   {
      std::lock_guard<std::mutex> guard(total_.lock);
      for (auto it = items_.begin(); it != items_.end(); ++it)
         if ((*it)->Fits(nx, ny)) {
            std::unique_ptr<T> t = std::move(*it);
            items_.erase(it);
            Remove(t->Bytes());
            return t;
         }
      return nullptr;
   }
   // Keeps t while this kind holds at most cap bytes and both kinds kKeptBytes.
   void Give(std::unique_ptr<T> t, std::size_t cap)
   {
      if (!t || t->Bytes() > cap) return;
      std::vector<std::unique_ptr<T>> dropped; // deleted outside the lock
      {
         std::lock_guard<std::mutex> guard(total_.lock);
         Add(t->Bytes());
         items_.insert(items_.begin(), std::move(t));
         while (!items_.empty() && (bytes_ > cap || total_.bytes > kKeptBytes)) {
            Remove(items_.back()->Bytes());
            dropped.push_back(std::move(items_.back()));
            items_.pop_back();
         }
      }
   }
   void Clear()
   {
      std::vector<std::unique_ptr<T>> dropped;
      std::lock_guard<std::mutex> guard(total_.lock);
      dropped.swap(items_);
      Remove(bytes_);
   }

private:
   void Add(std::size_t bytes)
   {
      bytes_ += bytes;
      total_.bytes += bytes;
   }
   void Remove(std::size_t bytes)
   {
      bytes_ -= bytes;
      total_.bytes -= bytes;
   }

   KeptTotal& total_ = SharedKeptTotal();
   std::vector<std::unique_ptr<T>> items_;
   std::size_t bytes_ = 0;
};

// Line transforms are small (about 460 kB for a 2048 x 2048 map, a block's row spectra
// included): at most kKeptTransformBytes of them. Spectra take what they leave, two of a
// 2048 x 2048 map (34 MB each) among them, for Smear and FillVoids, which take two at a time.
constexpr std::size_t kKeptTransformBytes = std::size_t(16) << 20;

Kept<LineTransforms>& KeptTransforms()
{
   static Kept<LineTransforms>* kept = new Kept<LineTransforms>; // never destroyed: used until exit
   return *kept;
}
Kept<Spectrum>& KeptSpectra()
{
   static Kept<Spectrum>* kept = new Kept<Spectrum>;
   return *kept;
}

} // namespace

void Map2DDetail::ReleaseTransforms()
{
   KeptTransforms().Clear();
   KeptSpectra().Clear();
}

namespace {

// Line transforms of the size, taken for one task and given back when it ends.
class HeldTransforms {
public:
   HeldTransforms(int nx, int ny) : t_(KeptTransforms().Take(nx, ny))
   {
      if (!t_) t_ = MakeLineTransforms(nx, ny);
   }
   ~HeldTransforms() { KeptTransforms().Give(std::move(t_), kKeptTransformBytes); }
   HeldTransforms(const HeldTransforms&) = delete;
   HeldTransforms& operator=(const HeldTransforms&) = delete;
   LineTransforms* operator->() const { return t_.get(); }
   explicit operator bool() const { return t_ != nullptr; }

private:
   std::unique_ptr<LineTransforms> t_;
};

// Whether ROOT gives the transforms of this size (made now if need be, and kept).
bool TransformsAvailable(int nx, int ny)
{
   return bool(HeldTransforms(nx, ny));
}

// ---- The passes --------------------------------------------------------------------------
// Rows and columns are shared out in fixed blocks (ForEachBlock); each line is computed alone,
// so no result depends on the blocks or the threads.

// The rows 0..ny-1 of a transform pass in blocks of kRowsPerBlock.
LineBlocks RowBlocks(int ny)
{
   return LineBlocks(0, ny - 1, kRowsPerBlock);
}

// Runs rows(t, j0, j1) over the blocks of rows [j0, j1), each block with transforms of its
// own; false when a block could not have any.
template <class Rows>
bool ForEachRowBlockWithTransforms(int nx, int ny, Rows rows)
{
   std::atomic<bool> missing{false};
   const LineBlocks blocks = RowBlocks(ny);
   ForEachBlock(blocks.count, [&](int b) {
      HeldTransforms t(nx, ny);
      if (!t) {
         missing = true;
         return;
      }
      rows(*t.operator->(), blocks.First(b), blocks.Last(b) + 1);
   });
   return !missing;
}

// Runs copy(offset in the spectrum, offset in the lines, values) over the parts of rows
// j0..j1-1 of a spectrum of nx/2 + 1 by ny points, held as lines of nx/2 + 1 points one after
// the other: panel by panel, so that each panel's part (4 kB for a block of 16 rows) is
// moved in one sweep of one memory page.
template <class Copy>
void ForEachPanelPart(int j0, int j1, int nx, int ny, int panels, Copy copy)
{
   const int hx = nx / 2 + 1;
   for (int k0 = 0; k0 < std::min(hx, panels * kColumnBatch); k0 += kColumnBatch) {
      const int width = std::min(kColumnBatch, hx - k0);
      for (int j = j0; j < j1; ++j) {
         const std::size_t at = PanelPoint(k0, j, ny), line = 2 * (std::size_t(hx) * (j - j0) + k0);
         if (width == kColumnBatch)
            copy(at, line, std::integral_constant<std::size_t, 2 * kColumnBatch>());
         else
            copy(at, line, 2 * std::size_t(width));
      }
   }
}

// Rows j0..j1-1 of the first panels of the spectrum z written from, or read into, the lines.
void PutSpectrumRows(double* z, const double* lines, int j0, int j1, int nx, int ny, int panels)
{
   ForEachPanelPart(j0, j1, nx, ny, panels, [&](std::size_t at, std::size_t line, auto n) {
      std::memcpy(z + at, lines + line, sizeof(double) * n);
   });
}
void TakeSpectrumRows(const double* z, double* lines, int j0, int j1, int nx, int ny, int panels)
{
   ForEachPanelPart(j0, j1, nx, ny, panels, [&](std::size_t at, std::size_t line, auto n) {
      std::memcpy(lines + line, z + at, sizeof(double) * n);
   });
}

// Copies line j - j0 of the lines into the inverse row transform's input: the points of the
// first panels, zeros beyond.
void TakeInverseLine(LineTransforms& t, int j, int j0, int panels)
{
   const std::size_t line = 2 * std::size_t(t.nx / 2 + 1);
   const std::size_t kept = std::min(line, 2 * std::size_t(panels) * kColumnBatch);
   std::memcpy(t.rowInverseIn, t.lines.data() + line * (j - j0), sizeof(double) * kept);
   if (kept < line) std::memset(t.rowInverseIn + kept, 0, sizeof(double) * (line - kept));
}

// The spectra z[s], s = 0..count-1, of pixels 1..nx x 1..ny of P, their rows transformed
// along x; the values transformed into spectrum s are those values(s, row, line, nx) writes
// into the transform's line from the nx pixels of each row. A block's rows come from memory
// for its first spectrum and from the cache for the others.
template <class Values>
bool TransformRows(const ConstPixels& P, double* const* z, int count, int panels, Values values)
{
   const int nx = P.nx;
   return ForEachRowBlockWithTransforms(P.nx, P.ny, [&](LineTransforms& t, int j0, int j1) {
      const std::size_t line = 2 * std::size_t(nx / 2 + 1);
      for (int s = 0; s < count; ++s) {
         for (int j = j0; j < j1; ++j) {
            values(s, P.Row(j + 1) + 1, t.rowForwardIn, nx);
            t.rowForward->Transform();
            std::memcpy(t.lines.data() + line * (j - j0), t.rowForwardOut, sizeof(double) * line);
         }
         PutSpectrumRows(z[s], t.lines.data(), j0, j1, nx, P.ny, panels);
      }
   });
}

// The complex products of the column pass, one point (re, im) per vector: the product of
// z = A + iB and s = C + iD is A (C, D) + (-(B D), B C), that is re = A C - B D and
// im = A D + B C, the same operations as the scalar formula (x + -y is x - y exactly).
inline Double2 Swap(Double2 v)
{
   return Double2{v[1], v[0]};
}
inline Double2 NegateRe(Double2 v)
{
   return (Double2)((Long2)v ^ Long2{(long long)0x8000000000000000ULL, 0});
}
inline Double2 SplatRe(Double2 v)
{
   return Splat2(v[0]);
}
inline Double2 SplatIm(Double2 v)
{
   return Splat2(v[1]);
}
#ifdef MAP2D_WIDE_LANES
// The same for two points per vector (the four-lane kernels): each pair of lanes is a point.
inline Double4 Swap(Double4 v)
{
   return Double4{v[1], v[0], v[3], v[2]};
}
inline Double4 NegateRe(Double4 v)
{
   const long long sign = (long long)0x8000000000000000ULL;
   return (Double4)((Long4)v ^ Long4{sign, 0, sign, 0});
}
inline Double4 SplatRe(Double4 v)
{
   return Double4{v[0], v[0], v[2], v[2]};
}
inline Double4 SplatIm(Double4 v)
{
   return Double4{v[1], v[1], v[3], v[3]};
}
#endif

// product = z s along a column of ny points, z its spectrum and s the spot's, whose point l
// is (cx + i dx)(Cy + i Dy), spotY[2 l] = Cy and spotY[2 l + 1] = Dy: as many points per
// instruction as the lanes hold, each by the one-point operations.
void MultiplyBySpot(const double* z, double* product, double cx, double dx, const double* spotY, int ny)
{
   int done = 0;
   // The arguments taken into locals: through the captures, the stores into product could be
   // taken to change them, and every step would load them again.
   const auto run = [&done, z, product, cx, dx, spotY, ny](auto lanes) {
      using L = decltype(lanes);
      const double *from = z, *spot = spotY;
      double* to = product;
      const typename L::D Cx = L::Splat(cx), Dx = L::Splat(dx);
      const int points = ny;
      int l = done;
      for (; l + L::N / 2 <= points; l += L::N / 2) {
         const typename L::D y = L::Load(spot + 2 * l);
         const typename L::D s = Cx * y + NegateRe(Dx * Swap(y));
         const typename L::D v = L::Load(from + 2 * l);
         L::Store(to + 2 * l, SplatRe(v) * s + NegateRe(SplatIm(v) * Swap(s)));
      }
      done = l;
   };
   WithLanes(run);
   run(Lanes2()); // the last point where the wide lanes hold two
}

// Transforms the columns of the row spectra z[s], s = 0..count-1, along y, multiplies them by
// the spot's spectrum and transforms them back: each column goes through the three steps
// while it is held. The spectra's columns are shared out in one pass.
bool ConvolveColumns(double* const* spectra, int count, int nx, int ny, const SpotSpectrum& spot)
{
   const int hx = nx / 2 + 1;
   // Half a panel per block (8 columns, two whole cache lines of each row): a 2048-pixel-wide
   // map gives 130 blocks, and a wide spot's few panels still keep every thread of a large
   // pool busy to the end of the pass.
   constexpr int kColumnsPerBlock = kColumnBatch / 2;
   std::atomic<bool> missing{false};
   const int blocks = 2 * spot.panels;
   ForEachBlock(count * blocks, [&](int index) {
      double* z = spectra[index / blocks];
      const int block = index % blocks;
      const int k0 = block * kColumnsPerBlock, width = std::min(kColumnsPerBlock, hx - k0);
      if (width <= 0) return; // the last panel's padding
      HeldTransforms t(nx, ny);
      if (!t) {
         missing = true;
         return;
      }
      constexpr std::size_t step = 2 * kColumnBatch; // from a point to the next row's
      const double* spotY = spot.y.data();
      // The block is read a column at a time, 16 values apart: asked for first in one sweep,
      // it comes into the cache at the memory's bandwidth rather than a line per wait.
      const char* first = reinterpret_cast<const char*>(z + PanelPoint(k0, 0, ny));
      for (std::size_t l = 0; l < std::size_t(ny); ++l)
         for (std::size_t b = 0; b < sizeof(double) * 2 * kColumnsPerBlock; b += 64)
            __builtin_prefetch(first + sizeof(double) * step * l + b, 1, 2);
      // The columns are taken out of the panel and put back a cache line of each row at a
      // time, so that each line is fetched once and not once per column.
      for (int g = 0; g < width; g += kColumnsPerSweep) {
         const int sweep = std::min(kColumnsPerSweep, width - g);
         double* points = z + PanelPoint(k0 + g, 0, ny);
         double* held = t->columns.data(); // column c of the sweep at held + stride c
         const std::size_t stride = HeldColumnStride(ny), column = 2 * std::size_t(ny);
         for (int l = 0; l < ny; ++l)
            for (int c = 0; c < sweep; ++c) Store2(held + stride * c + 2 * l, Load2(points + step * l + 2 * c));
         for (int c = 0; c < sweep; ++c) {
            std::memcpy(t->columnForwardIn, held + stride * c, sizeof(double) * column);
            t->columnForward->Transform();
            const int k = k0 + g + c;
            MultiplyBySpot(t->columnForwardOut, t->columnInverseIn, spot.x[2 * k], spot.x[2 * k + 1], spotY, ny);
            t->columnInverse->Transform();
            std::memcpy(held + stride * c, t->columnInverseOut, sizeof(double) * column);
         }
         for (int l = 0; l < ny; ++l)
            for (int c = 0; c < sweep; ++c) Store2(points + step * l + 2 * c, Load2(held + stride * c + 2 * l));
      }
   });
   return !missing;
}

// Whether the n values v are all at most largest in magnitude (a NaN is not), two at a time.
bool AllAtMost(const double* v, int n, double largest)
{
   const Double2 bound = Splat2(largest), sign = Splat2(-0.0);
   Long2 within = {-1, -1};
   int i = 0;
   for (; i + 2 <= n; i += 2) {
      const Double2 magnitude = (Double2)((Long2)Load2(v + i) & ~(Long2)sign);
      within = And2(within, (Long2)(magnitude <= bound));
   }
   bool all = within[0] && within[1];
   for (; i < n; ++i) all &= std::fabs(v[i]) <= largest;
   return all;
}
bool AllFinite(const double* v, int n)
{
   return AllAtMost(v, n, DBL_MAX);
}

// to[i] = (v[i] - 0) scale + 0 for the n values v, as rescale writes them, as many at a time
// as the lanes hold.
void ScaleLine(const double* v, double* to, int n, double scale)
{
   int i = 0;
   WithLanes([&i, v, to, n, scale](auto lanes) {
      using L = decltype(lanes);
      const typename L::D s = L::Splat(scale), zero = L::Splat(0.0);
      int k = 0;
      for (; k + L::N <= n; k += L::N) L::Store(to + k, (L::Load(v + k) - zero) * s + zero);
      i = k;
   });
   for (; i < n; ++i) to[i] = (v[i] - 0.0) * scale + 0.0;
}

// Pixels 1..nx x 1..ny of P from the row spectra z transformed back along x, taken as
// v -> (v - 0) scale + 0 (as rescale writes it) when scaled. Sets finite to whether every
// value was finite.
bool InverseRows(const double* z, const Pixels& P, int panels, bool scaled, double scale, bool& finite)
{
   const int nx = P.nx;
   std::vector<char> blockFinite(RowBlocks(P.ny).count, 1);
   const bool done = ForEachRowBlockWithTransforms(P.nx, P.ny, [&](LineTransforms& t, int j0, int j1) {
      bool allFinite = true;
      TakeSpectrumRows(z, t.lines.data(), j0, j1, nx, P.ny, panels);
      for (int j = j0; j < j1; ++j) {
         TakeInverseLine(t, j, j0, panels);
         t.rowInverse->Transform();
         const double* v = t.rowInverseOut;
         double* row = P.Row(j + 1) + 1;
         allFinite &= AllFinite(v, nx);
         if (scaled)
            ScaleLine(v, row, nx, scale);
         else
            std::memcpy(row, v, sizeof(double) * nx);
      }
      blockFinite[j0 / kRowsPerBlock] = allFinite;
   });
   finite = std::all_of(blockFinite.begin(), blockFinite.end(), [](char f) { return f != 0; });
   return done;
}

// ---- The scaling by 1/(nx ny) ----------------------------------------------------------------
// Rescale(1, 1, s) builds a result map (a copy of the map, Reset), samples every pixel centre
// bilinearly and assigns the result. Where each centre maps exactly onto itself (weights 1 and
// 0), every value is finite and nothing else is attached to the map, that is exactly
// (v - 0) s + 0 per pixel, a void ring, zeroed statistics and nx ny entries; where
// ScalingIsExact says so, the copy out of the transform scales, and ScaledLikeRescale sets the rest.

// ---- The spot ------------------------------------------------------------------------------

// The terms p*p/s2 of the Gaussian's exponent for the offsets p = 0..half along one axis. A
// squared width of 0 is the limit of a narrowing Gaussian: 0 at offset 0, +inf elsewhere.
std::vector<double> ExponentTerms(int half, double s2)
{
   std::vector<double> terms(half + 1);
   for (int p = 0; p <= half; ++p) {
      const long long p2 = (long long)p * p; // exact, and no int overflow on long axes
      terms[p] = s2 > 0 ? double(p2) / s2 : (p == 0 ? 0.0 : kInf);
   }
   return terms;
}

// The unnormalised Gaussian (peak 1) along an axis of n points with squared width s2, as a
// periodic signal: point 0 holds offset 0, point n - 1 offset -1, and so on; the offset of
// point p is thus min(p, n - p) in magnitude. The spot is the product of the two axes'.
std::vector<double> AxisSpot(int n, double s2)
{
   const std::vector<double> terms = ExponentTerms(n / 2, s2);
   // exp of anything below -746 is 0 in double precision; skipping it avoids the math
   // library's slow underflow path for the far offsets of narrow spots.
   const double underflow = -746;
   std::vector<double> spot(n);
   for (int p = 0; p < n; ++p) {
      const double exponent = -0.5 * terms[std::min(p, n - p)];
      spot[p] = exponent < underflow ? 0.0 : std::exp(exponent);
   }
   return spot;
}

// Whether the spectrum at frequency k of the unnormalised Gaussian of squared width s2 on an
// axis of n points (AxisSpot, in exact arithmetic) is at most 2^-60 of its value at k = 0
// (which is at least 1, its peak). The points hold the Gaussian at the offsets p in
// (-n/2, n/2]; summed over all integers p instead, the spectrum is, by Poisson's summation,
// sqrt(2 pi s2) times the sum over m of exp(-2 pi^2 s2 (k/n - m)^2), whose terms beyond
// m = 0 and 1 add up to at most 2 e^-a / (1 - e^-a), a = 2 pi^2 s2; the offsets |p| >= n/2
// left out change it by at most 2 e^(-P^2 / (2 s2)) / (1 - e^(-P / s2)), P = floor(n/2).
// The bound is taken with a margin of 1 % for the rounding of its own terms.
bool GaussianSpectrumNegligible(int k, int n, double s2)
{
   if (!(s2 > 0)) return false;
   const double pi = 3.14159265358979323846, a = 2 * pi * pi * s2, x = double(k) / n, P = double(n / 2);
   const double aliases = std::exp(-a * x * x) + std::exp(-a * (1 - x) * (1 - x)) + 2 * std::exp(-a) / -std::expm1(-a);
   const double outside = 2 * std::exp(-P * P / (2 * s2)) / -std::expm1(-P / s2);
   const double bound = 1.01 * (std::sqrt(2 * pi * s2) * aliases + outside);
   return bound <= std::ldexp(1.0, -60);
}

// The spot's spectrum: the spectrum of a product of one function of x and one of y is the
// product of their spectra, each from a transform of one line (by the plans of the passes).
SpotSpectrum SpotSpectrumOf(LineTransforms& t, double sx2, double sy2, NegligibleColumns negligible)
{
   SpotSpectrum spot;
   const std::vector<double> gx = AxisSpot(t.nx, sx2), gy = AxisSpot(t.ny, sy2);
   spot.x.resize(2 * std::size_t(t.nx / 2 + 1));
   std::memcpy(t.rowForward->GetPointsReal(kTRUE), gx.data(), sizeof(double) * t.nx);
   t.rowForward->Transform();
   t.rowForward->GetPoints(spot.x.data());
   spot.panels = Panels(t.nx);
   if (negligible == NegligibleColumns::kLeftOut) {
      int last = t.nx / 2;
      while (last > 0 && GaussianSpectrumNegligible(last, t.nx, sx2)) --last;
      spot.panels = last / kColumnBatch + 1;
   }
   spot.y.assign(2 * std::size_t(t.ny), 0.0);
   for (int q = 0; q < t.ny; ++q) spot.y[2 * q] = gy[q];
   t.columnForward->SetPoints(spot.y.data());
   t.columnForward->Transform();
   t.columnForward->GetPoints(spot.y.data());
   return spot;
}

// ---- The convolution -----------------------------------------------------------------------

// A work map: a copy of m in no directory, named after what it holds.
Map2D* NewWorkCopy(const Map2D& m, const char* name)
{
   Map2D* w = NewCopyOf(m);
   w->SetName(name);
   return w;
}

// A work map of m's grid for a caller that writes every pixel 1..nx x 1..ny next: m's outside
// ring and attributes, in no directory, named after what it holds. Where the writer is the
// convolution's direct path (ScalingIsExact) or the data indicator, this is all a copy of m
// would have given it, without copying the pixels that are about to be overwritten.
Map2D* NewWorkForInterior(const Map2D& m, const char* name)
{
   Map2D* w = NewLikeForOverwrite(m);
   w->SetName(name);
   const ConstPixels S = PixelsOf(m);
   const Pixels W = PixelsOf(*w);
   for (int j : {0, S.ny + 1}) std::memcpy(W.Row(j), S.Row(j), sizeof(double) * S.stride);
   for (int j = 1; j <= S.ny; ++j) {
      W.Row(j)[0] = S.Row(j)[0];
      W.Row(j)[S.nx + 1] = S.Row(j)[S.nx + 1];
   }
   return w;
}

SpotConvolution::SpotConvolution(int nx, int ny, double sx2, double sy2, NegligibleColumns negligible)
   : nx_(nx), ny_(ny)
{
   HeldTransforms t(nx, ny);
   if (!t) return;
   spot_ = SpotSpectrumOf(*t.operator->(), sx2, sy2, negligible);
   ready_ = true;
}

// The rows of a map as they go into the transforms: the pixels, or their data indicator.
void CopyRow(const double* row, double* line, int nx)
{
   std::memcpy(line, row, sizeof(double) * nx);
}

bool SpotConvolution::Apply(const Map2D& source, Map2D& target)
{
   const auto pixels = [](int, const double* row, double* line, int n) { CopyRow(row, line, n); };
   return Convolve(source, 1, pixels, [&](const double* const* z) {
      WriteScaled(target, z[0]);
      return true;
   });
}

bool SpotConvolution::ApplyToDataIndicator(const Map2D& source, Map2D& target)
{
   const auto indicator = [](int, const double* row, double* line, int n) { WriteIndicatorRow(row, line, n); };
   return Convolve(source, 1, indicator, [&](const double* const* z) {
      WriteScaled(target, z[0]);
      return true;
   });
}

// Runs row(s, j, v, b) for the rows j = 0..ny-1 of the spectra z[s], s = 0..count-1,
// transformed back along x, v holding the row's nx values and b the index of its block of
// rows (RowBlocks): a block's rows of spectrum 0, then of spectrum 1, and so on. False when a
// block could not have its transforms (its rows are then not run).
template <class Row>
bool ForEachInverseRow(const double* const* z, int count, int nx, int ny, int panels, Row row)
{
   return ForEachRowBlockWithTransforms(nx, ny, [&](LineTransforms& t, int j0, int j1) {
      for (int s = 0; s < count; ++s) {
         TakeSpectrumRows(z[s], t.lines.data(), j0, j1, nx, ny, panels);
         for (int j = j0; j < j1; ++j) {
            TakeInverseLine(t, j, j0, panels);
            t.rowInverse->Transform();
            row(s, j, t.rowInverseOut, j0 / kRowsPerBlock);
         }
      }
   });
}

// row[i] = c0 / row[i] where row[i] != 0, else 0, c0 = (v[i] - 0) scale + 0, for the n values
// v: DivideByMask's quotient of the scaled convolutions, the denominator's held in row.
void DivideScaledLine(const double* v, double* row, int n, double scale)
{
   const Double2 s = Splat2(scale), zero = Splat2(0.0);
   int i = 0;
   for (; i + 2 <= n; i += 2) {
      const Double2 d = Load2(row + i);
      Store2(row + i, Select2((Long2)(d != zero), ((Load2(v + i) - zero) * s + zero) / d, zero));
   }
   for (; i < n; ++i) row[i] = row[i] != 0 ? ((v[i] - 0.0) * scale + 0.0) / row[i] : 0.0;
}

// Spectrum 0 is the data indicator's, 1 the pixels'. With every value of m finite and at most
// kFarFromOverflow in magnitude, every value in the transforms stays finite (a line
// transform's values are bounded by the sum of its inputs' magnitudes times a small factor,
// the spot's spectrum by nx ny), and the indicator's convolution is finite anyway, so
// WriteScaled would write (v - 0) s + 0 at every pixel of both; each row holds the
// indicator's until the pixels' come out.
bool SpotConvolution::ApplyDividedByDataIndicator(Map2D& m)
{
   const double scale = 1.0 / double((long long)nx_ * ny_);
   const Pixels P = PixelsOf(m);
   std::atomic<bool> far{true};
   const auto values = [&](int s, const double* row, double* line, int n) {
      if (s == 0) {
         if (!WriteIndicatorRowWithin(row, line, n, kFarFromOverflow)) far = false;
         return;
      }
      CopyRow(row, line, n);
   };
   return Convolve(m, 2, values, [&](const double* const* z) {
      if (!far) return false;
      ForEachInverseRow(z, 2, nx_, ny_, spot_.panels, [&](int s, int j, const double* v, int) {
         double* row = P.Row(j + 1) + 1;
         if (s == 0)
            ScaleLine(v, row, nx_, scale);
         else
            DivideScaledLine(v, row, nx_, scale);
      });
      ScaledLikeRescale(m);
      return true;
   });
}

// The rows of a map as they go into the transforms for a FillVoids pass: spectrum 0 its data
// indicator, 1 its pixels.
void IndicatorThenPixels(int s, const double* row, double* line, int nx)
{
   if (s == 0)
      WriteIndicatorRow(row, line, nx);
   else
      CopyRow(row, line, nx);
}

// The indicator is 0 or 1 at every pixel, so its convolution is finite; with every value of
// map finite and at most kFarFromOverflow in magnitude, so is the pixels' (as in
// ApplyDividedByDataIndicator), and WriteScaled would write (v - 0) s + 0 at every pixel of
// the denominator and the numerator.
bool SpotConvolution::FillVoidsFromConvolutions(Map2D& map, const VoidRuns& voids, double* reach, FillTally& tally)
{
   const double scale = 1.0 / double((long long)nx_ * ny_);
   const Pixels Z = PixelsOf(map);
   return Convolve(map, 2, IndicatorThenPixels, [&](const double* const* z) {
      // Counts per block of rows, added up afterwards (whole numbers: any order gives the same).
      const LineBlocks blocks = RowBlocks(ny_);
      std::vector<FillTally> in(blocks.count);
      std::vector<char> ran(blocks.count, 0);
      ForEachInverseRow(z, 2, nx_, ny_, spot_.panels, [&](int s, int j, const double* v, int b) {
         if (s == 0) {
            double* to = reach + voids.rowVoids[j];
            for (std::size_t r = voids.rowRuns[j]; r < voids.rowRuns[j + 1]; ++r)
               for (int i = voids.runs[2 * r]; i < voids.runs[2 * r + 1]; ++i) *to++ = (v[i - 1] - 0.0) * scale + 0.0;
            return;
         }
         FillTally& t = in[b];
         ran[b] = 1;
         double* row = Z.Row(j + 1);
         const double* dj = reach + voids.rowVoids[j];
         for (std::size_t r = voids.rowRuns[j]; r < voids.rowRuns[j + 1]; ++r)
            for (int i = voids.runs[2 * r]; i < voids.runs[2 * r + 1]; ++i) {
               const double di = *dj++;
               if (di > 1e-6) {
                  const double q = ((v[i - 1] - 0.0) * scale + 0.0) / di;
                  row[i] = q;
                  ++t.writes;
                  t.farFromOverflow &= std::fabs(q) <= kFarFromOverflow;
               } else {
                  ++t.unfilled;
               }
            }
      });
      for (int b = 0; b < blocks.count; ++b) {
         if (!ran[b]) {
            const std::size_t first = voids.rowVoids[blocks.First(b)], end = voids.rowVoids[blocks.Last(b) + 1];
            tally.unfilled += (long long)(end - first);
            continue;
         }
         tally.unfilled += in[b].unfilled;
         tally.writes += in[b].writes;
         tally.farFromOverflow &= in[b].farFromOverflow;
      }
      if (tally.writes) ContentsWritten(map, tally.writes);
      return true;
   });
}

template <class Values, class Out>
bool SpotConvolution::Convolve(const Map2D& source, int count, Values values, Out out)
{
   constexpr int kMostSpectra = 2;
   std::unique_ptr<Spectrum> z[kMostSpectra];
   double* spectra[kMostSpectra] = {};
   for (int s = 0; s < count; ++s) {
      z[s] = KeptSpectra().Take(nx_, ny_);
      if (!z[s]) {
         z[s] = std::make_unique<Spectrum>();
         z[s]->nx = nx_;
         z[s]->ny = ny_;
         z[s]->values.resize(2 * std::size_t(Panels(nx_)) * kColumnBatch * ny_);
      }
      spectra[s] = z[s]->values.data();
   }
   const ConstPixels P = PixelsOf(source);
   const bool done = TransformRows(P, spectra, count, spot_.panels, values) &&
                     ConvolveColumns(spectra, count, nx_, ny_, spot_) && out(static_cast<const double* const*>(spectra));
   for (int s = count - 1; s >= 0; --s) KeptSpectra().Give(std::move(z[s]), kKeptBytes);
   return done;
}

void SpotConvolution::WriteScaled(Map2D& m, const double* z)
{
   const long long pixels = (long long)nx_ * ny_;
   const double scale = 1.0 / double(pixels);
   const Pixels P = PixelsOf(m);
   // Finiteness is checked on the way; a non-finite value (rare) makes the pixels be
   // written again below, as they are, for Rescale.
   bool finite = false;
   if (ScalingIsExact(m) && InverseRows(z, P, spot_.panels, true, scale, finite) && finite) {
      ScaledLikeRescale(m);
      return;
   }
   InverseRows(z, P, spot_.panels, false, 1, finite);
   ContentsWritten(m, pixels);
   m.Rescale(1, 1, scale);
}

// Runs rows(j0, j1) over rows first..last in fixed blocks of kPlainRows, shared over ROOT's
// pool under implicit multithreading: for the passes that touch each pixel once.
constexpr int kPlainRows = 64;

template <class Rows>
void ForEachRows(int first, int last, Rows rows)
{
   const LineBlocks blocks(first, last, kPlainRows);
   ForEachBlock(blocks.count, [&](int b) { rows(blocks.First(b), blocks.Last(b)); });
}

// The data indicator of source in target: 1 at data pixels, 0 at voids.
void WriteDataIndicator(const Map2D& source, Map2D& target)
{
   const ConstPixels S = PixelsOf(source);
   const Pixels T = PixelsOf(target);
   ForEachRows(1, S.ny, [&](int j0, int j1) {
      for (int j = j0; j <= j1; ++j) WriteIndicatorRow(S.Row(j) + 1, T.Row(j) + 1, S.nx);
   });
   ContentsWritten(target, (long long)S.nx * S.ny);
}

// to[i] = 1 where row[i] holds data, 0 at a void, for the n values, as many at a time as the
// lanes hold.
void WriteIndicatorRow(const double* row, double* to, int n)
{
   WriteIndicatorRowWithin(row, to, n, DBL_MAX);
}
// The same, telling on the way whether the values are all at most largest in magnitude (a
// NaN is not), as AllAtMost would from a second read.
bool WriteIndicatorRowWithin(const double* row, double* to, int n, double largest)
{
   int i = 0;
   bool all = true;
   WithLanes([&i, &all, row, to, n, largest](auto lanes) {
      using L = decltype(lanes);
      using D = typename L::D;
      using M = typename L::M;
      const D zero = L::Splat(0.0), one = L::Splat(1.0), bound = L::Splat(largest), sign = L::Splat(-0.0);
      M within = (M)(one == one);
      int k = 0;
      for (; k + L::N <= n; k += L::N) {
         const D v = L::Load(row + k);
         L::Store(to + k, L::Select((M)(v == zero), zero, one));
         within = L::And(within, (M)((D)((M)v & ~(M)sign) <= bound));
      }
      for (int q = 0; q < L::N; ++q) all &= within[q] != 0;
      i = k;
   });
   for (; i < n; ++i) {
      to[i] = IsVoid(row[i]) ? 0.0 : 1.0;
      all &= std::fabs(row[i]) <= largest;
   }
   return all;
}

bool HasData(const Map2D& m)
{
   const ConstPixels P = PixelsOf(m);
   for (int j = 1; j <= P.ny; ++j) {
      const double* row = P.Row(j);
      for (int i = 1; i <= P.nx; ++i)
         if (!IsVoid(row[i])) return true;
   }
   return false;
}

StartVoids ScanStart(const Map2D& m)
{
   const ConstPixels P = PixelsOf(m);
   // Runs per block of rows, joined afterwards in the rows' order.
   const LineBlocks blocks(1, P.ny, kPlainRows);
   std::vector<std::vector<int>> runsIn(blocks.count), rowRunsIn(blocks.count);
   std::vector<char> farIn(blocks.count, 1);
   ForEachRows(1, P.ny, [&](int j0, int j1) {
      const int b = (j0 - 1) / kPlainRows;
      std::vector<int>& runs = runsIn[b];
      std::vector<int>& rowRuns = rowRunsIn[b];
      bool far = true;
      for (int j = j0; j <= j1; ++j) {
         const double* row = P.Row(j);
         int count = 0;
         for (int i = 1; i <= P.nx; ++i) {
            far &= std::fabs(row[i]) <= kFarFromOverflow;
            if (!IsVoid(row[i])) continue;
            const int first = i;
            while (i < P.nx && IsVoid(row[i + 1])) ++i;
            runs.push_back(first);
            runs.push_back(i + 1);
            ++count;
         }
         rowRuns.push_back(count);
      }
      farIn[b] = far;
   });
   StartVoids start;
   VoidRuns& v = start.runs;
   v.rowRuns.assign(1, 0);
   v.rowVoids.assign(1, 0);
   for (int b = 0; b < blocks.count; ++b) {
      const std::vector<int>& runs = runsIn[b];
      std::size_t r = 0;
      for (int count : rowRunsIn[b]) {
         std::size_t voids = 0;
         for (int k = 0; k < count; ++k, ++r) voids += std::size_t(runs[2 * r + 1] - runs[2 * r]);
         v.rowRuns.push_back(v.rowRuns.back() + std::size_t(count));
         v.rowVoids.push_back(v.rowVoids.back() + voids);
      }
      v.runs.insert(v.runs.end(), runs.begin(), runs.end());
      start.farFromOverflow &= farIn[b] != 0;
   }
   return start;
}

// The data indicator of m as it started, in a work map: 1 at data, 0 at the voids.
Map2D* NewDataIndicatorOfStart(const Map2D& m, const VoidRuns& voids)
{
   Map2D* mask = NewWorkForInterior(m, WorkMapName::kDataIndicator);
   const Pixels M = PixelsOf(*mask);
   ForEachRows(1, M.ny, [&](int j0, int j1) {
      for (int j = j0; j <= j1; ++j) {
         double* row = M.Row(j);
         std::fill(row + 1, row + M.nx + 1, 1.0);
         for (std::size_t r = voids.rowRuns[j - 1]; r < voids.rowRuns[j]; ++r)
            std::fill(row + voids.runs[2 * r], row + voids.runs[2 * r + 1], 0.0);
      }
   });
   ContentsWritten(*mask, (long long)M.nx * M.ny);
   return mask;
}

// The passes FillVoids runs at most. A void whose nearest data pixel lies at (periodic)
// distance r is reached once sigma > r/5.26, and r is at most half the map's diagonal, which
// is at most max(nx, ny) times the starting sigma (the pixel diagonal). The limit lets sigma
// grow to 4 max(nx, ny) times its start, far beyond: a kernel that wide is flat over the whole
// map, so a pass with voids still out of reach means that no further pass can reach them.
int MaxFillPasses(const Grid& g)
{
   const double spread = 4.0 * std::max(g.nx, g.ny);
   return 1 + int(std::ceil(std::log(spread) / std::log(1.5)));
}

// One FillVoids pass over the voids of the start (mask 0): each whose smeared data indicator
// d exceeds 1e-6 takes numerator/d. Returns the number of voids left out of reach.
int FillReachedVoids(Map2D& map, const Map2D& mask, const Map2D& numerator, const Map2D& denominator)
{
   const ConstPixels M = PixelsOf(mask), N = PixelsOf(numerator), D = PixelsOf(denominator);
   const Pixels Z = PixelsOf(map);
   // Counts per block of rows, added up afterwards (whole numbers: any order gives the same).
   const int blocks = LineBlocks(1, Z.ny, kPlainRows).count;
   std::vector<long long> unfilledIn(blocks, 0), writesIn(blocks, 0);
   ForEachRows(1, Z.ny, [&](int j0, int j1) {
      long long unfilled = 0, writes = 0;
      for (int j = j0; j <= j1; ++j) {
         const double *m = M.Row(j), *n = N.Row(j), *d = D.Row(j);
         double* z = Z.Row(j);
         int i = 1;
         // Two pixels at a time: the quotient is taken for both and kept where a void is
         // reached; the pair is written back only where one is.
         const Double2 zero = Splat2(0.0), reachable = Splat2(1e-6);
         Long2 voids = {0, 0}, reached = {0, 0};
         for (; i + 2 <= Z.nx + 1; i += 2) {
            const Long2 isVoid = (Long2)(Load2(m + i) == zero);
            const Double2 di = Load2(d + i);
            const Long2 reach = And2(isVoid, (Long2)(di > reachable));
            voids -= isVoid;
            reached -= reach;
            if (reach[0] | reach[1]) Store2(z + i, Select2(reach, Load2(n + i) / di, Load2(z + i)));
         }
         writes += reached[0] + reached[1];
         unfilled += voids[0] + voids[1] - reached[0] - reached[1];
         for (; i <= Z.nx; ++i) {
            if (m[i] != 0) continue;
            if (d[i] > 1e-6) {
               z[i] = n[i] / d[i];
               ++writes;
            } else {
               ++unfilled;
            }
         }
      }
      unfilledIn[(j0 - 1) / kPlainRows] = unfilled;
      writesIn[(j0 - 1) / kPlainRows] = writes;
   });
   long long unfilled = 0, writes = 0;
   for (int b = 0; b < blocks; ++b) {
      unfilled += unfilledIn[b];
      writes += writesIn[b];
   }
   if (writes) ContentsWritten(map, writes);
   return int(unfilled);
}

} // namespace
