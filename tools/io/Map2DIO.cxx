// Map2DIO: XYZ point lists, matrices of z, ROOT files and (through a plugin) Gwyddion files
// in and out of Map2D maps. See Map2DIO.h for the formats.
#include "Map2DIOInternal.h"

#include "Map2D.h"
#include "Map2DMessages.h"
#include "Map2DPixels.h"

#include <TCanvas.h>
#include <TClass.h>
#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TH2.h>
#include <TH2Poly.h>
#include <TKey.h>
#include <TList.h>
#include <TArray.h>
#include <TROOT.h>
#include <TSystem.h>
#include <TVirtualPad.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using Map2DIO::detail::kMaxPixels;
using Map2DIO::detail::kMaxCells;
using Map2DMessages::ReportError;
using Map2DMessages::ReportWarning;

namespace Map2DIO {
namespace detail {

std::string BaseName(const std::string& file)
{
   if (file == "-") return "stdin";
   const size_t slash = file.find_last_of('/');
   std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
   const size_t dot = base.find_last_of('.');
   if (dot != std::string::npos && dot > 0) base.erase(dot);
   return base.empty() ? std::string("map") : base;
}

std::string ChooseName(const ReadOptions& options, const std::string& fallback)
{
   return options.name.empty() ? fallback : options.name;
}

std::string FullTitle(const TH1& h)
{
   std::string title = h.GetTitle();
   const std::string x = h.GetXaxis()->GetTitle(), y = h.GetYaxis()->GetTitle(), z = h.GetZaxis()->GetTitle();
   if (!x.empty() || !y.empty() || !z.empty()) title += ";" + x + ";" + y + ";" + z;
   for (char& c : title)
      if (c == '\n' || c == '\r') c = ' ';
   return title;
}

bool BecomesVoid(const ReadOptions& options, double z)
{
   return (options.nanIsVoid && std::isnan(z)) || (options.hasNoData && z == options.noData);
}

bool Store(double& pixel, double z, const ReadOptions& options)
{
   if (BecomesVoid(options, z)) return false;
   if (z == 0) {
      pixel = z; // a void; one of negative zero keeps its sign, so files read back bit for bit
      return false;
   }
   pixel = z;
   return true;
}

bool GridAllowed(const char* operation, const std::string& file, double nx, double ny)
{
   if (!(nx >= 1 && ny >= 1)) {
      ReportError(operation, "%s: the grid has no pixels.", file.c_str());
      return false;
   }
   if (!(nx <= double(kMaxPixels) && ny <= double(kMaxPixels) && nx * ny <= double(kMaxPixels))) {
      ReportError(operation, "%s: a grid of %.0f x %.0f pixels exceeds the limit of 2^27 (%lld) pixels.",
                  file.c_str(), nx, ny, kMaxPixels);
      return false;
   }
   if ((nx + 2) * (ny + 2) > double(kMaxCells)) { // a grid of one row: three rows of cells
      ReportError(operation, "%s: a grid of %.0f x %.0f pixels needs %.0f cells with its outside ring, beyond the "
                  "limit of 2^27 + 2^17 (%lld).", file.c_str(), nx, ny, (nx + 2) * (ny + 2), kMaxCells);
      return false;
   }
   return true;
}

Map2D* NewMap(const std::string& name, const std::string& title, int nx, double xmin, double xmax, int ny,
              double ymin, double ymax)
{
   Map2D* map = new Map2D(); // the default constructor registers the map nowhere
   map->SetName(name.c_str());
   map->SetTitle(title.c_str());
   map->SetBins(nx, xmin, xmax, ny, ymin, ymax);
   map->SetDirectory(nullptr);
   return map;
}

void Written(Map2D& map, long long writes)
{
   Map2DPixels::ContentsWritten(map, writes);
}

size_t ROOTKeyColon(const std::string& file)
{
   size_t found = std::string::npos; // the last one, as a folder's name may hold ".root:"
   for (size_t at = file.find(':'); at != std::string::npos; at = file.find(':', at + 1))
      if (at >= 5 && strncasecmp(file.c_str() + at - 5, ".root", 5) == 0) found = at;
   return found;
}

void ShowDataRange(TH2D& h)
{
   double lo = HUGE_VAL, hi = -HUGE_VAL;
   for (int j = 1; j <= h.GetNbinsY(); ++j)
      for (int i = 1; i <= h.GetNbinsX(); ++i) {
         const double z = h.GetBinContent(i, j);
         if (z != 0 && std::isfinite(z)) lo = std::min(lo, z), hi = std::max(hi, z);
      }
   if (!(lo < hi)) return;
   h.SetMinimum(lo);
   h.SetMaximum(hi);
}

} // namespace detail
} // namespace Map2DIO


// ---- Outputs written in full or not at all ----------------------------------------------------

namespace {

// The temporaries alive now, for RemoveTemporaries in a signal handler: a slot's path is
// complete before its state turns to kLive, and the handler reads only live slots.
constexpr int kTempSlots = 64;
constexpr size_t kTempPathMax = 4096;
enum SlotState { kFree, kFilling, kLive };
char gTempPath[kTempSlots][kTempPathMax];
std::atomic<int> gTempState[kTempSlots];

int ClaimSlot(const std::string& path)
{
   if (path.size() >= kTempPathMax) return -1;
   for (int k = 0; k < kTempSlots; ++k) {
      int expected = kFree;
      if (!gTempState[k].compare_exchange_strong(expected, kFilling)) continue;
      memcpy(gTempPath[k], path.c_str(), path.size() + 1);
      gTempState[k].store(kLive);
      return k;
   }
   return -1; // more than kTempSlots at once: that one is not removed by a signal handler
}

void ReleaseSlot(int slot)
{
   if (slot >= 0) gTempState[slot].store(kFree);
}

// The permissions a new file gets: 0666 less the process's umask (read without changing it).
mode_t NewFileMode()
{
   static const mode_t mode = [] {
      mode_t mask = 022;
      if (FILE* f = fopen("/proc/self/status", "r")) {
         char line[256];
         unsigned m;
         while (fgets(line, sizeof line, f))
            if (sscanf(line, "Umask: %o", &m) == 1) mask = mode_t(m);
         fclose(f);
      }
      return mode_t(0666 & ~mask);
   }();
   return mode;
}

void SyncFolder(const std::string& dir)
{
   const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) return;
   fsync(fd); // a folder that cannot be synced (some network file systems) still got the rename
   close(fd);
}

std::string FolderOf(const std::string& file)
{
   const size_t slash = file.find_last_of('/');
   if (slash == std::string::npos) return ".";
   return slash == 0 ? "/" : file.substr(0, slash);
}

} // namespace

namespace Map2DIO {
namespace detail {

bool RefusedTarget(const char* operation, const std::string& file)
{
   struct stat st;
   if (lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
   ReportError(operation, "%s: is not a regular file; it is left alone.", file.c_str());
   return true;
}

Output::Output(const char* operation, const std::string& file, const char* openFailure)
   : op_(operation), file_(file)
{
   if (RefusedTarget(op_, file_)) return;
   const size_t slash = file_.find_last_of('/');
   const std::string base = slash == std::string::npos ? file_ : file_.substr(slash + 1);
   const size_t dot = base.find_last_of('.');
   const bool hasExt = dot != std::string::npos && dot > 0;
   const std::string stem = hasExt ? base.substr(0, dot) : base, ext = hasExt ? base.substr(dot) : "";
   std::string pattern = (slash == std::string::npos ? "" : file_.substr(0, slash + 1)) + "." + stem + ".tmp-XXXXXX" + ext;
   std::vector<char> name(pattern.begin(), pattern.end());
   name.push_back('\0');
   fd_ = mkostemps(name.data(), int(ext.size()), O_CLOEXEC);
   if (fd_ < 0) {
      if (openFailure)
         ReportError(op_, "%s: %s", file_.c_str(), openFailure);
      else
         ReportError(op_, "%s: cannot be opened for writing (%s).", file_.c_str(), strerror(errno));
      return;
   }
   temp_ = name.data();
   slot_ = ClaimSlot(temp_);
   struct stat st;
   mode_ = stat(file_.c_str(), &st) == 0 ? (st.st_mode & 07777) : NewFileMode();
   fchmod(fd_, mode_);
}

Output::~Output()
{
   Abandon();
}

FILE* Output::Stream()
{
   if (!stream_ && fd_ >= 0) stream_ = fdopen(fd_, "w");
   return stream_;
}

bool Output::CopyTarget()
{
   if (!Ok()) return false;
   const int in = open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   if (in < 0) {
      if (errno == ENOENT) return true;
      ReportError(op_, "%s: cannot be opened (%s).", file_.c_str(), strerror(errno));
      Abandon();
      return false;
   }
   char buffer[1 << 16];
   int err = 0;
   for (;;) {
      const ssize_t r = read(in, buffer, sizeof buffer);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
         if (r < 0) err = errno;
         break;
      }
      for (ssize_t done = 0; done < r;) {
         const ssize_t w = write(fd_, buffer + done, size_t(r - done));
         if (w < 0 && errno == EINTR) continue;
         if (w <= 0) {
            err = w < 0 ? errno : EIO;
            break;
         }
         done += w;
      }
      if (err) break;
   }
   close(in);
   if (err) return Fail(err);
   return true;
}

bool Output::Commit(bool exclusive)
{
   if (!Ok()) return false;
   int err = 0;
   if (stream_) {
      if (fflush(stream_) != 0 || ferror(stream_)) err = errno ? errno : EIO;
      if (!err && fsync(fd_) != 0) err = errno;
      if (fclose(stream_) != 0 && !err) err = errno;
      stream_ = nullptr;
   } else {
      // A writer that writes by name may have replaced the file: sync what the name holds.
      close(fd_);
      const int fd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || fsync(fd) != 0) err = errno;
      if (fd >= 0) close(fd);
      chmod(temp_.c_str(), mode_);
   }
   fd_ = -1;
   if (err) return Fail(err);
   if (RefusedTarget(op_, file_)) { // something other than a file took the target's place meanwhile
      Abandon();
      return false;
   }
   if (exclusive) {
      if (link(temp_.c_str(), file_.c_str()) != 0) {
         if (errno == EEXIST)
            ReportError(op_, "%s: already exists.", file_.c_str());
         else
            ReportError(op_, "%s: writing failed (%s).", file_.c_str(), strerror(errno));
         Abandon();
         return false;
      }
      unlink(temp_.c_str());
   } else if (rename(temp_.c_str(), file_.c_str()) != 0) {
      return Fail(errno);
   }
   ReleaseSlot(slot_);
   slot_ = -1;
   temp_.clear();
   SyncFolder(FolderOf(file_));
   return true;
}

void Output::Abandon()
{
   if (stream_) fclose(stream_);
   else if (fd_ >= 0) close(fd_);
   stream_ = nullptr;
   fd_ = -1;
   if (!temp_.empty()) unlink(temp_.c_str());
   temp_.clear();
   ReleaseSlot(slot_);
   slot_ = -1;
}

bool Output::Fail(int err)
{
   ReportError(op_, "%s: writing failed (%s).", file_.c_str(), strerror(err));
   Abandon();
   return false;
}

namespace {
int& ROOTErrorSeen()
{
   static thread_local int seen = 0;
   return seen;
}
void RecordROOTError(int level, Bool_t, const char*, const char*)
{
   if (level >= kError) ROOTErrorSeen() = 1;
}
} // namespace

CaughtROOTErrors::CaughtROOTErrors()
   : handler_(reinterpret_cast<void*>(SetErrorHandler(&RecordROOTError))), level_(gErrorIgnoreLevel)
{
   gErrorIgnoreLevel = kError;
   ROOTErrorSeen() = 0;
}

CaughtROOTErrors::~CaughtROOTErrors()
{
   SetErrorHandler(reinterpret_cast<ErrorHandlerFunc_t>(handler_));
   gErrorIgnoreLevel = level_;
}

bool CaughtROOTErrors::Any() const
{
   return ROOTErrorSeen() != 0;
}

bool PictureComplete(const std::string& file)
{
   static const unsigned char head[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
   static const unsigned char tail[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
   FILE* f = fopen(file.c_str(), "rb");
   if (!f) return false;
   unsigned char first[8], last[12];
   const bool whole = fread(first, 1, 8, f) == 8 && memcmp(first, head, 8) == 0 && fseek(f, -12, SEEK_END) == 0 &&
                      fread(last, 1, 12, f) == 12 && memcmp(last, tail, 12) == 0;
   fclose(f);
   return whole;
}

void ForgetTemporaries()
{
   for (int k = 0; k < kTempSlots; ++k) gTempState[k].store(kFree);
}

void RemoveTemporaries()
{
   for (int k = 0; k < kTempSlots; ++k)
      if (gTempState[k].load() == kLive) unlink(gTempPath[k]);
}

bool WriteAll(int fd, const void* data, size_t n)
{
   const char* p = static_cast<const char*>(data);
   while (n > 0) {
      const ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
   }
   return true;
}

} // namespace detail
} // namespace Map2DIO

using namespace Map2DIO;
using namespace Map2DIO::detail;

namespace {

// ---- Reading text ---------------------------------------------------------------------------

// Numbers are read in the "C" locale whatever the process's locale is.
locale_t CLocale()
{
   static const locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
   return c;
}

// A field's text made printable and short, for messages.
std::string Shown(const std::string& field)
{
   std::string shown;
   for (char c : field.substr(0, 24)) shown += (c >= 32 && c < 127) ? c : '?';
   if (field.size() > 24) shown += "...";
   return shown;
}

struct FileCloser {
   void operator()(FILE* f) const
   {
      if (f) fclose(f);
   }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Splits a text file into lines of numbers, streaming (no line is held as text, so a file
// without line breaks costs no more memory than its numbers). Fields are separated by blanks,
// or by one comma or semicolon with optional blanks around it; a separator at the end of a
// line is allowed, an empty field between two separators is not. Lines whose first non-blank
// character is '#' or '%' are comments, handed out whole; blank lines are skipped.
class TextReader {
public:
   enum Status { kNumbers, kComment, kEnd, kBad };

   /// skipRows: the first lines skipped whatever they hold (headers that are no comments).
   explicit TextReader(FILE* f, long skipRows = 0) : file_(f), skip_(skipRows) {}

   /// The next line; kBad also after a read error (the file could not be read to its end).
   Status Next(std::vector<double>& numbers, size_t maxNumbers)
   {
      const Status s = NextLine(numbers, maxNumbers);
      if (readError_ == 0) return s;
      problem_ = std::string("read error (") + strerror(readError_) + ")";
      return kBad;
   }
   long Line() const { return line_; }
   const std::string& Comment() const { return comment_; }
   const std::string& Problem() const { return problem_; }

private:
   Status NextLine(std::vector<double>& numbers, size_t maxNumbers)
   {
      numbers.clear();
      for (; line_ < skip_; ++line_) {
         int c = Get();
         while (c != '\n' && c != EOF) c = Get();
         if (c == EOF) return kEnd;
      }
      for (;;) {
         int c = Get();
         if (c == EOF) return kEnd;
         ++line_;
         if (line_ == 1 && c == 0xEF && Get() == 0xBB && Get() == 0xBF) c = Get(); // UTF-8 mark
         c = SkipBlanks(c);
         if (c == '\n') continue;
         if (c == EOF) return kEnd;
         if (c == '#' || c == '%') return ReadComment();
         return ReadNumbers(c, numbers, maxNumbers);
      }
   }
   static bool Blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
   static bool Separator(int c) { return c == ',' || c == ';'; }

   int Get()
   {
      if (pos_ == len_) {
         len_ = fread(buffer_, 1, sizeof buffer_, file_);
         pos_ = 0;
         if (len_ == 0) {
            if (ferror(file_) && readError_ == 0) readError_ = errno ? errno : EIO;
            return EOF;
         }
      }
      return (unsigned char)buffer_[pos_++];
   }
   int SkipBlanks(int c)
   {
      while (Blank(c)) c = Get();
      return c;
   }

   Status ReadComment()
   {
      comment_.clear();
      for (int c = Get(); c != '\n' && c != EOF; c = Get())
         if (comment_.size() < 4096) comment_ += char(c);
      while (!comment_.empty() && Blank((unsigned char)comment_.back())) comment_.pop_back();
      return kComment;
   }

   // A comma right between two digits ("1,5") on a line whose fields are also separated by
   // blanks or semicolons is a decimal comma: refused, not read as two numbers.
   Status ReadNumbers(int c, std::vector<double>& numbers, size_t maxNumbers)
   {
      std::string decimalComma, before; // the first "1,5" seen, and the field before a tight comma
      bool tightComma = false, otherSeparator = false;
      for (;;) {
         if (Separator(c)) return Bad("an empty field");
         field_.clear();
         while (c != EOF && c != '\n' && !Blank(c) && !Separator(c)) {
            field_ += char(c);
            if (field_.size() > 64) return Bad("'" + Shown(field_) + "' is not a number");
            c = Get();
         }
         if (tightComma && decimalComma.empty() && isdigit((unsigned char)field_[0]))
            decimalComma = before + "," + field_;
         tightComma = false;
         double value;
         if (!Parse(field_, value)) return kBad;
         if (numbers.size() >= maxNumbers) {
            char text[96];
            snprintf(text, sizeof text, "more than %zu numbers on one line", maxNumbers);
            return Bad(text);
         }
         numbers.push_back(value);
         const bool blankBefore = Blank(c);
         c = SkipBlanks(c);
         if (Separator(c)) {
            const int separator = c;
            c = Get();
            tightComma = separator == ',' && !blankBefore && isdigit((unsigned char)field_.back()) &&
                         isdigit(c);
            before = field_;
            otherSeparator = otherSeparator || separator == ';';
            c = SkipBlanks(c);
            if (c == '\n' || c == EOF) return EndOfLine(decimalComma, otherSeparator);
            if (Separator(c)) return Bad("an empty field");
            continue;
         }
         if (c == '\n' || c == EOF) return EndOfLine(decimalComma, otherSeparator);
         otherSeparator = true; // fields separated by blanks alone
      }
   }

   Status EndOfLine(const std::string& decimalComma, bool otherSeparator)
   {
      if (!decimalComma.empty() && otherSeparator)
         return Bad("'" + Shown(decimalComma) + "' has a decimal comma; numbers need a decimal point");
      return kNumbers;
   }

   bool Parse(const std::string& text, double& value)
   {
      char* end = nullptr;
      errno = 0;
      value = strtod_l(text.c_str(), &end, CLocale());
      // A NUL inside the field would end strtod's view of it early: the whole field must go.
      if (end != text.c_str() + text.size() || text.empty() || text[0] == ' ') {
         Bad("'" + Shown(text) + "' is not a number");
         return false;
      }
      if (errno == ERANGE && (std::isinf(value) || value == 0)) { // not rounded silently to a void
         Bad("'" + Shown(text) + "' is out of the range of a double");
         return false;
      }
      return true;
   }

   Status Bad(const std::string& problem)
   {
      problem_ = problem;
      return kBad;
   }

   FILE* file_;
   long skip_;
   char buffer_[1 << 16];
   size_t pos_ = 0, len_ = 0;
   long line_ = 0;
   int readError_ = 0;
   std::string field_, comment_, problem_;
};

// What a path names when it is not a regular file, for messages.
const char* KindOf(mode_t mode)
{
   if (S_ISDIR(mode)) return "a folder";
   if (S_ISFIFO(mode)) return "a FIFO";
   if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
   if (S_ISSOCK(mode)) return "a socket";
   return "a special file";
}

// Opens a file to read without waiting (a FIFO with no writer would block the open), and
// refuses anything but a regular file or the process's own standard input: a folder reads as
// nothing, a device or a FIFO may never end. -1 after the error line (none when quiet).
int OpenInput(const char* op, const std::string& file, bool quiet = false)
{
   const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      if (!quiet) ReportError(op, "%s: cannot be opened (%s).", file.c_str(), strerror(errno));
      return -1;
   }
   struct stat st, in;
   const bool isStdin = fstat(0, &in) == 0 && fstat(fd, &st) == 0 && st.st_dev == in.st_dev && st.st_ino == in.st_ino;
   if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !isStdin)) {
      if (!quiet) ReportError(op, "%s: is %s, not a regular file.", file.c_str(), KindOf(st.st_mode));
      close(fd);
      return -1;
   }
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
   return fd;
}

// Standard input, read whole the first time "-" is opened and kept, so that looking at its
// header and then reading it (or reading it twice) sees the same text.
const std::string& StandardInput()
{
   static const std::string text = [] {
      std::string t;
      char buffer[1 << 16];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) t.append(buffer, n);
      return t;
   }();
   return text;
}

// A stream over a file, or over standard input for "-"; nullptr when it cannot be opened.
FILE* OpenText(const std::string& file)
{
   if (file != "-") return fopen(file.c_str(), "rb");
   const std::string& text = StandardInput();
   if (text.empty()) return fopen("/dev/null", "rb");
   return fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
}

File OpenForReading(const char* op, const std::string& file, bool quiet = false)
{
   if (file == "-") {
      File f(OpenText(file));
      if (!f && !quiet) ReportError(op, "%s: cannot be opened (%s).", file.c_str(), strerror(errno));
      return f;
   }
   const int fd = OpenInput(op, file, quiet);
   if (fd < 0) return File();
   File f(fdopen(fd, "rb"));
   if (!f) close(fd);
   return f;
}

// ---- Header comments --------------------------------------------------------------------------

// "# grid: nx xmin xmax ny ymin ymax", "# region: xmin xmax ymin ymax", "# title: text".
struct Header {
   bool hasGrid = false, hasRegion = false, hasTitle = false;
   double nx = 0, ny = 0;
   Region limits{0, 0, 0, 0};
   std::string title;
};

// The numbers after a keyword; false if any word is not a number or the count differs.
bool Numbers(const std::string& text, size_t count, std::vector<double>& out)
{
   out.clear();
   size_t pos = 0;
   while (pos < text.size()) {
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      if (pos == text.size()) break;
      size_t end = pos;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
      const std::string word = text.substr(pos, end - pos);
      char* stop = nullptr;
      const double v = strtod_l(word.c_str(), &stop, CLocale());
      if (*stop != '\0') return false;
      out.push_back(v);
      pos = end;
   }
   return out.size() == count;
}

bool LimitsUsable(const Region& r)
{
   return std::isfinite(r.xmin) && std::isfinite(r.xmax) && std::isfinite(r.ymin) && std::isfinite(r.ymax) &&
          r.xmin < r.xmax && r.ymin < r.ymax && std::isfinite(r.xmax - r.xmin) && std::isfinite(r.ymax - r.ymin);
}

bool WholeCount(double n)
{
   return n >= 1 && n <= double(kMaxPixels) && n == std::floor(n);
}

// Reads one header comment into h. Comments that are not header lines are ignored.
bool ReadHeaderComment(const char* op, const std::string& file, long line, const std::string& comment, Header& h)
{
   size_t start = comment.find_first_not_of(" \t");
   if (start == std::string::npos) return true;
   const std::string text = comment.substr(start);
   std::vector<double> v;
   if (text.compare(0, 6, "title:") == 0) {
      const size_t s = text.find_first_not_of(" \t", 6);
      h.title = s == std::string::npos ? "" : text.substr(s);
      h.hasTitle = true;
   } else if (text.compare(0, 5, "grid:") == 0) {
      if (!Numbers(text.substr(5), 6, v) || !WholeCount(v[0]) || !WholeCount(v[3])) {
         ReportError(op, "%s: line %ld: the grid comment must read 'grid: nx xmin xmax ny ymin ymax' with whole "
                     "pixel counts from 1 to 2^27.", file.c_str(), line);
         return false;
      }
      h.nx = v[0];
      h.ny = v[3];
      h.limits = Region{v[1], v[2], v[4], v[5]};
      h.hasGrid = true;
   } else if (text.compare(0, 7, "region:") == 0) {
      if (!Numbers(text.substr(7), 4, v)) {
         ReportError(op, "%s: line %ld: the region comment must read 'region: xmin xmax ymin ymax'.", file.c_str(),
                     line);
         return false;
      }
      h.limits = Region{v[0], v[1], v[2], v[3]};
      h.hasRegion = true;
   } else {
      return true;
   }
   if ((h.hasGrid || h.hasRegion) && !LimitsUsable(h.limits)) {
      ReportError(op, "%s: line %ld: the limits must be finite, with xmin < xmax and ymin < ymax.", file.c_str(),
                  line);
      return false;
   }
   return true;
}

// ---- XYZ ------------------------------------------------------------------------------------

// The numbers a line of an XYZ file may hold: 3, or as many as a matrix's row that is told
// apart from a list with its own message.
const size_t kMatrixHintColumns = 1 << 16;

// The points of an XYZ file in file order, with the line each came from.
struct Points {
   std::vector<double> x, y, z;
   std::vector<long> line;
};

// A regular grid along one axis: n nodes first, first + step, ..., last.
struct AxisFit {
   long long n = 1;
   double first = 0, last = 0, step = 0;
   bool single = true;
};

// True when every value lies within 1% of a spacing from a node first + k step.
bool OnGrid(const std::vector<double>& values, double first, double step)
{
   for (double v : values) {
      const double r = (v - first) / step;
      if (!(std::fabs(r - std::round(r)) <= 0.01)) return false;
   }
   return true;
}

// The grid of positions measured with jitter: nodes are clusters of values (split where a gap
// exceeds half of a candidate spacing g), the spacing and the first node a least-squares line
// through the clusters' centres, numbered by whole steps from one cluster to the next. The
// candidates g are the smallest gap and every gap more than 20 times the gap below it (a
// node's values lie within 2% of a spacing of each other, adjacent nodes 98% apart, so the
// smallest gap between nodes is such a jump). Every value must lie within 1% of a spacing
// from its node. u: the distinct values in increasing order.
bool FitJittered(const std::vector<double>& u, AxisFit& fit)
{
   std::vector<double> gaps;
   for (size_t k = 0; k + 1 < u.size(); ++k) gaps.push_back(u[k + 1] - u[k]);
   std::vector<double> sorted(gaps);
   std::sort(sorted.begin(), sorted.end());
   std::vector<double> candidates = {sorted.front()};
   for (size_t k = 1; k < sorted.size(); ++k)
      if (sorted[k] > 20 * sorted[k - 1]) candidates.push_back(sorted[k]);
   for (double g : candidates) {
      std::vector<double> centres;
      std::vector<size_t> clusterOf(u.size());
      double lo = u[0];
      for (size_t k = 0; k < u.size(); ++k) {
         if (k > 0 && gaps[k - 1] > 0.5 * g) {
            centres.push_back(0.5 * (lo + u[k - 1]));
            lo = u[k];
         }
         clusterOf[k] = centres.size();
      }
      centres.push_back(0.5 * (lo + u.back()));
      if (centres.size() < 2) continue;
      std::vector<double> adjacent;
      for (size_t j = 0; j + 1 < centres.size(); ++j)
         if (centres[j + 1] - centres[j] < 1.5 * g) adjacent.push_back(centres[j + 1] - centres[j]);
      double s0 = g;
      if (!adjacent.empty()) {
         std::nth_element(adjacent.begin(), adjacent.begin() + adjacent.size() / 2, adjacent.end());
         s0 = adjacent[adjacent.size() / 2];
      }
      std::vector<double> node(centres.size(), 0);
      bool numbered = true;
      for (size_t j = 1; j < centres.size() && numbered; ++j) {
         const double steps = std::round((centres[j] - centres[j - 1]) / s0);
         numbered = steps >= 1 && node[j - 1] + steps < double(kMaxPixels);
         node[j] = node[j - 1] + steps;
      }
      if (!numbered) continue;
      // The least-squares line centre = first + node * step, about the means.
      double mk = 0, mc = 0;
      for (size_t j = 0; j < centres.size(); ++j) mk += node[j], mc += centres[j];
      mk /= double(centres.size());
      mc /= double(centres.size());
      double skk = 0, skc = 0;
      for (size_t j = 0; j < centres.size(); ++j) {
         skk += (node[j] - mk) * (node[j] - mk);
         skc += (node[j] - mk) * (centres[j] - mc);
      }
      const double step = skc / skk, first = mc - mk * step;
      if (!(step > 0 && std::isfinite(first))) continue;
      bool fits = true;
      for (size_t k = 0; k < u.size() && fits; ++k)
         fits = std::fabs(u[k] - (first + node[clusterOf[k]] * step)) <= 0.01 * step;
      if (!fits) continue;
      fit.n = (long long)node.back() + 1;
      fit.step = step;
      fit.first = first;
      fit.last = first + node.back() * step;
      return true;
   }
   return false;
}

// For the message about a file that fits no grid: the spacing and the first node that most
// distinct values fit (the spacing from among the smallest gaps, a node at one of the three
// smallest values), and the first value in file order off that grid.
void ReportOffGrid(const char* op, const std::string& file, const char* axis, const std::vector<double>& values,
                   const std::vector<long>& lines, const std::vector<double>& u, const char* hint)
{
   std::vector<double> gaps;
   for (size_t k = 0; k + 1 < u.size(); ++k) gaps.push_back(u[k + 1] - u[k]);
   std::sort(gaps.begin(), gaps.end());
   gaps.erase(std::unique(gaps.begin(), gaps.end()), gaps.end());
   if (gaps.size() > 16) gaps.resize(16);
   double bestStep = gaps.front(), bestFirst = u.front();
   size_t bestCount = 0;
   for (double g : gaps)
      for (size_t o = 0; o < std::min<size_t>(3, u.size()); ++o) {
         size_t count = 0;
         double first = u[o];
         for (double v : u) {
            const double r = (v - u[o]) / g;
            if (std::fabs(r - std::round(r)) <= 0.01) {
               ++count;
               first = std::min(first, v);
            }
         }
         if (count > bestCount) bestCount = count, bestStep = g, bestFirst = first;
      }
   for (size_t p = 0; p < values.size(); ++p) {
      const double r = (values[p] - bestFirst) / bestStep;
      if (std::fabs(r - std::round(r)) > 0.01) {
         ReportError(op, "%s: line %ld: %s = %.17g is off the regular grid of spacing %.17g from %.17g%s.", file.c_str(),
                     lines[p], axis, values[p], bestStep, bestFirst, hint);
         return;
      }
   }
   ReportError(op, "%s: the %s values fit no regular grid%s.", file.c_str(), axis, hint);
}

// Fits the grid through the values of one axis: the spacing is the smallest gap between
// distinct values, refined as the span over the whole number of steps it holds, when every
// value lies within 1% of a spacing from a node of that grid; otherwise the positions are
// taken as measured with jitter (FitJittered). Returns false after the error line, which
// names the first line off the grid most values fit; hint ends the messages about the grid.
bool FitAxis(const char* op, const std::string& file, const char* axis, const std::vector<double>& values,
             const std::vector<long>& lines, AxisFit& fit, const char* hint)
{
   std::vector<double> u(values);
   std::sort(u.begin(), u.end());
   u.erase(std::unique(u.begin(), u.end()), u.end());
   fit.first = u.front();
   fit.last = u.back();
   if (u.size() == 1) return true;
   fit.single = false;
   double gap = HUGE_VAL;
   for (size_t k = 0; k + 1 < u.size(); ++k) gap = std::min(gap, u[k + 1] - u[k]);
   const double span = fit.last - fit.first;
   const double steps = std::round(span / gap);
   const bool exact = std::fabs(span / gap - steps) <= 0.01 && OnGrid(u, fit.first, span / steps);
   if (exact && !(steps + 1 <= double(kMaxPixels))) {
      ReportError(op, "%s: %s spans %g with a spacing of %g: %.0f pixels exceed the limit of 2^27 (%lld).",
                  file.c_str(), axis, span, gap, steps + 1, kMaxPixels);
      return false;
   }
   if (exact) {
      fit.step = span / steps;
      fit.n = (long long)steps + 1;
      return true;
   }
   if (FitJittered(u, fit)) return true;
   ReportOffGrid(op, file, axis, values, lines, u, hint);
   return false;
}

// Pixel numbers of the points on the grid inferred from them.
bool InferGrid(const char* op, const std::string& file, const Points& pts, Header& grid, const char* hint)
{
   AxisFit fx, fy;
   if (!FitAxis(op, file, "x", pts.x, pts.line, fx, hint) || !FitAxis(op, file, "y", pts.y, pts.line, fy, hint))
      return false;
   if (fx.single) fx.step = fy.single ? 1.0 : fy.step;
   if (fy.single) fy.step = fx.step;
   if (!GridAllowed(op, file, double(fx.n), double(fy.n))) return false;
   grid.nx = double(fx.n);
   grid.ny = double(fy.n);
   // A grid starting at the origin starts there exactly, not at a rounding error next to it.
   auto edge = [](double e, double step) { return std::fabs(e) < 1e-9 * step ? 0.0 : e; };
   grid.limits = Region{edge(fx.first - 0.5 * fx.step, fx.step), edge(fx.last + 0.5 * fx.step, fx.step),
                        edge(fy.first - 0.5 * fy.step, fy.step), edge(fy.last + 0.5 * fy.step, fy.step)};
   if (!LimitsUsable(grid.limits)) {
      const Region& r = grid.limits;
      if (std::isfinite(r.xmin) && std::isfinite(r.xmax) && std::isfinite(r.ymin) && std::isfinite(r.ymax))
         ReportError(op, "%s: the grid's spacing %.17g is too fine for its pixel edges to be distinct numbers.",
                     file.c_str(), std::min(fx.step, fy.step));
      else
         ReportError(op, "%s: the grid's limits are not finite.", file.c_str());
      return false;
   }
   return true;
}

// The pixel number along an axis of n pixels over lo..hi of a coordinate that must lie within
// 1% of a pixel from a pixel centre; 0 when it does not.
long long PixelOf(double c, double lo, double hi, long long n)
{
   const double u = (c - lo) / ((hi - lo) / double(n));
   if (!(u >= 0 && u < double(n))) return 0;
   const long long k = (long long)std::floor(u) + 1;
   return std::fabs(u - (double(k) - 0.5)) <= 0.01 ? k : 0;
}

// Reads every line of a text file: header comments go to h, each line of numbers to take(v,
// line), which returns false after writing its own error line. False after any error line.
template <class Take>
bool ForEachNumberLine(const char* op, const std::string& file, FILE* f, size_t most, long skipRows, Header& h,
                       Take take)
{
   TextReader reader(f, skipRows);
   std::vector<double> v;
   bool data = false;
   for (;;) {
      const TextReader::Status s = reader.Next(v, most);
      if (s == TextReader::kEnd) return true;
      if (s == TextReader::kComment) {
         // A grid or region given after the data would change how the lines before it were read.
         const std::string& c = reader.Comment();
         const size_t start = c.find_first_not_of(" \t");
         const bool grid = start != std::string::npos && c.compare(start, 5, "grid:") == 0;
         if (data && (grid || (start != std::string::npos && c.compare(start, 7, "region:") == 0))) {
            ReportError(op, "%s: line %ld: the %s comment comes after the data; it must come before it.",
                        file.c_str(), reader.Line(), grid ? "grid" : "region");
            return false;
         }
         if (!ReadHeaderComment(op, file, reader.Line(), c, h)) return false;
         continue;
      }
      data = true;
      if (s == TextReader::kBad) {
         ReportError(op, "%s: line %ld: %s.", file.c_str(), reader.Line(), reader.Problem().c_str());
         return false;
      }
      if (!take(v, reader.Line())) return false;
   }
}

// A file whose first line of numbers does not hold 3 is read on to tell a matrix (every line
// with the same count) from a damaged list: the first's line is reported for the latter.
bool ReadPoints(const char* op, const std::string& file, FILE* f, long skipRows, Points& pts, Header& h)
{
   size_t columns = 0; // while every line so far holds this many numbers, not 3
   long firstLine = 0, lines = 0;
   bool sameCount = true;
   auto take = [&](const std::vector<double>& v, long line) {
      if (columns) {
         sameCount = sameCount && v.size() == columns;
         ++lines;
         return true;
      }
      if (v.size() != 3 && pts.x.empty()) {
         columns = v.size();
         firstLine = line;
         lines = 1;
         return true;
      }
      if (v.size() != 3) {
         ReportError(op, "%s: line %ld: expected 3 numbers, found %zu.", file.c_str(), line, v.size());
         return false;
      }
      if (!std::isfinite(v[0]) || !std::isfinite(v[1])) {
         ReportError(op, "%s: line %ld: the position (%g, %g) is not finite.", file.c_str(), line, v[0], v[1]);
         return false;
      }
      if ((long long)pts.x.size() >= kMaxPixels) {
         ReportError(op, "%s: more than 2^27 (%lld) points, the limit of a map's pixels.", file.c_str(), kMaxPixels);
         return false;
      }
      pts.x.push_back(v[0]);
      pts.y.push_back(v[1]);
      pts.z.push_back(v[2]);
      pts.line.push_back(line);
      return true;
   };
   if (!ForEachNumberLine(op, file, f, kMatrixHintColumns, skipRows, h, take)) return false;
   if (columns && sameCount) {
      ReportError(op, "%s: all %ld lines hold %zu numbers: a matrix of z, not x y z points; use --region "
                  "XMIN,XMAX,YMIN,YMAX to read it as a matrix.", file.c_str(), lines, columns);
      return false;
   }
   if (columns) {
      ReportError(op, "%s: line %ld: expected 3 numbers, found %zu.", file.c_str(), firstLine, columns);
      return false;
   }
   if (pts.x.empty()) {
      ReportError(op, "%s: no data points.", file.c_str());
      return false;
   }
   return true;
}

// A grid beyond kSparsePixels needs a point for every kPixelsPerPoint pixels: a damaged grid
// comment, or a few points at odd positions, may not make a tiny file take gigabytes.
bool PointsFillGrid(const char* op, const std::string& file, const Points& pts, const Header& grid)
{
   const double pixels = grid.nx * grid.ny;
   if (pixels <= double(kSparsePixels) || pixels <= double(kPixelsPerPoint) * double(pts.x.size())) return true;
   ReportError(op, "%s: a grid of %.0f x %.0f pixels for %zu points; a grid of more than 2^22 pixels needs a point "
               "for every %lld pixels.", file.c_str(), grid.nx, grid.ny, pts.x.size(), kPixelsPerPoint);
   return false;
}

// Writes each point into its pixel; a node given twice or a point off the grid is an error.
bool PlacePoints(const char* op, const std::string& file, const Points& pts, const ReadOptions& options, Map2D& map,
                 const char* hint)
{
   const Map2DPixels::Grid g(map);
   std::vector<bool> seen((size_t)g.nx * g.ny, false);
   Map2DPixels::Pixels P = Map2DPixels::PixelsOf(map);
   long long writes = 0;
   for (size_t p = 0; p < pts.x.size(); ++p) {
      const long long i = PixelOf(pts.x[p], g.xmin, g.xmax, g.nx), j = PixelOf(pts.y[p], g.ymin, g.ymax, g.ny);
      if (i == 0 || j == 0) {
         ReportError(op, "%s: line %ld: the point (%.17g, %.17g) is not at a pixel centre of the grid.",
                     file.c_str(), pts.line[p], pts.x[p], pts.y[p]);
         return false;
      }
      const size_t node = size_t(j - 1) * g.nx + size_t(i - 1);
      if (seen[node]) {
         ReportError(op, "%s: line %ld: the node at (%.17g, %.17g) is given a second time%s.", file.c_str(),
                     pts.line[p], pts.x[p], pts.y[p], hint);
         return false;
      }
      seen[node] = true;
      writes += Store(P(int(i), int(j)), pts.z[p], options);
   }
   Written(map, writes);
   return true;
}

// ---- Matrix -----------------------------------------------------------------------------------

struct Matrix {
   std::vector<double> values; // row after row, in file order
   size_t columns = 0, rows = 0;
};

bool ReadRows(const char* op, const std::string& file, FILE* f, long skipRows, Matrix& m, Header& h)
{
   auto take = [&](const std::vector<double>& v, long line) {
      if (m.rows == 0) m.columns = v.size();
      if (v.size() != m.columns) {
         ReportError(op, "%s: line %ld: expected %zu values, found %zu.", file.c_str(), line, m.columns, v.size());
         return false;
      }
      if (double(m.rows + 1) * double(m.columns) > double(kMaxPixels)) {
         ReportError(op, "%s: line %ld: the matrix exceeds the limit of 2^27 (%lld) pixels.", file.c_str(), line,
                     kMaxPixels);
         return false;
      }
      m.values.insert(m.values.end(), v.begin(), v.end());
      ++m.rows;
      return true;
   };
   if (!ForEachNumberLine(op, file, f, size_t(kMaxPixels), skipRows, h, take)) return false;
   if (m.rows == 0) {
      ReportError(op, "%s: no data.", file.c_str());
      return false;
   }
   return true;
}

Map2D* MatrixToMap(const std::string& file, const Matrix& m, const Region& r, const std::string& title,
                   const ReadOptions& options)
{
   const std::string name = ChooseName(options, BaseName(file));
   const int nx = int(m.columns), ny = int(m.rows);
   Map2D* map = NewMap(name, options.title.empty() ? (title.empty() ? name : title) : options.title, nx, r.xmin,
                       r.xmax, ny, r.ymin, r.ymax);
   Map2DPixels::Pixels P = Map2DPixels::PixelsOf(*map);
   long long writes = 0;
   for (int row = 0; row < ny; ++row) {
      double* dest = P.Row(options.topRowFirst ? ny - row : row + 1);
      const double* src = m.values.data() + size_t(row) * m.columns;
      for (int i = 1; i <= nx; ++i) writes += Store(dest[i], src[i - 1], options);
   }
   Written(*map, writes);
   return map;
}

Map2D* ReadMatrixWith(const std::string& file, const Region* region, const ReadOptions& options)
{
   const char* op = "ReadMatrix";
   File f = OpenForReading(op, file);
   if (!f) return nullptr;
   Matrix m;
   Header h;
   if (!ReadRows(op, file, f.get(), options.skipRows, m, h)) return nullptr;
   if (!region && !h.hasRegion) {
      ReportError(op, "%s: no region given, and the file has no '# region: xmin xmax ymin ymax' line.",
                  file.c_str());
      return nullptr;
   }
   const Region r = region ? *region : h.limits;
   if (!LimitsUsable(r)) {
      ReportError(op, "%s: the region (%g, %g, %g, %g) must be finite, with xmin < xmax and ymin < ymax.",
                  file.c_str(), r.xmin, r.xmax, r.ymin, r.ymax);
      return nullptr;
   }
   return MatrixToMap(file, m, r, h.title, options);
}

// ---- ROOT files -------------------------------------------------------------------------------

// ROOT's own messages are silenced while a reader or writer talks to ROOT's I/O: the reader
// reports one line of its own instead. They are dropped by a handler of their own, not by
// raising gErrorIgnoreLevel, which the library's own lines follow too.
class QuietROOT {
public:
   QuietROOT() : handler_(SetErrorHandler(&Drop)) {}
   ~QuietROOT() { SetErrorHandler(handler_); }

private:
   static void Drop(int level, Bool_t abort, const char* location, const char* message)
   {
      if (level >= kFatal) DefaultErrorHandler(level, abort, location, message);
   }
   ErrorHandlerFunc_t handler_;
};

// ROOT's I/O also writes some complaints straight to standard error (the decompressor's
// "R__unzip: error ..."), past its message handler: while this lives, they go nowhere.
class SilencedStderr {
public:
   SilencedStderr()
   {
      fflush(stderr);
      saved_ = dup(2);
      const int null = open("/dev/null", O_WRONLY);
      if (saved_ >= 0 && null >= 0) dup2(null, 2);
      if (null >= 0) close(null);
   }
   ~SilencedStderr()
   {
      fflush(stderr);
      if (saved_ >= 0) {
         dup2(saved_, 2);
         close(saved_);
      }
   }

private:
   int saved_;
};

// Histograms made or read while this lives are not registered in any directory.
class NoDirectoryAdd {
public:
   NoDirectoryAdd() : status_(TH1::AddDirectoryStatus()) { TH1::AddDirectory(kFALSE); }
   ~NoDirectoryAdd() { TH1::AddDirectory(status_); }

private:
   Bool_t status_;
};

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

// ---- Reading in a child process ----------------------------------------------------------------

// ROOT's I/O and libgwyddion trust the structure of the files they parse: a damaged ROOT file
// can crash ROOT itself. Such files are therefore parsed in a forked child process, which
// sends the finished map back through a pipe; if the child dies, the caller gets an error
// line instead of a crash. Messages the child writes (the reader's error line) go to the
// same standard error.

double Now()
{
   struct timespec t;
   clock_gettime(CLOCK_MONOTONIC, &t);
   return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Reads n bytes, waiting until the monotonic time deadline at most (late is then set).
bool ReadAll(int fd, void* data, size_t n, double deadline, bool& late)
{
   char* p = static_cast<char*>(data);
   while (n > 0) {
      struct pollfd wait = {fd, POLLIN, 0};
      const double left = deadline - Now();
      if (left <= 0) {
         late = true;
         return false;
      }
      const int ready = poll(&wait, 1, int(std::min(left * 1000 + 1, 3.6e6)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (ready == 0) continue; // the deadline is checked above
      const ssize_t r = read(fd, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
   }
   return true;
}

struct Shape {
   int32_t nx, ny;
   double xmin, xmax, ymin, ymax, entries;
   uint32_t nameLength, titleLength;
};

void SendMap(int fd, const Map2D* m)
{
   const uint8_t ok = m != nullptr;
   if (!WriteAll(fd, &ok, 1) || !m) return;
   const Map2DPixels::Grid g(*m);
   const std::string name = m->GetName(), title = FullTitle(*m);
   const Shape shape{g.nx, g.ny, g.xmin, g.xmax, g.ymin, g.ymax, m->GetEntries(), uint32_t(name.size()),
                     uint32_t(title.size())};
   WriteAll(fd, &shape, sizeof shape) && WriteAll(fd, name.data(), name.size()) &&
      WriteAll(fd, title.data(), title.size()) &&
      WriteAll(fd, m->GetArray(), sizeof(double) * size_t(m->GetSize()));
}

// The map the child sent, nullptr when it sent a refusal; `complete` is false when the
// message was cut short (the child died).
Map2D* ReceiveMap(int fd, bool& complete, double deadline, bool& late)
{
   complete = false;
   uint8_t ok = 0;
   Shape shape;
   auto ReadAll = [&](int from, void* data, size_t n) { return ::ReadAll(from, data, n, deadline, late); };
   if (!ReadAll(fd, &ok, 1)) return nullptr;
   if (!ok) {
      complete = true;
      return nullptr;
   }
   if (!ReadAll(fd, &shape, sizeof shape) || shape.nx < 1 || shape.ny < 1 ||
       double(shape.nx) * shape.ny > double(kMaxPixels) || shape.nameLength > 1u << 20 || shape.titleLength > 1u << 20)
      return nullptr;
   std::string name(shape.nameLength, '\0'), title(shape.titleLength, '\0');
   if (!ReadAll(fd, &name[0], name.size()) || !ReadAll(fd, &title[0], title.size())) return nullptr;
   std::unique_ptr<Map2D> m(NewMap(name, title, shape.nx, shape.xmin, shape.xmax, shape.ny, shape.ymin, shape.ymax));
   if (!ReadAll(fd, m->GetArray(), sizeof(double) * size_t(m->GetSize()))) return nullptr;
   Written(*m, (long long)shape.entries);
   complete = true;
   return m.release();
}

// In the reader child: crashes end it at once (no handler printing another library's stack
// trace), and its address space is limited (not under the address sanitizer, whose shadow
// memory alone exceeds any such limit).
void LimitReaderChild(double megabytes)
{
   for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGPIPE}) signal(sig, SIG_DFL);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
   if (megabytes > 0 && megabytes < 1e12) {
      const rlim_t bytes = rlim_t(megabytes * 1048576.0);
      struct rlimit limit;
      if (getrlimit(RLIMIT_AS, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > bytes)) {
         limit.rlim_cur = bytes;
         setrlimit(RLIMIT_AS, &limit);
      }
   }
#else
   (void)megabytes;
#endif
}

// A framework's message folded onto one line: its line breaks become "; ", its leading
// markers ("> ") go.
std::string OneLine(const char* text)
{
   std::string line;
   for (const char* c = text; *c; ++c) {
      if (*c == '\n') {
         if (!line.empty() && c[1]) line += "; ";
      } else if (!(*c == '>' && (line.empty() || line.back() == ' ' || line.back() == '>'))) {
         line += *c;
      }
   }
   const size_t start = line.find_first_not_of(' ');
   return start == std::string::npos ? std::string() : line.substr(start);
}

Map2D* InChildProcess(const char* op, const std::string& file, const ReadOptions& options,
                      const std::function<Map2D*()>& read)
{
   int fds[2];
   fflush(nullptr); // nothing buffered may be written twice
   if (pipe(fds) != 0) return read();
   const pid_t child = fork();
   if (child < 0) {
      close(fds[0]);
      close(fds[1]);
      return read();
   }
   if (child == 0) {
      close(fds[0]);
      LimitReaderChild(options.readerMegabytes);
      std::unique_ptr<Map2D> m;
      try {
         m.reset(read());
      } catch (const std::bad_alloc&) {
         ReportError(op, "%s: reading it needs more than the reader's memory limit of %.0f MB.", file.c_str(),
                     options.readerMegabytes);
      } catch (const std::exception& e) {
         // The child must never unwind into its parent's code: it ends here whatever was thrown.
         ReportError(op, "%s: damaged file (its reader failed: %s).", file.c_str(), OneLine(e.what()).c_str());
      } catch (...) {
         ReportError(op, "%s: damaged file (its reader failed).", file.c_str());
      }
      SendMap(fds[1], m.get());
      close(fds[1]);
      fflush(stderr);
      _exit(0);
   }
   close(fds[1]);
   bool complete = false, late = false;
   const double seconds = options.readerSeconds > 0 ? options.readerSeconds : 1e9;
   Map2D* m = ReceiveMap(fds[0], complete, Now() + std::min(seconds, 1e9), late);
   close(fds[0]);
   if (late) kill(child, SIGKILL);
   int status = 0;
   while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
   }
   if (!complete) {
      delete m;
      if (late)
         ReportError(op, "%s: its reader took longer than the limit of %g s; it was stopped.", file.c_str(), seconds);
      else if (WIFSIGNALED(status))
         ReportError(op, "%s: damaged file (its reader died on signal %d).", file.c_str(), WTERMSIG(status));
      else
         ReportError(op, "%s: damaged file (its reader ended without a result).", file.c_str());
      return nullptr;
   }
   return m;
}

// ---- Writing text -----------------------------------------------------------------------------

// Where a text writer prints: standard output for "-", else an Output (a temporary file
// renamed into place when complete).
class TextTarget {
public:
   TextTarget(const char* op, const std::string& file) : op_(op)
   {
      if (file != "-") out_.reset(new Output(op, file));
   }
   FILE* Stream() { return out_ ? out_->Stream() : stdout; }
   bool Commit()
   {
      if (out_) return out_->Commit();
      if (fflush(stdout) != 0 || ferror(stdout)) {
         ReportError(op_, "-: writing standard output failed (%s).", strerror(errno));
         return false;
      }
      return true;
   }

private:
   const char* op_;
   std::unique_ptr<Output> out_;
};

void WriteTitle(FILE* f, const Map2D& map)
{
   fprintf(f, "# title: %s\n", FullTitle(map).c_str());
}

// The text of one z: the value itself, or the void text for a void.
void WriteZ(FILE* f, double z, const WriteOptions& options)
{
   if (z == 0 && !options.voidText.empty())
      fputs(options.voidText.c_str(), f);
   else
      fprintf(f, "%.17g", z);
}

// ---- The Gwyddion plugin ------------------------------------------------------------------------

#ifdef MAP2DIO_WITH_GWY
struct GwyPlugin {
   Map2DGwyReadFn read = nullptr;
   Map2DGwyWriteFn write = nullptr;
   std::string problem;
};

// libMap2DGwy.so sits beside this library. It is opened with local symbols, so that the
// libraries Gwyddion brings (its own FFTW among them) never stand in for ROOT's.
const GwyPlugin& Plugin()
{
   static const GwyPlugin plugin = [] {
      GwyPlugin p;
      Dl_info info;
      std::string dir = ".";
      if (dladdr(reinterpret_cast<void*>(&Map2DIO::GwySupported), &info) && info.dli_fname) {
         const std::string self = info.dli_fname;
         const size_t slash = self.find_last_of('/');
         if (slash != std::string::npos) dir = self.substr(0, slash);
      }
      const std::string path = dir + "/libMap2DGwy.so";
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
         const char* why = dlerror();
         p.problem = why ? why : path;
         return p;
      }
      p.read = reinterpret_cast<Map2DGwyReadFn>(dlsym(handle, "Map2DGwyRead"));
      p.write = reinterpret_cast<Map2DGwyWriteFn>(dlsym(handle, "Map2DGwyWrite"));
      if (!p.read || !p.write) p.problem = path + " lacks its entry points";
      return p;
   }();
   return plugin;
}
#endif

bool GwyAvailable(const char* op, const std::string& file)
{
#ifdef MAP2DIO_WITH_GWY
   if (Plugin().problem.empty()) return true;
   ReportError(op, "%s: the Gwyddion plugin cannot be loaded (%s).", file.c_str(), Plugin().problem.c_str());
#else
   ReportError(op, "%s: this build has no Gwyddion support (libgwyddion was not found when it was built).",
               file.c_str());
#endif
   return false;
}

bool EndsWith(const std::string& s, const char* tail)
{
   const size_t n = strlen(tail);
   if (s.size() < n) return false;
   for (size_t k = 0; k < n; ++k)
      if (tolower((unsigned char)s[s.size() - n + k]) != tail[k]) return false;
   return true;
}

// The Gwyddion file of "file.gwy:N" (channel N, a whole number) and of "file.gwy" (channel
// -1, the lowest), extension in any case; empty for any other name.
std::string GwyChannel(const std::string& file, int& channel)
{
   channel = -1;
   if (EndsWith(file, ".gwy")) return file;
   const size_t colon = file.rfind(':');
   if (colon == std::string::npos || colon + 1 == file.size() || colon + 1 + 9 < file.size() ||
       !EndsWith(file.substr(0, colon), ".gwy"))
      return "";
   for (size_t k = colon + 1; k < file.size(); ++k)
      if (!isdigit((unsigned char)file[k])) return "";
   channel = atoi(file.c_str() + colon + 1);
   return file.substr(0, colon);
}

// True when the leading comments of a text file name a region.
bool NamesRegion(const std::string& file, long skipRows)
{
   File f = OpenForReading("Read", file, true);
   if (!f) return false;
   TextReader reader(f.get(), skipRows);
   std::vector<double> v;
   while (reader.Next(v, 1) == TextReader::kComment) {
      const std::string& c = reader.Comment();
      const size_t s = c.find_first_not_of(" \t");
      if (s != std::string::npos && c.compare(s, 7, "region:") == 0) return true;
   }
   return false;
}

} // namespace

// ---- Public readers -----------------------------------------------------------------------------

namespace Map2DIO {

} // namespace Map2DIO

namespace {

// An XYZ list; hint ends the messages that say the points are no regular grid.
Map2D* ReadXYZWith(const std::string& file, const ReadOptions& options, const char* hint)
{
   const char* op = "ReadXYZ";
   File f = OpenForReading(op, file);
   if (!f) return nullptr;
   Points pts;
   Header h;
   if (!ReadPoints(op, file, f.get(), options.skipRows, pts, h)) return nullptr;
   f.reset();
   if (h.hasGrid) {
      if (!GridAllowed(op, file, h.nx, h.ny)) return nullptr;
   } else if (!InferGrid(op, file, pts, h, hint)) {
      return nullptr;
   }
   if (!PointsFillGrid(op, file, pts, h)) return nullptr;
   const std::string name = ChooseName(options, BaseName(file));
   const std::string title = !options.title.empty() ? options.title : (h.hasTitle ? h.title : name);
   std::unique_ptr<Map2D> map(NewMap(name, title, int(h.nx), h.limits.xmin, h.limits.xmax, int(h.ny), h.limits.ymin,
                                     h.limits.ymax));
   if (!PlacePoints(op, file, pts, options, *map, hint)) return nullptr;
   return map.release();
}

} // namespace

namespace Map2DIO {

Map2D* ReadXYZ(const std::string& file, const ReadOptions& options)
{
   return ReadXYZWith(file, options, "");
}

Map2D* ReadMatrix(const std::string& file, const Region& region, const ReadOptions& options)
{
   return ReadMatrixWith(file, &region, options);
}

Map2D* ReadMatrix(const std::string& file, const ReadOptions& options)
{
   return ReadMatrixWith(file, nullptr, options);
}

Map2D* FromTH2(const TH2& h, const ReadOptions& options)
{
   return ConvertTH2("FromTH2", "", h, options);
}

} // namespace Map2DIO

namespace {

Map2D* ReadROOTHere(const std::string& file, const std::string& object, const ReadOptions& options)
{
   const char* op = "ReadROOT";
   TDirectory::TContext keepCurrentDirectory;
   QuietROOT quiet;
   NoDirectoryAdd detached;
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
   // An object the file keeps in its own list (a tree, say) is the file's to delete.
   TObject* found = obj.get();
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

} // namespace

namespace Map2DIO {

Map2D* detail::ReadInChildProcess(const char* op, const std::string& file, const ReadOptions& options,
                                  const std::function<Map2D*()>& read)
{
   return InChildProcess(op, file, options, read);
}

int detail::OpenRegularInput(const char* op, const std::string& file)
{
   return OpenInput(op, file);
}

Map2D* ReadROOT(const std::string& file, const std::string& object, const ReadOptions& options)
{
   const int fd = OpenInput("ReadROOT", file); // no FIFO, device or folder reaches ROOT
   if (fd < 0) return nullptr;
   close(fd);
   return InChildProcess("ReadROOT", file, options, [&] { return ReadROOTHere(file, object, options); });
}

bool GwySupported()
{
#ifdef MAP2DIO_WITH_GWY
   return Plugin().problem.empty();
#else
   return false;
#endif
}

Map2D* ReadGwy(const std::string& file, int channel, const ReadOptions& options)
{
   if (!GwyAvailable("ReadGwy", file)) return nullptr;
#ifdef MAP2DIO_WITH_GWY
   // The magic first: any other file is refused before the plugin reads it whole.
   const int fd = OpenInput("ReadGwy", file);
   if (fd < 0) return nullptr;
   char magic[4] = {0, 0, 0, 0};
   const bool isGwy = read(fd, magic, 4) == 4 && memcmp(magic, "GWYP", 4) == 0;
   close(fd);
   if (!isGwy) {
      ReportError("ReadGwy", "%s: not a Gwyddion file (it does not begin with GWYP).", file.c_str());
      return nullptr;
   }
   return InChildProcess("ReadGwy", file, options, [&] { return Plugin().read(file.c_str(), channel, &options); });
#else
   (void)channel;
   (void)options;
   return nullptr;
#endif
}

Map2D* Read(const std::string& file, const ReadOptions& options, const Region* region)
{
   const size_t colon = ROOTKeyColon(file);
   if (colon != std::string::npos) {
      ReadOptions named = options;
      const std::string object = file.substr(colon + 1);
      if (named.name.empty()) named.name = object.substr(object.find_last_of('/') + 1);
      return ReadROOT(file.substr(0, colon), object, named);
   }
   if (EndsWith(file, ".root")) return ReadROOT(file, "", options);
   int channel = -1;
   const std::string gwy = GwyChannel(file, channel);
   if (!gwy.empty()) return ReadGwy(gwy, channel, options);
   if (EndsWith(file, ".x3p")) return ReadX3P(file, options);
   if (EndsWith(file, ".xyz")) return ReadXYZ(file, options);
   if (region) return ReadMatrix(file, *region, options);
   if (NamesRegion(file, options.skipRows)) return ReadMatrix(file, options);
   // Read as points for want of a region: the messages say a matrix needs one.
   return ReadXYZWith(file, options, "; as x y z points the file is no regular grid (a matrix of 3 columns needs --region)");
}

// ---- Public writers -------------------------------------------------------------------------------

bool WriteXYZ(const Map2D& map, const std::string& file, const WriteOptions& options)
{
   TextTarget out("WriteXYZ", file);
   FILE* f = out.Stream();
   if (!f) return false;
   const Map2DPixels::Grid g(map);
   const TAxis &ax = *map.GetXaxis(), &ay = *map.GetYaxis();
   if (options.header) {
      fprintf(f, "# Map2D XYZ list: x y z per line%s\n",
              options.voidText.empty() ? "; voids are left out" : "");
      fprintf(f, "# grid: %d %.17g %.17g %d %.17g %.17g\n", g.nx, g.xmin, g.xmax, g.ny, g.ymin, g.ymax);
      WriteTitle(f, map);
   }
   const Map2DPixels::ConstPixels P = Map2DPixels::PixelsOf(map);
   for (int j = 1; j <= g.ny; ++j) {
      const double* row = P.Row(j);
      const double y = ay.GetBinCenter(j);
      for (int i = 1; i <= g.nx; ++i) {
         const double z = row[i];
         if (z == 0 && options.voidText.empty() && !std::signbit(z)) continue;
         fprintf(f, "%.17g %.17g ", ax.GetBinCenter(i), y);
         WriteZ(f, z, options);
         fputc('\n', f);
      }
   }
   return out.Commit();
}

bool WriteMatrix(const Map2D& map, const std::string& file, const WriteOptions& options)
{
   TextTarget out("WriteMatrix", file);
   FILE* f = out.Stream();
   if (!f) return false;
   const Map2DPixels::Grid g(map);
   if (options.header) {
      fprintf(f, "# Map2D matrix: %d values per line along x, %d lines along y, the first at the %s y\n",
              g.nx, g.ny, options.topRowFirst ? "highest" : "lowest");
      fprintf(f, "# region: %.17g %.17g %.17g %.17g\n", g.xmin, g.xmax, g.ymin, g.ymax);
      WriteTitle(f, map);
   }
   const Map2DPixels::ConstPixels P = Map2DPixels::PixelsOf(map);
   for (int row = 0; row < g.ny; ++row) {
      const double* z = P.Row(options.topRowFirst ? g.ny - row : row + 1);
      for (int i = 1; i <= g.nx; ++i) {
         if (i > 1) fputs(options.separator.c_str(), f);
         WriteZ(f, z[i], options);
      }
      fputc('\n', f);
   }
   return out.Commit();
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
   TDirectory::TContext keepCurrentDirectory;
   NoDirectoryAdd detached;
   CaughtROOTErrors errors;
   std::unique_ptr<TFile> f(TFile::Open(out.Path().c_str(), update ? "UPDATE" : "RECREATE"));
   if (!f || f->IsZombie() || !f->IsWritable()) {
      ReportError(op, "%s: %s", file.c_str(), unopened);
      return false;
   }
   // A plain TH2D, so that the file reads without this library.
   TH2D plain(map);
   plain.SetDirectory(nullptr);
   const std::string name = key.empty() ? std::string(map.GetName()) : key;
   plain.SetName(name.c_str());
   const Int_t bytes = f->WriteTObject(&plain, name.c_str(), "Overwrite");
   f->Close();
   if (errors.Any() || f->TestBit(TFile::kWriteError)) {
      ReportError(op, "%s: writing failed (ROOT could not write all of it; is the disk full?).", file.c_str());
      return false;
   }
   if (bytes <= 0) {
      ReportError(op, "%s: writing '%s' failed.", file.c_str(), name.c_str());
      return false;
   }
   return out.Commit(exclusive);
}

bool WriteGwy(const Map2D& map, const std::string& file)
{
   if (!GwyAvailable("WriteGwy", file)) return false;
#ifdef MAP2DIO_WITH_GWY
   Output out("WriteGwy", file);
   return out.Ok() && Plugin().write(&map, out.Path().c_str(), file.c_str()) && out.Commit();
#else
   (void)map;
   return false;
#endif
}

bool WritePNG(const Map2D& map, const std::string& file)
{
   const char* op = "WritePNG";
   Output out(op, file, "the picture could not be written.");
   if (!out.Ok()) return false;
   TDirectory::TContext keepCurrentDirectory;
   NoDirectoryAdd detached;
   const Bool_t batch = gROOT->IsBatch();
   gROOT->SetBatch(kTRUE); // a picture in a file, never a window
   bool drawn = false;
   {
      QuietROOT quiet; // no "Info in <TCanvas::Print>: png file ... created"
      TCanvas canvas("map2d_picture", map.GetTitle(), 800, 640);
      canvas.SetLeftMargin(0.12);
      canvas.SetRightMargin(0.17);
      canvas.SetBottomMargin(0.12);
      TH2D picture(map);
      picture.SetDirectory(nullptr);
      picture.SetStats(kFALSE);
      ShowDataRange(picture);
      picture.GetZaxis()->SetTitleOffset(1.4);
      picture.Draw("COLZ");
      SilencedStderr silenced; // libAfterImage's own complaints; the line below says it
      canvas.Print(out.Path().c_str(), "png"); // the format whatever the extension's case
      FileStat_t st;
      drawn = gSystem->GetPathInfo(out.Path().c_str(), st) == 0 && st.fSize > 0 && PictureComplete(out.Path());
   }
   gROOT->SetBatch(batch);
   if (!drawn) {
      ReportError(op, "%s: the picture could not be written.", file.c_str());
      return false;
   }
   return out.Commit();
}

} // namespace Map2DIO

namespace {

enum class Kind { XYZ, Matrix, ROOT, Gwy, PNG, X3P };

// The formats Write knows, by extension; the text formats can go to standard output.
struct WriteFormat {
   const char* extension;
   Kind kind;
   const char* separator; // of a matrix's values
};
const WriteFormat kWriteFormats[] = {
   {"xyz", Kind::XYZ, ""},     {"root", Kind::ROOT, ""},  {"gwy", Kind::Gwy, ""},    {"txt", Kind::Matrix, " "},
   {"dat", Kind::Matrix, " "}, {"asc", Kind::Matrix, " "}, {"csv", Kind::Matrix, ","}, {"png", Kind::PNG, ""},
   {"x3p", Kind::X3P, ""},
};

// The extension after a file name's last dot in its last component, in lower case.
std::string Extension(const std::string& file)
{
   const size_t slash = file.find_last_of('/');
   const size_t dot = file.find_last_of('.');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
   std::string e = file.substr(dot + 1);
   for (char& c : e) c = char(tolower((unsigned char)c));
   return e;
}

const WriteFormat* FindWriteFormat(const std::string& extension)
{
   for (const WriteFormat& f : kWriteFormats)
      if (extension == f.extension) return &f;
   return nullptr;
}

} // namespace

namespace Map2DIO {

std::string WriteFormats()
{
   std::string all;
   for (const WriteFormat& f : kWriteFormats) all += std::string(all.empty() ? "" : " ") + f.extension;
   return all;
}

bool Write(const Map2D& map, const std::string& file, const WriteOptions& options)
{
   const char* op = "Write";
   const size_t colon = ROOTKeyColon(file);
   // file.root:name adds or replaces that one object, keeping the rest of the file.
   if (colon != std::string::npos && options.format.empty())
      return WriteROOT(map, file.substr(0, colon), file.substr(colon + 1), "UPDATE");
   std::string extension = options.format;
   if (extension.empty()) extension = file == "-" ? "xyz" : Extension(file);
   for (char& c : extension) c = char(tolower((unsigned char)c));
   if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
   const WriteFormat* format = FindWriteFormat(extension);
   if (!format) {
      std::string known;
      for (const WriteFormat& f : kWriteFormats) known += std::string(known.empty() ? "." : ", .") + f.extension;
      if (extension.empty())
         ReportError(op, "%s: no extension to choose the format by (known: %s).", file.c_str(), known.c_str());
      else
         ReportError(op, "%s: unknown format '.%s' (known: %s).", file.c_str(), extension.c_str(), known.c_str());
      return false;
   }
   if (file == "-" && format->kind != Kind::XYZ && format->kind != Kind::Matrix) {
      ReportError(op, "-: a .%s file cannot be written to standard output (text formats only).", format->extension);
      return false;
   }
   WriteOptions chosen = options;
   switch (format->kind) {
   case Kind::XYZ: return WriteXYZ(map, file, options);
   case Kind::Matrix:
      chosen.separator = format->separator;
      return WriteMatrix(map, file, chosen);
   case Kind::ROOT: return WriteROOT(map, file);
   case Kind::Gwy: return WriteGwy(map, file);
   case Kind::PNG: return WritePNG(map, file);
   case Kind::X3P: return WriteX3P(map, file);
   }
   return false;
}

} // namespace Map2DIO
