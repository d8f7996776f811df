// The pixel grid of a map and direct access to its pixels (Map2DPixels.h, public), and the
// prefetches of the row loops.
#ifndef MAP2D_DETAIL_GRID_H
#define MAP2D_DETAIL_GRID_H

#include "Map2DPixels.h"

namespace Map2DDetail {

using Map2DPixels::ConstPixels;
using Map2DPixels::ContentsWritten;
using Map2DPixels::Grid;
using Map2DPixels::IsVoid;
using Map2DPixels::Pixels;
using Map2DPixels::PixelsOf;
using Map2DPixels::PixelsT;

// The centre of pixel i along an axis starting at `low` with pixels `width` wide, computed
// (i - 0.5) width + low: the library's own arithmetic for a centre, one form for every pass
// that places pixels itself (fits, rescale, rotation, resampling), so they agree to the bit.
// Where a result must see a centre as ROOT does (Fill, ranges, the statistics), the code
// calls TAxis::GetBinCenter instead, which rounds differently.
inline double PixelCentre(int i, double width, double low)
{
   return (i - 0.5) * width + low;
}

// True when the four links of both field components around plaquette (i, j), from pixel
// (i, j) to (i + 1, j + 1), all hold data (NaN is data). X and Y: anything read as X(i, j).
template <class P>
inline bool CompletePlaquette(const P& X, const P& Y, int i, int j)
{
   return X(i, j) != 0 && X(i, j + 1) != 0 && X(i + 1, j) != 0 && X(i + 1, j + 1) != 0 && Y(i, j) != 0 &&
          Y(i, j + 1) != 0 && Y(i + 1, j) != 0 && Y(i + 1, j + 1) != 0;
}

// The number of data pixels among 1..nx x 1..ny, counted by blocks of rows (a whole number:
// exact in any order).
long long CountDataPixels(const ConstPixels& P);

// Asks for the cache line holding p ahead of its use, to be read or to be written. A map's
// rows span several pages, and the processor's stream prefetchers stop at each page's end, so
// a row loop that reads or writes whole rows asks for the next row's lines while it works on
// this one (measured: Fill at 2048 x 2048 pixels a third faster).
inline void PrefetchForRead(const double* p)
{
   __builtin_prefetch(p, 0);
}
inline void PrefetchForWrite(const double* p)
{
   __builtin_prefetch(p, 1);
}

} // namespace Map2DDetail

#endif
