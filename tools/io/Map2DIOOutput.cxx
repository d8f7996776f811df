// Outputs written in full or not at all: the temporary beside the target, its rename into
// place, the temporaries a signal handler removes.
#include "Map2DIOInternal.h"

#include "Map2DMessages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

using Map2DMessages::ReportError;

namespace {

// The temporaries alive now, for RemoveTemporaries in a signal handler: a slot's path is
// complete before its state turns to kLive, and the handler reads only live slots.
constexpr int kTempSlots = 64;
constexpr size_t kTempPathMax = 4096;
// kFree comes first, so its value is 0 and the zero-initialised state array starts with all slots
// free.
enum SlotState { kFree, kFilling, kLive };
// Fixed static storage lets a signal handler read the paths without allocating or taking a lock.
char gTempPath[kTempSlots][kTempPathMax];
std::atomic<int> gTempState[kTempSlots];

int ClaimSlot(const std::string& path);
void ReleaseSlot(int slot);
// The permissions a new file gets: 0666 less the process's umask (read without changing it).
mode_t NewFileMode();
void SyncFolder(const std::string& dir);
std::string FolderOf(const std::string& file);

} // namespace

namespace Map2DIO {
namespace detail {

// A missing target passes, and so does a failing lstat, which leaves the error to a later step.
// lstat does not follow links, so a symbolic link is refused even when it leads to a regular file.
bool RefusedTarget(const char* operation, const std::string& file)
{
   struct stat st;
   if (lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
   ReportError(operation, "%s: is not a regular file; it is left alone.", file.c_str());
   return true;
}

Output::Output(const char* operation, const std::string& file, const char* openFailure) : op_(operation), file_(file)
{
   if (RefusedTarget(op_, file_)) return;
   const size_t slash = file_.find_last_of('/');
   const std::string base = slash == std::string::npos ? file_ : file_.substr(slash + 1);
   const size_t dot = base.find_last_of('.');
   // A leading dot starts a hidden name, not an extension: ".map" has none.
   const bool hasExt = dot != std::string::npos && dot > 0;
   const std::string stem = hasExt ? base.substr(0, dot) : base, ext = hasExt ? base.substr(dot) : "";
   // "out/map.root" gives "out/.map.tmp-XXXXXX.root". Staying in the target's folder keeps both
   // names on one file system, which rename and link need.
   std::string pattern =
      (slash == std::string::npos ? "" : file_.substr(0, slash + 1)) + "." + stem + ".tmp-XXXXXX" + ext;
   std::vector<char> name(pattern.begin(), pattern.end());
   name.push_back('\0');
   // mkostemps overwrites the six X's in place, hence the writable copy; the length of ext tells
   // it how much follows them.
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
   // mkostemps creates the file for its owner alone, so the mode is set here: the old target's
   // when there is one.
   mode_ = stat(file_.c_str(), &st) == 0 ? (st.st_mode & 07777) : NewFileMode();
   fchmod(fd_, mode_);
}

Output::~Output()
{
   Abandon();
}

FILE* Output::Stream()
{
   // From here the stream owns the descriptor, and fclose on it closes both.
   if (!stream_ && fd_ >= 0) stream_ = fdopen(fd_, "w");
   return stream_;
}

// A target that does not exist counts as copied and leaves the temporary empty. After false, the
// temporary is already gone.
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
      // WriteAll can also fail on a write of zero bytes, which sets no errno; clearing it first
      // makes that case EIO instead of a stale error.
      errno = 0;
      if (!WriteAll(fd_, buffer, size_t(r))) {
         err = errno ? errno : EIO;
         break;
      }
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
      // The stream's buffer must reach the descriptor before fsync can put it on disk; ferror
      // catches writes that failed earlier.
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
   // Both branches have closed the descriptor, so Abandon must not close it again.
   fd_ = -1;
   if (err) return Fail(err);
   if (RefusedTarget(op_, file_)) { // something other than a file took the target's place meanwhile
      Abandon();
      return false;
   }
   if (exclusive) {
      // link fails when the name exists, where rename would replace it; the check and the creation
      // are one step.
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
   // The new name is an entry in the folder, which needs its own sync to outlast a power loss.
   SyncFolder(FolderOf(file_));
   return true;
}

// Can be called repeatedly: each resource is reset once released, and after a successful Commit
// nothing is left to remove.
void Output::Abandon()
{
   if (stream_)
      fclose(stream_);
   else if (fd_ >= 0)
      close(fd_);
   stream_ = nullptr;
   fd_ = -1;
   // The file goes before its slot is released, so a signal in between still finds it listed.
   if (!temp_.empty()) unlink(temp_.c_str());
   temp_.clear();
   ReleaseSlot(slot_);
   slot_ = -1;
}

// Returns false in all cases, so callers can report, clean up and return in one statement.
bool Output::Fail(int err)
{
   ReportError(op_, "%s: writing failed (%s).", file_.c_str(), strerror(err));
   Abandon();
   return false;
}

// Frees the slots without deleting the files.
void ForgetTemporaries()
{
   for (int k = 0; k < kTempSlots; ++k) gTempState[k].store(kFree);
}

// Uses atomic loads and unlink alone, as a signal handler may interrupt code holding locks.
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
      // write may take less than asked: if 40000 of 65536 bytes go, the next call starts at 40000
      // with 25536 left.
      p += w;
      n -= size_t(w);
   }
   return true;
}

} // namespace detail
} // namespace Map2DIO

namespace {

int ClaimSlot(const std::string& path)
{
   if (path.size() >= kTempPathMax) return -1;
   for (int k = 0; k < kTempSlots; ++k) {
      // A failed exchange stores the state it found in expected, so it is reset for each slot.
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

mode_t NewFileMode()
{
   // Worked out once per process; a later change of umask is not noticed.
   static const mode_t mode = [] {
      mode_t mask = 022;
      if (FILE* f = fopen("/proc/self/status", "r")) {
         char line[256];
         unsigned m;
         while (fgets(line, sizeof line, f))
            if (sscanf(line, "Umask: %o", &m) == 1) mask = mode_t(m);
         fclose(f);
      }
      // A umask of 027 gives 0640.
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
   // "map.root" gives ".", "/map.root" gives "/", "out/map.root" gives "out".
   const size_t slash = file.find_last_of('/');
   if (slash == std::string::npos) return ".";
   return slash == 0 ? "/" : file.substr(0, slash);
}
} // namespace
