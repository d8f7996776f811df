// Speckle and spike removal.
#include "Map2DInternal.h"

using namespace Map2DDetail;

Int_t Map2D::Despeckle(Int_t) { return 0; } // PLACEHOLDER
Int_t Map2D::Despike(Double_t, Int_t) { return 0; } // PLACEHOLDER
