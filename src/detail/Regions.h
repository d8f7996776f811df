// The regions of data pixels of a map, for the operations built on Despeckle.
#ifndef MAP2D_DETAIL_REGIONS_H
#define MAP2D_DETAIL_REGIONS_H

#include "Grid.h"
#include "Threads.h"

#include <Rtypes.h>

#include <cstdint>
#include <memory>
#include <vector>

class Map2D;

namespace Map2DDetail {

// What Map2D::Despeckle(m) for m = first, next(first), next(next(first)), ... while it returns
// more than 1, then Map2D::Despeckle(0), do to map, from one labelling of its regions: the
// same pixels, the same entries count, and in left what the last call returns. next must
// grow m until it reaches the largest Int_t. Returns false, with nothing done, when the map's
// pixel array does not match its axes (the calls then have an error to report).
bool DespeckleWhileSeveral(Map2D& map, Int_t first, Int_t (*next)(Int_t), Int_t& left);

// Pixels i0..i1 x j0..j1 of a map; none by default.
struct PixelBox {
   int i0 = 1, i1 = 0, j0 = 1, j1 = 0;
   bool HoldsRow(int j) const { return i0 <= i1 && j >= j0 && j <= j1; }
};

// The contents of pixels voided, each at its index in the pixel array, by blocks of rows:
// what puts them back (PutBack).
struct VoidedPixel {
   int64_t at;
   double value;
};
using VoidedPixels = std::vector<std::vector<VoidedPixel>>;
void PutBack(const VoidedPixels& voided, const Pixels& T);

// The regions of a vector field's data, Vx masked by Vy's voids (a pixel is data where both
// hold data), labelled by blocks of rows that the caller shares out beside work of its own;
// then what DespeckleWhileSeveral does to a map holding Vx so masked, with its removal left
// to the caller's choice of pixels.
class FieldRegions {
public:
   FieldRegions(const ConstPixels& X, const ConstPixels& Y);
   ~FieldRegions();
   // The blocks of rows labelled apart.
   const LineBlocks& Blocks() const;
   // Labels block b; distinct blocks may be labelled at once.
   void Label(int b);
   // Label(b), read from a copy of Vx masked that holds the block's rows.
   void LabelCopy(int b, const ConstPixels& copy);
   // Once every block is labelled, in one thread: what DespeckleWhileSeveral(map, first, next,
   // left) leaves in left, returned, with the entries its calls add counted into map. The
   // pixels they void are voided by Remove.
   Int_t Despeckle(Map2D& map, Int_t first, Int_t (*next)(Int_t));
   // After Despeckle: the pixels its calls void voided in T, but for those of kept; with
   // voided, their contents are kept there first.
   void Remove(const Pixels& T, const PixelBox& kept, VoidedPixels* voided = nullptr) const;

private:
   struct State;
   std::unique_ptr<State> state_;
};

} // namespace Map2DDetail

#endif
