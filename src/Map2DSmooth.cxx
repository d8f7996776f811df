// Gaussian smearing and void filling.
#include "Map2DInternal.h"

using namespace Map2DDetail;

Map2D* Map2D::smear(double, double) { return this; } // PLACEHOLDER
Map2D& Map2D::Smear(double, double) { return *this; } // PLACEHOLDER
Map2D& Map2D::FillVoids() { return *this; } // PLACEHOLDER
