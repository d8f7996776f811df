// Rows of void-aware bilinear samples, computed a row of lanes at a time.
#ifndef MAP2D_DETAIL_ROWSAMPLER_H
#define MAP2D_DETAIL_ROWSAMPLER_H

#include "Grid.h"
#include "Lanes.h"
#include "Sample.h"

#include <functional>
#include <utility>
#include <vector>

namespace Map2DDetail {

// BlendSelect lane by lane, for the lanes L of a row kernel.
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
// rows still to be read there. With prepare, the row blended is prepare(k, row as read), a
// row of pixels 1..nx made from it (the same for the same k and row).
typedef std::function<const double*(int k, const double* row)> PrepareRow;
template <class L>
class RowSampler {
   typedef typename L::D D;
   static constexpr int N = L::N;

public:
   RowSampler(const ConstPixels& S, const ColumnSteps& c, int n, const double* const* sourceRows = nullptr,
              PrepareRow prepare = nullptr)
      : S_(S), c_(c), n_(n), rows_(sourceRows), prepare_(std::move(prepare)),
        blended_{std::vector<double>(n + 2), std::vector<double>(n + 2)}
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
      const double* r = prepare_ ? prepare_(k, SourceRow(k)) : SourceRow(k);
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
   PrepareRow prepare_;
   std::vector<double> blended_[2];
   int row_[2] = {-1, -1};
   long long used_[2] = {0, 0}, clock_ = 0;
   int first_ = 1, last_ = 0, shift_ = 0;
};

} // namespace Map2DDetail

#endif
