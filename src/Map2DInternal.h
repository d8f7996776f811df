// Shared internals of Map2D: messages, the pixel grid, direct pixel access, the void-aware
// blend and bilinear sample, and argument checks. Used by every implementation file; not
// installed and not seen by the dictionary.
#ifndef MAP2D_INTERNAL_H
#define MAP2D_INTERNAL_H

#include "Map2D.h"

#include <TAxis.h>

class TH1D;

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace Map2DDetail {

// ---- Messages ----------------------------------------------------------------------------
// Named Report* because inside a member function an unqualified Error or Warning would find
// TObject::Error and TObject::Warning, which write ROOT's "Error in <...>:" form instead.
//
// Each line is written only when ROOT's gErrorIgnoreLevel lets a message of its level
// through, as ROOT's own Error and Warning do: errors are silenced above kError, warnings
// above kWarning.
//
// Whether a message of level (kInfo, kWarning, kError) is shown at the current
// gErrorIgnoreLevel: level >= gErrorIgnoreLevel.
bool Shown(int level);
// One line on standard error, flushed: "Error in Map2D::<operation> - <text>".
void ReportError(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "Warning in Map2D::<operation> - <text>".
void ReportWarning(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The field solvers' form: "Map2D::<operation> <kind> - <text>", kind "error" or "warning".
void ReportSolver(const char* operation, const char* kind, const char* format, ...)
   __attribute__((format(printf, 3, 4)));

// While it lives, the framework's own messages below a break from this thread are dropped
// (a failing factorisation writes lines of its own, which the library reports in one line
// of its form instead). The framework's ignore level is shared by every thread, so they are
// dropped by an error handler, installed once in front of the one found, that drops them
// only for a thread that asked.
class QuietFramework {
public:
   QuietFramework();
   ~QuietFramework();
   QuietFramework(const QuietFramework&) = delete;
   QuietFramework& operator=(const QuietFramework&) = delete;

private:
   bool previous_;
};

// ---- Work shared over ROOT's thread pool ---------------------------------------------------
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
// std::memcpy of n values, shared over the pool in fixed blocks as ForEachRowBlock would.
void CopyValues(double* to, const double* from, std::size_t n);

// ---- Voids and the blend -------------------------------------------------------------------
inline bool IsVoid(double z) { return z == 0; }

// Void-aware blend of samples a and b with weights wa and wb (wa + wb = 1): a void whose
// weight exceeds one half makes the result void, a lighter void is ignored and the other
// sample taken whole (not renormalised).
inline double Blend(double a, double wa, double b, double wb)
{
   if (a == 0) return wa > 0.5 ? 0.0 : b;
   if (b == 0) return wb > 0.5 ? 0.0 : a;
   return a * wa + b * wb;
}

// ---- Grid ----------------------------------------------------------------------------------
struct Grid {
   int nx, ny;
   double xmin, xmax, ymin, ymax;
   double wx, wy; // pixel width and height from the limits and bin counts
   explicit Grid(const TH1& h)
      : nx(h.GetXaxis()->GetNbins()), ny(h.GetYaxis()->GetNbins()), xmin(h.GetXaxis()->GetXmin()),
        xmax(h.GetXaxis()->GetXmax()), ymin(h.GetYaxis()->GetXmin()), ymax(h.GetYaxis()->GetXmax()),
        wx((xmax - xmin) / nx), wy((ymax - ymin) / ny)
   {
   }
   double CentreX(int i) const { return (i - 0.5) * wx + xmin; }
   double CentreY(int j) const { return (j - 0.5) * wy + ymin; }
   long long Pixels() const { return (long long)nx * ny; }
};

// ---- Direct pixel access -------------------------------------------------------------------
// A TH2D keeps its (nx + 2) x (ny + 2) bins, outside ring included, in one array with x
// varying fastest: bin (i, j) is element i + (nx + 2) j.
template <class T>
struct PixelsT {
   T* data;
   int nx, ny, stride;
   T& operator()(int i, int j) const { return data[i + (long)stride * j]; }
   T* Row(int j) const { return data + (long)stride * j; }   // The same pixels, read only.
   operator PixelsT<const T>() const { return PixelsT<const T>{data, nx, ny, stride}; }
};
using Pixels = PixelsT<double>;
using ConstPixels = PixelsT<const double>;

inline Pixels PixelsOf(TH2D& h)
{
   const int nx = h.GetNbinsX(), ny = h.GetNbinsY();
   return Pixels{h.GetArray(), nx, ny, nx + 2};
}
inline ConstPixels PixelsOf(const TH2D& h)
{
   const int nx = h.GetNbinsX(), ny = h.GetNbinsY();
   return ConstPixels{h.GetArray(), nx, ny, nx + 2};
}

// Asks for the cache line holding p ahead of its use, to be read or to be written. A map's
// rows span several pages, and the processor's stream prefetchers stop at each page's end, so
// a row loop that reads or writes whole rows asks for the next row's lines while it works on
// this one (measured: Fill at 2048 x 2048 pixels a third faster).
inline void PrefetchForRead(const double* p) { __builtin_prefetch(p, 0); }
inline void PrefetchForWrite(const double* p) { __builtin_prefetch(p, 1); }

// After writing pixels directly: what SetBinContent does to the statistics, in bulk (the
// cached sums are invalidated and the entries count grows by the number of writes).
void ContentsWritten(TH1& h, long long writes);

// ---- Void-aware bilinear sample ------------------------------------------------------------
// Where a continuous pixel coordinate falls along one axis of n pixels: the two pixels to
// blend and the weight of the first. Positions outside 0..n (NaN included) are outside,
// so no out-of-range double ever reaches an integer conversion.
struct AxisStep {
   int k0, k1;
   double w0;
   bool inside;
};
inline AxisStep Locate(double u, int n)
{
   AxisStep s{1, 1, 1.0, false};
   if (!(u >= 0 && u <= n)) return s;
   int k0 = int(u + 0.5);
   if (k0 < 1) k0 = 1;
   s.k0 = k0;
   s.k1 = k0 < n ? k0 + 1 : k0;
   s.w0 = s.k1 - u - 0.5;
   s.inside = true;
   return s;
}

// The sample of S between columns sx.k0, sx.k1 and rows sy.k0, sy.k1: blend along x in
// each row, then along y. Outside the source's area it is a void.
inline double Sample(const ConstPixels& S, const AxisStep& sx, const AxisStep& sy)
{
   if (!sx.inside || !sy.inside) return 0;
   const double* r0 = S.Row(sy.k0);
   const double* r1 = S.Row(sy.k1);
   const double p = Blend(r0[sx.k0], sx.w0, r0[sx.k1], 1 - sx.w0);
   const double q = Blend(r1[sx.k0], sx.w0, r1[sx.k1], 1 - sx.w0);
   return Blend(p, sy.w0, q, 1 - sy.w0);
}
inline double Sample(const ConstPixels& S, double u, double v)
{
   return Sample(S, Locate(u, S.nx), Locate(v, S.ny));
}

// ---- Argument checks -----------------------------------------------------------------------
// Each writes the operation's error line and returns false when the check fails.
bool NotNull(const char* operation, const void* map, const char* what = "argument map");
// Whether the map's pixel array has the bins its axes ask for: an axis changed on its own
// (TAxis::Set) after the map was made leaves the array of the old size, and no pixel loop may
// run over it. A null map passes (NotNull reports it).
bool ArrayMatchesAxes(const char* operation, const TH2D* map, const char* what = "this map");
bool SameBinCounts(const TH1& a, const TH1& b);
// Bin counts and exactly equal limits on both axes (a NaN limit never matches).
bool SameAxes(const TH1& a, const TH1& b);

// The largest map the library makes, and the largest dense system the solvers build.
constexpr long long kMaxPixels = 1LL << 27;

// FFTW's planner is not thread-safe: every transform made or deleted through TVirtualFFT
// (TVirtualFFT::FFT, a transform's destructor) is made or deleted under this one lock, in
// every file; executing a plan needs none.
std::mutex& FftPlannerLock();

inline bool Finite(double x) { return std::isfinite(x); }
// True when x truncates to a value that an int holds.
inline bool FitsInt(double x) { return x > -2147483648.0 && x < 2147483648.0; }

// ---- Frames of given limits ------------------------------------------------------------------
// A histogram's constructor sets its axes through TAxis::Set, which writes an error line of
// ROOT's own for limits that are not finite. Limits that a map already holds (NaN or
// infinite ones included) are given to a new frame silently: built with 0 and 1 in place of
// a pair that is not finite, then set with TAxis::SetLimits.
struct FrameLimits {
   double lo, hi;
   bool finite;
   FrameLimits(double lo_, double hi_) : lo(lo_), hi(hi_), finite(std::isfinite(lo_) && std::isfinite(hi_)) {}
   double BuildLo() const { return finite ? lo : 0.0; }
   double BuildHi() const { return finite ? hi : 1.0; }
   void SetOn(TAxis& axis) const
   {
      if (!finite) axis.SetLimits(lo, hi);
   }
};

// ---- Assignment keeping the map's identity ---------------------------------------------------
// The histogram assignment (binning, axes, contents, statistics) that keeps the target's own
// name, title and directory: the plain assignment renames the caller's map after the source,
// so that two maps share a name, and moves it into the current directory (or out of every
// directory when histograms join none). Between maps of equal size the pixels are copied into
// the target's own array.
void AssignGridKeepingName(TH2D& target, const TH2D& source);
// Registers h in the current directory when histograms join one (TH1::AddDirectory), beside
// any object of the same name already there.
void RegisterInCurrentDirectory(TH1& h);

// ---- Whole-map copies without per-bin work -----------------------------------------------
// The framework copies a histogram bin by bin through virtual calls; these give the same
// outcome with the pixel array allocated, swapped or copied in bulk.
//
// Everything the histogram assignment `to = from` sets except the pixels, the name, the title
// and the directory: binning, axes, attributes, options, statistics, the sums of squares and
// contour levels. to keeps its name, title and registration. to's pixels are left as they
// were when the sizes agree, else replaced by from's number of zeros. Returns false, and does
// nothing, for a map holding an entry buffer, which the caller then copies the usual way.
bool CopyAllButPixels(const TH2D& from, TH2D& to);
// After an operation has written every pixel of m itself (writes of them counted): what
// taking a cleared result map's contents leaves, with m's own pixel array kept.
void ResultWrittenInPlace(TH2D& m, long long writes);
// The maps below are the library's own work and result maps: made in no directory, so that
// they never replace, or are found in place of, an object of the user's.
//
// What new Map2D(h) makes, registered in no directory.
Map2D* NewDetachedCopy(const TH2D& h);
// What new Map2D(m) followed by Reset("") makes: same name, title, grid and attributes,
// every pixel void, no statistics.
Map2D* NewEmptyLike(const Map2D& m);
// NewEmptyLike(m) for a caller that writes every pixel 1..nx x 1..ny next: only the outside
// ring is cleared, the pixels inside hold whatever their memory held.
Map2D* NewResultLike(const Map2D& m);
// What new Map2D(m) makes, with the pixels copied in bulk.
Map2D* NewCopyOf(const Map2D& m);
// What new Map2D(h) makes for a histogram h whose bins all hold 0, with the pixel array taken
// from those kept for reuse (see DeleteWorkMap) where one fits, zeroed.
Map2D* NewZeroedLike(const TH2D& h);
// h.Fill(z) for every data pixel z of map, done in bulk for a plain TH1D of equal bins (no
// entry buffer, no extending axis) that holds no entries yet, over a map of finite values;
// returns false, having done nothing, for anything else. The values are taken as BinDataValues
// takes them.
bool FillInBulk(TH1D& h, const TH2D& map);
// The data values z of P binned as TH1D::Fill bins them in nbins equal bins over low..high
// (below low the underflow bin 0, from high on the overflow nbins + 1): counts per bin, and
// the entries, the count, sum and sum of squares of the values the statistics take (all but
// the under- and overflows, unless overflowsCount). The pixels are taken in blocks of
// kRowsPerValueBlock rows, column by column within a block, and the blocks' sums added in
// block order, so a map of up to that many rows gives the sums of a column-by-column fill
// and a taller one the same to round-off (see Map2D::Profile); the counts are exact. False,
// with nothing binned, when a data value is not finite.
constexpr int kRowsPerValueBlock = 32;
struct BinnedValues {
   std::vector<double> counts; // bins 0..nbins+1
   double entries = 0, counted = 0, sum = 0, squares = 0;
};
bool BinDataValues(const ConstPixels& P, int nbins, double low, double high, bool overflowsCount, BinnedValues& v);
// Deletes a work or result map that the library made, keeping its pixel array for the next
// map of its size.
void DeleteWorkMap(Map2D* m);
// Frees the pixel arrays this thread keeps for reuse.
void ReleaseSpareArrays();
// Frees what the transforms keep for every thread (their plans and spectra).
void ReleaseTransforms();
// What m.ResetStats() leaves (the statistics recomputed from the contents, entries |sum w|),
// computed over the pixel array for a plain map without bin errors, entry buffer, axis
// ranges or labels; any other map goes through ResetStats.
void ResetStatsInBulk(Map2D& m);
// What target = result makes, keeping target's directory, with result's pixels copied in bulk
// into target's own array (a pointer to it, or a view on it, stays valid) instead of bin by
// bin.
void TakeContents(Map2D& target, Map2D& result);
// AssignGridKeepingName(target, source) followed by target.Reset(""), without the copy of
// the pixels that the reset discards.
void ClearedGridKeepingName(TH2D& target, const TH2D& source);

// Voids in every bin of P but pixels iFirst..iLast x jFirst..jLast, outside ring included.
void ClearOutside(const Pixels& P, int iFirst, int iLast, int jFirst, int jLast);
// ClearedGridKeepingName(target, source) for a caller that writes pixels 1..columns x
// 1..rows itself next: only the others are cleared here.
void ClearedGridForInterior(TH2D& target, const TH2D& source, int columns, int rows);

// The same value as Blend(a, wa, b, wb) from the same arithmetic, with the cases chosen by
// selects rather than jumps so that a row loop keeps no data-dependent branch.
inline double BlendSelect(double a, double wa, double b, double wb)
{
   const double mixed = a * wa + b * wb;
   const double bVoid = wb > 0.5 ? 0.0 : a;
   const double aVoid = wa > 0.5 ? 0.0 : b;
   const double r = b == 0 ? bVoid : mixed;
   return a == 0 ? aVoid : r;
}

// Two pixels per instruction through the compiler's vector extension (GCC and Clang): the
// build's -O2 does not vectorise loops that need a scalar remainder, and the row loops are
// only bound by memory once they handle two pixels at a time. The comparisons, selects and
// arithmetic are the scalar ones lane by lane, so every result is the same bit for bit.
typedef double Double2 __attribute__((vector_size(16)));
typedef long long Long2 __attribute__((vector_size(16)));
inline Double2 Load2(const double* p)
{
   Double2 v;
   std::memcpy(&v, p, sizeof v);
   return v;
}
inline void Store2(double* p, Double2 v) { std::memcpy(p, &v, sizeof v); }
inline Double2 Splat2(double x) { return Double2{x, x}; }
// Lane by lane, mask ? a : b, for a mask from a comparison (all bits set or none), and the
// conjunction of two such masks. Written with the SSE2 operations where there are some:
// GCC rewrites the plain forms into a scalar conditional move per lane.
inline Double2 Select2(Long2 mask, Double2 a, Double2 b)
{
#ifdef __SSE2__
   const __m128d m = _mm_castsi128_pd((__m128i)mask);
   return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
#else
   return (Double2)(((Long2)a & mask) | ((Long2)b & ~mask));
#endif
}
inline Long2 And2(Long2 a, Long2 b)
{
#ifdef __SSE2__
   return (Long2)_mm_and_si128((__m128i)a, (__m128i)b);
#else
   return a & b;
#endif
}

// ---- Lane widths ---------------------------------------------------------------------------
// A row kernel is written once over its lanes L: two pixels per instruction (SSE2, every
// x86-64 processor) or four where the processor has AVX2, chosen at run time by WithLanes.
// Lane by lane a kernel does the scalar operations in the scalar order, and no fused
// multiply-add is enabled for either width, so both give the same bits.
struct Lanes2 {
   typedef Double2 D;
   typedef Long2 M;
   static constexpr int N = 2;
   static D Load(const double* p) { return Load2(p); }
   static void Store(double* p, D v) { Store2(p, v); }
   static D Splat(double x) { return Splat2(x); }
   static M LoadMask(const long long* p)
   {
      M m;
      std::memcpy(&m, p, sizeof m);
      return m;
   }
   static D Select(M mask, D a, D b) { return Select2(mask, a, b); }
   static M And(M a, M b) { return And2(a, b); }
   // r[at[0]], r[at[1]].
   static D Gather(const double* r, const int* at) { return D{r[at[0]], r[at[1]]}; }
   // The 2 x 2 block held by rows r[0], r[1], transposed in place.
   static void Transpose(D* r)
   {
      const D a = r[0], b = r[1];
      r[0] = D{a[0], b[0]};
      r[1] = D{a[1], b[1]};
   }
   // mask ? a : b for two-lane vectors in kernels of this width.
   static Double2 SelectPair(Long2 mask, Double2 a, Double2 b) { return Select2(mask, a, b); }
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MAP2D_WIDE_LANES 1
typedef double Double4 __attribute__((vector_size(32)));
typedef long long Long4 __attribute__((vector_size(32)));
// Four lanes in the compiler's vector extension: compiled for AVX2 (inside RunWideLanes),
// each operation is one instruction and a select one blend. GCC notes, for every function
// that takes or returns such a vector (here and in the files that write kernels), that it
// passes differently without AVX: they only pass between inline functions, all compiled
// into the same AVX2 kernel, so the note is off for the rest of the file.
#pragma GCC diagnostic ignored "-Wpsabi"
struct Lanes4 {
   typedef Double4 D;
   typedef Long4 M;
   static constexpr int N = 4;
   static D Load(const double* p)
   {
      D v;
      std::memcpy(&v, p, sizeof v);
      return v;
   }
   static void Store(double* p, D v) { std::memcpy(p, &v, sizeof v); }
   static D Splat(double x) { return D{x, x, x, x}; } // (not 0 + x, which turns -0 into +0)
   static M LoadMask(const long long* p)
   {
      M m;
      std::memcpy(&m, p, sizeof m);
      return m;
   }
   static D Select(M mask, D a, D b) { return mask ? a : b; }
   static M And(M a, M b) { return a & b; }
   static D Gather(const double* r, const int* at) { return D{r[at[0]], r[at[1]], r[at[2]], r[at[3]]}; }
   static Double2 SelectPair(Long2 mask, Double2 a, Double2 b) { return mask ? a : b; }
   // {a0, b0, a2, b2}, {a1, b1, a3, b3}, {a0, a1, b0, b1} and {a2, a3, b2, b3}: the steps of a
   // 4 x 4 transposition.
#if defined(__clang__) || __GNUC__ >= 12
   static D EvenLanes(D a, D b) { return __builtin_shufflevector(a, b, 0, 4, 2, 6); }
   static D OddLanes(D a, D b) { return __builtin_shufflevector(a, b, 1, 5, 3, 7); }
   static D LowHalves(D a, D b) { return __builtin_shufflevector(a, b, 0, 1, 4, 5); }
   static D HighHalves(D a, D b) { return __builtin_shufflevector(a, b, 2, 3, 6, 7); }
#else
   static D EvenLanes(D a, D b) { return D{a[0], b[0], a[2], b[2]}; }
   static D OddLanes(D a, D b) { return D{a[1], b[1], a[3], b[3]}; }
   static D LowHalves(D a, D b) { return D{a[0], a[1], b[0], b[1]}; }
   static D HighHalves(D a, D b) { return D{a[2], a[3], b[2], b[3]}; }
#endif
   // The 4 x 4 block held by rows r[0..3], transposed in place.
   static void Transpose(D* r)
   {
      const D t0 = EvenLanes(r[0], r[1]), t1 = OddLanes(r[0], r[1]);
      const D t2 = EvenLanes(r[2], r[3]), t3 = OddLanes(r[2], r[3]);
      r[0] = LowHalves(t0, t2);
      r[1] = LowHalves(t1, t3);
      r[2] = HighHalves(t0, t2);
      r[3] = HighHalves(t1, t3);
   }
};
#endif

// True when WithLanes runs the four-lane kernels: the processor has AVX2 (and the operating
// system keeps its registers) and SetWideLanes(false) has not turned them off.
bool WideLanes();
// Turns the four-lane kernels off, or back on where the processor has them, for the whole
// process; returns WideLanes(). Lets the tests run both widths.
bool SetWideLanes(bool on);

#ifdef MAP2D_WIDE_LANES
// The four-lane instance of a kernel, compiled for AVX2: flatten inlines the kernel's body
// (and what it calls) here, so that all of it is built for the wider instructions.
template <class Kernel>
__attribute__((target("avx2"), flatten)) void RunWideLanes(Kernel& kernel)
{
   kernel(Lanes4());
}
#endif

// Runs kernel(L()) for the widest lanes this processor runs: kernel is a generic lambda whose
// body is the row loop.
template <class Kernel>
inline void WithLanes(Kernel&& kernel)
{
#ifdef MAP2D_WIDE_LANES
   if (WideLanes()) {
      RunWideLanes(kernel);
      return;
   }
#endif
   kernel(Lanes2());
}

// The lanes' sum of a mask count (each lane counted down by its masks, -1 for true).
template <class L>
inline long long CountOf(typename L::M counts)
{
   long long total = 0;
   for (int l = 0; l < L::N; ++l) total -= counts[l];
   return total;
}

// BlendSelect lane by lane.
template <class L>
inline typename L::D BlendSelectN(typename L::D a, typename L::D wa, typename L::D b, typename L::D wb)
{
   typedef typename L::D D;
   const D zero = L::Splat(0), half = L::Splat(0.5);
   const D mixed = a * wa + b * wb;
   const D bVoid = L::Select(wb > half, zero, a);
   const D aVoid = L::Select(wa > half, zero, b);
   const D r = L::Select(b == zero, bVoid, mixed);
   return L::Select(a == zero, aVoid, r);
}

// The x steps of a row of bilinear samples, one per destination column 1..n, held as plain
// arrays for the row loop of SampleRow.
struct ColumnSteps {
   std::vector<int> k0, k1;
   std::vector<double> w0, w1;
   std::vector<long long> inside; // -1 inside the source's area, else 0 (a lane mask)
   explicit ColumnSteps(int n) : k0(n + 2, 1), k1(n + 2, 1), w0(n + 2, 1.0), w1(n + 2, 0.0), inside(n + 2, 0) {}
   void Set(int i, const AxisStep& s)
   {
      k0[i] = s.k0;
      k1[i] = s.k1;
      w0[i] = s.w0;
      w1[i] = 1 - s.w0;
      inside[i] = s.inside ? -1 : 0;
   }
};

// Rows of bilinear samples, Sample(S, column i, sy) for i = 1..n: the same blends in the same
// order, without a branch per pixel, L::N pixels at a time. A source row's x-blends
// depend on the columns alone, so the last two are kept: consecutive destination rows that
// share a source row (the usual case) blend it once. With sourceRows (ny + 2 pointers), source
// row k is read at sourceRows[k] instead of in S: a caller writing over S keeps copies of
// rows still to be read there.
template <class L>
class RowSampler {
   typedef typename L::D D;
   static constexpr int N = L::N;

public:
   RowSampler(const ConstPixels& S, const ColumnSteps& c, int n, const double* const* sourceRows = nullptr)
      : S_(S), c_(c), n_(n), rows_(sourceRows), blended_{std::vector<double>(n + 2), std::vector<double>(n + 2)}
   {
      FindShiftedColumns();
   }
   // Calls put(i, z) with the samples z of columns i..i+N-1 (as lanes) and putOne(i, z) with
   // those of the last columns one at a time, for a row sy inside the source: the caller
   // writes each sample where it goes (Fill keeps the data samples only, rescale scales them)
   // straight from the blend. next is the step of the row sampled after this one (null if
   // none), above or below: its new source row is asked for from memory on the way.
   template <class Put, class PutOne>
   void ForEachSample(const AxisStep& sy, const AxisStep* next, Put put, PutOne putOne)
   {
      // A row kept for k1 is not given up for k0 (rows running downwards read k0 anew).
      const int sp = Slot(sy.k0, Cached(sy.k1));
      const double* p = blended_[sp].data();
      const double* q = blended_[Slot(sy.k1, sp)].data();
      const double* ahead = next && next->inside ? SourceRow(NewRowOf(*next, sy)) : p;
      const double wy0 = sy.w0, wy1 = 1 - sy.w0;
      const D wy0v = L::Splat(wy0), wy1v = L::Splat(wy1), zero = L::Splat(0);
      int i = 1;
      for (; i + N - 1 <= n_; i += N) {
         PrefetchForRead(ahead + i);
         const D z = BlendSelectN<L>(L::Load(p + i), wy0v, L::Load(q + i), wy1v);
         put(i, L::Select(L::LoadMask(&c_.inside[i]), z, zero));
      }
      for (; i <= n_; ++i) putOne(i, c_.inside[i] ? BlendSelect(p[i], wy0, q[i], wy1) : 0.0);
   }

private:
   const double* SourceRow(int k) const { return rows_ ? rows_[k] : S_.Row(k); }
   // The source row that the row after (next) reads and this one (sy) does not: k1 when the
   // rows run upwards, k0 when they run downwards.
   static int NewRowOf(const AxisStep& next, const AxisStep& sy)
   {
      return next.k1 != sy.k0 && next.k1 != sy.k1 ? next.k1 : next.k0;
   }

   // The slot holding the x-blends of source row k, or -1.
   int Cached(int k) const
   {
      for (int s = 0; s < 2; ++s)
         if (row_[s] == k) return s;
      return -1;
   }

   // The slot holding the x-blends of source row k, computed if need be into a slot other
   // than keep (the older one when keep is -1).
   int Slot(int k, int keep)
   {
      for (int s = 0; s < 2; ++s)
         if (row_[s] == k) {
            used_[s] = ++clock_;
            return s;
         }
      const int slot = keep >= 0 ? 1 - keep : (used_[0] <= used_[1] ? 0 : 1);
      row_[slot] = k;
      used_[slot] = ++clock_;
      XBlend(k, blended_[slot].data());
      return slot;
   }

   // The longest stretch of columns first_..last_ that blend source columns i + shift_ and
   // i + shift_ + 1 (grids of equal pixel widths): their blends read the source row directly,
   // without the index arrays.
   void FindShiftedColumns()
   {
      for (int i = 1; i <= n_;) {
         const int shift = c_.k0[i] - i;
         int last = i;
         while (last + 1 <= n_ && c_.k0[last + 1] == last + 1 + shift && c_.k1[last + 1] == last + 2 + shift) ++last;
         const bool blendsTwo = c_.k1[i] == c_.k0[i] + 1;
         if (blendsTwo && last - i > last_ - first_) {
            first_ = i;
            last_ = last;
            shift_ = shift;
         }
         i = last + 1;
      }
   }

   void XBlend(int k, double* out) const
   {
      const double* r = SourceRow(k);
      if (last_ - first_ < 16) {
         XBlendColumns(r, 1, n_, out);
         return;
      }
      XBlendColumns(r, 1, first_ - 1, out);
      const double* a = r + shift_;
      const double *w0 = c_.w0.data(), *w1 = c_.w1.data();
      int i = first_;
      for (; i + N - 1 <= last_; i += N)
         L::Store(out + i, BlendSelectN<L>(L::Load(a + i), L::Load(w0 + i), L::Load(a + i + 1), L::Load(w1 + i)));
      for (; i <= last_; ++i) out[i] = BlendSelect(a[i], w0[i], a[i + 1], w1[i]);
      XBlendColumns(r, last_ + 1, n_, out);
   }

   // The x-blends of source row r for columns from..to, from the index and weight arrays.
   void XBlendColumns(const double* r, int from, int to, double* out) const
   {
      int i = from;
      for (; i + N - 1 <= to; i += N) {
         const int* k0 = &c_.k0[i];
         const int* k1 = &c_.k1[i];
         // Neighbouring columns over neighbouring source columns (equal pixel widths) load
         // contiguously.
         bool contiguous = k1[0] == k0[0] + 1;
         for (int l = 1; l < N; ++l) contiguous = contiguous && k0[l] == k0[0] + l && k1[l] == k0[0] + l + 1;
         const D a = contiguous ? L::Load(r + k0[0]) : L::Gather(r, k0);
         const D b = contiguous ? L::Load(r + k1[0]) : L::Gather(r, k1);
         L::Store(out + i, BlendSelectN<L>(a, L::Load(&c_.w0[i]), b, L::Load(&c_.w1[i])));
      }
      for (; i <= to; ++i) out[i] = BlendSelect(r[c_.k0[i]], c_.w0[i], r[c_.k1[i]], c_.w1[i]);
   }

   const ConstPixels& S_;
   const ColumnSteps& c_;
   int n_;
   const double* const* rows_;
   std::vector<double> blended_[2];
   int row_[2] = {-1, -1};
   long long used_[2] = {0, 0}, clock_ = 0;
   int first_ = 1, last_ = 0, shift_ = 0;
};

} // namespace Map2DDetail

#endif
