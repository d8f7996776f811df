// map2d: runs a pipeline of Map2D operations over a batch of map files, prints one summary
// line per map, draws each map before and after, and stores the results in one ROOT file.
//
//   map2d run --despeckle 10 --despike 5,3 --fill-voids --level --center --smear 0.05,0.05
//             --png out/ --root out/results.root inputs/*.xyz
//
// Steps run in the order given, each calling the Map2D operation of the same name. With -j N
// the maps are processed by N worker processes (ROOT::TProcessExecutor); the outputs are the
// same as with -j 1, as each map is processed alone and the results are written in input order.
#include "Map2D.h"
#include "Map2DIO.h"
#include "Map2DIOInternal.h"

#include <ROOT/TProcessExecutor.hxx>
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

#include <unistd.h>

#include <algorithm>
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
   "       map2d --help\n"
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
   "  -j N, --jobs N           process N maps at once, in N worker processes\n"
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
   canvas.SaveAs(file.c_str());
   const bool written = gSystem->AccessPathName(file.c_str()) == kFALSE;
   if (!written) fprintf(stderr, "map2d: the picture %s could not be written.\n", file.c_str());
   return written;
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
            input.c_str(), after->GetNbinsX(), after->GetNbinsY(), DataPixels(*before), DataPixels(*after), c.filled,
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
      SetText(out, kSummary, input + ": FAILED (not read)");
      SetText(out, kMessages, capture.Finish());
      return out;
   }
   const std::unique_ptr<Map2D> before(new Map2D(*map));
   before->SetDirectory(nullptr);
   Counters counters;
   for (const Step& step : s.steps) RunStep(step, map, counters);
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
   static const std::set<std::string> reserved = {"mask", "numerator", "denominator", "spot", "spotFFTr",
                                                  "spotFFTi", "mapFFTr", "mapFFTi", "me", "delta", "G",
                                                  "input", "summary", "pipeline"};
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

bool WriteResults(const Settings& s, const std::vector<std::string>& names, const std::vector<TObjArray*>& outcomes)
{
   TDirectory::TContext keep;
   std::unique_ptr<TFile> f(TFile::Open(s.rootFile.c_str(), "RECREATE"));
   if (!f || f->IsZombie()) {
      fprintf(stderr, "map2d: %s cannot be written.\n", s.rootFile.c_str());
      return false;
   }
   TDirectory* inputs = f->mkdir("input", "the maps as read");
   std::string summary;
   for (TObjArray* out : outcomes) {
      summary += Text(out, kSummary) + "\n";
      if (!out->At(kAfter)) continue;
      const std::string& name = names[atoi(Text(out, kIndex).c_str())];
      f->WriteTObject(out->At(kAfter), name.c_str());
      inputs->WriteTObject(out->At(kBefore), name.c_str());
   }
   TNamed pipeline("pipeline", StepsText(s).c_str()), lines("summary", summary.c_str());
   f->WriteTObject(&pipeline);
   f->WriteTObject(&lines);
   f->Close();
   return true;
}

bool PrepareOutputs(const Settings& s)
{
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
      TDirectory::TContext keep;
      std::unique_ptr<TFile> f(TFile::Open(s.rootFile.c_str(), "RECREATE"));
      if (!f || f->IsZombie()) {
         fprintf(stderr, "map2d: %s cannot be written.\n", s.rootFile.c_str());
         return false;
      }
   }
   return true;
}

int Run(const Settings& s)
{
   if (!PrepareOutputs(s)) return 1;
   std::unique_ptr<Map2D> reference;
   if (!s.reference.empty()) {
      reference = ReadInput(s.reference, s, "reference");
      if (!reference) {
         fprintf(stderr, "map2d: the reference map %s cannot be read.\n", s.reference.c_str());
         return 1;
      }
   }
   const std::vector<std::string> names = MapNames(s.inputs);
   const size_t total = s.inputs.size();
   std::vector<TObjArray*> outcomes;
   auto work = [&](unsigned k) { return ProcessOne(k, s, names, reference.get()); };
   // Maps go to the workers in rounds of a few per worker, so that progress shows on long
   // batches; each round's lines are printed in input order.
   const size_t round = s.jobs == 1 ? 1 : size_t(4 * s.jobs);
   std::unique_ptr<ROOT::TProcessExecutor> pool;
   if (s.jobs > 1) pool.reset(new ROOT::TProcessExecutor(unsigned(s.jobs)));
   for (size_t first = 0; first < total; first += round) {
      std::vector<unsigned> batch;
      for (size_t k = first; k < std::min(total, first + round); ++k) batch.push_back(unsigned(k));
      std::vector<TObjArray*> done;
      if (pool && batch.size() > 1) {
         fflush(nullptr); // nothing buffered may be written again by the forked workers
         done = pool->Map(work, batch);
      } else {
         for (unsigned k : batch) done.push_back(work(k));
      }
      std::sort(done.begin(), done.end(), [](TObjArray* a, TObjArray* b) {
         return atoi(Text(a, kIndex).c_str()) < atoi(Text(b, kIndex).c_str());
      });
      for (size_t k = 0; k < batch.size(); ++k) {
         const bool present = k < done.size() && atoi(Text(done[k], kIndex).c_str()) == int(batch[k]);
         if (!present) { // a worker died on this map: report it as failed
            TObjArray* lost = NewOutcome(batch[k]);
            SetText(lost, kSummary, s.inputs[batch[k]] + ": FAILED (its worker process ended)");
            done.insert(done.begin() + k, lost);
         }
         Report(done[k], total);
         outcomes.push_back(done[k]);
      }
   }
   bool allOk = true;
   for (TObjArray* out : outcomes) allOk = allOk && Text(out, kStatus) == "ok";
   if (!s.rootFile.empty() && !WriteResults(s, names, outcomes)) allOk = false;
   size_t failed = 0;
   for (TObjArray* out : outcomes) failed += Text(out, kStatus) != "ok";
   if (total > 1 || failed) printf("map2d: %zu of %zu maps done, %zu failed\n", total - failed, total, failed);
   for (TObjArray* out : outcomes) delete out;
   return allOk ? 0 : 1;
}

int Convert(const Settings& s)
{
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
             s.inputs[k].c_str(), m->GetTitle(), m->GetNbinsX(), m->GetNbinsY(), m->GetXaxis()->GetXmin(),
             m->GetXaxis()->GetXmax(), m->GetYaxis()->GetXmin(), m->GetYaxis()->GetXmax(), DataPixels(*m), lo, hi,
             m->GetXaxis()->GetTitle(), m->GetYaxis()->GetTitle(), m->GetZaxis()->GetTitle());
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
   if (settings.command == "convert") return Convert(settings);
   if (settings.command == "info") return Info(settings);
   return Run(settings);
}
