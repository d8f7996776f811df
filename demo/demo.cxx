// The map2d pipeline of `make demo`, written out in C++: read a map file, run the clean-up
// operations in order, and draw the map before and after. A starting point for a program of
// one's own (link it against libMap2DIO and libMap2D):
//
//   ./map2d-demo data/sample.xyz build/demo/by-hand.png
#include "Map2D.h"
#include "Map2DIO.h"

#include <TCanvas.h>
#include <TROOT.h>
#include <TStyle.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
   const char* input = argc > 1 ? argv[1] : "data/sample.xyz";
   const char* picture = argc > 2 ? argv[2] : "by-hand.png";
   gROOT->SetBatch(kTRUE);
   gStyle->SetPalette(kBird);
   gStyle->SetNumberContours(255);

   std::unique_ptr<Map2D> map(Map2DIO::ReadXYZ(input)); // NaN in the file become voids
   if (!map) return 1;                                  // the reader has said why
   Map2D before(*map);

   map->Despeckle(10);                                         // void islands of up to 10 pixels
   const int spikes = map->Despike(5, 3);                      // replace spikes more than 5 above their 7 x 7 window
   map->FillVoids();                                           // fill the voids from the data around them
   map->RemovePolynomial(1, 1);                                // take out the tilt: the plane fitted to the data
   map->Level();                                               // turn the data's first-to-last column line level
   map->Center();                                              // move the data's centroid to the middle
   map->Smear(0.05, 0.05);                                     // Gaussian smoothing, widths in axis units
   const Map2D::SurfaceParameters p = map->HeightParameters(); // ISO 25178-2, from the mean
   printf("%s: %d x %d pixels, %d spikes replaced, Sa %.4g, Sq %.4g, Sz %.4g\n", input, map->GetNbinsX(),
          map->GetNbinsY(), spikes, p.Sa, p.Sq, p.Sz);

   TCanvas canvas("canvas", "before and after", 1500, 640);
   canvas.Divide(2, 1);
   canvas.cd(1)->SetRightMargin(0.17);
   before.Draw("COLZ");
   canvas.cd(2)->SetRightMargin(0.17);
   map->Draw("COLZ");
   canvas.SaveAs(picture);
   return 0;
}
