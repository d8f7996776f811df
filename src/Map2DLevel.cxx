// Centring, levelling and normalising: putting a measured map into a standard position for
// display and comparison. Center and Level work through Shift and Rotate.
#include "Map2D.h"
#include "detail/Messages.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/Lanes.h"
#include "detail/Threads.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Map2DDetail;

// The helpers of the operations, declared here and defined after them.
namespace {

// The first and last columns holding data, with the sums and counts of their data rows.
struct DataColumns {
   int first = 0, last = 0;
   long long firstRowSum = 0, firstRows = 0, lastRowSum = 0, lastRows = 0;
};

// The number of data pixels among columns 1..last of a row, and the sum of their columns.
struct RowCentroidSums {
   long long count = 0, columns = 0;
};
template <class L>
RowCentroidSums DataColumnSums(const double* row, int last);

void SumRowsOfColumn(const ConstPixels& P, int i, long long& rowSum, long long& rows);
void FindDataColumnsOfRows(const ConstPixels& P, int j0, int j1, DataColumns& d);
DataColumns FindDataColumns(const ConstPixels& P);

} // namespace

Map2D& Map2D::Center()
{
   if (!ArrayMatchesAxes("Center", this)) return *this;
   const Grid g(*this);
   ConstPixels P = PixelsOf(static_cast<const TH2D&>(*this));
   // The unweighted centroid over all but the last column and row (integer sums, exact in
   // doubles, so neither the order of the loops, the rows' own sums nor the blocks of rows
   // matter).
   struct Sums {
      double n = 0, si = 0, sj = 0;
   };
   std::vector<Sums> blocks(PixelPassBlocks(1, g.ny - 1));
   ForEachPixelPassBlock(1, g.ny - 1, [&](int j0, int j1) {
      double n = 0, si = 0, sj = 0; // in registers while summing, stored once
      WithLanes([&](auto lanes) {
         for (int j = j0; j <= j1; ++j) {
            const RowCentroidSums r = DataColumnSums<decltype(lanes)>(P.Row(j), g.nx - 1);
            n += double(r.count);
            si += double(r.columns);
            sj += double(r.count) * j;
         }
      });
      blocks[(j0 - 1) / kRowsPerPassBlock] = Sums{n, si, sj};
   });
   double n = 0, si = 0, sj = 0;
   for (const Sums& b : blocks) {
      n += b.n;
      si += b.si;
      sj += b.sj;
   }
   if (n == 0) return *this;
   const int cx = (g.nx + 1) / 2, cy = (g.ny + 1) / 2;
   return this->Shift((cx - si / n) * g.wx, (cy - sj / n) * g.wy, 0);
}

Map2D& Map2D::Level()
{
   if (!ArrayMatchesAxes("Level", this)) return *this;
   const Grid g(*this);
   const DataColumns d = FindDataColumns(PixelsOf(static_cast<const TH2D&>(*this)));
   if (d.lastRows == 0) {
      ReportWarning("Level",
                    "the map has data in fewer than two columns, there is no line to level; map left unchanged.");
      return *this;
   }
   // Mean rows by integer division, as whole pixel numbers.
   const long long jF = d.firstRowSum / d.firstRows, jL = d.lastRowSum / d.lastRows;
   const double angle = std::atan2((jL - jF) * g.wy, (d.last - d.first) * g.wx);
   return this->Rotate(0, 0, -angle, 0);
}

Map2D& Map2D::Normalize()
{
   if (!ArrayMatchesAxes("Normalize", this)) return *this;
   ConstPixels P = PixelsOf(static_cast<const TH2D&>(*this));
   double max = -1e300, min = 1e300;
   for (int j = 1; j <= P.ny; ++j) {
      const double* row = P.Row(j);
      for (int i = 1; i <= P.nx; ++i) {
         const double c = row[i];
         if (IsVoid(c)) continue;
         // A NaN compares false both ways and changes neither extreme.
         if (c > max) max = c;
         if (c < min) min = c;
      }
   }
   SetMaximum(max);
   SetMinimum(min);
   return *this;
}

namespace {

template <class L>
RowCentroidSums DataColumnSums(const double* row, int last)
{
   typedef typename L::M M;
   const typename L::D zero = L::Splat(0);
   M counts = {}, columns = {}, at = {}; // at: the columns of the lanes
   for (int l = 0; l < L::N; ++l) at[l] = 1 + l;
   int i = 1;
   for (; i + L::N - 1 <= last; i += L::N) {
      const M data = L::Load(row + i) != zero;
      counts += data; // -1 for each data pixel
      columns += at & data;
      at += L::N;
   }
   RowCentroidSums r;
   r.count = CountOf<L>(counts);
   for (int l = 0; l < L::N; ++l) r.columns += columns[l];
   for (; i <= last; ++i)
      if (!IsVoid(row[i])) {
         ++r.count;
         r.columns += i;
      }
   return r;
}

void SumRowsOfColumn(const ConstPixels& P, int i, long long& rowSum, long long& rows)
{
   for (int j = 1; j <= P.ny; ++j)
      if (!IsVoid(P(i, j))) {
         rowSum += j;
         ++rows;
      }
}

// The first and last data columns of rows j0..j1 into d (0 and 0 without data). A row is
// read from each end only as far as it could move them: a map with data near its edges costs
// a few pixels per row.
void FindDataColumnsOfRows(const ConstPixels& P, int j0, int j1, DataColumns& d)
{
   for (int j = j0; j <= j1; ++j) {
      const double* row = P.Row(j);
      const int leftEnd = d.first == 0 ? P.nx : d.first - 1;
      for (int i = 1; i <= leftEnd; ++i)
         if (!IsVoid(row[i])) {
            d.first = i;
            break;
         }
      for (int i = P.nx; i > d.last; --i)
         if (!IsVoid(row[i])) {
            d.last = i;
            break;
         }
   }
}

DataColumns FindDataColumns(const ConstPixels& P)
{
   const LineBlocks rows(P.ny, P.nx);
   std::vector<DataColumns> blocks(rows.count);
   ForEachBlock(rows.count, [&](int b) { FindDataColumnsOfRows(P, rows.First(b), rows.Last(b), blocks[b]); });
   DataColumns d;
   for (const DataColumns& b : blocks) {
      if (b.first != 0 && (d.first == 0 || b.first < d.first)) d.first = b.first;
      d.last = std::max(d.last, b.last);
   }
   if (d.first != 0) SumRowsOfColumn(P, d.first, d.firstRowSum, d.firstRows);
   if (d.last != d.first) SumRowsOfColumn(P, d.last, d.lastRowSum, d.lastRows);
   return d;
}

} // namespace
