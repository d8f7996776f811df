// Field solvers.
#include "Map2DInternal.h"

using namespace Map2DDetail;

Bool_t Map2D::GreensFunction(Double_t, Double_t) { return 0; } // PLACEHOLDER
Double_t Map2D::PoissonIter(const Map2D*, const Map2D*) { return 0; } // PLACEHOLDER
Int_t Map2D::PoissonSolve(const Map2D*, const Map2D*) { return 0; } // PLACEHOLDER
Int_t Map2D::LaplaceSolve(const Map2D*) { return 0; } // PLACEHOLDER
