// Randomized robustness of the whole library: maps of random shapes and contents go through
// random sequences of every operation with random, often bad, arguments (zero, negative, NaN
// and infinite numbers, null and aliased maps, maps named like the library's work maps).
// After every step the test checks what the library promises whatever it is given:
//   - the process neither crashes nor meets a sanitizer report, and no step hangs (a watchdog
//     ends the run when one step takes longer than 20 s);
//   - nothing is left behind in the current directory: every object there is a map the test
//     made (objects handed to the caller are checked and then deleted by the test);
//   - the outside ring of every map is still void, unless the user put data there;
//   - maps the operation was not given are untouched, and an operation that writes an error
//     line leaves the maps it would change as they were;
//   - every line on standard error is one of the library's messages, one line each, and
//     standard output carries only LaplaceSolve's report lines.
// A failure names the seed, the step and the call. The seeds are fixed; for long runs
//   MAP2D_RANDOM_STEPS=25000 MAP2D_RANDOM_SEED=100 ./test_random
// runs every instance for 25000 steps, instance k with the seed 100 + k; MAP2D_RANDOM_VERBOSE=1
// lists every call as it is made, and MAP2D_RANDOM_STATS=1 counts the calls, messages and time
// per operation. A seed repeats its run up to the FFT plans, which can depend on the sizes
// planned before in the process: a different plan can change the last bits of a smear and,
// through them, the later steps.
#include "Map2DOperations.h"
#include "TestUtil.h"

#include <gtest/gtest-spi.h>

#include <TDirectory.h>
#include <TError.h>
#include <TH1D.h>
#include <TList.h>
#include <TROOT.h>

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define MAP2D_RANDOM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAP2D_RANDOM_SANITIZED 1
#endif
#endif
#ifdef MAP2D_RANDOM_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A single step may take this long before the run is declared hung (MAP2D_RANDOM_STEP_LIMIT
// overrides it, in seconds).
constexpr long kStepLimitSeconds = 20;
// Steps per seed in CI; MAP2D_RANDOM_STEPS overrides it.
constexpr long kDefaultSteps = 400;
const unsigned long long kFixedSeeds[] = {20240601, 7, 31337, 4242};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kDenormal = std::numeric_limits<double>::denorm_min();

// The slow solvers run only on maps this small: a Green's function solves a dense system of
// (patch side)^2 unknowns, the patch side growing with the map up to 35 (a 1225^2 system,
// some 20 s), and a Laplace fit one of samples^2.
constexpr int kGreenMaxSide = 9;
constexpr int kPoissonMaxSide = 8;
constexpr long long kPoissonMaxPixels = 120;
constexpr long long kFitMaxSamples = 120;
// Resize requests beyond this many pixels (but within the library's limit) are drawn again:
// they are legal, only slow.
constexpr double kResizeMaxPixels = 4e6;

// ---- Run parameters -----------------------------------------------------------------------------

struct RunParameters {
   unsigned long long seed;
   long steps;
   bool verbose;
   bool stats;
   bool userActions = true; // the user's own changes between steps
   long stepLimit = kStepLimitSeconds;
};

RunParameters ParametersFor(int instance)
{
   RunParameters p{kFixedSeeds[instance], kDefaultSteps, false, false};
   if (const char* s = std::getenv("MAP2D_RANDOM_STEPS")) {
      const long n = std::strtol(s, nullptr, 10);
      if (n > 0) p.steps = n;
   }
   if (const char* s = std::getenv("MAP2D_RANDOM_SEED")) p.seed = std::strtoull(s, nullptr, 10) + instance;
   if (const char* s = std::getenv("MAP2D_RANDOM_VERBOSE")) p.verbose = *s && *s != '0';
   if (const char* s = std::getenv("MAP2D_RANDOM_STATS")) p.stats = *s && *s != '0';
   if (const char* s = std::getenv("MAP2D_RANDOM_STEP_LIMIT")) {
      const long n = std::strtol(s, nullptr, 10);
      if (n >= 0) p.stepLimit = n;
   }
   return p;
}

// ---- What is running, for a crash or a hang ------------------------------------------------
// The line naming the current step is formatted before the step runs, so that a signal handler
// or a sanitizer's death callback only has to write it out. It goes to the test's own standard
// error, not to a capture.

struct CurrentStep {
   int fd = 2;
   std::mutex lock; // between the test and the watchdog
   char line[2048] = "";
};
CurrentStep g_current;

void WriteAll(int fd, const char* text)
{
   size_t left = std::strlen(text);
   while (left > 0) {
      const ssize_t n = ::write(fd, text, left);
      if (n <= 0) return;
      text += n;
      left -= size_t(n);
   }
}

void ReportCurrentStep(const char* event)
{
   WriteAll(g_current.fd, event);
   WriteAll(g_current.fd, g_current.line);
}

void OnDeath()
{
   ReportCurrentStep("\n[  FAILED  ] test_random died in ");
}

#ifndef MAP2D_RANDOM_SANITIZED
void OnSignal(int sig)
{
   OnDeath();
   std::signal(sig, SIG_DFL);
   std::raise(sig);
}
#endif

// Installs the crash reports once, and points the sanitizers' reports at the real standard
// error, so that a report written while a step's output is being captured is not lost.
void InstallCrashReports()
{
   static bool installed = false;
   if (installed) return;
   installed = true;
   g_current.fd = ::dup(2);
#ifdef MAP2D_RANDOM_SANITIZED
   __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<uintptr_t>(g_current.fd)));
   __sanitizer_set_death_callback(OnDeath);
#else
   for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, OnSignal);
#endif
}

// ---- Watchdog ------------------------------------------------------------------------------
// Ends the process with a failure naming the step when one step runs longer than the limit,
// so that a hang fails the test instead of stalling the run.
class Watchdog {
public:
   explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { Watch(); }) {}
   ~Watchdog()
   {
      {
         std::lock_guard<std::mutex> l(mutex_);
         stop_ = true;
      }
      wake_.notify_all();
      thread_.join();
   }
   Watchdog(const Watchdog&) = delete;
   Watchdog& operator=(const Watchdog&) = delete;

   void Arm()
   {
      std::lock_guard<std::mutex> l(mutex_);
      armed_ = true;
      since_ = Clock::now();
   }
   void Disarm()
   {
      std::lock_guard<std::mutex> l(mutex_);
      armed_ = false;
   }

private:
   void Watch()
   {
      std::unique_lock<std::mutex> l(mutex_);
      while (!stop_) {
         wake_.wait_for(l, std::chrono::milliseconds(200));
         if (armed_ && Clock::now() - since_ > limit_) {
            std::lock_guard<std::mutex> line(g_current.lock);
            char event[120];
            std::snprintf(event, sizeof event, "\n[  FAILED  ] test_random: a step ran longer than %lld s (hung?) in ",
                          (long long)limit_.count());
            ReportCurrentStep(event);
            std::_Exit(EXIT_FAILURE);
         }
      }
   }

   const std::chrono::seconds limit_;
   std::mutex mutex_;
   std::condition_variable wake_;
   bool stop_ = false;
   bool armed_ = false;
   Clock::time_point since_;
   std::thread thread_; // last: it starts once everything above is ready
};

// ---- Maps the test made ----------------------------------------------------------------------
// Every map the test makes is a TrackedMap, so that the test learns when the library deletes
// one (copy() replaces an object bearing a work map's name, TotalCurl deletes the old
// *silhouette) and can tell its own maps from anything left behind in the directory.

std::set<const TObject*>& LiveMaps()
{
   static std::set<const TObject*> live;
   return live;
}

bool IsLive(const TObject* o)
{
   return LiveMaps().count(o) != 0;
}

class TrackedMap : public Map2D {
public:
   explicit TrackedMap(const TH2D& h) : Map2D(h) { LiveMaps().insert(this); }
   ~TrackedMap() override { LiveMaps().erase(this); }
   // The protected helpers, which the interpreter also exposes to subclasses.
   using Map2D::copy;
   using Map2D::rescale;
   using Map2D::rotateX;
   using Map2D::rotateY;
   using Map2D::rotateZ;
   using Map2D::shift;
   using Map2D::smear;

   bool userRing = false; // the user (this test) has put data into the outside ring
};

bool RingIsVoid(const TH2D& m)
{
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY(), stride = nx + 2;
   const double* a = m.GetArray();
   for (int j = 0; j <= ny + 1; ++j) {
      const bool edgeRow = j == 0 || j == ny + 1;
      for (int i = 0; i <= nx + 1; ++i)
         if ((edgeRow || i == 0 || i == nx + 1) && a[i + (long)stride * j] != 0) return false;
   }
   return true;
}

long long DataPixels(const TH2D& m)
{
   long long n = 0;
   for (int j = 1; j <= m.GetNbinsY(); ++j)
      for (int i = 1; i <= m.GetNbinsX(); ++i) n += m.GetBinContent(i, j) != 0;
   return n;
}

// The state of a map before a step: axes, every bin (outside ring included) and identity.
struct Snapshot {
   int nx = 0, ny = 0;
   double limits[4] = {0, 0, 0, 0};
   std::vector<double> bins;
   std::string name, title;
   bool userRing = false;
};

Snapshot SnapshotOf(const TrackedMap& m)
{
   Snapshot s;
   s.nx = m.GetNbinsX();
   s.ny = m.GetNbinsY();
   s.limits[0] = m.GetXaxis()->GetXmin();
   s.limits[1] = m.GetXaxis()->GetXmax();
   s.limits[2] = m.GetYaxis()->GetXmin();
   s.limits[3] = m.GetYaxis()->GetXmax();
   s.bins.assign(m.GetArray(), m.GetArray() + m.GetSize());
   s.name = m.GetName();
   s.title = m.GetTitle();
   s.userRing = m.userRing;
   return s;
}

long long DataPixelsOf(const Snapshot& s)
{
   long long n = 0;
   for (int j = 1; j <= s.ny; ++j)
      for (int i = 1; i <= s.nx; ++i) n += s.bins[size_t(i) + size_t(s.nx + 2) * j] != 0;
   return n;
}

// Bit for bit, so that a NaN pixel compares equal to itself.
bool Unchanged(const Snapshot& s, const TrackedMap& m)
{
   Snapshot now = SnapshotOf(m);
   return now.nx == s.nx && now.ny == s.ny && std::memcmp(now.limits, s.limits, sizeof s.limits) == 0 &&
          now.bins.size() == s.bins.size() &&
          std::memcmp(now.bins.data(), s.bins.data(), s.bins.size() * sizeof(double)) == 0;
}

// ---- Random draws ----------------------------------------------------------------------------

// Numbers that break careless code.
const std::vector<double> kSpecials = {0.0,   -0.0,   kNaN,      kInf,       -kInf,   DBL_MAX, -DBL_MAX,
                                       1e300, -1e300, kDenormal, -kDenormal, DBL_MIN, 1e-300,  1,
                                       -1,    0.5,    -0.5,      2,          999,     1e10,    -1e10};
const std::vector<int> kSpecialInts = {0, -1, 1, INT_MIN, INT_MAX, INT_MAX / 2 + 1};
const std::vector<std::string>& kWorkNames = Map2D::WorkMapNames();

class Random {
public:
   explicit Random(unsigned long long seed) : engine_(seed) {}
   double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(engine_); }
   int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine_); }
   bool Chance(double p) { return Uniform(0, 1) < p; }
   template <class T>
   const T& Pick(const std::vector<T>& v)
   {
      return v[size_t(Int(0, int(v.size()) - 1))];
   }
   template <class T>
   T Pick(std::initializer_list<T> v)
   {
      return *(v.begin() + Int(0, int(v.size()) - 1));
   }

   double Special() { return Pick(kSpecials); }
   // Any number: often a special one.
   double Any() { return Chance(0.45) ? Special() : Uniform(-10, 10); }
   // A scale factor or weight.
   double Factor()
   {
      if (Chance(0.35)) return Special();
      const double f = Uniform(0.2, 3);
      return Pick({f, -f, 1.0 / f, Uniform(-1, 1)});
   }
   // A coordinate along an axis: mostly on or near it.
   double Position(const TAxis& a, double special = 0.3)
   {
      const double lo = a.GetXmin(), hi = a.GetXmax(), span = hi - lo;
      if (Chance(special) || !std::isfinite(span)) return Special();
      return Uniform(0, 1) * (2 * span) + (lo - span / 2);
   }
   // A distance along an axis of the given span.
   double Length(double span)
   {
      if (Chance(0.35) || !std::isfinite(span)) return Special();
      return Uniform(-1, 1) * span * Pick({0.01, 0.2, 1.0, 3.0});
   }
   // A Gaussian width for pixels of the given size.
   double Width(double pixel)
   {
      if (Chance(0.3) || !std::isfinite(pixel)) return Special();
      return Uniform(-1, 4) * pixel;
   }
   // An angle in radians, or degrees.
   double Angle(bool degrees)
   {
      if (Chance(0.3)) return Special();
      return degrees ? Uniform(-400, 400) : Uniform(-7, 7);
   }
   double SmallAngle(bool degrees) { return Chance(0.5) ? 0.0 : Uniform(-1, 1) * (degrees ? 2 : 0.03); }
   int Count(int lo, int hi) { return Chance(0.25) ? Pick(kSpecialInts) : Int(lo, hi); }

private:
   std::mt19937_64 engine_;
};

// ---- Random maps -------------------------------------------------------------------------------

struct AxisSpec {
   int n;
   double lo, hi;
};

AxisSpec RandomAxis(Random& r)
{
   AxisSpec a;
   const double u = r.Uniform(0, 1);
   a.n = u < 0.25 ? r.Int(1, 4) : u < 0.8 ? r.Int(5, 24) : r.Int(25, 64);
   double span;
   const double k = r.Uniform(0, 1);
   if (k < 0.6)
      span = r.Chance(0.5) ? double(a.n) : r.Uniform(0.5, 3) * a.n;
   else if (k < 0.9)
      span = r.Pick({1e-9, 1e-3, 100.0, 1e6});
   else
      span = r.Pick({1e-300, 1e-310, 1e300});
   const double o = r.Uniform(0, 1);
   a.lo = o < 0.4 ? 0.0 : o < 0.6 ? -span / 2 : o < 0.8 ? -span - r.Uniform(0, 5) : r.Uniform(-1e3, 1e3);
   a.hi = a.lo + span;
   if (a.hi == a.lo) a.hi = a.lo + 1; // a tiny span lost on a large origin
   // Rarely an axis that ROOT itself treats specially: reversed, empty or of infinite width.
   if (r.Chance(0.02)) {
      switch (r.Int(0, 2)) {
      case 0: std::swap(a.lo, a.hi); break;
      case 1: a.hi = a.lo; break;
      default: a.lo = -1e308, a.hi = 1e308; break;
      }
   }
   return a;
}

// A data value that is never exactly 0: a smooth surface, at one of several scales.
struct Surface {
   double base, ax, ay, wave, scale;
   double operator()(int i, int j) const
   {
      const double z = (base + ax * i + ay * j + wave * std::sin(0.7 * i + 0.3 * j)) * scale;
      return z == 0 ? scale : z;
   }
};

Surface RandomSurface(Random& r)
{
   return Surface{r.Pick({5.0, -5.0, 1.0, 40.0}), r.Uniform(-0.3, 0.3), r.Uniform(-0.3, 0.3), r.Uniform(0, 2),
                  r.Pick({1.0, 1.0, 1.0, 1e-3, 1e-300, 1e300, 1e-310})};
}

// Voids in a pattern: scattered pixels, a rectangular hole, or outside an ellipse.
std::function<bool(int, int)> RandomVoids(Random& r, int nx, int ny)
{
   const double fraction = r.Pick({0.0, 0.05, 0.2, 0.5, 0.9});
   switch (r.Int(0, 2)) {
   case 0: {
      auto pattern = std::make_shared<std::vector<char>>(size_t(nx + 1) * (ny + 1));
      for (auto& c : *pattern) c = r.Chance(fraction);
      return [pattern, nx](int i, int j) { return (*pattern)[size_t(i) + size_t(nx + 1) * j] != 0; };
   }
   case 1: {
      const int i0 = r.Int(1, nx), i1 = r.Int(i0, nx), j0 = r.Int(1, ny), j1 = r.Int(j0, ny);
      return [=](int i, int j) { return i >= i0 && i <= i1 && j >= j0 && j <= j1; };
   }
   default: {
      const double rx = r.Uniform(0.3, 0.7) * nx, ry = r.Uniform(0.3, 0.7) * ny;
      return [=](int i, int j) {
         const double u = (i - 0.5 - nx / 2.0) / rx, v = (j - 0.5 - ny / 2.0) / ry;
         return u * u + v * v > 1;
      };
   }
   }
}

void FillRandomly(Random& r, TH2D& m)
{
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
   const double style = r.Uniform(0, 1);
   if (style < 0.1) return; // empty
   if (style < 0.2) {       // one value everywhere
      const double v = r.Pick({1.0, -2.0, kNaN, kInf, 1e300, kDenormal});
      for (int j = 1; j <= ny; ++j)
         for (int i = 1; i <= nx; ++i) m.SetBinContent(i, j, v);
      return;
   }
   const Surface z = RandomSurface(r);
   if (style < 0.35) { // a few data pixels
      for (int k = r.Int(1, 6); k > 0; --k) m.SetBinContent(r.Int(1, nx), r.Int(1, ny), z(k, k));
      return;
   }
   const auto isVoid = RandomVoids(r, nx, ny);
   const double wild = style < 0.6 ? 0.1 : 0.0; // a share of special values
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         if (isVoid(i, j)) continue;
         m.SetBinContent(i, j, r.Chance(wild) ? r.Special() : z(i, j));
      }
}

// Data everywhere, or inside an ellipse: a field the vector operators can walk around.
void FillPlainly(Random& r, TH2D& m)
{
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
   const Surface z = RandomSurface(r);
   const bool everywhere = r.Chance(0.6);
   const double rx = r.Uniform(0.35, 0.6) * nx, ry = r.Uniform(0.35, 0.6) * ny;
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         const double u = (i - 0.5 - nx / 2.0) / rx, v = (j - 0.5 - ny / 2.0) / ry;
         if (everywhere || u * u + v * v <= 1) m.SetBinContent(i, j, z(i, j));
      }
}

// ---- One step ------------------------------------------------------------------------------------

// What a step did, as the checks need it.
struct Step {
   std::string call;                       // the call, as text
   TrackedMap* self = nullptr;             // the map the operation is called on
   std::vector<const TObject*> involved;   // every map given to the operation, self included
   std::vector<const TObject*> changes;    // the maps the operation may change
   std::vector<std::string> errorOps;      // operations whose error line means "nothing changed"
   std::vector<std::string> scratchErrors; // error texts after which the maps may have changed
   std::vector<TObject*> handedOut;        // new objects the caller owns
   bool report = false;                    // may print LaplaceSolve's report on standard output
};

// The members' names, as they appear in messages.
const std::set<std::string> kOperations = [] {
   std::set<std::string> names;
   for (const Map2DOperations::Operation& op : Map2DOperations::kAll) names.insert(op.name);
   return names;
}();

bool StartsWith(const std::string& s, const std::string& head)
{
   return s.compare(0, head.size(), head) == 0;
}

// The operation named after head in a message line (up to the first space), if the line is
// "<head><operation><tail><text>" with a known operation and a non-empty text.
bool MessageOf(const std::string& line, const std::string& head, const std::string& tail, std::string& operation)
{
   if (!StartsWith(line, head)) return false;
   const size_t end = line.find(' ', head.size());
   if (end == std::string::npos) return false;
   operation = line.substr(head.size(), end - head.size());
   if (!kOperations.count(operation) && operation != "LaplaceSolve::basis_function") return false;
   return line.compare(end, tail.size(), tail) == 0 && line.size() > end + tail.size();
}

// True for a line in one of the library's message forms; kind tells which.
bool LibraryMessage(const std::string& line, std::string& operation, std::string& kind)
{
   if (MessageOf(line, "Error in Map2D::", " - ", operation)) return kind = "error", true;
   if (MessageOf(line, "Warning in Map2D::", " - ", operation)) return kind = "warning", true;
   if (MessageOf(line, "Map2D::", " error - ", operation)) return kind = "solver error", true;
   if (MessageOf(line, "Map2D::", " warning - ", operation)) return kind = "solver warning", true;
   return false;
}

// "point <k>: input <value> output <value>", LaplaceSolve's report.
bool ReportLine(const std::string& line)
{
   std::istringstream in(line);
   std::string point, k, input, a, output, b, rest;
   in >> point >> k >> input >> a >> output >> b;
   return point == "point" && k.size() > 1 && k.back() == ':' && input == "input" && output == "output" && !b.empty() &&
          !(in >> rest);
}

std::vector<std::string> SplitLines(const std::string& text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string l; std::getline(in, l);) lines.push_back(l);
   return lines;
}

std::string Num(double x)
{
   char b[40];
   std::snprintf(b, sizeof b, "%.17g", x);
   return b;
}

// ---- The run -------------------------------------------------------------------------------------

struct AxisSpec2 {
   AxisSpec x, y;
};

class RandomRun;
using Operation = std::function<void(RandomRun&, Step&)>;

class RandomRun {
public:
   explicit RandomRun(const RunParameters& p)
      : params_(p), random_(p.seed), watchdog_(std::chrono::seconds(p.stepLimit))
   {
      for (int k = 0; k < kPoolSize; ++k) pool_.push_back(NewPoolMap());
   }
   ~RandomRun()
   {
      if (params_.stats) PrintStatistics();
      for (TrackedMap* m : pool_)
         if (IsLive(m)) delete m;
   }
   RandomRun(const RandomRun&) = delete;
   RandomRun& operator=(const RandomRun&) = delete;

   // One random operation (or the one given) and the checks after it; false after a failure.
   bool DoStep(long step, const Operation* forced = nullptr);

   // ---- Used by the operations ----
   Random& R() { return random_; }

   // Names the call before it is made (for a crash or a hang) and starts the watchdog.
   void Begin(Step& s, const std::string& call)
   {
      s.call = Label(s.self) + "." + call;
      {
         std::lock_guard<std::mutex> l(g_current.lock);
         std::snprintf(g_current.line, sizeof g_current.line, "seed %llu, step %ld: %s\n", params_.seed, step_,
                       s.call.c_str());
      }
      if (params_.verbose) ReportCurrentStep("");
      watchdog_.Arm();
   }

   std::string Label(const TObject* m) const
   {
      if (!m) return "null";
      const TH2D* h = static_cast<const TH2D*>(m);
      char b[200];
      std::snprintf(b, sizeof b, "%s'%s'[%dx%d]", IndexOf(m).c_str(), h->GetName(), h->GetNbinsX(), h->GetNbinsY());
      return b;
   }

   // A map argument: null, self, one of another size, one on self's grid, or a pool map (often
   // one sharing self's axes).
   TrackedMap* MapArgument(Step& s)
   {
      const double u = random_.Uniform(0, 1);
      TrackedMap* m;
      if (u < 0.08)
         return nullptr;
      else if (u < 0.2)
         m = s.self;
      else if (u < 0.3)
         m = Temporary(OtherCounts(*s.self));
      else if (u < 0.45)
         m = Temporary(SameGrid(*s.self));
      else if (u < 0.75)
         m = SharingAxes(*s.self);
      else
         m = random_.Pick(pool_);
      Involve(s, m);
      return m;
   }

   void Involve(Step& s, const TObject* m)
   {
      if (m) s.involved.push_back(m);
   }
   void Changes(Step& s, const TObject* m)
   {
      if (m) s.changes.push_back(m);
   }

   // A map made for this step only, deleted after it (if the library has not).
   // plain: data everywhere, or in one elliptic piece, and no special values.
   TrackedMap* Temporary(const AxisSpec2& grid, bool plain = false);

   static AxisSpec2 GridOf(const TH2D& m)
   {
      return {{m.GetNbinsX(), m.GetXaxis()->GetXmin(), m.GetXaxis()->GetXmax()},
              {m.GetNbinsY(), m.GetYaxis()->GetXmin(), m.GetYaxis()->GetXmax()}};
   }
   static AxisSpec2 SameGrid(const TH2D& m) { return GridOf(m); }
   AxisSpec2 OtherCounts(const TH2D& m)
   {
      AxisSpec2 g = GridOf(m);
      if (random_.Chance(0.5))
         g.x.n += 1;
      else
         g.y.n = g.y.n > 1 ? g.y.n - 1 : 2;
      return g;
   }
   // A pool map other than m with m's axes, or else a temporary map on m's grid.
   TrackedMap* SharingAxes(const TH2D& m)
   {
      std::vector<TrackedMap*> same;
      for (TrackedMap* p : pool_)
         if (p != &m && SameAxesAs(*p, m)) same.push_back(p);
      return same.empty() ? Temporary(GridOf(m)) : random_.Pick(same);
   }
   // Makes the step's map one of the pool maps that pass the test, if any does.
   template <class Test>
   void ChooseSelf(Step& s, Test test)
   {
      std::vector<TrackedMap*> fit;
      for (TrackedMap* p : pool_)
         if (test(*p)) fit.push_back(p);
      if (fit.empty()) return;
      s.self = random_.Pick(fit);
      s.involved[0] = s.self;
   }
   static bool SameAxesAs(const TH2D& a, const TH2D& b)
   {
      const AxisSpec2 ga = GridOf(a), gb = GridOf(b);
      return ga.x.n == gb.x.n && ga.y.n == gb.y.n && ga.x.lo == gb.x.lo && ga.x.hi == gb.x.hi && ga.y.lo == gb.y.lo &&
             ga.y.hi == gb.y.hi;
   }
   TrackedMap* AnyPoolMapBut(std::initializer_list<const TObject*> not_)
   {
      std::vector<TrackedMap*> others;
      for (TrackedMap* p : pool_) {
         bool excluded = false;
         for (const TObject* o : not_) excluded |= o == p;
         if (!excluded) others.push_back(p);
      }
      return others.empty() ? nullptr : random_.Pick(others);
   }
   // A name no object in the current directory bears.
   std::string FreeName(std::string name)
   {
      while (gDirectory->FindObject(name.c_str())) name += "_p";
      return name;
   }
   void HandOut(Step& s, TObject* o)
   {
      if (o) s.handedOut.push_back(o);
   }
   Watchdog& Dog() { return watchdog_; }

private:
   static constexpr int kPoolSize = 6;

   std::string IndexOf(const TObject* m) const
   {
      for (size_t k = 0; k < pool_.size(); ++k)
         if (pool_[k] == m) return "P" + std::to_string(k);
      return "T";
   }
   TrackedMap* NewMap(const AxisSpec2& g, const std::string& name, bool plain = false);
   TrackedMap* NewPoolMap();
   std::string RandomName();
   void UserAction();
   void Count(const std::string& op, const std::string& err, double seconds);
   void PrintStatistics() const;
   void Check(const Step& s, const std::string& err, const std::string& out, std::vector<std::string>& issues);

   RunParameters params_;
   Random random_;
   Watchdog watchdog_;
   std::vector<TrackedMap*> pool_;
   std::vector<TrackedMap*> temporaries_;
   std::map<const TObject*, Snapshot> before_;
   long step_ = 0;
   int names_ = 0;
   struct Tally {
      long calls = 0, errors = 0, warnings = 0, silent = 0;
      double seconds = 0;
   };
   std::map<std::string, Tally> tallies_; // per operation, for MAP2D_RANDOM_STATS
   std::map<std::string, long> messages_; // per operation and message
};

TrackedMap* RandomRun::NewMap(const AxisSpec2& g, const std::string& name, bool plain)
{
   // The frame joins no directory (its constructor would replace an object of the same name
   // there); the map made from it is registered like any copy, beside such an object.
   const Bool_t addDirectory = TH1::AddDirectoryStatus();
   TH1::AddDirectory(kFALSE);
   TH2D frame(name.c_str(), "random map", g.x.n, g.x.lo, g.x.hi, g.y.n, g.y.lo, g.y.hi);
   TH1::AddDirectory(addDirectory);
   if (plain)
      FillPlainly(random_, frame);
   else
      FillRandomly(random_, frame);
   return new TrackedMap(frame);
}

std::string RandomRun::RandomName()
{
   const double u = random_.Uniform(0, 1);
   if (u < 0.35) return random_.Pick(kWorkNames);
   if (u < 0.45) return random_.Pick({"m_r", "m_r1", "surf_r2", "_r"});
   // Names ROOT's look-up by name handles badly: a '/' (read as a path), 2048 characters or more.
   if (u < 0.47) return random_.Chance(0.5) ? std::string("run/7") : std::string(3000, 'L') + "_r";
   return "m" + std::to_string(++names_);
}

TrackedMap* RandomRun::NewPoolMap()
{
   AxisSpec2 g{RandomAxis(random_), RandomAxis(random_)};
   if (random_.Chance(0.2)) g.y = g.x; // square
   std::vector<TrackedMap*> live;      // a map the library deleted is being replaced
   for (TrackedMap* m : pool_)
      if (IsLive(m) && std::count(pool_.begin(), pool_.end(), m) == 1) live.push_back(m);
   if (!live.empty() && random_.Chance(0.4)) g = GridOf(*random_.Pick(live));
   TrackedMap* m = NewMap(g, RandomName());
   if (random_.Chance(0.1)) m->Sumw2();                // errors kept per pixel
   if (random_.Chance(0.08)) m->SetDirectory(nullptr); // in no directory
   return m;
}

TrackedMap* RandomRun::Temporary(const AxisSpec2& grid, bool plain)
{
   TrackedMap* m = NewMap(grid, random_.Chance(0.2) ? random_.Pick(kWorkNames) : std::string("tmp"), plain);
   temporaries_.push_back(m);
   before_[m] = SnapshotOf(*m);
   return m;
}

// ---- The operations --------------------------------------------------------------------------------

struct WeightedOperation {
   const char* name;
   int weight;
   Operation call;
};

std::string Args(std::initializer_list<std::string> args)
{
   std::string s;
   for (const auto& a : args) s += (s.empty() ? "" : ", ") + a;
   return s;
}

std::string Call(const char* op, std::initializer_list<std::string> args)
{
   return std::string(op) + "(" + Args(args) + ")";
}

// Same self, the usual error rule.
void Plain(RandomRun& run, Step& s, const char* op)
{
   s.errorOps = {op};
   run.Changes(s, s.self);
}

// Vx and Vy for the field operations: usually on self's grid, so that the deep paths run.
TrackedMap* FieldArgument(RandomRun& run, Step& s)
{
   if (run.R().Chance(0.75)) {
      TrackedMap* m = run.R().Chance(0.3) ? run.SharingAxes(*s.self)
                                          : run.Temporary(RandomRun::SameGrid(*s.self), run.R().Chance(0.8));
      run.Involve(s, m);
      return m;
   }
   return run.MapArgument(s);
}

// Two region bounds along an axis, usually in order.
void Bounds(RandomRun& run, const TAxis& a, double& low, double& high)
{
   low = run.R().Position(a, 0.12);
   high = run.R().Position(a, 0.12);
   if (run.R().Chance(0.7) && low > high) std::swap(low, high);
}

const std::vector<WeightedOperation>& Operations()
{
   static const std::vector<WeightedOperation> ops = {
      {"Add", 5,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Add");
          TrackedMap* map = run.MapArgument(s);
          const double c = run.R().Factor();
          if (run.R().Chance(0.15)) {
             run.Begin(s, Call("Add", {run.Label(map)}));
             s.self->Add(map);
          } else {
             run.Begin(s, Call("Add", {run.Label(map), Num(c)}));
             s.self->Add(map, c);
          }
       }},
      {"Add2", 5,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Add");
          TrackedMap* a = run.MapArgument(s);
          TrackedMap* b = a && run.R().Chance(0.6) ? run.SharingAxes(*a) : run.MapArgument(s);
          run.Involve(s, b);
          const double c1 = run.R().Factor(), c2 = run.R().Factor();
          run.Begin(s, Call("Add", {run.Label(a), run.Label(b), Num(c1), Num(c2)}));
          s.self->Add(a, b, c1, c2);
       }},
      {"Fill", 5,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Fill");
          TrackedMap* map = run.MapArgument(s);
          run.Begin(s, Call("Fill", {run.Label(map)}));
          s.self->Fill(map);
       }},
      {"Flood", 5,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Flood");
          const double v = run.R().Any();
          if (run.R().Chance(0.3)) {
             run.Begin(s, Call("Flood", {Num(v)}));
             s.self->Flood(v);
             return;
          }
          double xl, xh, yl, yh;
          Bounds(run, *s.self->GetXaxis(), xl, xh);
          Bounds(run, *s.self->GetYaxis(), yl, yh);
          run.Begin(s, Call("Flood", {Num(v), Num(xl), Num(yl), Num(xh), Num(yh)}));
          s.self->Flood(v, xl, yl, xh, yh);
       }},
      {"FillVoids", 3,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "FillVoids");
          run.Begin(s, "FillVoids()");
          s.self->FillVoids();
       }},
      {"Smear", 4,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Smear");
          const double xs = run.R().Width(s.self->GetXaxis()->GetBinWidth(1));
          const double ys = run.R().Width(s.self->GetYaxis()->GetBinWidth(1));
          run.Begin(s, Call("Smear", {Num(xs), Num(ys)}));
          s.self->Smear(xs, ys);
       }},
      {"Shift", 5,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Shift");
          if (run.R().Chance(0.1)) {
             run.Begin(s, "Shift()");
             s.self->Shift();
             return;
          }
          const TAxis *x = s.self->GetXaxis(), *y = s.self->GetYaxis();
          const double dx = run.R().Length(x->GetXmax() - x->GetXmin());
          const double dy = run.R().Length(y->GetXmax() - y->GetXmin());
          const double dz = run.R().Any();
          run.Begin(s, Call("Shift", {Num(dx), Num(dy), Num(dz)}));
          s.self->Shift(dx, dy, dz);
       }},
      {"Center", 3,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Center");
          s.errorOps = {"Center", "Shift"};
          run.Begin(s, "Center()");
          s.self->Center();
       }},
      {"Level", 3,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Level");
          s.errorOps = {"Level", "Rotate"};
          run.Begin(s, "Level()");
          s.self->Level();
       }},
      {"Normalize", 2,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Normalize");
          run.Begin(s, "Normalize()");
          s.self->Normalize();
       }},
      {"Rotate", 4,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Rotate");
          if (run.R().Chance(0.1)) {
             run.Begin(s, "Rotate()");
             s.self->Rotate();
             return;
          }
          const int degrees = run.R().Pick({0, 0, 1, 1, -1, INT_MIN});
          const bool deg = degrees != 0;
          const double phi = run.R().Angle(deg);
          const double theta = run.R().Chance(0.7) ? run.R().SmallAngle(deg) : run.R().Angle(deg);
          const double psi = run.R().Angle(deg);
          run.Begin(s, Call("Rotate", {Num(phi), Num(theta), Num(psi), std::to_string(degrees)}));
          s.self->Rotate(phi, theta, psi, degrees);
       }},
      {"Rescale", 5,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Rescale");
          const double sx = run.R().Factor(), sy = run.R().Factor(), sz = run.R().Factor();
          run.Begin(s, Call("Rescale", {Num(sx), Num(sy), Num(sz)}));
          s.self->Rescale(sx, sy, sz);
       }},
      {"Mask", 5,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Mask");
          TrackedMap* map = run.MapArgument(s);
          const int neg = run.R().Pick({0, 0, 1, -1, INT_MIN});
          const double value = run.R().Chance(0.5) ? 0.0 : run.R().Any();
          run.Begin(s, Call("Mask", {run.Label(map), std::to_string(neg), Num(value)}));
          s.self->Mask(map, neg, value);
       }},
      {"Resize", 4,
       [](RandomRun& run, Step& s) {
          s.errorOps = {"Resize"};
          const int pixels = run.R().Pick({0, 0, 1, -1, INT_MIN});
          double b[4];
          for (int tries = 0;; ++tries) {
             for (int k = 0; k < 2; ++k) {
                const TAxis& a = k == 0 ? *s.self->GetXaxis() : *s.self->GetYaxis();
                if (pixels == 0) {
                   Bounds(run, a, b[k], b[k + 2]);
                   continue;
                }
                for (int e : {k, k + 2})
                   b[e] = run.R().Chance(0.2) ? run.R().Special() : double(run.R().Int(-20, a.GetNbins() + 20));
                if (run.R().Chance(0.7) && b[k] > b[k + 2]) std::swap(b[k], b[k + 2]);
             }
             // Legal but slow requests are drawn again (a rough count suffices).
             const double wx = pixels == 0 ? s.self->GetXaxis()->GetBinWidth(1) : 1;
             const double wy = pixels == 0 ? s.self->GetYaxis()->GetBinWidth(1) : 1;
             const double count = std::fabs((b[2] - b[0]) / wx + 1) * std::fabs((b[3] - b[1]) / wy + 1);
             if (tries > 20 || !(count > kResizeMaxPixels && count <= 2e8)) break;
          }
          run.Begin(s, Call("Resize", {Num(b[0]), Num(b[1]), Num(b[2]), Num(b[3]), std::to_string(pixels)}));
          run.HandOut(s, &s.self->Resize(b[0], b[1], b[2], b[3], pixels));
       }},
      {"ZeroSuppress", 4,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "ZeroSuppress");
          const double threshold = run.R().Any();
          if (run.R().Chance(0.6)) {
             run.Begin(s, Call("ZeroSuppress", {Num(threshold)}));
             s.self->ZeroSuppress(threshold);
             return;
          }
          const double zero = run.R().Any();
          run.Begin(s, Call("ZeroSuppress", {Num(threshold), Num(zero)}));
          s.self->ZeroSuppress(threshold, zero);
       }},
      {"Despeckle", 4,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Despeckle");
          if (run.R().Chance(0.15)) {
             run.Begin(s, "Despeckle()");
             s.self->Despeckle();
             return;
          }
          const int maxsize = run.R().Count(0, 40);
          run.Begin(s, Call("Despeckle", {std::to_string(maxsize)}));
          s.self->Despeckle(maxsize);
       }},
      {"Despike", 4,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Despike");
          const double maxheight = run.R().Chance(0.5) ? run.R().Uniform(0, 5) : run.R().Any();
          if (run.R().Chance(0.15)) {
             run.Begin(s, Call("Despike", {Num(maxheight)}));
             s.self->Despike(maxheight);
             return;
          }
          const int regionsize = run.R().Count(0, 8);
          run.Begin(s, Call("Despike", {Num(maxheight), std::to_string(regionsize)}));
          s.self->Despike(maxheight, regionsize);
       }},
      {"Correlation", 4,
       [](RandomRun& run, Step& s) {
          s.errorOps = {"Correlation"};
          TrackedMap* map = run.MapArgument(s);
          const double contrast = run.R().Chance(0.5) ? double(run.R().Pick({0, 1, 2})) : run.R().Factor();
          run.Begin(s, Call("Correlation", {run.Label(map), Num(contrast)}));
          s.self->Correlation(map, contrast);
       }},
      {"RemovePolynomial", 3,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "RemovePolynomial");
          if (run.R().Chance(0.15)) {
             run.Begin(s, "RemovePolynomial()");
             s.self->RemovePolynomial();
             return;
          }
          const int xd = run.R().Pick({0, 1, 2, 3, 5, 10, 11, -1, INT_MIN, INT_MAX});
          const int yd = run.R().Pick({0, 1, 2, 3, 5, 10, 11, -1, INT_MIN, INT_MAX});
          run.Begin(s, Call("RemovePolynomial", {std::to_string(xd), std::to_string(yd)}));
          s.self->RemovePolynomial(xd, yd);
       }},
      {"HeightParameters", 1,
       [](RandomRun& run, Step& s) {
          run.Begin(s, "HeightParameters()");
          const Map2D::SurfaceParameters p = s.self->HeightParameters();
          if (p.n > 0 && std::isfinite(p.Sq)) EXPECT_GE(p.Sz, p.Sp) << "Sz below Sp";
       }},
      {"TotalCurl", 4,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "TotalCurl");
          s.scratchErrors = {"too fragmented", "is stuck", "is not closed"};
          TrackedMap* vx = FieldArgument(run, s);
          TrackedMap* vy = run.R().Chance(0.2) ? vx : FieldArgument(run, s);
          const double u = run.R().Uniform(0, 1);
          if (u < 0.25) {
             run.Begin(s, Call("TotalCurl", {run.Label(vx), run.Label(vy)}));
             s.self->TotalCurl(vx, vy);
             return;
          }
          if (u < 0.35) {
             run.Begin(s, Call("TotalCurl", {run.Label(vx), run.Label(vy), "null"}));
             s.self->TotalCurl(vx, vy, nullptr);
             return;
          }
          Map2D* sil = nullptr;
          if (u < 0.6)
             sil = nullptr;
          else if (u < 0.8)
             sil = run.Temporary(RandomRun::SameGrid(*s.self));
          else if (u < 0.93)
             sil = run.AnyPoolMapBut({s.self, vx, vy});
          else
             sil = run.R().Pick({static_cast<Map2D*>(s.self), static_cast<Map2D*>(vx), static_cast<Map2D*>(vy)});
          run.Involve(s, sil);
          run.Begin(s, Call("TotalCurl", {run.Label(vx), run.Label(vy), "&(" + run.Label(sil) + ")"}));
          s.self->TotalCurl(vx, vy, &sil);
          // A new silhouette is no map of the test's (it may take the address of the old one).
          if (sil && !IsLive(sil)) run.HandOut(s, sil);
       }},
      {"GetSilhouette", 3,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "GetSilhouette");
          s.errorOps = {"GetSilhouette", "TotalCurl"};
          run.Begin(s, "GetSilhouette()");
          s.self->GetSilhouette();
       }},
      {"Curl", 4,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Curl");
          s.scratchErrors = {"too fragmented"};
          TrackedMap* vx = FieldArgument(run, s);
          TrackedMap* vy = run.R().Chance(0.2) ? vx : FieldArgument(run, s);
          run.Begin(s, Call("Curl", {run.Label(vx), run.Label(vy)}));
          s.self->Curl(vx, vy);
       }},
      {"Uncurl", 4,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Uncurl");
          TrackedMap* vx = FieldArgument(run, s);
          TrackedMap* vy = FieldArgument(run, s);
          const int comp = run.R().Pick({0, 1, -1, 2, INT_MIN});
          run.Begin(s, Call("Uncurl", {run.Label(vx), run.Label(vy), std::to_string(comp)}));
          s.self->Uncurl(vx, vy, comp);
       }},
      {"Divergence", 4,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Divergence");
          TrackedMap* vx = FieldArgument(run, s);
          TrackedMap* vy = FieldArgument(run, s);
          run.Begin(s, Call("Divergence", {run.Label(vx), run.Label(vy)}));
          s.self->Divergence(vx, vy);
       }},
      {"Gradient", 4,
       [](RandomRun& run, Step& s) {
          s.errorOps = {"Gradient"};
          // The outputs take this map's grid, so any map will do; often another pool map.
          auto output = [&]() {
             TrackedMap* m = run.R().Chance(0.6) ? run.AnyPoolMapBut({s.self}) : run.MapArgument(s);
             run.Involve(s, m);
             return m;
          };
          TrackedMap* vx = output();
          TrackedMap* vy = run.R().Chance(0.1) ? vx : output();
          run.Changes(s, vx);
          run.Changes(s, vy);
          run.Begin(s, Call("Gradient", {run.Label(vx), run.Label(vy)}));
          s.self->Gradient(vx, vy);
       }},
      {"GreensFunction", 2,
       [](RandomRun& run, Step& s) {
          // Where a source pixel can lie in 3..n-4 and the patch stays small.
          auto room = [](const TH2D& m) { return std::min(m.GetNbinsX(), m.GetNbinsY()) >= 7; };
          auto small = [](const TH2D& m) { return std::min(m.GetNbinsX(), m.GetNbinsY()) <= kGreenMaxSide; };
          run.ChooseSelf(s, small);
          if (run.R().Chance(0.7)) run.ChooseSelf(s, [&](const TH2D& m) { return small(m) && room(m); });
          Plain(run, s, "GreensFunction");
          const TAxis *x = s.self->GetXaxis(), *y = s.self->GetYaxis();
          double x0 = run.R().Position(*x), y0 = run.R().Position(*y);
          if (run.R().Chance(0.4)) { // in the middle of the pixels 3..n-4 that admit a source
             x0 = x->GetBinCenter(std::max(3, (x->GetNbins() - 1) / 2));
             y0 = y->GetBinCenter(std::max(3, (y->GetNbins() - 1) / 2));
          }
          // On larger maps only the cheap paths: a source on the edge pixel, or not finite.
          if (std::min(x->GetNbins(), y->GetNbins()) > kGreenMaxSide && std::isfinite(x0))
             x0 = run.R().Chance(0.5) ? x->GetBinCenter(1) : kNaN;
          run.Begin(s, Call("GreensFunction", {Num(x0), Num(y0)}));
          s.self->GreensFunction(x0, y0);
       }},
      {"PoissonIter", 4,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "PoissonIter");
          if (run.R().Chance(0.15)) {
             run.Begin(s, "PoissonIter()");
             s.self->PoissonIter();
             return;
          }
          TrackedMap* rho = run.MapArgument(s);
          TrackedMap* mask = run.MapArgument(s);
          run.Begin(s, Call("PoissonIter", {run.Label(rho), run.Label(mask)}));
          s.self->PoissonIter(rho, mask);
       }},
      {"PoissonSolve", 1,
       [](RandomRun& run, Step& s) {
          auto small = [](const TH2D& m) {
             const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
             return std::min(nx, ny) <= kPoissonMaxSide && (long long)nx * ny <= kPoissonMaxPixels;
          };
          run.ChooseSelf(s, small);
          if (run.R().Chance(0.7)) // room for the Green's function's source
             run.ChooseSelf(s, [&](const TH2D& m) { return small(m) && std::min(m.GetNbinsX(), m.GetNbinsY()) >= 7; });
          Plain(run, s, "PoissonSolve");
          s.report = true;
          TrackedMap* rho = nullptr;
          if (small(*s.self)) {
             rho = run.R().Chance(0.6) ? run.SharingAxes(*s.self) : run.MapArgument(s);
             if (rho && !small(*rho)) rho = nullptr;
          } else if (run.R().Chance(0.5)) { // too slow: the refusal of a source of other counts
             rho = run.Temporary(run.OtherCounts(*s.self));
          }
          run.Involve(s, rho);
          TrackedMap* mask = run.R().Chance(0.4) ? nullptr : run.MapArgument(s);
          run.Begin(s, Call("PoissonSolve", {run.Label(rho), run.Label(mask)}));
          s.self->PoissonSolve(rho, mask);
       }},
      {"LaplaceSolve", 2,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "LaplaceSolve");
          s.report = true;
          TrackedMap* mask = run.R().Chance(0.3) ? nullptr : run.MapArgument(s);
          const bool fits =
             !mask || (mask->GetNbinsX() == s.self->GetNbinsX() && mask->GetNbinsY() == s.self->GetNbinsY());
          const long long samples = fits ? DataPixels(mask ? *mask : *s.self) : 0;
          if (samples > kFitMaxSamples) { // too slow: the refusal of a mask of other counts instead
             mask = run.Temporary(run.OtherCounts(*s.self));
             run.Involve(s, mask);
          }
          run.Begin(s, Call("LaplaceSolve", {run.Label(mask)}));
          s.self->LaplaceSolve(mask);
       }},
      {"Profile", 4,
       [](RandomRun& run, Step& s) {
          s.errorOps = {"Profile"};
          const char* base = run.R().Pick({"prof", "h", "", "spot", "mask", "prof_r1"});
          // ROOT replaces (and warns about) an object of the same name: not the library's doing.
          const std::string name = *base ? run.FreeName(base) : std::string();
          const bool nullName = !*base && run.R().Chance(0.5);
          const char* title = run.R().Pick({"", "t"});
          const int nbins =
             run.R().Chance(0.3) ? run.R().Pick({0, -5, 1, INT_MIN, INT_MAX, (1 << 27) + 1}) : run.R().Int(1, 300);
          const double xl = run.R().Chance(0.4) ? 999 : run.R().Any();
          const double xh = run.R().Chance(0.4) ? 999 : run.R().Any();
          const char* n = nullName ? nullptr : name.c_str();
          run.Begin(s, Call("Profile", {nullName ? "null" : "\"" + name + "\"", std::string("\"") + title + "\"",
                                        std::to_string(nbins), Num(xl), Num(xh)}));
          run.HandOut(s, &s.self->Profile(n, title, nbins, xl, xh));
       }},
      // The protected helpers, as a subclass (or the interpreter) may call them.
      {"shift", 2,
       [](RandomRun& run, Step& s) {
          s.errorOps = {"shift"};
          const double dx = run.R().Length(s.self->GetXaxis()->GetXmax() - s.self->GetXaxis()->GetXmin());
          const double dy = run.R().Length(s.self->GetYaxis()->GetXmax() - s.self->GetYaxis()->GetXmin());
          const double dz = run.R().Any();
          run.Begin(s, Call("shift", {Num(dx), Num(dy), Num(dz)}));
          run.HandOut(s, s.self->shift(dx, dy, dz));
       }},
      {"rescale", 2,
       [](RandomRun& run, Step& s) {
          s.errorOps = {"rescale"};
          const double sx = run.R().Factor(), sy = run.R().Factor(), sz = run.R().Factor();
          const double x0 = run.R().Position(*s.self->GetXaxis()), y0 = run.R().Position(*s.self->GetYaxis());
          const double z0 = run.R().Any();
          run.Begin(s, Call("rescale", {Num(sx), Num(sy), Num(sz), Num(x0), Num(y0), Num(z0)}));
          run.HandOut(s, s.self->rescale(sx, sy, sz, x0, y0, z0));
       }},
      {"rotateX", 1,
       [](RandomRun& run, Step& s) {
          s.errorOps = {"rotateX"};
          const double t = run.R().Chance(0.6) ? run.R().SmallAngle(false) : run.R().Angle(false);
          const double y0 = run.R().Position(*s.self->GetYaxis()), z0 = run.R().Any();
          run.Begin(s, Call("rotateX", {Num(t), Num(y0), Num(z0)}));
          run.HandOut(s, s.self->rotateX(t, y0, z0));
       }},
      {"rotateY", 1,
       [](RandomRun& run, Step& s) {
          s.errorOps = {"rotateY"};
          const double t = run.R().Chance(0.6) ? run.R().SmallAngle(false) : run.R().Angle(false);
          const double x0 = run.R().Position(*s.self->GetXaxis()), z0 = run.R().Any();
          run.Begin(s, Call("rotateY", {Num(t), Num(x0), Num(z0)}));
          run.HandOut(s, s.self->rotateY(t, x0, z0));
       }},
      {"rotateZ", 1,
       [](RandomRun& run, Step& s) {
          s.errorOps = {"rotateZ"};
          const double p = run.R().Angle(false);
          const double x0 = run.R().Position(*s.self->GetXaxis()), y0 = run.R().Position(*s.self->GetYaxis());
          run.Begin(s, Call("rotateZ", {Num(p), Num(x0), Num(y0)}));
          run.HandOut(s, s.self->rotateZ(p, x0, y0));
       }},
      {"smear", 2,
       [](RandomRun& run, Step& s) {
          Plain(run, s, "smear");
          const double xs = run.R().Width(s.self->GetXaxis()->GetBinWidth(1));
          const double ys = run.R().Width(s.self->GetYaxis()->GetBinWidth(1));
          run.Begin(s, Call("smear", {Num(xs), Num(ys)}));
          s.self->smear(xs, ys);
       }},
      {"copy", 2,
       [](RandomRun& run, Step& s) {
          s.errorOps = {"copy"};
          const std::string name = run.R().Chance(0.6)   ? std::string(run.R().Pick(kWorkNames))
                                   : run.R().Chance(0.5) ? std::string(s.self->GetName())
                                                         : std::string("fresh");
          run.Begin(s, Call("copy", {"\"" + name + "\""}));
          run.HandOut(s, s.self->copy(name.c_str()));
       }},
   };
   return ops;
}

const WeightedOperation& PickOperation(Random& r)
{
   const auto& ops = Operations();
   int total = 0;
   for (const auto& op : ops) total += op.weight;
   int k = r.Int(0, total - 1);
   for (const auto& op : ops) {
      if (k < op.weight) return op;
      k -= op.weight;
   }
   return ops.back();
}

// ---- The checks --------------------------------------------------------------------------------------

bool Contains(const std::vector<const TObject*>& v, const TObject* o)
{
   return std::find(v.begin(), v.end(), o) != v.end();
}

void RandomRun::Check(const Step& s, const std::string& err, const std::string& out, std::vector<std::string>& issues)
{
   // Messages: every line one of the library's, and whole lines.
   bool errorLeavesMaps = false;
   if (!err.empty() && err.back() != '\n') issues.push_back("standard error does not end with a line break");
   for (const std::string& line : SplitLines(err)) {
      std::string op, kind;
      if (!LibraryMessage(line, op, kind)) {
         issues.push_back("not a library message on standard error: \"" + line + "\"");
         continue;
      }
      if (kind != "error") continue;
      bool scratch = false;
      for (const auto& text : s.scratchErrors) scratch |= line.find(text) != std::string::npos;
      for (const auto& e : s.errorOps) errorLeavesMaps |= (op == e && !scratch);
   }
   for (const std::string& line : SplitLines(out))
      if (!s.report || !ReportLine(line)) issues.push_back("unexpected line on standard output: \"" + line + "\"");

   // User data in an outside ring travels with the maps it is given to.
   bool userRing = false;
   for (const TObject* m : s.involved) {
      auto b = before_.find(m);
      userRing |= b != before_.end() && b->second.userRing;
   }

   // Objects handed to the caller: a clean outside ring (made from clean maps).
   for (TObject* o : s.handedOut) {
      if (IsLive(o) || !o->InheritsFrom(TH2D::Class())) continue;
      if (!userRing && !RingIsVoid(*static_cast<TH2D*>(o)))
         issues.push_back("the map handed out (" + std::string(o->GetName()) + ") has data in its outside ring");
   }

   // Every map that is still alive.
   for (const auto& [object, snapshot] : before_) {
      if (!IsLive(object)) continue; // deleted by the library (a work map's name, *silhouette)
      auto* m = const_cast<TrackedMap*>(static_cast<const TrackedMap*>(object));
      const bool given = Contains(s.changes, object);
      const std::string label = Label(m);
      if ((!given || errorLeavesMaps) && !Unchanged(snapshot, *m))
         issues.push_back(label + (given ? " changed although the operation wrote an error line"
                                         : " changed although the operation was not given it to change"));
      if (snapshot.name != m->GetName() || snapshot.title != m->GetTitle())
         issues.push_back(label + " was renamed or retitled (was '" + snapshot.name + "')");
      const bool ringVoid = RingIsVoid(*m);
      if (!ringVoid && !snapshot.userRing && !(given && userRing))
         issues.push_back(label + " has data in its outside ring");
      m->userRing = !ringVoid;
   }
}

// Between steps the user (this test) sometimes replaces, renames or assigns a map, or puts
// data into an outside ring.
void RandomRun::UserAction()
{
   const double u = random_.Uniform(0, 1);
   if (u < 0.03) {
      TrackedMap*& m = pool_[size_t(random_.Int(0, kPoolSize - 1))];
      delete m;
      m = NewPoolMap();
   } else if (u < 0.045) {
      TrackedMap* m = random_.Pick(pool_);
      const int nx = m->GetNbinsX(), ny = m->GetNbinsY();
      m->SetBinContent(random_.Pick({0, nx + 1}), random_.Int(0, ny + 1), 2.5);
      m->userRing = !RingIsVoid(*m);
   } else if (u < 0.065) {
      random_.Pick(pool_)->SetName(RandomName().c_str());
   } else if (u < 0.075) {
      TrackedMap* a = random_.Pick(pool_);
      TrackedMap* b = random_.Pick(pool_);
      if (a != b) {
         static_cast<Map2D&>(*a) = *b; // the histogram assignment: b's name, title, grid and contents
         a->userRing = b->userRing;
      }
   }
}

// How often each operation ran, and how often it wrote an error, a warning or nothing.
void RandomRun::Count(const std::string& op, const std::string& err, double seconds)
{
   Tally& t = tallies_[op];
   ++t.calls;
   t.seconds += seconds;
   for (const std::string& line : SplitLines(err)) {
      std::string text = line.substr(0, 90);
      for (char& c : text)
         if (std::isdigit((unsigned char)c)) c = '#';
      ++messages_[op + ": " + text];
   }
   if (err.find("rror") != std::string::npos)
      ++t.errors;
   else if (err.find("arning") != std::string::npos)
      ++t.warnings;
   else
      ++t.silent;
}

void RandomRun::PrintStatistics() const
{
   std::printf("%-16s %8s %8s %8s %8s %10s\n", "operation", "calls", "errors", "warnings", "silent", "seconds");
   for (const auto& [op, t] : tallies_)
      std::printf("%-16s %8ld %8ld %8ld %8ld %10.3f\n", op.c_str(), t.calls, t.errors, t.warnings, t.silent, t.seconds);
   for (const auto& [text, n] : messages_) std::printf("%8ld  %s\n", n, text.c_str());
}

bool RandomRun::DoStep(long step, const Operation* forced)
{
   step_ = step;
   std::vector<std::string> issues;
   if (params_.userActions) UserAction();

   Step s;
   s.self = random_.Pick(pool_);
   s.involved.push_back(s.self);
   before_.clear();
   for (TrackedMap* m : pool_) before_[m] = SnapshotOf(*m);
   const TDirectory* directory = gDirectory;
   const Bool_t addDirectory = TH1::AddDirectoryStatus();
   const WeightedOperation& picked = PickOperation(random_);
   const Operation& call = forced ? *forced : picked.call;

   std::string err, out;
   const Clock::time_point start = Clock::now();
   {
      testutil::StderrCapture errCapture;
      testutil::StdoutCapture outCapture;
      try {
         call(*this, s);
      } catch (const std::exception& e) {
         issues.push_back(std::string("exception: ") + e.what());
      } catch (...) {
         issues.push_back("unknown exception");
      }
      watchdog_.Disarm();
      std::fflush(stdout);
      std::fflush(stderr);
      for (const auto& l : outCapture.Lines()) out += l + "\n";
      err = errCapture.Text();
   }

   Count(forced ? "forced" : picked.name, err, std::chrono::duration<double>(Clock::now() - start).count());
   Check(s, err, out, issues);
   for (TObject* o : s.handedOut)
      if (!IsLive(o)) delete o;
   for (TrackedMap* t : temporaries_)
      if (IsLive(t)) delete t;
   temporaries_.clear();

   // Nothing left behind: every object in the current directory is one of the test's maps.
   if (gDirectory != directory) issues.push_back("the current directory changed");
   if (TH1::AddDirectoryStatus() != addDirectory) issues.push_back("TH1::AddDirectoryStatus() changed");
   for (TObject* o : *gDirectory->GetList())
      if (!IsLive(o))
         issues.push_back(std::string("left in the current directory: ") + o->ClassName() + " '" + o->GetName() + "'");

   // Maps the library deleted are replaced by new ones: all found first, since a new map may
   // take the address of another deleted one.
   std::vector<size_t> deleted;
   for (size_t k = 0; k < pool_.size(); ++k)
      if (!IsLive(pool_[k])) deleted.push_back(k);
   for (size_t k : deleted) pool_[k] = NewPoolMap();

   if (issues.empty()) return true;
   std::string all;
   for (const auto& i : issues) all += "\n  - " + i;
   all += "\n  maps given:";
   for (const TObject* o : s.involved) {
      auto b = before_.find(o);
      if (b == before_.end()) continue;
      const Snapshot& m = b->second;
      char line[300];
      std::snprintf(line, sizeof line, "\n    %s: %d x [%.17g, %.17g], %d x [%.17g, %.17g], %lld data pixels",
                    m.name.c_str(), m.nx, m.limits[0], m.limits[1], m.ny, m.limits[2], m.limits[3], DataPixelsOf(m));
      all += line;
   }
   ADD_FAILURE() << "seed " << params_.seed << ", step " << step << ": " << s.call << all
                 << "\n  standard error of the step:\n"
                 << err.substr(0, 4000);
   return false;
}

// ---- The test --------------------------------------------------------------------------------------------

class RandomOperations : public ::testing::TestWithParam<int> {};

TEST_P(RandomOperations, KeepTheLibrarysPromises)
{
   InstallCrashReports();
   const RunParameters p = ParametersFor(GetParam());
   std::printf("seed %llu, %ld steps\n", p.seed, p.steps);
   RandomRun run(p);
   long step = 1;
   for (; step <= p.steps; ++step)
      if (!run.DoStep(step)) break;
   std::printf("seed %llu: %ld steps done\n", p.seed, step - 1);
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, RandomOperations, ::testing::Range(0, int(std::size(kFixedSeeds))));

// Every operation of the library is drawn, and every draw calls one: a row added to the
// operations' table without a way to call it here fails.
TEST(RandomOperationsChecks, DrawEveryOperation)
{
   std::set<std::string> drawn;
   for (const WeightedOperation& w : Operations()) {
      EXPECT_GT(w.weight, 0) << w.name;
      std::string member = w.name;
      while (!member.empty() && !Map2DOperations::Find(member.c_str())) member.pop_back(); // "Add2": Add
      EXPECT_FALSE(member.empty()) << w.name << " calls no operation of the table";
      drawn.insert(member);
   }
   for (const Map2DOperations::Operation& op : Map2DOperations::kAll)
      EXPECT_EQ(drawn.count(op.name), 1u) << op.name << " is never drawn";
}

// The checks themselves: a step that breaks one promise on purpose fails with the message
// that names it.
struct Breach {
   const char* what;
   std::string message;
   Operation call;
};

TEST(RandomOperationsChecks, CatchEachBrokenPromise)
{
   InstallCrashReports();
   RunParameters p{kFixedSeeds[0], 1, false, false};
   p.userActions = false;
   TObject* leaked = nullptr;
   const std::vector<Breach> breaches = {
      {"a work map left behind", "left in the current directory: TH1D 'spot'",
       [&leaked](RandomRun& run, Step& s) {
          run.Begin(s, "leak()");
          leaked = new TH1D("spot", "", 1, 0, 1);
       }},
      {"data in an outside ring", "has data in its outside ring",
       [](RandomRun& run, Step& s) {
          run.Changes(s, s.self);
          run.Begin(s, "ring()");
          s.self->SetBinContent(0, 0, 1);
       }},
      {"a map handed out with data in its outside ring", "the map handed out",
       [](RandomRun& run, Step& s) {
          run.Begin(s, "handOut()");
          Map2D* out = new Map2D(*s.self);
          out->SetBinContent(0, 0, 1);
          run.HandOut(s, out);
       }},
      {"a map changed that was not given", "changed although the operation was not given it to change",
       [](RandomRun& run, Step& s) {
          run.Begin(s, "other()");
          TrackedMap* other = run.AnyPoolMapBut({s.self});
          other->SetBinContent(1, 1, other->GetBinContent(1, 1) == 1 ? 2 : 1);
       }},
      {"a map changed after an error line", "changed although the operation wrote an error line",
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Add");
          run.Begin(s, "Add()");
          std::fprintf(stderr, "Error in Map2D::Add - on purpose\n");
          s.self->SetBinContent(1, 1, s.self->GetBinContent(1, 1) == 1 ? 2 : 1);
       }},
      {"a renamed map", "was renamed or retitled",
       [](RandomRun& run, Step& s) {
          Plain(run, s, "Add");
          run.Begin(s, "rename()");
          s.self->SetName("renamed");
       }},
      {"a message in ROOT's form", "not a library message on standard error: \"Error in <TH1::Fill>: on purpose\"",
       [](RandomRun& run, Step& s) {
          run.Begin(s, "root()");
          ::Error("TH1::Fill", "on purpose");
       }},
      {"a message broken over two lines", "not a library message on standard error: \"second half\"",
       [](RandomRun& run, Step& s) {
          run.Begin(s, "broken()");
          std::fprintf(stderr, "Warning in Map2D::Add - first half\nsecond half\n");
       }},
      {"a message of an unknown operation", "not a library message on standard error: \"Error in Map2D::Frobnicate",
       [](RandomRun& run, Step& s) {
          run.Begin(s, "unknown()");
          std::fprintf(stderr, "Error in Map2D::Frobnicate - on purpose\n");
       }},
      {"a line on standard output", "unexpected line on standard output: \"hello\"",
       [](RandomRun& run, Step& s) {
          run.Begin(s, "print()");
          std::printf("hello\n");
       }},
   };
   for (const Breach& b : breaches) {
      SCOPED_TRACE(b.what);
      RandomRun run(p);
      EXPECT_NONFATAL_FAILURE(run.DoStep(1, &b.call), b.message);
      delete leaked;
      leaked = nullptr;
   }
}

} // namespace
