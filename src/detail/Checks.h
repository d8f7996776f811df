// Argument checks shared by the operations, and the library's size limit.
#ifndef MAP2D_DETAIL_CHECKS_H
#define MAP2D_DETAIL_CHECKS_H

#include "Map2D.h"

#include <cmath>

namespace Map2DDetail {

// Each writes the operation's error line and returns false when the check fails.
bool NotNull(const char* operation, const void* map, const char* what = "argument map");
// Whether the map's pixel array has the bins its axes ask for: an axis changed on its own
// (TAxis::Set) after the map was made leaves the array of the old size, and no pixel loop may
// run over it. A null map passes (NotNull reports it). Every operation checks each map it
// takes here first, so the map's buffered entries are taken first too (TakeBufferedEntries).
bool ArrayMatchesAxes(const char* operation, const TH2D* map, const char* what = "this map");
// Fills the entries a map holds in its buffer (TH1::SetBuffer) into its pixels and drops the
// buffer, as the framework's own Add and Scale do: the operations read and write the pixel
// array, and a buffer left behind would refill the map from its old entries, over a result,
// at the next Fill. Writes the map, even a const one, where it has a buffer.
void TakeBufferedEntries(const TH2D& map);
// The same check without a line: for the fast routes that hand a failing map to a route that
// reports it.
bool PixelArrayMatchesAxes(const TH2D& map);
bool SameBinCounts(const TH1& a, const TH1& b);
// Bin counts and exactly equal limits on both axes (a NaN limit never matches).
bool SameAxes(const TH1& a, const TH1& b);

// Map2D::kMaxPixels, for the helpers outside the class.
constexpr long long kMaxPixels = Map2D::kMaxPixels;

inline bool Finite(double x)
{
   return std::isfinite(x);
}

} // namespace Map2DDetail

#endif
