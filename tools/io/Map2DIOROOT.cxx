// ROOT files: a TH2 read from a file (in the reader child) or converted, a map written as a
// plain TH2D.
#include "Map2DIOInternal.h"

#include "Map2D.h"
#include "Map2DMessages.h"
#include "Map2DPixels.h"

#include <TArray.h>
#include <TClass.h>
#include <TError.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH2.h>
#include <TH2Poly.h>
#include <TKey.h>
#include <TList.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using Map2DMessages::ReportError;
using Map2DMessages::ReportWarning;
using namespace Map2DIO;
using namespace Map2DIO::detail;

namespace {
// In the reader child: the histogram named object (or the file's only TH2) as a map.
Map2D* ReadROOTHere(const std::string& file, const std::string& object, const ReadOptions& options);
bool EdgesIntact(const TAxis& a);
bool UniformAxis(const TAxis& a);
bool IsTH2(const char* className);
std::vector<std::string> TH2Names(TFile& f);
std::string Joined(const std::vector<std::string>& names);
Map2D* ConvertTH2(const char* op, const std::string& where, const TH2& h, const ReadOptions& options);
} // namespace

namespace Map2DIO {

Map2D* ReadROOT(const std::string& file, const std::string& object, const ReadOptions& options)
{
   const int fd = OpenRegularInput("ReadROOT", file); // no FIFO, device or folder reaches ROOT
   if (fd < 0) return nullptr;
   close(fd);
   return ReadInChildProcess("ReadROOT", file, options, [&] { return ReadROOTHere(file, object, options); });
}

Map2D* FromTH2(const TH2& h, const ReadOptions& options)
{
   return ConvertTH2("FromTH2", "", h, options);
}

bool WriteROOT(const Map2D& map, const std::string& file, const std::string& key, const std::string& mode)
{
   const char* op = "WriteROOT";
   if (mode != "RECREATE" && mode != "UPDATE" && mode != "NEW" && mode != "CREATE") {
      ReportError(op, "%s: the mode must be RECREATE, UPDATE, NEW or CREATE (got '%s').", file.c_str(), mode.c_str());
      return false;
   }
   const char* unopened = "cannot be opened for writing as a ROOT file.";
   const bool exclusive = mode == "NEW" || mode == "CREATE";
   if (exclusive && access(file.c_str(), F_OK) == 0) {
      ReportError(op, "%s: %s", file.c_str(), unopened);
      return false;
   }
   // The file is written as a copy beside it (the old file's content first when updating),
   // which replaces it only once complete.
   Output out(op, file, unopened);
   if (!out.Ok() || (mode == "UPDATE" && !out.CopyTarget())) return false;
   struct stat copied;
   const bool update = stat(out.Path().c_str(), &copied) == 0 && copied.st_size > 0;
   // No directory is current in this thread while the copy is made, so it joins none whatever
   // TH1::AddDirectory says (gDirectory is per thread; the switch is every thread's and stays
   // as it is); the caller's current directory is current again afterwards.
   TDirectory::TContext noDirectory(nullptr);
   QuietROOT quiet(QuietROOT::kEveryMessage);
   // A plain TH2D, so that the file reads without this library.
   TH2D plain(map);
   plain.SetDirectory(nullptr);
   const std::string name = key.empty() ? std::string(map.GetName()) : key;
   plain.SetName(name.c_str());
   std::unique_ptr<TFile> f(TFile::Open(out.Path().c_str(), update ? "UPDATE" : "RECREATE"));
   if (!f || f->IsZombie() || !f->IsWritable()) {
      ReportError(op, "%s: %s", file.c_str(), unopened);
      return false;
   }
   const Int_t bytes = f->WriteTObject(&plain, name.c_str(), "Overwrite");
   f->Close();
   if (quiet.ErrorSeen() || f->TestBit(TFile::kWriteError)) {
      ReportError(op, "%s: writing failed (ROOT could not write all of it; is the disk full?).", file.c_str());
      return false;
   }
   if (bytes <= 0) {
      ReportError(op, "%s: writing '%s' failed.", file.c_str(), name.c_str());
      return false;
   }
   return out.Commit(exclusive);
}

} // namespace Map2DIO

namespace {

Map2D* ReadROOTHere(const std::string& file, const std::string& object, const ReadOptions& options)
{
   const char* op = "ReadROOT";
   TDirectory::TContext keepCurrentDirectory;
   QuietROOT quiet(kFatal);
   std::unique_ptr<TFile> f;
   std::unique_ptr<TObject> obj;
   std::vector<std::string> names;
   std::string name = object;
   {
      SilencedStderr silenced;
      f.reset(TFile::Open(file.c_str(), "READ"));
      if (f && !f->IsZombie()) {
         if (name.empty()) names = TH2Names(*f);
         if (name.empty() && names.size() == 1) name = names.front();
         if (!name.empty()) obj.reset(f->Get(name.c_str()));
      }
   }
   // A histogram read joins the file's list when TH1::AddDirectory is on: detached here, it is
   // ours and outlives the file. Any other object the file keeps in its own list (a tree, say)
   // is the file's to delete.
   TObject* found = obj.get();
   if (TH1* read = dynamic_cast<TH1*>(found)) read->SetDirectory(nullptr);
   if (found && f->GetList()->FindObject(found)) obj.release();
   if (!f || f->IsZombie()) {
      ReportError(op, "%s: cannot be opened as a ROOT file.", file.c_str());
      return nullptr;
   }
   if (name.empty()) {
      if (names.empty())
         ReportError(op, "%s: holds no TH2 at its top level.", file.c_str());
      else
         ReportError(op, "%s: holds %zu TH2 objects (%s); name the one to read.", file.c_str(), names.size(),
                     Joined(names).c_str());
      return nullptr;
   }
   if (!found) {
      ReportError(op, "%s: has no object named '%s'.", file.c_str(), name.c_str());
      return nullptr;
   }
   const TH2* h = dynamic_cast<const TH2*>(found);
   if (!h) {
      ReportError(op, "%s: '%s' is a %s, not a 2-D histogram.", file.c_str(), name.c_str(), found->ClassName());
      return nullptr;
   }
   Map2D* map = ConvertTH2(op, file + ": ", *h, options);
   // A map read from a file ROOT had to recover is said to be so (a refusal is its one line).
   if (map && f->TestBit(TFile::kRecovered))
      ReportWarning(op, "%s: was not closed properly (cut short?); ROOT recovered %d keys from it.", file.c_str(),
                    f->GetNkeys());
   return map;
}

// A damaged file can declare bin edges that do not match the bin count.
bool EdgesIntact(const TAxis& a)
{
   return !a.IsVariableBinSize() || a.GetXbins()->GetSize() == a.GetNbins() + 1;
}

bool UniformAxis(const TAxis& a)
{
   if (!a.IsVariableBinSize()) return true;
   const double w = a.GetBinWidth(1);
   for (int k = 2; k <= a.GetNbins(); ++k)
      if (std::fabs(a.GetBinWidth(k) - w) > 1e-9 * std::fabs(w)) return false;
   return true;
}

bool IsTH2(const char* className)
{
   TClass* c = TClass::GetClass(className, kTRUE, kTRUE);
   return c && c->InheritsFrom(TH2::Class());
}

// The names of the TH2 objects at the top level of a file (one per name, cycles merged).
std::vector<std::string> TH2Names(TFile& f)
{
   std::vector<std::string> names;
   TIter next(f.GetListOfKeys());
   while (TKey* key = static_cast<TKey*>(next())) {
      if (!IsTH2(key->GetClassName())) continue;
      if (std::find(names.begin(), names.end(), key->GetName()) == names.end()) names.push_back(key->GetName());
   }
   return names;
}

std::string Joined(const std::vector<std::string>& names)
{
   std::string all;
   for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
   return all;
}

// A map holding the pixels of any TH2 with bins of equal width (the outside ring is not
// copied); where prefixes the messages ("file: ").
Map2D* ConvertTH2(const char* op, const std::string& where, const TH2& h, const ReadOptions& options)
{
   if (h.InheritsFrom(TH2Poly::Class())) {
      ReportError(op, "%s'%s' is a TH2Poly, whose bins are no regular grid.", where.c_str(), h.GetName());
      return nullptr;
   }
   const TAxis &ax = *h.GetXaxis(), &ay = *h.GetYaxis();
   if (!EdgesIntact(ax) || !EdgesIntact(ay)) {
      ReportError(op, "%s'%s' is damaged: its bin edges do not match its bin counts.", where.c_str(), h.GetName());
      return nullptr;
   }
   if (!UniformAxis(ax) || !UniformAxis(ay)) {
      ReportError(op, "%s'%s' has bins of unequal width; a map needs a regular grid.", where.c_str(), h.GetName());
      return nullptr;
   }
   const Region r{ax.GetXmin(), ax.GetXmax(), ay.GetXmin(), ay.GetXmax()};
   if (!LimitsUsable(r)) {
      ReportError(op, "%s'%s' has axis limits that are not finite or not increasing.", where.c_str(), h.GetName());
      return nullptr;
   }
   const int nx = ax.GetNbins(), ny = ay.GetNbins();
   if (!GridAllowed(op, where + "'" + h.GetName() + "'", nx, ny)) return nullptr;
   // The cells a file stores are counted apart from its axes: they must agree.
   const TArray* cells = dynamic_cast<const TArray*>(&h);
   const long long needed = (long long)(nx + 2) * (ny + 2);
   if (!cells || cells->GetSize() != needed || h.GetNcells() != needed) {
      ReportError(op, "%s'%s' is damaged: it holds %d cells where its axes need %lld.", where.c_str(), h.GetName(),
                  cells ? cells->GetSize() : 0, needed);
      return nullptr;
   }
   Map2D* map = NewMap(ChooseName(options, h.GetName()), options.title.empty() ? FullTitle(h) : options.title, nx,
                       r.xmin, r.xmax, ny, r.ymin, r.ymax);
   Map2DPixels::Pixels P = Map2DPixels::PixelsOf(*map);
   const TH2D* dense = h.IsA() == TH2D::Class() ? static_cast<const TH2D*>(&h) : nullptr;
   long long writes = 0;
   for (int j = 1; j <= ny; ++j) {
      double* row = P.Row(j);
      for (int i = 1; i <= nx; ++i)
         writes += Store(row[i], dense ? dense->GetArray()[i + (nx + 2) * j] : h.GetBinContent(i, j), options);
   }
   Written(*map, writes);
   return map;
}

} // namespace
