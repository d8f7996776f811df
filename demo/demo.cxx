// The main job's demo: builds a sample height map (a tilted, off-centre dome with holes,
// noise and a few spikes), runs the library's clean-up on it and draws before and after.
#include "Map2D.h"

#include <TCanvas.h>
#include <TROOT.h>
#include <TRandom3.h>
#include <TStyle.h>
#include <TSystem.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

int DataPixels(const Map2D& m)
{
   int n = 0;
   for (int i = 1; i <= m.GetNbinsX(); ++i)
      for (int j = 1; j <= m.GetNbinsY(); ++j) n += m.GetBinContent(i, j) != 0;
   return n;
}

void Draw(Map2D& m, const std::string& file)
{
   TCanvas c("c", m.GetTitle(), 800, 700);
   c.SetRightMargin(0.15);
   m.Draw("COLZ");
   c.SaveAs(file.c_str());
}

} // namespace

int main(int argc, char** argv)
{
   gROOT->SetBatch(kTRUE);
   gStyle->SetPalette(kBird);
   const std::string out = argc > 1 ? argv[1] : "demo";
   gSystem->mkdir(out.c_str(), kTRUE);

   // Height map on 128 x 96 pixels over 12.8 mm x 9.6 mm (z in micrometres).
   TH2D frame("sample", "sample surface;x [mm];y [mm];z [#mum]", 128, 0, 12.8, 96, 0, 9.6);
   Map2D map(frame);
   TRandom3 rng(12345);
   for (int i = 1; i <= 128; ++i)
      for (int j = 1; j <= 96; ++j) {
         const double x = map.GetXaxis()->GetBinCenter(i), y = map.GetYaxis()->GetBinCenter(j);
         const double r2 = (x - 7.0) * (x - 7.0) + (y - 5.2) * (y - 5.2);
         if (r2 > 16.0) continue; // outside the measured disc: void
         map.SetBinContent(i, j, 50 + 30 * std::exp(-r2 / 6) + 2 * x + rng.Gaus(0, 0.3));
      }
   map.Flood(0, 5.0, 4.0, 5.8, 4.8); // a hole where the instrument saw nothing
   printf("sample map: %d x %d pixels, %d data pixels\n", map.GetNbinsX(), map.GetNbinsY(), DataPixels(map));
   Draw(map, out + "/sample.png");

   Map2D& part = map.Resize(4.0, 2.0, 10.0, 8.0);
   part.SetTitle("resized to 4..10 mm x 2..8 mm;x [mm];y [mm];z [#mum]");
   printf("resized: %s, %d x %d pixels\n", part.GetName(), part.GetNbinsX(), part.GetNbinsY());
   Draw(part, out + "/resized.png");
   delete &part;

   Map2D shifted(map);
   shifted.Shift(-1.5, 0.75);
   shifted.SetTitle("shifted by (-1.5, 0.75) mm;x [mm];y [mm];z [#mum]");
   printf("shifted: %d data pixels\n", DataPixels(shifted));
   Draw(shifted, out + "/shifted.png");

   printf("pictures written to %s/\n", out.c_str());
   return 0;
}
