// The library's message lines (Map2DMessages.h, public) and the field solvers' own form.
#ifndef MAP2D_DETAIL_MESSAGES_H
#define MAP2D_DETAIL_MESSAGES_H

#include "Map2DMessages.h"

namespace Map2DDetail {

// Named Report* because inside a member function an unqualified Error or Warning would find
// TObject::Error and TObject::Warning, which write ROOT's "Error in <...>:" form instead.
using Map2DMessages::ReportError;
using Map2DMessages::ReportWarning;
// A failing factorisation writes lines of its own, which the library reports in one line of
// its form instead.
using Map2DMessages::QuietROOT;

// Whether a message of level (kInfo, kWarning, kError) is shown at the current
// gErrorIgnoreLevel: level >= gErrorIgnoreLevel, as for ROOT's own Error and Warning.
bool Shown(int level);
// The field solvers' form: "Map2D::<operation> <kind> - <text>", kind "error" or "warning",
// written when Shown(kWarning) or Shown(kError).
void ReportSolver(const char* operation, const char* kind, const char* format, ...)
   __attribute__((format(printf, 3, 4)));

} // namespace Map2DDetail

#endif
