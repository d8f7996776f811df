// map2d: runs a pipeline of Map2D operations over a batch of map files, prints one summary
// line per map, draws each map before and after, and stores the results in one ROOT file.
//
//   map2d run --despeckle 10 --despike 5,3 --fill-voids --level --center --smear 0.05,0.05
//             --png out/ --root out/results.root inputs/*.xyz
//
// Steps run in the order given, each calling the Map2D operation of the same name. With -j N
// the maps are processed by N worker processes at once (each map in a process of its own, so a
// crash is one failed map, with -j 1 as well); the outputs are the
// same as with -j 1, as each map is processed alone and the results are written in input order.
#include "Map2D.h"
#include "Map2DIO.h"
#include "Map2DIOInternal.h"

#include <RVersion.h>
#include <TBufferFile.h>
#include <TCanvas.h>
#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TH2D.h>
#include <TNamed.h>
#include <TObjArray.h>
#include <TObjString.h>
#include <TROOT.h>
#include <TStyle.h>
#include <TSystem.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const char* kUsage =
   "usage: map2d run [steps] [outputs] [input options] FILE...\n"
   "       map2d convert [input options] IN OUT\n"
   "       map2d info [input options] FILE...\n"
   "       map2d --help | --version\n"
   "\n"
   "Inputs (by name): .xyz (x y z points on a regular grid), .root or file.root:name (a TH2),\n"
   ".gwy or file.gwy:N (Gwyddion, channel N), .x3p (ISO 5436-2, in metres), any other name a\n"
   "matrix of z (one line per row, the first at the lowest y) when --region is given or the\n"
   "file names its region, else an XYZ list; - is standard input (text).\n"
   "\n"
   "Steps, run in the order given, each the Map2D operation of the same name:\n"
   "  --despeckle N            Despeckle(N): void regions of at most N pixels\n"
   "  --despike H[,R]          Despike(H, R): replace spikes higher than H (window 2R+1, R = 3)\n"
   "  --fill-voids             FillVoids()\n"
   "  --level                  Level()\n"
   "  --center                 Center()\n"
   "  --normalize              Normalize(): display range to the data's extremes\n"
   "  --smear SX[,SY]          Smear(SX, SY) (SY = SX), widths in axis units\n"
   "  --shift DX,DY[,DZ]       Shift(DX, DY, DZ)\n"
   "  --rescale SX,SY[,SZ]     Rescale(SX, SY, SZ)\n"
   "  --rotate PHI,THETA,PSI   Rotate(PHI, THETA, PSI) in degrees\n"
   "  --zero-suppress T[,Z]    ZeroSuppress(T, Z)\n"
   "  --flood V[,X1,Y1,X2,Y2]  Flood(V, X1, Y1, X2, Y2) (no bounds: the whole map)\n"
   "  --resize X1,Y1,X2,Y2     Resize(X1, Y1, X2, Y2): crop or extend to a region\n"
   "  --remove-form X[,Y]      RemovePolynomial(X, Y) (Y = X): subtract the fitted polynomial\n"
   "\n"
   "Outputs:\n"
   "  --png DIR                a picture per map, before and after (DIR/<name>.png)\n"
   "  --root FILE              the results (and the inputs, under input/) in one ROOT file\n"
   "  --reference FILE         report each result's correlation with this map\n"
   "  --contrast C             the weight of voids in that correlation (default 1)\n"
   "  --parameters             add the result's height parameters (Sa ... Sz) to its line\n"
   "  -j N, --jobs N           process N maps at once, in N worker processes (each map's line\n"
   "                           as soon as it and the maps before it are done)\n"
   "  --threads N              ROOT's implicit multithreading with N threads inside each map's\n"
   "                           steps (results the same whatever N); -j times N is kept within\n"
   "                           the machine's cores unless --oversubscribe\n"
   "\n"
   "Input options:\n"
   "  --region XMIN,XMAX,YMIN,YMAX   the region of matrix files (pixel edges)\n"
   "  --top-row-first          matrix files list the row at the highest y first\n"
   "  --no-data V              values equal to V become voids (NaN always does)\n"
   "  --keep-nan               NaN values stay data instead of becoming voids\n"
   "  --gwy-mask-voids         Gwyddion files: pixels under the channel's mask become voids\n"
   "  --skip-rows N            text files: skip the first N lines (headers that are not\n"
   "                           '#' comments)\n"
   "  --units XY,Z             axis titles \"x [XY]\", \"y [XY]\", \"z [Z]\" where a file names none\n"
   "\n"
   "Output options of convert (the format by OUT's extension, in any case: .xyz, .root or\n"
   "file.root:name, .gwy, .txt/.dat/.asc (a matrix), .csv (a matrix with commas), .png (the\n"
   "map's picture), .x3p (lengths in metres); any other extension is an error):\n"
   "  --void-as-nan            text outputs write voids as nan (read back as voids)\n"
   "  --format EXT             the format of OUT whatever its name (for - : xyz, txt or csv)\n"
   "FILE, IN and OUT may be - for standard input or output (text formats; OUT - is an XYZ list\n"
   "unless --format says otherwise).\n"
   "\n"
   "Each map gets one summary line: its grid, data pixels before and after, voids filled,\n"
   "spikes replaced, regions of data left, and the correlation with the reference. A file that\n"
   "cannot be read is reported and skipped; the exit status is 1 if any map failed, 2 for a\n"
   "command-line error.\n";

// ---- Command line ---------------------------------------------------------------------------

enum class Op { Despeckle, Despike, FillVoids, Level, Center, Normalize, Smear, Shift, Rescale, Rotate,
                ZeroSuppress, Flood, Resize, RemoveForm };

struct StepKind {
   const char* option;
   Op op;
   size_t minArgs, maxArgs;
};

// Each step option, the operation it runs and how many comma-separated numbers it takes.
const StepKind kSteps[] = {
   {"despeckle", Op::Despeckle, 1, 1},   {"despike", Op::Despike, 1, 2},   {"fill-voids", Op::FillVoids, 0, 0},
   {"level", Op::Level, 0, 0},           {"center", Op::Center, 0, 0},     {"normalize", Op::Normalize, 0, 0},
   {"smear", Op::Smear, 1, 2},           {"shift", Op::Shift, 2, 3},       {"rescale", Op::Rescale, 2, 3},
   {"rotate", Op::Rotate, 3, 3},         {"zero-suppress", Op::ZeroSuppress, 1, 2},
   {"flood", Op::Flood, 1, 5},           {"resize", Op::Resize, 4, 4},
   {"remove-form", Op::RemoveForm, 1, 2},
};

struct Step {
   Op op;
   std::vector<double> args;
   std::string text; // as given, for messages and the record of the pipeline
};

struct Settings {
   std::string command;
   std::vector<Step> steps;
   std::vector<std::string> inputs;
   std::string pngDir, rootFile, reference;
   double contrast = 1;
   bool parameters = false; // the height parameters on each summary line
   int jobs = 1;
   int threads = 1;            // ROOT's implicit multithreading inside each map's steps when above 1
   bool oversubscribe = false; // -j times --threads may exceed the machine's cores
   bool hasRegion = false;
   Map2DIO::Region region{0, 0, 0, 0};
   Map2DIO::ReadOptions read;
   Map2DIO::WriteOptions write;
   std::string unitXY, unitZ;
};

[[noreturn]] void UsageError(const std::string& problem)
{
   fprintf(stderr, "map2d: %s\n(map2d --help shows the usage)\n", problem.c_str());
   exit(2);
}

bool ParseNumber(const std::string& text, double& value)
{
   char* end = nullptr;
   value = strtod(text.c_str(), &end);
   return !text.empty() && *end == '\0' && std::isfinite(value);
}

std::vector<double> ParseList(const std::string& option, const std::string& text)
{
   std::vector<double> values;
   size_t start = 0;
   for (;;) {
      const size_t comma = text.find(',', start);
      const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      double v;
      if (!ParseNumber(item, v)) UsageError("--" + option + ": '" + item + "' is not a finite number");
      values.push_back(v);
      if (comma == std::string::npos) break;
      start = comma + 1;
   }
   return values;
}

Settings ParseCommandLine(int argc, char** argv)
{
   Settings s;
   if (argc < 2) UsageError("no command given");
   s.command = argv[1];
   if (s.command == "--help" || s.command == "-h" || s.command == "help") {
      fputs(kUsage, stdout);
      exit(0);
   }
   if (s.command == "--version") {
      printf("map2d %s (ROOT %s)\n", MAP2D_VERSION, ROOT_RELEASE);
      exit(0);
   }
   if (s.command != "run" && s.command != "convert" && s.command != "info") UsageError("unknown command '" + s.command + "'");
   for (int k = 2; k < argc; ++k) {
      std::string arg = argv[k];
      if (arg == "--help" || arg == "-h") {
         fputs(kUsage, stdout);
         exit(0);
      }
      if (arg.size() < 2 || arg[0] != '-') {
         s.inputs.push_back(arg);
         continue;
      }
      std::string name = arg, value;
      bool hasValue = false;
      const size_t eq = arg.find('=');
      if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
         name = arg.substr(0, eq);
         value = arg.substr(eq + 1);
         hasValue = true;
      }
      const std::string bare = name.compare(0, 2, "--") == 0 ? name.substr(2) : name.substr(1);
      auto takeValue = [&]() -> std::string {
         if (hasValue) return value;
         if (k + 1 >= argc) UsageError(name + " needs a value");
         return argv[++k];
      };
      const StepKind* kind = nullptr;
      for (const StepKind& st : kSteps)
         if (bare == st.option && name.compare(0, 2, "--") == 0) kind = &st;
      if (kind) {
         Step step{kind->op, {}, "--" + bare};
         if (kind->maxArgs > 0) {
            const std::string text = takeValue();
            step.args = ParseList(bare, text);
            step.text += " " + text;
            if (step.args.size() < kind->minArgs || step.args.size() > kind->maxArgs)
               UsageError("--" + bare + " takes " + std::to_string(kind->minArgs) +
                          (kind->maxArgs > kind->minArgs ? " to " + std::to_string(kind->maxArgs) : "") +
                          " comma-separated numbers");
            if (kind->op == Op::Flood && step.args.size() != 1 && step.args.size() != 5)
               UsageError("--flood takes a value alone or a value and four bounds");
         } else if (hasValue) {
            UsageError("--" + bare + " takes no value");
         }
         const bool wholeFirst = kind->op == Op::Despeckle || kind->op == Op::RemoveForm,
                    wholeSecond = kind->op == Op::Despike || kind->op == Op::RemoveForm;
         for (size_t a = 0; a < step.args.size(); ++a)
            if (((a == 0 && wholeFirst) || (a == 1 && wholeSecond)) &&
                (step.args[a] != std::floor(step.args[a]) || std::fabs(step.args[a]) > 1e9))
               UsageError("--" + bare + (kind->op == Op::RemoveForm ? ": whole degrees are needed"
                                                                      : ": a whole number of pixels is needed"));
         s.steps.push_back(step);
      } else if (name == "--png") {
         s.pngDir = takeValue();
      } else if (name == "--root") {
         s.rootFile = takeValue();
      } else if (name == "--parameters") {
         if (hasValue) UsageError("--parameters takes no value");
         s.parameters = true;
      } else if (name == "--reference") {
         s.reference = takeValue();
      } else if (name == "--contrast") {
         if (!ParseNumber(takeValue(), s.contrast)) UsageError("--contrast needs a finite number");
      } else if (name == "-j" || name == "--jobs") {
         double j;
         if (!ParseNumber(takeValue(), j) || j < 1 || j > 256 || j != std::floor(j))
            UsageError(name + " needs a whole number from 1 to 256");
         s.jobs = int(j);
      } else if (name == "--threads") {
         double t;
         if (!ParseNumber(takeValue(), t) || t < 1 || t > 256 || t != std::floor(t))
            UsageError(name + " needs a whole number from 1 to 256");
         s.threads = int(t);
      } else if (name == "--oversubscribe") {
         if (hasValue) UsageError("--oversubscribe takes no value");
         s.oversubscribe = true;
      } else if (name == "--region") {
         const std::vector<double> r = ParseList("region", takeValue());
         if (r.size() != 4 || !(r[0] < r[1] && r[2] < r[3])) UsageError("--region needs XMIN,XMAX,YMIN,YMAX with XMIN < XMAX, YMIN < YMAX");
         s.region = Map2DIO::Region{r[0], r[1], r[2], r[3]};
         s.hasRegion = true;
      } else if (name == "--top-row-first") {
         s.read.topRowFirst = true;
      } else if (name == "--no-data") {
         if (!ParseNumber(takeValue(), s.read.noData)) UsageError("--no-data needs a finite number");
         s.read.hasNoData = true;
      } else if (name == "--skip-rows") {
         double n;
         if (!ParseNumber(takeValue(), n) || n < 0 || n > 1e9 || n != std::floor(n))
            UsageError("--skip-rows needs a whole number of lines");
         s.read.skipRows = long(n);
      } else if (name == "--gwy-mask-voids") {
         s.read.maskIsVoid = true;
      } else if (name == "--keep-nan") {
         s.read.nanIsVoid = false;
      } else if (name == "--void-as-nan") {
         s.write.voidText = "nan";
      } else if (name == "--format") {
         s.write.format = takeValue();
      } else if (name == "--units") {
         const std::string u = takeValue();
         const size_t comma = u.find(',');
         if (comma == std::string::npos) UsageError("--units needs XY,Z (for example mm,um)");
         s.unitXY = u.substr(0, comma);
         s.unitZ = u.substr(comma + 1);
      } else {
         UsageError("unknown option '" + name + "'");
      }
   }
   if (s.inputs.empty()) UsageError("no input file given");
   if (s.command == "convert" && s.inputs.size() != 2) UsageError("convert takes one input and one output file");
   return s;
}

// ---- Messages of one map ------------------------------------------------------------------------

// Collects what is written to standard error (by the library, the readers and ROOT) while one
// map is processed, so that each map's messages come out together and in input order, with
// -j 1 as with -j N.
class ErrorCapture {
public:
   ErrorCapture()
   {
      fflush(stderr);
      file_ = tmpfile();
      saved_ = dup(2);
      if (file_ && saved_ >= 0) dup2(fileno(file_), 2);
   }
   std::string Finish()
   {
      fflush(stderr);
      std::string text;
      if (saved_ >= 0) {
         dup2(saved_, 2);
         close(saved_);
         saved_ = -1;
      }
      if (file_) {
         rewind(file_);
         char buffer[4096];
         size_t n;
         while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
         fclose(file_);
         file_ = nullptr;
      }
      return text;
   }
   ~ErrorCapture() { Finish(); }
   /// True when an error line ("Error in ...") was written since mark; mark moves to the end.
   bool ErrorSince(long& mark)
   {
      fflush(stderr);
      if (!file_) return false;
      const long end = long(lseek(fileno(file_), 0, SEEK_END));
      std::string text(size_t(std::max(0L, end - mark)), '\0');
      const ssize_t n = pread(fileno(file_), &text[0], text.size(), mark);
      mark = end;
      if (n <= 0) return false;
      text.resize(size_t(n));
      return text.compare(0, 9, "Error in ") == 0 || text.find("\nError in ") != std::string::npos;
   }

private:
   FILE* file_ = nullptr;
   int saved_ = -1;
};

// ---- Processing one map -------------------------------------------------------------------------

long long DataPixels(const Map2D& m)
{
   long long n = 0;
   for (int j = 1; j <= m.GetNbinsY(); ++j)
      for (int i = 1; i <= m.GetNbinsX(); ++i) n += m.GetBinContent(i, j) != 0;
   return n;
}

long long Voids(const Map2D& m)
{
   return (long long)m.GetNbinsX() * m.GetNbinsY() - DataPixels(m);
}

struct Counters {
   long long filled = 0, spikes = 0;
};

// Runs one step on the map (Resize replaces it by the new map, under the same name).
void RunStep(const Step& s, std::unique_ptr<Map2D>& map, Counters& c)
{
   const std::vector<double>& a = s.args;
   auto arg = [&](size_t k, double fallback) { return k < a.size() ? a[k] : fallback; };
   Map2D& m = *map;
   switch (s.op) {
   case Op::Despeckle: m.Despeckle(Int_t(a[0])); break;
   case Op::Despike: c.spikes += m.Despike(a[0], Int_t(arg(1, 3))); break;
   case Op::FillVoids: {
      const long long before = Voids(m);
      m.FillVoids();
      c.filled += before - Voids(m);
      break;
   }
   case Op::Level: m.Level(); break;
   case Op::Center: m.Center(); break;
   case Op::Normalize: m.Normalize(); break;
   case Op::Smear: m.Smear(a[0], arg(1, a[0])); break;
   case Op::Shift: m.Shift(a[0], a[1], arg(2, 0)); break;
   case Op::Rescale: m.Rescale(a[0], a[1], arg(2, 1)); break;
   case Op::Rotate: m.Rotate(a[0], a[1], a[2], 1); break;
   case Op::ZeroSuppress: m.ZeroSuppress(a[0], arg(1, 0)); break;
   case Op::Flood:
      if (a.size() == 1)
         m.Flood(a[0]);
      else
         m.Flood(a[0], a[1], a[2], a[3], a[4]);
      break;
   case Op::Resize: {
      Map2D& resized = m.Resize(a[0], a[1], a[2], a[3]);
      resized.SetName(m.GetName());
      // Resize carries the title only: the result keeps the map's axis titles and units.
      resized.GetXaxis()->SetTitle(m.GetXaxis()->GetTitle());
      resized.GetYaxis()->SetTitle(m.GetYaxis()->GetTitle());
      resized.GetZaxis()->SetTitle(m.GetZaxis()->GetTitle());
      resized.SetDirectory(nullptr);
      map.reset(&resized);
      break;
   }
   case Op::RemoveForm: m.RemovePolynomial(Int_t(a[0]), Int_t(arg(1, a[0]))); break;
   }
}

// Axis titles from --units where the file gave none.
void ApplyUnits(Map2D& m, const Settings& s)
{
   auto label = [](const char* axis, const std::string& unit) {
      return unit.empty() ? std::string(axis) : std::string(axis) + " [" + unit + "]";
   };
   if (!*m.GetXaxis()->GetTitle()) m.GetXaxis()->SetTitle(label("x", s.unitXY).c_str());
   if (!*m.GetYaxis()->GetTitle()) m.GetYaxis()->SetTitle(label("y", s.unitXY).c_str());
   if (!*m.GetZaxis()->GetTitle()) m.GetZaxis()->SetTitle(label("z", s.unitZ).c_str());
}

std::unique_ptr<Map2D> ReadInput(const std::string& file, const Settings& s, const std::string& name)
{
   Map2DIO::ReadOptions options = s.read;
   options.name = name;
   std::unique_ptr<Map2D> m(Map2DIO::Read(file, options, s.hasRegion ? &s.region : nullptr));
   if (m) ApplyUnits(*m, s);
   return m;
}

std::string StepsText(const Settings& s)
{
   std::string text;
   for (const Step& st : s.steps) text += (text.empty() ? "" : " ") + st.text;
   return text.empty() ? "no steps" : text;
}

bool DrawPicture(const Map2D& before, const Map2D& after, const Settings& s, const std::string& file)
{
   TCanvas canvas("map2d_canvas", before.GetTitle(), 1500, 640);
   canvas.Divide(2, 1);
   TH2D left(before), right(after);
   left.SetDirectory(nullptr);
   right.SetDirectory(nullptr);
   left.SetStats(kFALSE);
   right.SetStats(kFALSE);
   left.SetTitle((std::string("before: ") + before.GetTitle()).c_str());
   right.SetTitle(("after: " + StepsText(s)).c_str());
   TH2D* pair[2] = {&left, &right};
   for (TH2D* h : pair) Map2DIO::detail::ShowDataRange(*h);
   for (int k = 0; k < 2; ++k) {
      TVirtualPad* pad = canvas.cd(k + 1);
      pad->SetLeftMargin(0.12);
      pad->SetRightMargin(0.17);
      pad->SetBottomMargin(0.12);
      pair[k]->GetZaxis()->SetTitleOffset(1.4);
      pair[k]->Draw("COLZ");
   }
   // Into a temporary beside the picture, renamed into place only when whole: a full disk or
   // another batch writing the same folder never leaves a picture cut short or mixed.
   Map2DIO::detail::Output out("WritePNG", file);
   if (!out.Ok()) return false;
   canvas.SaveAs(out.Path().c_str());
   if (!Map2DIO::detail::PictureComplete(out.Path())) {
      fprintf(stderr, "map2d: the picture %s could not be written.\n", file.c_str());
      return false;
   }
   return out.Commit();
}

// One map's outcome, in a form that ROOT's process executor can send from a worker:
// slot 0 the input's index, 1 "ok" or "failed", 2 the summary line, 3 the messages,
// 4 the map as read and 5 the result (both TH2D, only when ok).
enum Slot { kIndex, kStatus, kSummary, kMessages, kBefore, kAfter, kSlots };

TObjArray* NewOutcome(unsigned index)
{
   TObjArray* out = new TObjArray(kSlots);
   out->SetOwner(kTRUE);
   out->AddAt(new TObjString(std::to_string(index).c_str()), kIndex);
   out->AddAt(new TObjString("failed"), kStatus);
   out->AddAt(new TObjString(""), kSummary);
   out->AddAt(new TObjString(""), kMessages);
   return out;
}

std::string Text(TObjArray* out, Slot slot)
{
   TObject* o = out->At(slot);
   return o ? std::string(static_cast<TObjString*>(o)->GetString().Data()) : std::string();
}

void SetText(TObjArray* out, Slot slot, const std::string& text)
{
   static_cast<TObjString*>(out->At(slot))->SetString(text.c_str());
}

TH2D* Plain(const Map2D& m)
{
   TH2D* h = new TH2D(m);
   h->SetDirectory(nullptr);
   return h;
}

// Text from a file (a title, a name) made safe for a terminal: control characters escaped.
std::string Printable(const std::string& text)
{
   std::string shown;
   for (unsigned char c : text) {
      if (c >= 32 && c != 127) {
         shown += char(c);
         continue;
      }
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
   }
   return shown;
}

// "Sa 0.1, Sq 0.12, ..." for the map's data pixels.
std::string HeightText(const Map2D& m)
{
   const Map2D::SurfaceParameters p = m.HeightParameters();
   char text[256];
   snprintf(text, sizeof text, "Sa %.6g, Sq %.6g, Ssk %.6g, Sku %.6g, Sp %.6g, Sv %.6g, Sz %.6g", p.Sa, p.Sq, p.Ssk,
            p.Sku, p.Sp, p.Sv, p.Sz);
   return text;
}

std::string Summary(const std::string& input, const Map2D* before, const Map2D* after, const Counters& c,
                    const Map2D* reference, double contrast, bool parameters)
{
   char text[512];
   Map2D regions(*after);
   regions.SetDirectory(nullptr);
   const Int_t nregions = regions.Despeckle(0);
   snprintf(text, sizeof text, "%s: %d x %d pixels, data %lld -> %lld, voids filled %lld, spikes replaced %lld, regions %d",
            Printable(input).c_str(), after->GetNbinsX(), after->GetNbinsY(), DataPixels(*before), DataPixels(*after), c.filled,
            c.spikes, nregions);
   std::string line = text;
   if (reference) {
      if (reference->GetNbinsX() == after->GetNbinsX() && reference->GetNbinsY() == after->GetNbinsY()) {
         snprintf(text, sizeof text, ", correlation %.6f", after->Correlation(reference, contrast));
         line += text;
      } else {
         line += ", correlation - (the reference has another grid)";
      }
   }
   if (parameters) line += ", " + HeightText(*after);
   return line;
}

TObjArray* ProcessOne(unsigned index, const Settings& s, const std::vector<std::string>& names,
                      const Map2D* reference)
{
   TObjArray* out = NewOutcome(index);
   const std::string& input = s.inputs[index];
   ErrorCapture capture;
   std::unique_ptr<Map2D> map = ReadInput(input, s, names[index]);
   if (!map) {
      SetText(out, kSummary, Printable(input) + ": FAILED (not read)");
      SetText(out, kMessages, capture.Finish());
      return out;
   }
   const std::unique_ptr<Map2D> before(new Map2D(*map));
   before->SetDirectory(nullptr);
   Counters counters;
   long mark = 0;
   capture.ErrorSince(mark); // what the reader said is no step's failure
   for (const Step& step : s.steps) {
      RunStep(step, map, counters);
      if (capture.ErrorSince(mark)) { // the operation refused: the pipeline did not run as asked
         SetText(out, kSummary, Printable(input) + ": FAILED (" + step.text + " reported an error)");
         SetText(out, kMessages, capture.Finish());
         return out;
      }
   }
   bool ok = true;
   if (!s.pngDir.empty()) ok = DrawPicture(*before, *map, s, s.pngDir + "/" + names[index] + ".png");
   std::string summary = Summary(input, before.get(), map.get(), counters, reference, s.contrast, s.parameters);
   if (!ok) summary += " (FAILED: no picture)";
   SetText(out, kSummary, summary);
   SetText(out, kStatus, ok ? "ok" : "failed");
   out->AddAt(Plain(*before), kBefore);
   out->AddAt(Plain(*map), kAfter);
   SetText(out, kMessages, capture.Finish());
   return out;
}

// ---- The batch ----------------------------------------------------------------------------------

// A name per input: its base name (the object's for file.root:name), made of safe characters,
// unique in the batch and clear of the names the library's work maps and this file use.
std::vector<std::string> MapNames(const std::vector<std::string>& inputs)
{
   static const std::set<std::string> reserved = [] {
      std::set<std::string> names(Map2D::WorkMapNames().begin(), Map2D::WorkMapNames().end());
      names.insert({"input", "summary", "pipeline"}); // the results file's own entries
      return names;
   }();
   std::vector<std::string> names;
   std::set<std::string> taken;
   for (const std::string& in : inputs) {
      const size_t colon = Map2DIO::detail::ROOTKeyColon(in);
      std::string base = colon != std::string::npos ? Map2DIO::detail::BaseName(in.substr(colon + 1) + ".x")
                                                    : Map2DIO::detail::BaseName(in);
      for (char& c : base)
         if (!(isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.')) c = '_';
      if (reserved.count(base)) base += "_map";
      std::string name = base;
      for (int k = 2; taken.count(name); ++k) name = base + "_" + std::to_string(k);
      taken.insert(name);
      names.push_back(name);
   }
   return names;
}

// "map2d: 12 of 200 maps done" on standard error when it is a terminal, rewritten in place
// after each map of a batch of several; cleared before anything else is written.
class Progress {
public:
   explicit Progress(size_t total) : total_(total), shown_(total > 1 && isatty(2)) {}
   void Show(size_t done)
   {
      if (!shown_) return;
      fprintf(stderr, "\rmap2d: %zu of %zu maps done", done, total_);
      fflush(stderr);
   }
   void Clear()
   {
      if (!shown_) return;
      fputs("\r\033[K", stderr);
      fflush(stderr);
   }

private:
   size_t total_;
   bool shown_;
};

void Report(TObjArray* out, size_t total)
{
   const std::string messages = Text(out, kMessages);
   if (!messages.empty()) {
      fputs(messages.c_str(), stderr);
      fflush(stderr);
   }
   printf("[%d/%zu] %s\n", atoi(Text(out, kIndex).c_str()) + 1, total, Text(out, kSummary).c_str());
   fflush(stdout);
}

// ---- Stopping on a signal -------------------------------------------------------------------------

// The signal (SIGINT or SIGTERM) that asked the batch to stop, 0 while none did.
volatile sig_atomic_t gStopSignal = 0;

void AskToStop(int sig)
{
   if (!gStopSignal) gStopSignal = sig;
}

// In a worker: a stop removes the temporaries of the outputs in hand and ends at once.
void StopWorker(int sig)
{
   Map2DIO::detail::RemoveTemporaries();
   _exit(128 + sig);
}

void OnSignals(void (*handler)(int), int flags)
{
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_handler = handler;
   action.sa_flags = flags;
   sigemptyset(&action.sa_mask);
   sigaction(SIGINT, &action, nullptr);
   sigaction(SIGTERM, &action, nullptr);
}

const char* SignalName(int sig)
{
   return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
}

// ---- The results file --------------------------------------------------------------------------------

// The results, written map by map as each finishes into a temporary file beside the target,
// which replaces the target only when the batch is complete. A batch that is stopped keeps its
// finished maps in <stem>.partial.root beside it and leaves the previous results alone.
class Results {
public:
   explicit Results(const std::string& file) : file_(file), out_("WriteROOT", file)
   {
      if (!out_.Ok()) return;
      TDirectory::TContext keep;
      Map2DMessages::QuietROOT quiet(Map2DMessages::QuietROOT::kEveryMessage);
      f_.reset(TFile::Open(out_.Path().c_str(), "RECREATE"));
      if (!f_ || f_->IsZombie() || quiet.ErrorSeen()) {
         fprintf(stderr, "map2d: %s cannot be written.\n", file.c_str());
         f_.reset();
         out_.Abandon();
         return;
      }
      inputs_ = f_->mkdir("input", "the maps as read");
   }
   bool Ok() const { return f_ != nullptr && !failed_; }

   void Add(TObjArray* outcome, const std::string& name)
   {
      summary_ += Text(outcome, kSummary) + "\n";
      if (!Ok() || !outcome->At(kAfter)) return;
      TDirectory::TContext keep;
      Map2DMessages::QuietROOT quiet(Map2DMessages::QuietROOT::kEveryMessage);
      f_->WriteTObject(outcome->At(kAfter), name.c_str());
      inputs_->WriteTObject(outcome->At(kBefore), name.c_str());
      f_->Flush(); // on disk now: a crash later loses no finished map (ROOT recovers the keys)
      Check(quiet);
   }

   /// Closes the file with its summary and moves it into place (to the partial file when
   /// stopped, naming the signal in the summary); false after an error line.
   bool Finish(const std::string& pipeline, const std::string& stopped)
   {
      if (!Ok()) return false;
      {
         TDirectory::TContext keep;
         Map2DMessages::QuietROOT quiet(Map2DMessages::QuietROOT::kEveryMessage);
         TNamed steps("pipeline", pipeline.c_str()), lines("summary", (summary_ + stopped).c_str());
         f_->WriteTObject(&steps);
         f_->WriteTObject(&lines);
         f_->Close();
         Check(quiet);
      }
      if (!Ok()) return false;
      if (!stopped.empty()) out_.Retarget(PartialName());
      return out_.Commit();
   }
   std::string PartialName() const
   {
      const size_t slash = file_.find_last_of('/'), dot = file_.find_last_of('.');
      const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
      return (hasExt ? file_.substr(0, dot) : file_) + ".partial.root";
   }

private:
   void Check(const Map2DMessages::QuietROOT& quiet)
   {
      if (failed_ || !(quiet.ErrorSeen() || f_->TestBit(TFile::kWriteError))) return;
      failed_ = true;
      fprintf(stderr, "map2d: writing %s failed (is the disk full?); it is left as it was.\n", file_.c_str());
   }
   std::string file_;
   Map2DIO::detail::Output out_;
   std::unique_ptr<TFile> f_;
   TDirectory* inputs_ = nullptr;
   std::string summary_;
   bool failed_ = false;
};

// ---- Worker processes ------------------------------------------------------------------------------

// Every map is processed in a worker process of its own (forked, at most -j at once), so that
// a map that crashes its worker or runs it out of memory is one FAILED line and the batch goes
// on, with -j 1 as with -j N. The worker sends the map's outcome back through a pipe.
struct Worker {
   pid_t pid;
   int fd;
   unsigned index;
   std::string bytes;
};

// In the worker: the map's outcome, sent through fd; the worker's exit status.
int WorkerMain(int fd, const std::function<TObjArray*()>& work)
{
   for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(sig, SIG_DFL); // no ROOT stack trace
   Map2DIO::detail::ForgetTemporaries(); // the results file in hand is the batch's
   OnSignals(StopWorker, 0);
   if (gStopSignal) StopWorker(gStopSignal);
   std::unique_ptr<TObjArray> out(work());
   TBufferFile buffer(TBuffer::kWrite);
   buffer.WriteObjectAny(out.get(), TObjArray::Class());
   const uint64_t length = uint64_t(buffer.Length());
   const bool sent = Map2DIO::detail::WriteAll(fd, &length, sizeof length) &&
                     Map2DIO::detail::WriteAll(fd, buffer.Buffer(), size_t(length));
   return sent ? 0 : 1;
}

bool Launch(unsigned index, const std::function<TObjArray*(unsigned)>& work, std::vector<Worker>& workers)
{
   std::vector<int> others;
   for (const Worker& w : workers) others.push_back(w.fd);
   Map2DIO::detail::ChildProcess child;
   if (!Map2DIO::detail::ForkChild([&](int fd) { return WorkerMain(fd, [&] { return work(index); }); }, child, others))
      return false;
   workers.push_back(Worker{child.pid, child.fd, index, std::string()});
   return true;
}

// The outcome a finished worker sent, or a FAILED one when it ended without sending it all.
TObjArray* Collect(Worker& w, const std::string& input)
{
   close(w.fd);
   const int status = Map2DIO::detail::WaitForChild(w.pid);
   uint64_t length = 0;
   if (w.bytes.size() >= sizeof length) memcpy(&length, w.bytes.data(), sizeof length);
   if (w.bytes.size() >= sizeof length && w.bytes.size() - sizeof length == length) {
      TBufferFile buffer(TBuffer::kRead, Int_t(length), &w.bytes[sizeof length], kFALSE);
      TObjArray* out = static_cast<TObjArray*>(buffer.ReadObjectAny(TObjArray::Class()));
      if (out && out->GetEntriesFast() > kMessages) {
         out->SetOwner(kTRUE);
         return out;
      }
      delete out;
   }
   TObjArray* lost = NewOutcome(w.index);
   std::string why = "its worker process ended";
   if (WIFSIGNALED(status)) why += " on signal " + std::to_string(WTERMSIG(status));
   SetText(lost, kSummary, Printable(input) + ": FAILED (" + why + ")");
   return lost;
}

// Waits until a worker has finished or a stop was asked for; finished workers' outcomes go to
// done, by input index.
void WaitForWorkers(std::vector<Worker>& workers, std::map<unsigned, TObjArray*>& done, const Settings& s)
{
   std::vector<struct pollfd> fds;
   for (const Worker& w : workers) fds.push_back(pollfd{w.fd, POLLIN, 0});
   if (poll(fds.data(), fds.size(), -1) < 0) return; // EINTR: a signal, looked at by the caller
   for (size_t k = fds.size(); k-- > 0;) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[1 << 16];
      const ssize_t n = read(workers[k].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
         workers[k].bytes.append(buffer, size_t(n));
         continue;
      }
      done[workers[k].index] = Collect(workers[k], s.inputs[workers[k].index]);
      workers.erase(workers.begin() + long(k));
   }
}

void StopWorkers(std::vector<Worker>& workers)
{
   for (const Worker& w : workers) kill(w.pid, SIGTERM);
   for (Worker& w : workers) {
      close(w.fd);
      Map2DIO::detail::WaitForChild(w.pid);
   }
   workers.clear();
}

// ---- The batch's outputs and inputs ------------------------------------------------------------

// The file an input names (without ":object").
std::string InputFile(const std::string& input)
{
   const size_t colon = Map2DIO::detail::ROOTKeyColon(input);
   return colon == std::string::npos ? input : input.substr(0, colon);
}

// An output that is one of the run's inputs (the same file, by any name) would destroy it:
// the run is refused before any work. True after the message.
bool OverwritesAnInput(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs)
{
   for (const std::string& out : outputs) {
      struct stat o;
      if (out == "-" || stat(InputFile(out).c_str(), &o) != 0) continue;
      for (const std::string& in : inputs) {
         struct stat i;
         if (in == "-" || stat(InputFile(in).c_str(), &i) != 0 || i.st_dev != o.st_dev || i.st_ino != o.st_ino) continue;
         fprintf(stderr, "map2d: the output %s is the input %s; nothing was done.\n", Printable(out).c_str(),
                 Printable(in).c_str());
         return true;
      }
   }
   return false;
}

bool PrepareOutputs(const Settings& s, const std::vector<std::string>& names)
{
   std::vector<std::string> outputs, inputs = s.inputs;
   if (!s.reference.empty()) inputs.push_back(s.reference);
   if (!s.rootFile.empty()) outputs.push_back(s.rootFile);
   if (!s.pngDir.empty())
      for (const std::string& n : names) outputs.push_back(s.pngDir + "/" + n + ".png");
   if (OverwritesAnInput(outputs, inputs)) return false;
   if (!s.pngDir.empty()) {
      gSystem->mkdir(s.pngDir.c_str(), kTRUE);
      if (gSystem->AccessPathName(s.pngDir.c_str(), kWritePermission)) {
         fprintf(stderr, "map2d: the picture folder %s cannot be written.\n", s.pngDir.c_str());
         return false;
      }
   }
   if (!s.rootFile.empty()) {
      const std::string dir = gSystem->GetDirName(s.rootFile.c_str()).Data();
      if (!dir.empty()) gSystem->mkdir(dir.c_str(), kTRUE);
   }
   return true;
}

// The threads of ROOT's pool for each map: --threads, cut so that -j times it stays within
// the machine's cores (with a note saying so) unless --oversubscribe.
int ThreadsPerMap(const Settings& s)
{
   const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
   if (s.oversubscribe || long(s.jobs) * s.threads <= cores) return s.threads;
   const int fit = int(std::max(1L, cores / s.jobs));
   fprintf(stderr, "map2d: -j %d with --threads %d would run %ld threads on %ld cores: %d threads per map "
                   "(--oversubscribe runs %d).\n", s.jobs, s.threads, long(s.jobs) * s.threads, cores, fit, s.threads);
   return fit;
}

int Run(const Settings& s)
{
   const std::vector<std::string> names = MapNames(s.inputs);
   if (!PrepareOutputs(s, names)) return 1;
   OnSignals(AskToStop, SA_RESTART);
   std::unique_ptr<Map2D> reference;
   if (!s.reference.empty()) {
      reference = ReadInput(s.reference, s, "reference");
      if (!reference) {
         fprintf(stderr, "map2d: the reference map %s cannot be read.\n", s.reference.c_str());
         return 1;
      }
   }
   std::unique_ptr<Results> results;
   if (!s.rootFile.empty()) {
      results.reset(new Results(s.rootFile));
      if (!results->Ok()) return 1;
   }
   const size_t total = s.inputs.size();
   auto work = [&](unsigned k) { return ProcessOne(k, s, names, reference.get()); };
   // A worker process starts ROOT's thread pool itself: a pool does not survive a fork.
   const int threads = ThreadsPerMap(s);
   auto workInWorker = [&](unsigned k) {
      if (threads > 1 && !ROOT::IsImplicitMTEnabled()) ROOT::EnableImplicitMT(threads);
      return work(k);
   };
   // At most -j workers at once, and finished outcomes waiting for an earlier map to finish are
   // bounded too: memory does not grow with the number of inputs. Lines and results go in
   // input order.
   const size_t ahead = size_t(4 * s.jobs);
   std::vector<Worker> workers;
   std::map<unsigned, TObjArray*> done;
   size_t next = 0, reported = 0, failed = 0;
   Progress progress(total);
   while (reported < total && !gStopSignal) {
      while (workers.size() < size_t(s.jobs) && next < total && next < reported + ahead && !gStopSignal) {
         if (!Launch(unsigned(next), workInWorker, workers)) {
            if (!workers.empty()) break; // no process to spare now: wait for one
            done[unsigned(next)] = work(unsigned(next)); // none at all: here, without the guard
         }
         ++next;
      }
      if (!workers.empty() && !done.count(unsigned(reported))) WaitForWorkers(workers, done, s);
      if (gStopSignal) break;
      for (auto it = done.find(unsigned(reported)); it != done.end(); it = done.find(unsigned(reported))) {
         progress.Clear();
         Report(it->second, total);
         failed += Text(it->second, kStatus) != "ok";
         if (results) results->Add(it->second, names[reported]);
         delete it->second;
         done.erase(it);
         ++reported;
         progress.Show(reported);
      }
   }
   progress.Clear();
   StopWorkers(workers);
   for (auto& d : done) delete d.second;
   // The summary and the final rename are not cut short by a late signal.
   sigset_t stops, previous;
   sigemptyset(&stops);
   sigaddset(&stops, SIGINT);
   sigaddset(&stops, SIGTERM);
   sigprocmask(SIG_BLOCK, &stops, &previous);
   const int stop = gStopSignal;
   std::string stopped;
   if (stop) stopped = "stopped by " + std::string(SignalName(stop)) + " after " + std::to_string(reported) +
                       " of " + std::to_string(total) + " maps\n";
   const bool written = !results || results->Finish(StepsText(s), stopped);
   if (stop) {
      std::string where;
      if (results && written)
         where = "; " + s.rootFile + " is as it was, the finished maps are in " + results->PartialName();
      fprintf(stderr, "map2d: stopped by %s after %zu of %zu maps%s.\n", SignalName(stop), reported, total,
              where.c_str());
      return 128 + stop;
   }
   sigprocmask(SIG_SETMASK, &previous, nullptr);
   if (total > 1 || failed) printf("map2d: %zu of %zu maps done, %zu failed\n", total - failed, total, failed);
   return failed == 0 && written ? 0 : 1;
}

int Convert(const Settings& s)
{
   if (OverwritesAnInput({s.inputs[1]}, {s.inputs[0]})) return 1;
   std::unique_ptr<Map2D> m = ReadInput(s.inputs[0], s, MapNames({s.inputs[0]})[0]);
   if (!m) return 1;
   if (!Map2DIO::Write(*m, s.inputs[1], s.write)) return 1;
   if (s.inputs[1] == "-") return 0; // standard output holds the map alone
   printf("%s -> %s: %d x %d pixels, %lld data pixels\n", s.inputs[0].c_str(), s.inputs[1].c_str(), m->GetNbinsX(),
          m->GetNbinsY(), DataPixels(*m));
   return 0;
}

int Info(const Settings& s)
{
   int status = 0;
   const std::vector<std::string> names = MapNames(s.inputs);
   for (size_t k = 0; k < s.inputs.size(); ++k) {
      std::unique_ptr<Map2D> m = ReadInput(s.inputs[k], s, names[k]);
      if (!m) {
         status = 1;
         continue;
      }
      double lo = HUGE_VAL, hi = -HUGE_VAL;
      for (int j = 1; j <= m->GetNbinsY(); ++j)
         for (int i = 1; i <= m->GetNbinsX(); ++i) {
            const double z = m->GetBinContent(i, j);
            if (z != 0) lo = std::min(lo, z), hi = std::max(hi, z);
         }
      printf("%s: '%s', %d x %d pixels over x %g..%g, y %g..%g; %lld data pixels, z %g..%g; axes '%s', '%s', '%s'\n",
             Printable(s.inputs[k]).c_str(), Printable(m->GetTitle()).c_str(), m->GetNbinsX(), m->GetNbinsY(),
             m->GetXaxis()->GetXmin(), m->GetXaxis()->GetXmax(), m->GetYaxis()->GetXmin(), m->GetYaxis()->GetXmax(),
             DataPixels(*m), lo, hi, Printable(m->GetXaxis()->GetTitle()).c_str(),
             Printable(m->GetYaxis()->GetTitle()).c_str(), Printable(m->GetZaxis()->GetTitle()).c_str());
      printf("  heights from their mean (ISO 25178-2): %s\n", HeightText(*m).c_str());
   }
   return status;
}

} // namespace

int main(int argc, char** argv)
{
   const Settings settings = ParseCommandLine(argc, argv);
   gROOT->SetBatch(kTRUE);
   gStyle->SetPalette(kBird);
   gStyle->SetOptStat(0);
   gStyle->SetNumberContours(255);
   gErrorIgnoreLevel = kWarning; // keep "Info in <TCanvas::Print>: png file ... created" quiet
   // Maps belong to this program, not to ROOT's current directory: no name clashes in a batch.
   TH1::AddDirectory(kFALSE);
   signal(SIGXFSZ, SIG_IGN); // a file-size limit fails the write (and is reported), not the program
   if (settings.command != "run") OnSignals(StopWorker, 0); // a stopped convert leaves no temporary
   if (settings.command == "convert") return Convert(settings);
   if (settings.command == "info") return Info(settings);
   return Run(settings);
}
