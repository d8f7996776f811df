// Pictures: a map drawn (COLZ, voids blank, over the data's range) into a PNG file.
#include "Map2DIOInternal.h"

#include "Map2D.h"
#include "Map2DMessages.h"

#include <TCanvas.h>
#include <TDirectory.h>
#include <TError.h>
#include <TH2.h>
#include <TImage.h>
#include <TROOT.h>
#include <TVirtualPad.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

using Map2DMessages::ReportError;
using namespace Map2DIO::detail;

namespace {
// The map's picture as the bytes of a PNG file (empty when ROOT could not draw it).
std::string DrawPicture(const Map2D& map);
// "map2d_picture", or "map2d_picture_<n>" when a canvas of the user's has that name: a new
// canvas deletes any other of its name.
std::string FreeCanvasName();
} // namespace

namespace Map2DIO {

bool WritePNG(const Map2D& map, const std::string& file)
{
   const char* op = "WritePNG";
   Output out(op, file, "the picture could not be written.");
   if (!out.Ok()) return false;
   // The picture is encoded in memory and written here, so a full disk is this call's error
   // line, not a complaint of libpng's on standard error.
   const std::string png = DrawPicture(map);
   FILE* stream = png.empty() ? nullptr : out.Stream();
   const bool written = stream && fwrite(png.data(), 1, png.size(), stream) == png.size() && fflush(stream) == 0 &&
                        PictureComplete(out.Path());
   if (!written) {
      ReportError(op, "%s: the picture could not be written.", file.c_str());
      out.Abandon();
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

namespace {

// ROOT draws through state of the whole process (the off-screen painter gVirtualPS, the list
// of canvases, the colours, libAfterImage's encoder): one picture at a time, in any thread.
std::mutex gDrawing;

std::string DrawPicture(const Map2D& map)
{
   std::lock_guard<std::mutex> one(gDrawing);
   // Drawn off screen, never in a window: ROOT does that in batch mode only, which is the
   // process's; switched on for the picture only when the caller has it off.
   const bool batch = gROOT->IsBatch();
   if (!batch) gROOT->SetBatch(kTRUE);
   std::string png;
   {
      TDirectory::TContext noDirectory(nullptr); // the copy below joins no directory
      TVirtualPad::TContext keepCurrentPad;      // the caller's pad is current again afterwards
      QuietROOT quiet(kFatal);                   // the caller hears this library's line instead
      TCanvas canvas(FreeCanvasName().c_str(), map.GetTitle(), 800, 640);
      canvas.SetLeftMargin(0.12);
      canvas.SetRightMargin(0.17);
      canvas.SetBottomMargin(0.12);
      TH2D picture(map);
      picture.SetDirectory(nullptr);
      picture.SetStats(kFALSE);
      ShowDataRange(picture);
      picture.GetZaxis()->SetTitleOffset(1.4);
      picture.Draw("COLZ");
      std::unique_ptr<TImage> image(TImage::Create());
      if (image) {
         image->FromPad(&canvas);
         char* bytes = nullptr;
         int size = 0;
         image->GetImageBuffer(&bytes, &size, TImage::kPng);
         if (bytes && size > 0) png.assign(bytes, size_t(size));
         free(bytes); // libAfterImage's, from malloc
      }
   }
   if (!batch) gROOT->SetBatch(kFALSE);
   return png;
}

std::string FreeCanvasName()
{
   std::string name = "map2d_picture";
   for (int n = 2; gROOT->GetListOfCanvases()->FindObject(name.c_str()); ++n)
      name = "map2d_picture_" + std::to_string(n);
   return name;
}

} // namespace
