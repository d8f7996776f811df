// Comparison and projection: correlation and the value histogram.
#include "Map2DInternal.h"
#include <TH1D.h>

using namespace Map2DDetail;

Double_t Map2D::Correlation(const Map2D*, Double_t) const { return 0; } // PLACEHOLDER
TH1D& Map2D::Profile(const char*, const char*, Int_t, Double_t, Double_t) { return *(TH1D*)nullptr; } // PLACEHOLDER
