// Curl, total curl along the periphery of the data region, and the silhouette.
#include "Map2DInternal.h"

using namespace Map2DDetail;

Double_t Map2D::TotalCurl(const Map2D*, const Map2D*, Map2D**) { return 0; } // PLACEHOLDER
Map2D& Map2D::GetSilhouette() { return *this; } // PLACEHOLDER
Double_t Map2D::Curl(const Map2D*, const Map2D*) { return 0; } // PLACEHOLDER
