// The library's message lines, and the quieting of ROOT's own messages for one thread.
#include "Map2DMessages.h"
#include "detail/Messages.h"

#include <TError.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
// Writes head and the description as one line on standard error, flushed, when a message of
// level passes gErrorIgnoreLevel.
void WriteLine(int level, const char* head, const char* format, va_list args);
// WriteLine with the head "<kind> in Map2D::<operation> - ".
void WriteReport(int level, const char* kind, const char* operation, const char* format, va_list args);
void DropWhereAsked(int level, Bool_t abort, const char* location, const char* message);

// The lowest level this thread's QuietROOT lets through (kNoneLives: every message is
// written), and whether an error came while one lived.
constexpr int kNoneLives = INT_MIN;
thread_local int tLowestWritten = kNoneLives;
thread_local bool tErrorSeen = false;
ErrorHandlerFunc_t gHandlerBefore = nullptr;
} // namespace

void Map2DMessages::ReportError(const char* operation, const char* format, ...)
{
   va_list args;
   va_start(args, format);
   WriteReport(kError, "Error", operation, format, args);
   va_end(args);
}

void Map2DMessages::ReportWarning(const char* operation, const char* format, ...)
{
   va_list args;
   va_start(args, format);
   WriteReport(kWarning, "Warning", operation, format, args);
   va_end(args);
}

Map2DMessages::QuietROOT::QuietROOT(int below) : previous_(tLowestWritten), seen_(tErrorSeen)
{
   static std::once_flag installed;
   std::call_once(installed, [] { gHandlerBefore = SetErrorHandler(DropWhereAsked); });
   tLowestWritten = below;
   tErrorSeen = false;
}

Map2DMessages::QuietROOT::~QuietROOT()
{
   tLowestWritten = previous_;
   tErrorSeen = seen_ || tErrorSeen; // an enclosing one sees the errors too
}

bool Map2DMessages::QuietROOT::ErrorSeen() const
{
   return tErrorSeen;
}

bool Map2DDetail::Shown(int level)
{
   return level >= gErrorIgnoreLevel;
}

void Map2DDetail::ReportSolver(const char* operation, const char* kind, const char* format, ...)
{
   char head[128];
   snprintf(head, sizeof head, "Map2D::%s %s - ", operation, kind);
   va_list args;
   va_start(args, format);
   WriteLine(strcmp(kind, "warning") == 0 ? kWarning : kError, head, format, args);
   va_end(args);
}

namespace {

void WriteReport(int level, const char* kind, const char* operation, const char* format, va_list args)
{
   char head[128];
   snprintf(head, sizeof head, "%s in Map2D::%s - ", kind, operation);
   WriteLine(level, head, format, args);
}

void WriteLine(int level, const char* head, const char* format, va_list args)
{
   if (!Map2DDetail::Shown(level)) return;
   char text[1024];
   vsnprintf(text, sizeof text, format, args);
   // One line: a description never carries its own line breaks.
   for (char* c = text; *c; ++c)
      if (*c == '\n' || *c == '\r') *c = ' ';
   fprintf(stderr, "%s%s\n", head, text);
   fflush(stderr);
}

// ROOT's ignore level is shared by every thread, so a thread's messages are dropped here,
// in front of the handler found, and only for a thread that asked.
void DropWhereAsked(int level, Bool_t abort, const char* location, const char* message)
{
   if (tLowestWritten != kNoneLives) {
      if (level >= kError) tErrorSeen = true;
      if (level < tLowestWritten) return;
   }
   (gHandlerBefore ? gHandlerBefore : DefaultErrorHandler)(level, abort, location, message);
}

} // namespace
