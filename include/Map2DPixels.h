// Map2DPixels: direct access to a map's pixels, for code that reads or writes a whole map at
// a time (file readers and writers, say) faster than bin by bin through GetBinContent.
//
// A TH2D keeps its (nx + 2) x (ny + 2) bins, the outside ring included, in one array with x
// varying fastest: bin (i, j), i = 0..nx+1, j = 0..ny+1, is element i + (nx + 2) j; the
// pixels are i = 1..nx, j = 1..ny. A pixel holding exactly 0 is a void.
#ifndef MAP2D_PIXELS_H
#define MAP2D_PIXELS_H

#include <TAxis.h>
#include <TH2.h>

namespace Map2DPixels {

/// Whether z is a void: exactly 0 (either sign).
inline bool IsVoid(double z)
{
   return z == 0;
}

/// A map's grid as its axes give it.
struct Grid {
   int nx, ny;                    ///< pixels along x and y
   double xmin, xmax, ymin, ymax; ///< the axes' limits
   double wx, wy;                 ///< pixel width and height: (xmax - xmin) / nx, (ymax - ymin) / ny
   /// @param h the histogram whose axes are read
   explicit Grid(const TH1& h)
      : nx(h.GetXaxis()->GetNbins()), ny(h.GetYaxis()->GetNbins()), xmin(h.GetXaxis()->GetXmin()),
        xmax(h.GetXaxis()->GetXmax()), ymin(h.GetYaxis()->GetXmin()), ymax(h.GetYaxis()->GetXmax()),
        wx((xmax - xmin) / nx), wy((ymax - ymin) / ny)
   {}
   /// nx ny, as a count that does not overflow.
   long long Pixels() const { return (long long)nx * ny; }
};

/// A view on a map's bin array (T double, or const double for reading): bin (i, j) and the
/// rows of bins. It stays valid while the map keeps its bin counts (SetBins and the
/// operations that give a map other bin counts replace the array).
template <class T>
struct PixelsT {
   T* data;            ///< bin (0, 0)
   int nx, ny, stride; ///< pixels along x and y; bins per row, nx + 2
   /// Bin (i, j), i = 0..nx+1, j = 0..ny+1.
   T& operator()(int i, int j) const { return data[i + (long)stride * j]; }
   /// Row j of bins: Row(j)[i] is bin (i, j).
   T* Row(int j) const { return data + (long)stride * j; }
   /// The same bins, read only.
   operator PixelsT<const T>() const { return PixelsT<const T>{data, nx, ny, stride}; }
};
using Pixels = PixelsT<double>;
using ConstPixels = PixelsT<const double>;

/// The view on h's bins, for writing.
/// @param h the map (any TH2D)
inline Pixels PixelsOf(TH2D& h)
{
   const int nx = h.GetNbinsX(), ny = h.GetNbinsY();
   return Pixels{h.GetArray(), nx, ny, nx + 2};
}
/// The view on h's bins, for reading.
/// @param h the map (any TH2D)
inline ConstPixels PixelsOf(const TH2D& h)
{
   const int nx = h.GetNbinsX(), ny = h.GetNbinsY();
   return ConstPixels{h.GetArray(), nx, ny, nx + 2};
}

/// After writing bins through a view: what SetBinContent would have done to the statistics
/// for each write, in one call (the cached sums are dropped, to be recomputed from the
/// contents when asked for, and the entries count grows by writes).
/// @param h      the histogram written
/// @param writes the number of bins written
void ContentsWritten(TH1& h, long long writes);

} // namespace Map2DPixels

#endif
