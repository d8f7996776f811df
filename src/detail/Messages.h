// The library's message lines, and the quieting of the framework's own messages.
#ifndef MAP2D_DETAIL_MESSAGES_H
#define MAP2D_DETAIL_MESSAGES_H

namespace Map2DDetail {

// Named Report* because inside a member function an unqualified Error or Warning would find
// TObject::Error and TObject::Warning, which write ROOT's "Error in <...>:" form instead.
//
// Each line is written only when ROOT's gErrorIgnoreLevel lets a message of its level
// through, as ROOT's own Error and Warning do: errors are silenced above kError, warnings
// above kWarning.
//
// Whether a message of level (kInfo, kWarning, kError) is shown at the current
// gErrorIgnoreLevel: level >= gErrorIgnoreLevel.
bool Shown(int level);
// One line on standard error, flushed: "Error in Map2D::<operation> - <text>".
void ReportError(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "Warning in Map2D::<operation> - <text>".
void ReportWarning(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The field solvers' form: "Map2D::<operation> <kind> - <text>", kind "error" or "warning".
void ReportSolver(const char* operation, const char* kind, const char* format, ...)
   __attribute__((format(printf, 3, 4)));

// While it lives, the framework's own messages below a break from this thread are dropped
// (a failing factorisation writes lines of its own, which the library reports in one line
// of its form instead). The framework's ignore level is shared by every thread, so they are
// dropped by an error handler, installed once in front of the one found, that drops them
// only for a thread that asked.
class QuietFramework {
public:
   QuietFramework();
   ~QuietFramework();
   QuietFramework(const QuietFramework&) = delete;
   QuietFramework& operator=(const QuietFramework&) = delete;

private:
   bool previous_;
};

} // namespace Map2DDetail

#endif
