// Pictures: a map drawn (COLZ, voids blank, over the data's range) into a PNG file.
#include "Map2DIOInternal.h"

#include "Map2D.h"
#include "Map2DMessages.h"

#include <TCanvas.h>
#include <TDirectory.h>
#include <TError.h>
#include <TH2.h>
#include <TROOT.h>
#include <TSystem.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

using Map2DMessages::ReportError;
using namespace Map2DIO::detail;

namespace Map2DIO {

bool WritePNG(const Map2D& map, const std::string& file)
{
   const char* op = "WritePNG";
   Output out(op, file, "the picture could not be written.");
   if (!out.Ok()) return false;
   TDirectory::TContext keepCurrentDirectory;
   NoDirectoryAdd detached;
   const Bool_t batch = gROOT->IsBatch();
   gROOT->SetBatch(kTRUE); // a picture in a file, never a window
   bool drawn = false;
   {
      QuietROOT quiet(kFatal); // no "Info in <TCanvas::Print>: png file ... created"
      TCanvas canvas("map2d_picture", map.GetTitle(), 800, 640);
      canvas.SetLeftMargin(0.12);
      canvas.SetRightMargin(0.17);
      canvas.SetBottomMargin(0.12);
      TH2D picture(map);
      picture.SetDirectory(nullptr);
      picture.SetStats(kFALSE);
      ShowDataRange(picture);
      picture.GetZaxis()->SetTitleOffset(1.4);
      picture.Draw("COLZ");
      SilencedStderr silenced;                 // libAfterImage's own complaints; the line below says it
      canvas.Print(out.Path().c_str(), "png"); // the format whatever the extension's case
      FileStat_t st;
      drawn = gSystem->GetPathInfo(out.Path().c_str(), st) == 0 && st.fSize > 0 && PictureComplete(out.Path());
   }
   gROOT->SetBatch(batch);
   if (!drawn) {
      ReportError(op, "%s: the picture could not be written.", file.c_str());
      return false;
   }
   return out.Commit();
}

namespace detail {

void ShowDataRange(TH2D& h)
{
   double lo = HUGE_VAL, hi = -HUGE_VAL;
   for (int j = 1; j <= h.GetNbinsY(); ++j)
      for (int i = 1; i <= h.GetNbinsX(); ++i) {
         const double z = h.GetBinContent(i, j);
         if (z != 0 && std::isfinite(z)) lo = std::min(lo, z), hi = std::max(hi, z);
      }
   if (!(lo < hi)) return;
   h.SetMinimum(lo);
   h.SetMaximum(hi);
}

bool PictureComplete(const std::string& file)
{
   static const unsigned char head[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
   static const unsigned char tail[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
   FILE* f = fopen(file.c_str(), "rb");
   if (!f) return false;
   unsigned char first[8], last[12];
   const bool whole = fread(first, 1, 8, f) == 8 && memcmp(first, head, 8) == 0 && fseek(f, -12, SEEK_END) == 0 &&
                      fread(last, 1, 12, f) == 12 && memcmp(last, tail, 12) == 0;
   fclose(f);
   return whole;
}

} // namespace detail
} // namespace Map2DIO
