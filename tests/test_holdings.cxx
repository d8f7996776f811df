// What a user holds survives every public operation: the directory each map belongs to (and
// its name there), the pixel array of every map kept (a pointer from GetArray() stays valid
// and shows the result), and the objects of the user's registered in the directories, whatever
// their names.
#include "TestUtil.h"

#include <TF1.h>
#include <TH1D.h>
#include <TMemFile.h>
#include <TROOT.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using testutil::MakeUnitMap;
using testutil::StderrCapture;
using testutil::StdoutCapture;

namespace {

// A disc of data with a gentle slope, voids around it and a hole inside.
double Disc(int i, int j)
{
   const double di = i - 12.5, dj = j - 10.5;
   const double r2 = di * di + dj * dj;
   if (r2 > 64 || (std::fabs(di) < 1 && std::fabs(dj) < 1)) return 0;
   return 1 + 0.25 * i + 0.125 * j;
}

struct Operation {
   const char* name;
   // Runs the operation on m, with a and b as the maps passed in; deletes what it hands out.
   std::function<void(Map2D& m, Map2D& a, Map2D& b)> run;
};

const std::vector<Operation>& Operations()
{
   static const std::vector<Operation> operations = {
      {"Add", [](Map2D& m, Map2D& a, Map2D&) { m.Add(&a, 2.0); }},
      {"Add two", [](Map2D& m, Map2D& a, Map2D& b) { m.Add(&a, &b, 1.0, -1.0); }},
      {"Fill", [](Map2D& m, Map2D& a, Map2D&) { m.Fill(&a); }},
      {"Flood", [](Map2D& m, Map2D&, Map2D&) { m.Flood(3, 2, 2, 6, 6); }},
      {"FillVoids", [](Map2D& m, Map2D&, Map2D&) { m.FillVoids(); }},
      {"Smear", [](Map2D& m, Map2D&, Map2D&) { m.Smear(1.5, 1); }},
      {"Shift up", [](Map2D& m, Map2D&, Map2D&) { m.Shift(1.25, 2.5, 0.5); }},
      {"Shift down", [](Map2D& m, Map2D&, Map2D&) { m.Shift(-3.75, -1.5, 0); }},
      {"Shift out", [](Map2D& m, Map2D&, Map2D&) { m.Shift(100, 0, 0); }},
      {"Center", [](Map2D& m, Map2D&, Map2D&) { m.Center(); }},
      {"Level", [](Map2D& m, Map2D&, Map2D&) { m.Level(); }},
      {"Normalize", [](Map2D& m, Map2D&, Map2D&) { m.Normalize(); }},
      {"Rotate turn", [](Map2D& m, Map2D&, Map2D&) { m.Rotate(0, 0, 17, 1); }},
      {"Rotate tilt", [](Map2D& m, Map2D&, Map2D&) { m.Rotate(30, 0.01, 5, 1); }},
      {"Rescale stretch", [](Map2D& m, Map2D&, Map2D&) { m.Rescale(1.5, 1.25, 2); }},
      {"Rescale shrink", [](Map2D& m, Map2D&, Map2D&) { m.Rescale(0.5, 0.75, 1); }},
      {"Rescale mirror", [](Map2D& m, Map2D&, Map2D&) { m.Rescale(-1, -1.5, 1); }},
      {"Mask", [](Map2D& m, Map2D& a, Map2D&) { m.Mask(&a, 1, 2.0); }},
      {"Resize", [](Map2D& m, Map2D&, Map2D&) { delete &m.Resize(2, 2, 10, 9); }},
      {"ZeroSuppress", [](Map2D& m, Map2D&, Map2D&) { m.ZeroSuppress(3); }},
      {"Despeckle", [](Map2D& m, Map2D&, Map2D&) { m.Despeckle(5); }},
      {"Despike", [](Map2D& m, Map2D&, Map2D&) { m.Despike(0.5, 2); }},
      {"Correlation", [](Map2D& m, Map2D& a, Map2D&) { m.Correlation(&a, 1); }},
      {"TotalCurl",
       [](Map2D& m, Map2D& a, Map2D& b) {
          Map2D* silhouette = nullptr;
          m.TotalCurl(&a, &b, &silhouette);
          delete silhouette;
       }},
      {"GetSilhouette", [](Map2D& m, Map2D&, Map2D&) { m.GetSilhouette(); }},
      {"Curl", [](Map2D& m, Map2D& a, Map2D& b) { m.Curl(&a, &b); }},
      {"Uncurl", [](Map2D& m, Map2D& a, Map2D& b) { m.Uncurl(&a, &b, 0); }},
      {"Divergence", [](Map2D& m, Map2D& a, Map2D& b) { m.Divergence(&a, &b); }},
      {"Gradient", [](Map2D& m, Map2D& a, Map2D& b) { m.Gradient(&a, &b); }},
      // Sources near the edge: the free-space function, without the patch's decomposition.
      {"GreensFunction", [](Map2D& m, Map2D&, Map2D&) { m.GreensFunction(1.5, 12.5); }},
      {"PoissonIter", [](Map2D& m, Map2D& a, Map2D& b) { m.PoissonIter(&a, &b); }},
      {"LaplaceSolve", [](Map2D& m, Map2D&, Map2D&) { m.LaplaceSolve(); }},
      {"PoissonSolve", [](Map2D& m, Map2D& a, Map2D& b) { m.PoissonSolve(&a, &b); }},
      {"Profile", [](Map2D& m, Map2D&, Map2D&) { delete &m.Profile("holdings_profile"); }},
   };
   return operations;
}

// The three maps of a case: this map, and the two passed in (for b a few samples in the
// second row, so that the solvers have few samples and sources near the edge).
struct Maps {
   std::unique_ptr<Map2D> m, a, b;
   Maps()
      : m(MakeUnitMap("heights", 24, 20, Disc)),
        a(MakeUnitMap("other", 24, 20, [](int i, int j) { return Disc(j + 2, i - 2) * 0.5; })),
        b(MakeUnitMap("samples", 24, 20, [](int i, int j) { return (i % 7 == 3 && j == 2) ? 1.0 : 0.0; }))
   {}
   std::vector<Map2D*> All() const { return {m.get(), a.get(), b.get()}; }
};

// Objects of the user's under the names the library's work maps carry.
struct TheirObjects {
   std::vector<std::unique_ptr<TH1D>> histograms;
   std::unique_ptr<TF1> spot; // functions join gROOT's list of functions, one per name
   TDirectory* where;
   TheirObjects(TDirectory* dir, bool withFunction) : where(dir)
   {
      TDirectory::TContext here(dir);
      for (const std::string& name : Map2D::WorkMapNames())
         if (name != "spot") histograms.emplace_back(new TH1D(name.c_str(), "theirs", 3, 0, 3));
      if (withFunction) spot.reset(new TF1("spot", "x*x", 0, 1));
   }
   void ExpectAlive(const std::string& what) const
   {
      for (const auto& h : histograms) {
         EXPECT_EQ(where->GetList()->FindObject(h->GetName()), h.get()) << what << ": " << h->GetName();
         EXPECT_EQ(h->GetDirectory(), where) << what << ": " << h->GetName();
      }
      if (spot) EXPECT_EQ(gROOT->GetListOfFunctions()->FindObject("spot"), spot.get()) << what;
   }
};

// Runs op with the messages and report lines it writes out of the way.
void RunQuietly(const Operation& op, Maps& maps)
{
   StderrCapture err;
   StdoutCapture out;
   op.run(*maps.m, *maps.a, *maps.b);
}

struct Held {
   Map2D* map;
   TDirectory* directory;
   int index;
   const double* pixels;
};

std::vector<Held> Hold(const Maps& maps)
{
   std::vector<Held> held;
   for (Map2D* m : maps.All()) {
      TDirectory* d = m->GetDirectory();
      held.push_back({m, d, d ? d->GetList()->IndexOf(m) : -1, m->GetArray()});
   }
   return held;
}

void ExpectHeld(const std::vector<Held>& held, const std::string& what)
{
   for (const Held& h : held) {
      const std::string at = what + ", map " + h.map->GetName();
      EXPECT_EQ(h.map->GetDirectory(), h.directory) << at;
      if (h.directory) {
         EXPECT_EQ(h.directory->GetList()->IndexOf(h.map), h.index) << at;
         EXPECT_EQ(h.directory->GetList()->FindObject(h.map->GetName()), h.map) << at;
      }
      // The same array, showing what the map holds.
      ASSERT_EQ(h.map->GetArray(), h.pixels) << at;
      const int nx = h.map->GetNbinsX(), ny = h.map->GetNbinsY();
      for (int j = 0; j <= ny + 1; ++j)
         for (int i = 0; i <= nx + 1; ++i)
            ASSERT_EQ(h.pixels[i + (nx + 2) * j], h.map->GetBinContent(i, j)) << at << " pixel " << i << "," << j;
   }
}

} // namespace

TEST(Holdings, MapsStayInTheirFileWithAnotherDirectoryCurrent)
{
   for (const Operation& op : Operations()) {
      TMemFile file("holdings.root", "RECREATE");
      Maps maps; // made while the file is current: they belong to it
      ASSERT_EQ(maps.m->GetDirectory(), &file);
      TheirObjects inFile(&file, true), inRoot(gROOT, false);
      gROOT->cd();
      const int inFileBefore = file.GetList()->GetSize(), inRootBefore = gROOT->GetList()->GetSize();
      const auto held = Hold(maps);
      RunQuietly(op, maps);
      ExpectHeld(held, op.name);
      EXPECT_EQ(file.GetList()->GetSize(), inFileBefore) << op.name;
      EXPECT_EQ(gROOT->GetList()->GetSize(), inRootBefore) << op.name;
      inFile.ExpectAlive(op.name);
      inRoot.ExpectAlive(op.name);
      maps = Maps(); // deleted while the file lives
      gROOT->cd();
   }
}

TEST(Holdings, MapsInNoDirectoryStayInNone)
{
   const Bool_t joined = TH1::AddDirectoryStatus();
   TH1::AddDirectory(kTRUE);
   TheirObjects registered(gROOT, true);
   for (const Operation& op : Operations()) {
      // Made while histograms join no directory, called with that off and on.
      for (bool adding : {false, true}) {
         TH1::AddDirectory(kFALSE);
         Maps maps;
         ASSERT_EQ(maps.m->GetDirectory(), nullptr);
         TH1::AddDirectory(adding);
         const int inRootBefore = gROOT->GetList()->GetSize();
         const auto held = Hold(maps);
         RunQuietly(op, maps);
         const std::string what = std::string(op.name) + (adding ? " (adding)" : " (not adding)");
         ExpectHeld(held, what);
         EXPECT_EQ(gROOT->GetList()->GetSize(), inRootBefore) << what;
         registered.ExpectAlive(what);
      }
   }
   TH1::AddDirectory(joined);
}
