// Centring, levelling and normalising.
#include "Map2DInternal.h"

using namespace Map2DDetail;

Map2D& Map2D::Center() { return *this; } // PLACEHOLDER
Map2D& Map2D::Level() { return *this; } // PLACEHOLDER
Map2D& Map2D::Normalize() { return *this; } // PLACEHOLDER
