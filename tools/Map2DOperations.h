// The library's operations in one table, read by the map2d command (its steps), the benchmark
// and the randomized test. A row names the member as its messages do ("Error in
// Map2D::<name> - ...") and, where the command offers the operation as a step, the step's
// option, its arguments and help line, and how it calls the member with the numbers given.
// An operation added here and not timed by the benchmark or drawn by the randomized test
// fails both, by name, until they call it.
#ifndef MAP2D_OPERATIONS_H
#define MAP2D_OPERATIONS_H

#include "Map2D.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace Map2DOperations {

/// What the steps of one map counted: voids filled, spikes replaced.
struct StepCounts {
   long long filled = 0, spikes = 0;
};

/// The command's step for an operation: an option taking comma-separated numbers.
struct Step {
   /// The option without its "--"; nullptr where the command has no step for the operation.
   const char* option = nullptr;
   /// The numbers as the help names them ("H[,R]"); "" for none.
   const char* arguments = "";
   /// The help line.
   const char* help = "";
   /// How many numbers the option takes.
   unsigned minNumbers = 0, maxNumbers = 0;
   /// The rest of the usage error ("--<option><text>") for numbers in the right count that
   /// the step still refuses; nullptr when it takes them.
   const char* (*refuse)(const std::vector<double>& numbers) = nullptr;
   /// Runs the step on map (Resize replaces it by the new map, under the same name).
   void (*run)(std::unique_ptr<Map2D>& map, const std::vector<double>& numbers, StepCounts& counts) = nullptr;
};

/// Who may call the member: anyone, or a subclass (the protected helpers).
enum class Access { Public, Protected };

/// One operation of the library.
struct Operation {
   /// The member, as its messages name it.
   const char* name;
   Access access;
   /// The command's step, if it has one.
   Step step = {};
};

// ---- What the steps use, defined below the table -------------------------------------------------

/// The k-th number, or fallback when fewer were given.
inline double NumberOr(const std::vector<double>& numbers, size_t k, double fallback);
/// True when the k-th number, if given, is not a whole number within +-1e9.
inline bool NotWhole(const std::vector<double>& numbers, size_t k);
/// The map's data pixels (those not exactly 0).
inline long long DataPixels(const Map2D& m);
/// Resize's map in place of map, under its name and with its axis titles (Resize carries the
/// title only).
inline void ReplaceByResized(std::unique_ptr<Map2D>& map, const std::vector<double>& a);

using Numbers = const std::vector<double>&;
using HeldMap = std::unique_ptr<Map2D>&;

// ---- The table ----------------------------------------------------------------------------------

/// Every operation: first those the command offers as steps, in the order of its help, then
/// the others in the order of Map2D.h.
inline const Operation kAll[] = {
   {"Despeckle",
    Access::Public,
    {"despeckle", "N", "Despeckle(N): void regions of at most N pixels", 1, 1,
     [](Numbers a) -> const char* { return NotWhole(a, 0) ? ": a whole number of pixels is needed" : nullptr; },
     [](HeldMap m, Numbers a, StepCounts&) { m->Despeckle(Int_t(a[0])); }}},
   {"Despike",
    Access::Public,
    {"despike", "H[,R]", "Despike(H, R): replace spikes higher than H (window 2R+1, R = 3)", 1, 2,
     [](Numbers a) -> const char* { return NotWhole(a, 1) ? ": a whole number of pixels is needed" : nullptr; },
     [](HeldMap m, Numbers a, StepCounts& c) { c.spikes += m->Despike(a[0], Int_t(NumberOr(a, 1, 3))); }}},
   {"FillVoids",
    Access::Public,
    {"fill-voids", "", "FillVoids()", 0, 0, nullptr,
     [](HeldMap m, Numbers, StepCounts& c) {
        const long long before = DataPixels(*m);
        m->FillVoids();
        c.filled += DataPixels(*m) - before;
     }}},
   {"Level",
    Access::Public,
    {"level", "", "Level()", 0, 0, nullptr, [](HeldMap m, Numbers, StepCounts&) { m->Level(); }}},
   {"Center",
    Access::Public,
    {"center", "", "Center()", 0, 0, nullptr, [](HeldMap m, Numbers, StepCounts&) { m->Center(); }}},
   {"Normalize",
    Access::Public,
    {"normalize", "", "Normalize(): display range to the data's extremes", 0, 0, nullptr,
     [](HeldMap m, Numbers, StepCounts&) { m->Normalize(); }}},
   {"Smear",
    Access::Public,
    {"smear", "SX[,SY]", "Smear(SX, SY) (SY = SX), widths in axis units", 1, 2, nullptr,
     [](HeldMap m, Numbers a, StepCounts&) { m->Smear(a[0], NumberOr(a, 1, a[0])); }}},
   {"Shift",
    Access::Public,
    {"shift", "DX,DY[,DZ]", "Shift(DX, DY, DZ)", 2, 3, nullptr,
     [](HeldMap m, Numbers a, StepCounts&) { m->Shift(a[0], a[1], NumberOr(a, 2, 0)); }}},
   {"Rescale",
    Access::Public,
    {"rescale", "SX,SY[,SZ]", "Rescale(SX, SY, SZ)", 2, 3, nullptr,
     [](HeldMap m, Numbers a, StepCounts&) { m->Rescale(a[0], a[1], NumberOr(a, 2, 1)); }}},
   {"Rotate",
    Access::Public,
    {"rotate", "PHI,THETA,PSI", "Rotate(PHI, THETA, PSI) in degrees", 3, 3, nullptr,
     [](HeldMap m, Numbers a, StepCounts&) { m->Rotate(a[0], a[1], a[2], 1); }}},
   {"ZeroSuppress",
    Access::Public,
    {"zero-suppress", "T[,Z]", "ZeroSuppress(T, Z)", 1, 2, nullptr,
     [](HeldMap m, Numbers a, StepCounts&) { m->ZeroSuppress(a[0], NumberOr(a, 1, 0)); }}},
   {"Flood",
    Access::Public,
    {"flood", "V[,X1,Y1,X2,Y2]", "Flood(V, X1, Y1, X2, Y2) (no bounds: the whole map)", 1, 5,
     [](Numbers a) -> const char* {
        return a.size() != 1 && a.size() != 5 ? " takes a value alone or a value and four bounds" : nullptr;
     },
     [](HeldMap m, Numbers a, StepCounts&) {
        if (a.size() == 1)
           m->Flood(a[0]);
        else
           m->Flood(a[0], a[1], a[2], a[3], a[4]);
     }}},
   {"Resize",
    Access::Public,
    {"resize", "X1,Y1,X2,Y2", "Resize(X1, Y1, X2, Y2): crop or extend to a region", 4, 4, nullptr,
     [](HeldMap m, Numbers a, StepCounts&) { ReplaceByResized(m, a); }}},
   {"RemovePolynomial",
    Access::Public,
    {"remove-form", "X[,Y]", "RemovePolynomial(X, Y) (Y = X): subtract the fitted polynomial", 1, 2,
     [](Numbers a) -> const char* { return NotWhole(a, 0) || NotWhole(a, 1) ? ": whole degrees are needed" : nullptr; },
     [](HeldMap m, Numbers a, StepCounts&) { m->RemovePolynomial(Int_t(a[0]), Int_t(NumberOr(a, 1, a[0]))); }}},
   {"Add", Access::Public},
   {"Fill", Access::Public},
   {"Mask", Access::Public},
   {"Correlation", Access::Public},
   {"HeightParameters", Access::Public},
   {"TotalCurl", Access::Public},
   {"GetSilhouette", Access::Public},
   {"Curl", Access::Public},
   {"Uncurl", Access::Public},
   {"Divergence", Access::Public},
   {"Gradient", Access::Public},
   {"GreensFunction", Access::Public},
   {"PoissonIter", Access::Public},
   {"PoissonSolve", Access::Public},
   {"LaplaceSolve", Access::Public},
   {"Profile", Access::Public},
   {"rotateX", Access::Protected},
   {"rotateY", Access::Protected},
   {"rotateZ", Access::Protected},
   {"shift", Access::Protected},
   {"rescale", Access::Protected},
   {"smear", Access::Protected},
   {"copy", Access::Protected},
};

/// The operation of that name, or nullptr.
inline const Operation* Find(const char* name)
{
   for (const Operation& op : kAll)
      if (std::strcmp(op.name, name) == 0) return &op;
   return nullptr;
}

// ---- What the steps use -------------------------------------------------------------------------

inline double NumberOr(const std::vector<double>& numbers, size_t k, double fallback)
{
   return k < numbers.size() ? numbers[k] : fallback;
}

inline bool NotWhole(const std::vector<double>& numbers, size_t k)
{
   return k < numbers.size() && (numbers[k] != std::floor(numbers[k]) || std::fabs(numbers[k]) > 1e9);
}

inline long long DataPixels(const Map2D& m)
{
   long long n = 0;
   for (int j = 1; j <= m.GetNbinsY(); ++j)
      for (int i = 1; i <= m.GetNbinsX(); ++i) n += m.GetBinContent(i, j) != 0;
   return n;
}

inline void ReplaceByResized(std::unique_ptr<Map2D>& map, const std::vector<double>& a)
{
   Map2D& m = *map;
   Map2D& resized = m.Resize(a[0], a[1], a[2], a[3]);
   resized.SetName(m.GetName());
   resized.GetXaxis()->SetTitle(m.GetXaxis()->GetTitle());
   resized.GetYaxis()->SetTitle(m.GetYaxis()->GetTitle());
   resized.GetZaxis()->SetTitle(m.GetZaxis()->GetTitle());
   resized.SetDirectory(nullptr);
   map.reset(&resized);
}

} // namespace Map2DOperations

#endif
