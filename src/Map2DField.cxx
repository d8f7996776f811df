// Vector-field operators: gradient, divergence and curl removal.
#include "Map2DInternal.h"

using namespace Map2DDetail;

Map2D& Map2D::Uncurl(const Map2D*, const Map2D*, Int_t) { return *this; } // PLACEHOLDER
Double_t Map2D::Divergence(const Map2D*, const Map2D*) { return 0; } // PLACEHOLDER
Int_t Map2D::Gradient(Map2D*, Map2D*) const { return 0; } // PLACEHOLDER
