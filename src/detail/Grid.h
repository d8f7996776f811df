// The pixel grid of a map and direct access to its pixels.
#ifndef MAP2D_DETAIL_GRID_H
#define MAP2D_DETAIL_GRID_H

#include <TAxis.h>
#include <TH2.h>

namespace Map2DDetail {

inline bool IsVoid(double z) { return z == 0; }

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

// True when the four links of both field components around plaquette (i, j), from pixel
// (i, j) to (i + 1, j + 1), all hold data (NaN is data). X and Y: anything read as X(i, j).
template <class P>
inline bool CompletePlaquette(const P& X, const P& Y, int i, int j)
{
   return X(i, j) != 0 && X(i, j + 1) != 0 && X(i + 1, j) != 0 && X(i + 1, j + 1) != 0 && Y(i, j) != 0 &&
          Y(i, j + 1) != 0 && Y(i + 1, j) != 0 && Y(i + 1, j + 1) != 0;
}

// Asks for the cache line holding p ahead of its use, to be read or to be written. A map's
// rows span several pages, and the processor's stream prefetchers stop at each page's end, so
// a row loop that reads or writes whole rows asks for the next row's lines while it works on
// this one (measured: Fill at 2048 x 2048 pixels a third faster).
inline void PrefetchForRead(const double* p) { __builtin_prefetch(p, 0); }
inline void PrefetchForWrite(const double* p) { __builtin_prefetch(p, 1); }

} // namespace Map2DDetail

#endif
