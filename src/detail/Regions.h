// The regions of data pixels of a map, for the operations built on Despeckle.
#ifndef MAP2D_DETAIL_REGIONS_H
#define MAP2D_DETAIL_REGIONS_H

#include <Rtypes.h>

class Map2D;

namespace Map2DDetail {

// What Map2D::Despeckle(m) for m = first, next(first), next(next(first)), ... while it returns
// more than 1, then Map2D::Despeckle(0), do to map, from one labelling of its regions: the
// same pixels, the same entries count, and in left what the last call returns. next must
// grow m until it reaches the largest Int_t. Returns false, with nothing done, when the map's
// pixel array does not match its axes (the calls then have an error to report).
bool DespeckleWhileSeveral(Map2D& map, Int_t first, Int_t (*next)(Int_t), Int_t& left);

} // namespace Map2DDetail

#endif
