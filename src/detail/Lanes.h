// The SIMD lane types of the row kernels and the choice of their width at run time.
#ifndef MAP2D_DETAIL_LANES_H
#define MAP2D_DETAIL_LANES_H

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstring>

namespace Map2DDetail {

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
inline void Store2(double* p, Double2 v)
{
   std::memcpy(p, &v, sizeof v);
}
inline Double2 Splat2(double x)
{
   return Double2{x, x};
}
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
inline Long2 Or2(Long2 a, Long2 b)
{
#ifdef __SSE2__
   return (Long2)_mm_or_si128((__m128i)a, (__m128i)b);
#else
   return a | b;
#endif
}
// Whether any lane of a mask is set.
inline bool Any2(Long2 mask)
{
#ifdef __SSE2__
   return _mm_movemask_pd(_mm_castsi128_pd((__m128i)mask)) != 0;
#else
   return (mask[0] | mask[1]) != 0;
#endif
}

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
   static M Or(M a, M b) { return Or2(a, b); }
   static bool Any(M m) { return Any2(m); }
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
   static M Or(M a, M b) { return a | b; }
   static bool Any(M m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
   static D Gather(const double* r, const int* at) { return D{r[at[0]], r[at[1]], r[at[2]], r[at[3]]}; }
   static Double2 SelectPair(Long2 mask, Double2 a, Double2 b) { return mask ? a : b; }
   // {a0, b0, a2, b2}, {a1, b1, a3, b3}, {a0, a1, b0, b1} and {a2, a3, b2, b3}: the steps of a
   // 4 x 4 transposition.
#if defined(__clang__) || __GNUC__ >= 12
   static D EvenLanes(D a, D b)
   {
      return __builtin_shufflevector(a, b, 0, 4, 2, 6);
   }
   static D OddLanes(D a, D b)
   {
      return __builtin_shufflevector(a, b, 1, 5, 3, 7);
   }
   static D LowHalves(D a, D b)
   {
      return __builtin_shufflevector(a, b, 0, 1, 4, 5);
   }
   static D HighHalves(D a, D b)
   {
      return __builtin_shufflevector(a, b, 2, 3, 6, 7);
   }
#else
   static D EvenLanes(D a, D b)
   {
      return D{a[0], b[0], a[2], b[2]};
   }
   static D OddLanes(D a, D b)
   {
      return D{a[1], b[1], a[3], b[3]};
   }
   static D LowHalves(D a, D b)
   {
      return D{a[0], a[1], b[0], b[1]};
   }
   static D HighHalves(D a, D b)
   {
      return D{a[2], a[3], b[2], b[3]};
   }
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

// target[i] = c * source[i] + target[i] along a row: the step of Add(map, c), in one place for
// every pass that must give its bits.
template <class L>
inline void AddScaledRow(double* target, const double* source, int n, double c)
{
   const typename L::D cv = L::Splat(c);
   int i = 0;
   for (; i + L::N <= n; i += L::N) L::Store(target + i, cv * L::Load(source + i) + L::Load(target + i));
   for (; i < n; ++i) target[i] = c * source[i] + target[i];
}

// The lanes' sum of a mask count (each lane counted down by its masks, -1 for true).
template <class L>
inline long long CountOf(typename L::M counts)
{
   long long total = 0;
   for (int l = 0; l < L::N; ++l) total -= counts[l];
   return total;
}

} // namespace Map2DDetail

#endif
