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
#include "Map2DOperations.h"

#include <RVersion.h>
#include <TBufferFile.h>
#include <TCanvas.h>
#include <TError.h>
#include <TH2D.h>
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

using Map2DOperations::DataPixels;

// ---- What the command works with -------------------------------------------------------------

const char* kUsageHead = "usage: map2d run [steps] [outputs] [input options] FILE...\n"
                         "       map2d convert [input options] IN OUT\n"
                         "       map2d info [input options] FILE...\n"
                         "       map2d --help | --version\n"
                         "\n";

// The paragraphs of the help that name formats, "{read}" and "{write}" standing for those the
// file library reads and writes by name (its list of formats); lines broken at 90 characters.
const char* kInputsHelp = "Inputs (by name): {read}, any other name a matrix of z (one line per row, the first at "
                          "the lowest y) when --region is given or the file names its region, else an XYZ list; - "
                          "is standard input (text).";
const char* kStepsHeading = "Steps, run in the order given, each the Map2D operation of the same name:";

const char* kUsageTail = "FILE, IN and OUT may be - for standard input or output (text formats; OUT - is an XYZ list\n"
                         "unless --format says otherwise).\n"
                         "\n"
                         "Each map gets one summary line: its grid, data pixels before and after, voids filled,\n"
                         "spikes replaced, regions of data left, and the correlation with the reference. A file that\n"
                         "cannot be read is reported and skipped; the exit status is 1 if any map failed, 2 for a\n"
                         "command-line error.\n";

struct Step {
   const Map2DOperations::Operation* op;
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

// The options other than the steps, in the order of the help, under the heading of their
// section there. The action gets the option as given and its value ("" for a flag).
struct Option {
   const char* heading; // the section's heading, on the first option of a section
   const char* name;
   const char* alias;    // a short form, or nullptr
   const char* argument; // the value as the help names it; nullptr for a flag
   const char* help;     // lines after the first indented in the help; nullptr: not listed
   void (*action)(Settings& s, const std::string& name, const std::string& value);
};

// One option as given: "--name=value" or "--name" (its value, if it takes one, the next
// argument); single-dash options ("-j") take theirs from the next argument.
struct GivenOption {
   std::string name, value;
   bool hasValue = false;
};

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

// One map's outcome, in a form that ROOT's process executor can send from a worker:
// slot 0 the input's index, 1 "ok" or "failed", 2 the summary line, 3 the messages,
// 4 the map as read and 5 the result (both TH2D, only when ok).
enum Slot { kIndex, kStatus, kSummary, kMessages, kBefore, kAfter, kSlots };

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

// The signal (SIGINT or SIGTERM) that asked the batch to stop, 0 while none did.
volatile sig_atomic_t gStopSignal = 0;

// Every map is processed in a worker process of its own (forked, at most -j at once), so that
// a map that crashes its worker or runs it out of memory is one FAILED line and the batch goes
// on, with -j 1 as with -j N. The worker sends the map's outcome back through a pipe.
struct Worker {
   pid_t pid;
   int fd;
   unsigned index;
   std::string bytes;
};

// ---- The functions, defined below main in this order: the commands main runs, then the helpers

int Run(const Settings& s);
int Convert(const Settings& s);
int Info(const Settings& s);

// Command line:
Settings ParseCommandLine(int argc, char** argv);
std::string HelpLine(const std::string& option, const char* help);
std::string Paragraph(const std::string& text);
std::string Usage();
[[noreturn]] void PrintUsage();
[[noreturn]] void UsageError(const std::string& problem);
bool ParseNumber(const std::string& text, double& value);
std::vector<double> ParseList(const std::string& option, const std::string& text);
int WholeNumberOption(const std::string& name, const std::string& value);
GivenOption SplitOption(const std::string& arg);
std::string TakeValue(const GivenOption& o, int argc, char** argv, int& k);
const Map2DOperations::Operation* FindStep(const std::string& name);
const Option* FindOption(const std::string& name);
Step ParseStep(const Map2DOperations::Operation& op, const GivenOption& given, int argc, char** argv, int& k);
void ParseOption(Settings& s, const GivenOption& given, int argc, char** argv, int& k);

// Processing one map:
void ApplyUnits(Map2D& m, const Settings& s);
std::unique_ptr<Map2D> ReadInput(const std::string& file, const Settings& s, const std::string& name);
std::string StepsText(const Settings& s);
bool DrawPicture(const Map2D& before, const Map2D& after, const Settings& s, const std::string& file);
TObjArray* NewOutcome(unsigned index);
std::string Text(TObjArray* out, Slot slot);
void SetText(TObjArray* out, Slot slot, const std::string& text);
TH2D* Plain(const Map2D& m);
std::string Printable(const std::string& text);
std::string HeightText(const Map2D& m);
std::string Summary(const std::string& input, const Map2D* before, const Map2D* after,
                    const Map2DOperations::StepCounts& c, const Map2D* reference, double contrast, bool parameters);
TObjArray* ProcessOne(unsigned index, const Settings& s, const std::vector<std::string>& names, const Map2D* reference);

// The batch:
std::vector<std::string> MapNames(const std::vector<std::string>& inputs);
void Report(TObjArray* out, size_t total);

// Stopping on a signal:
void AskToStop(int sig);
void StopWorker(int sig);
void OnSignals(void (*handler)(int), int flags);
const char* SignalName(int sig);

// Worker processes:
int WorkerMain(int fd, const std::function<TObjArray*()>& work);
bool Launch(unsigned index, const std::function<TObjArray*(unsigned)>& work, std::vector<Worker>& workers);
TObjArray* Collect(Worker& w, const std::string& input);
void WaitForWorkers(std::vector<Worker>& workers, std::map<unsigned, TObjArray*>& done, const Settings& s);
void StopWorkers(std::vector<Worker>& workers);

// The batch's outputs and inputs:
std::string InputFile(const std::string& input);
bool OverwritesAnInput(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);
bool PrepareOutputs(const Settings& s, const std::vector<std::string>& names);
int ThreadsPerMap(const Settings& s);

// The options other than the steps (after the declarations: the actions call the parsers).
const Option kOptions[] = {
   {"Outputs:", "--png", nullptr, "DIR", "a picture per map, before and after (DIR/<name>.png)",
    [](Settings& s, const std::string&, const std::string& v) { s.pngDir = v; }},
   {nullptr, "--root", nullptr, "FILE", "the results (and the inputs, under input/) in one ROOT file",
    [](Settings& s, const std::string&, const std::string& v) { s.rootFile = v; }},
   {nullptr, "--reference", nullptr, "FILE", "report each result's correlation with this map",
    [](Settings& s, const std::string&, const std::string& v) { s.reference = v; }},
   {nullptr, "--contrast", nullptr, "C", "the weight of voids in that correlation (default 1)",
    [](Settings& s, const std::string&, const std::string& v) {
       if (!ParseNumber(v, s.contrast)) UsageError("--contrast needs a finite number");
    }},
   {nullptr, "--parameters", nullptr, nullptr, "add the result's height parameters (Sa ... Sz) to its line",
    [](Settings& s, const std::string&, const std::string&) { s.parameters = true; }},
   {nullptr, "--jobs", "-j", "N",
    "process N maps at once, in N worker processes (each map's line\n"
    "as soon as it and the maps before it are done)",
    [](Settings& s, const std::string& name, const std::string& v) { s.jobs = WholeNumberOption(name, v); }},
   {nullptr, "--threads", nullptr, "N",
    "ROOT's implicit multithreading with N threads inside each map's\n"
    "steps (results the same whatever N); -j times N is kept within\n"
    "the machine's cores unless --oversubscribe",
    [](Settings& s, const std::string& name, const std::string& v) { s.threads = WholeNumberOption(name, v); }},
   {nullptr, "--oversubscribe", nullptr, nullptr, nullptr,
    [](Settings& s, const std::string&, const std::string&) { s.oversubscribe = true; }},
   {"Input options:", "--region", nullptr, "XMIN,XMAX,YMIN,YMAX", "the region of matrix files (pixel edges)",
    [](Settings& s, const std::string&, const std::string& v) {
       const std::vector<double> r = ParseList("region", v);
       if (r.size() != 4 || !(r[0] < r[1] && r[2] < r[3]))
          UsageError("--region needs XMIN,XMAX,YMIN,YMAX with XMIN < XMAX, YMIN < YMAX");
       s.region = Map2DIO::Region{r[0], r[1], r[2], r[3]};
       s.hasRegion = true;
    }},
   {nullptr, "--top-row-first", nullptr, nullptr, "matrix files list the row at the highest y first",
    [](Settings& s, const std::string&, const std::string&) { s.read.topRowFirst = true; }},
   {nullptr, "--no-data", nullptr, "V", "values equal to V become voids (NaN always does)",
    [](Settings& s, const std::string&, const std::string& v) {
       if (!ParseNumber(v, s.read.noData)) UsageError("--no-data needs a finite number");
       s.read.hasNoData = true;
    }},
   {nullptr, "--keep-nan", nullptr, nullptr, "NaN values stay data instead of becoming voids",
    [](Settings& s, const std::string&, const std::string&) { s.read.nanIsVoid = false; }},
   {nullptr, "--gwy-mask-voids", nullptr, nullptr, "Gwyddion files: pixels under the channel's mask become voids",
    [](Settings& s, const std::string&, const std::string&) { s.read.maskIsVoid = true; }},
   {nullptr, "--skip-rows", nullptr, "N",
    "text files: skip the first N lines (headers that are not\n"
    "'#' comments)",
    [](Settings& s, const std::string&, const std::string& v) {
       double n;
       if (!ParseNumber(v, n) || n < 0 || n > 1e9 || n != std::floor(n))
          UsageError("--skip-rows needs a whole number of lines");
       s.read.skipRows = long(n);
    }},
   {nullptr, "--units", nullptr, "XY,Z", "axis titles \"x [XY]\", \"y [XY]\", \"z [Z]\" where a file names none",
    [](Settings& s, const std::string&, const std::string& v) {
       const size_t comma = v.find(',');
       if (comma == std::string::npos) UsageError("--units needs XY,Z (for example mm,um)");
       s.unitXY = v.substr(0, comma);
       s.unitZ = v.substr(comma + 1);
    }},
   {"Output options of convert (the format by OUT's extension, in any case: {write}; any other extension is an "
    "error):",
    "--void-as-nan", nullptr, nullptr, "text outputs write voids as nan (read back as voids)",
    [](Settings& s, const std::string&, const std::string&) { s.write.voidText = "nan"; }},
   {nullptr, "--format", nullptr, "EXT", "the format of OUT whatever its name (for - : xyz, txt or csv)",
    [](Settings& s, const std::string&, const std::string& v) { s.write.format = v; }},
};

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

namespace {

// ---- The commands --------------------------------------------------------------------------------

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
   std::unique_ptr<Map2DIO::detail::ResultsFile> results;
   if (!s.rootFile.empty()) {
      results.reset(new Map2DIO::detail::ResultsFile(s.rootFile));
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
            if (!workers.empty()) break;                 // no process to spare now: wait for one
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
         if (results)
            results->Add(Text(it->second, kSummary), it->second->At(kAfter), it->second->At(kBefore), names[reported]);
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
   if (stop)
      stopped = "stopped by " + std::string(SignalName(stop)) + " after " + std::to_string(reported) + " of " +
                std::to_string(total) + " maps\n";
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

// ---- Command line ---------------------------------------------------------------------------

Settings ParseCommandLine(int argc, char** argv)
{
   Settings s;
   if (argc < 2) UsageError("no command given");
   s.command = argv[1];
   if (s.command == "--help" || s.command == "-h" || s.command == "help") PrintUsage();
   if (s.command == "--version") {
      printf("map2d %s (ROOT %s)\n", MAP2D_VERSION, ROOT_RELEASE);
      exit(0);
   }
   if (s.command != "run" && s.command != "convert" && s.command != "info")
      UsageError("unknown command '" + s.command + "'");
   for (int k = 2; k < argc; ++k) {
      const std::string arg = argv[k];
      if (arg == "--help" || arg == "-h") PrintUsage();
      if (arg.size() < 2 || arg[0] != '-')
         s.inputs.push_back(arg);
      else
         ParseOption(s, SplitOption(arg), argc, argv, k);
   }
   if (s.inputs.empty()) UsageError("no input file given");
   if (s.command == "convert" && s.inputs.size() != 2) UsageError("convert takes one input and one output file");
   return s;
}

// One line of the help: the option and its argument in a column of 25 (or three spaces after
// a longer one), then its help, whose further lines are indented to match.
std::string HelpLine(const std::string& option, const char* help)
{
   std::string line = "  " + option;
   line += option.size() < 25 ? std::string(25 - option.size(), ' ') : std::string(3, ' ');
   for (const char* c = help; *c; ++c) line += *c == '\n' ? "\n" + std::string(27, ' ') : std::string(1, *c);
   return line + "\n";
}

// A paragraph of the help with the formats put in, broken into lines of at most 90 characters
// at blanks.
std::string Paragraph(const std::string& text)
{
   std::string filled = text, lines, line;
   for (const char* mark : {"{read}", "{write}"}) {
      const size_t at = filled.find(mark);
      if (at != std::string::npos) filled.replace(at, strlen(mark), Map2DIO::detail::FormatsHelp(mark[1] == 'r'));
   }
   for (size_t start = 0, end = 0; start < filled.size(); start = end + 1) {
      end = std::min(filled.find(' ', start), filled.size());
      const std::string word = filled.substr(start, end - start);
      if (!line.empty() && line.size() + 1 + word.size() > 90) {
         lines += line + "\n";
         line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
   }
   return lines + line + "\n";
}

std::string Usage()
{
   std::string text = kUsageHead + Paragraph(kInputsHelp) + "\n" + Paragraph(kStepsHeading);
   for (const Map2DOperations::Operation& op : Map2DOperations::kAll) {
      const Map2DOperations::Step& step = op.step;
      if (!step.option) continue;
      text += HelpLine(std::string("--") + step.option + (*step.arguments ? " " : "") + step.arguments, step.help);
   }
   for (const Option& o : kOptions) {
      if (o.heading) text += "\n" + Paragraph(o.heading);
      if (!o.help) continue;
      const std::string value = o.argument ? std::string(" ") + o.argument : "";
      text += HelpLine((o.alias ? o.alias + value + ", " : "") + o.name + value, o.help);
   }
   return text + kUsageTail;
}

[[noreturn]] void PrintUsage()
{
   fputs(Usage().c_str(), stdout);
   exit(0);
}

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

// -j and --threads: a whole number from 1 to 256.
int WholeNumberOption(const std::string& name, const std::string& value)
{
   double n;
   if (!ParseNumber(value, n) || n < 1 || n > 256 || n != std::floor(n))
      UsageError(name + " needs a whole number from 1 to 256");
   return int(n);
}

GivenOption SplitOption(const std::string& arg)
{
   GivenOption o{arg, "", false};
   const size_t eq = arg.find('=');
   if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) o = {arg.substr(0, eq), arg.substr(eq + 1), true};
   return o;
}

// The option's value: after its '=', or else the next argument (k moves on to it).
std::string TakeValue(const GivenOption& o, int argc, char** argv, int& k)
{
   if (o.hasValue) return o.value;
   if (k + 1 >= argc) UsageError(o.name + " needs a value");
   return argv[++k];
}

const Map2DOperations::Operation* FindStep(const std::string& name)
{
   for (const Map2DOperations::Operation& op : Map2DOperations::kAll)
      if (op.step.option && name == std::string("--") + op.step.option) return &op;
   return nullptr;
}

const Option* FindOption(const std::string& name)
{
   for (const Option& o : kOptions)
      if (name == o.name || (o.alias && name == o.alias)) return &o;
   return nullptr;
}

Step ParseStep(const Map2DOperations::Operation& op, const GivenOption& given, int argc, char** argv, int& k)
{
   const Map2DOperations::Step& kind = op.step;
   Step step{&op, {}, given.name};
   if (kind.maxNumbers == 0) {
      if (given.hasValue) UsageError(given.name + " takes no value");
      return step;
   }
   const std::string text = TakeValue(given, argc, argv, k);
   step.args = ParseList(kind.option, text);
   step.text += " " + text;
   if (step.args.size() < kind.minNumbers || step.args.size() > kind.maxNumbers)
      UsageError(given.name + " takes " + std::to_string(kind.minNumbers) +
                 (kind.maxNumbers > kind.minNumbers ? " to " + std::to_string(kind.maxNumbers) : "") +
                 " comma-separated numbers");
   if (const char* problem = kind.refuse ? kind.refuse(step.args) : nullptr) UsageError(given.name + problem);
   return step;
}

void ParseOption(Settings& s, const GivenOption& given, int argc, char** argv, int& k)
{
   if (const Map2DOperations::Operation* op = FindStep(given.name)) {
      s.steps.push_back(ParseStep(*op, given, argc, argv, k));
      return;
   }
   const Option* option = FindOption(given.name);
   if (!option) UsageError("unknown option '" + given.name + "'");
   if (!option->argument && given.hasValue) UsageError(given.name + " takes no value");
   option->action(s, given.name, option->argument ? TakeValue(given, argc, argv, k) : std::string());
}

// ---- Processing one map -------------------------------------------------------------------------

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

std::string Summary(const std::string& input, const Map2D* before, const Map2D* after,
                    const Map2DOperations::StepCounts& c, const Map2D* reference, double contrast, bool parameters)
{
   char text[512];
   Map2D regions(*after);
   regions.SetDirectory(nullptr);
   const Int_t nregions = regions.Despeckle(0);
   snprintf(text, sizeof text,
            "%s: %d x %d pixels, data %lld -> %lld, voids filled %lld, spikes replaced %lld, regions %d",
            Printable(input).c_str(), after->GetNbinsX(), after->GetNbinsY(), DataPixels(*before), DataPixels(*after),
            c.filled, c.spikes, nregions);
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

TObjArray* ProcessOne(unsigned index, const Settings& s, const std::vector<std::string>& names, const Map2D* reference)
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
   Map2DOperations::StepCounts counters;
   long mark = 0;
   capture.ErrorSince(mark); // what the reader said is no step's failure
   for (const Step& step : s.steps) {
      step.op->step.run(map, step.args, counters);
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

// ---- Worker processes ------------------------------------------------------------------------------

// In the worker: the map's outcome, sent through fd; the worker's exit status.
int WorkerMain(int fd, const std::function<TObjArray*()>& work)
{
   for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(sig, SIG_DFL); // no ROOT stack trace
   Map2DIO::detail::ForgetTemporaries(); // the results file in hand is the batch's
   OnSignals(StopWorker, 0);
   if (gStopSignal) StopWorker(gStopSignal);
   TObjArray* out = work(); // not deleted: the worker ends as soon as it is sent
   TBufferFile buffer(TBuffer::kWrite);
   buffer.WriteObjectAny(out, TObjArray::Class());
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
         if (in == "-" || stat(InputFile(in).c_str(), &i) != 0 || i.st_dev != o.st_dev || i.st_ino != o.st_ino)
            continue;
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
   fprintf(stderr,
           "map2d: -j %d with --threads %d would run %ld threads on %ld cores: %d threads per map "
           "(--oversubscribe runs %d).\n",
           s.jobs, s.threads, long(s.jobs) * s.threads, cores, fit, s.threads);
   return fit;
}

} // namespace
