// Map2DMessages: the Map2D library's message lines, for programs and libraries built on it
// (the file readers and writers of Map2DIO use them), so that their lines have the library's
// form and follow the same rules:
//   "Error in Map2D::<operation> - <description>"  and  "Warning in Map2D::<operation> - ...",
// one line each on standard error, flushed at once. Line breaks inside the description are
// written as blanks; a description is cut at 1023 characters. ROOT's gErrorIgnoreLevel applies as to
// ROOT's own messages: above kWarning the warning lines are not written, above kError the
// error lines neither. Calls from several threads are safe (each line is written whole).
#ifndef MAP2D_MESSAGES_H
#define MAP2D_MESSAGES_H

namespace Map2DMessages {

/// Writes "Error in Map2D::<operation> - <text>", the text formatted as by printf.
/// @param operation the operation's name, as it follows "Map2D::"
/// @param format    printf's format of the description, then its arguments
void ReportError(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Writes "Warning in Map2D::<operation> - <text>", the text formatted as by printf.
/// @param operation the operation's name, as it follows "Map2D::"
/// @param format    printf's format of the description, then its arguments
void ReportWarning(const char* operation, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// While it lives, ROOT's own messages (Error, Warning, Info, ... through ROOT's message
/// handler) raised by the calling thread below a given level are dropped, and its errors
/// noted; other threads' messages, and this library's own lines, are written as before. For
/// code that reports a failure of ROOT's in one line of its own, or that learns of one only
/// from a message (ROOT's I/O reports a failed write so). Objects nest: each restores the
/// level it found, and an enclosing one sees the errors noted inside. The first one
/// installs, once for the process, a handler in front of the one ROOT had, which still gets
/// every message not dropped.
class QuietROOT {
public:
   /// A level above kFatal: every message is dropped, fatal ones included (which then do not
   /// end the process).
   static constexpr int kEveryMessage = 6001;

   /// @param below the lowest level still written: ROOT's kBreak (4000) by default, so infos,
   ///              warnings and errors are dropped; kFatal (6000) drops system errors too,
   ///              kEveryMessage everything
   explicit QuietROOT(int below = 4000);
   QuietROOT(bool) = delete; // a level, not a flag
   ~QuietROOT();
   QuietROOT(const QuietROOT&) = delete;
   QuietROOT& operator=(const QuietROOT&) = delete;

   /// Whether ROOT reported an error or worse (kError and above, dropped or not) from this
   /// thread since this object was made.
   bool ErrorSeen() const;

private:
   int previous_;
   bool seen_;
};

} // namespace Map2DMessages

#endif
