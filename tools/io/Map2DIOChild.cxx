// Child processes: the fork-and-pipe machinery the reader child and the map2d command's
// workers share, and the reader child itself.
//
// ROOT's I/O and libgwyddion trust the structure of the files they parse: a damaged ROOT file
// can crash ROOT itself. Such files are therefore parsed in a forked child process, which
// sends the finished map back through a pipe; if the child dies, the caller gets an error
// line instead of a crash. Messages the child writes (the reader's error line) go to the
// same standard error.

#include "Map2DIOInternal.h"

#include "Map2D.h"
#include "Map2DMessages.h"
#include "Map2DPixels.h"

#include <TInterpreter.h>
#include <TROOT.h>
#include <TVirtualMutex.h>
#include <TVirtualRWMutex.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>

using Map2DIO::detail::kMaxPixels;
using Map2DMessages::ReportError;
using namespace Map2DIO::detail;

namespace {
// Set in the reader child only, once it is a process of its own; the parent never writes it.
bool gInReaderChild = false;

struct Shape {
   int32_t nx, ny;
   double xmin, xmax, ymin, ymax, entries;
   uint32_t nameLength, titleLength;
};

double Now();
// Reads n bytes, waiting until the monotonic time deadline at most (late is then set).
bool ReadAll(int fd, void* data, size_t n, double deadline, bool& late);
void SendMap(int fd, const Map2D* m);
// The map the child sent, nullptr when it sent a refusal; `complete` is false when the
// message was cut short (the child died).
Map2D* ReceiveMap(int fd, bool& complete, double deadline, bool& late);
// In the reader child, which has one thread: ROOT's locks go, as before
// ROOT::EnableThreadSafety(). The fork leaves a lock that another thread of the parent held,
// or was taking, held for ever.
void ForgetROOTLocks();
// In the reader child: crashes end it at once (no handler printing another library's stack
// trace), and its address space is limited (not under the address sanitizer, whose shadow
// memory alone exceeds any such limit).
void LimitReaderChild(double megabytes);
// A framework's message folded onto one line: its line breaks become "; ", its leading
// markers ("> ") go.
std::string OneLine(const char* text);
// In the reader child: reads, and sends the map (or the refusal) through fd.
void ReadAndSend(const char* op, const std::string& file, const Map2DIO::ReadOptions& options,
                 const std::function<Map2D*()>& read, int fd);
} // namespace

namespace Map2DIO {
namespace detail {

bool ForkChild(const std::function<int(int)>& work, ChildProcess& child, const std::vector<int>& closeInChild)
{
   int fds[2];
   fflush(nullptr); // nothing buffered may be written twice
   if (pipe(fds) != 0) return false;
   // The fork happens with this thread holding ROOT's lock of its own state, so that no other
   // thread is half-way through changing that state (its lists, its plugin table) when the
   // child's copy is taken; the parent lets it go at once, the child keeps it.
   ROOT::TVirtualRWMutex* core = ROOT::gCoreMutex;
   ROOT::TVirtualRWMutex::Hint_t* held = core ? core->WriteLock() : nullptr;
   const pid_t pid = fork();
   if (pid != 0 && core) core->WriteUnLock(held);
   if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
   }
   if (pid == 0) {
      close(fds[0]);
      for (int fd : closeInChild) close(fd);
      const int status = work(fds[1]);
      close(fds[1]);
      fflush(nullptr);
      _exit(status);
   }
   close(fds[1]);
   child.pid = pid;
   child.fd = fds[0];
   return true;
}

int WaitForChild(pid_t pid)
{
   int status = 0;
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   return status;
}

Map2D* ReadInChildProcess(const char* op, const std::string& file, const ReadOptions& options,
                          const std::function<Map2D*()>& read)
{
   ChildProcess child;
   const auto inChild = [&](int fd) {
      ReadAndSend(op, file, options, read, fd);
      return 0;
   };
   if (!ForkChild(inChild, child)) return read();
   bool complete = false, late = false;
   const double seconds = options.readerSeconds > 0 ? options.readerSeconds : 1e9;
   Map2D* m = ReceiveMap(child.fd, complete, Now() + std::min(seconds, 1e9), late);
   close(child.fd);
   if (late) kill(child.pid, SIGKILL);
   const int status = WaitForChild(child.pid);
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

bool InReaderChild()
{
   return gInReaderChild;
}

} // namespace detail
} // namespace Map2DIO

namespace {

void ReadAndSend(const char* op, const std::string& file, const Map2DIO::ReadOptions& options,
                 const std::function<Map2D*()>& read, int fd)
{
   gInReaderChild = true;
   ForgetROOTLocks();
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
   SendMap(fd, m.get());
   m.release(); // the child ends at once: nothing of the parent's world is torn down in it
}

void ForgetROOTLocks()
{
   ROOT::gCoreMutex = nullptr;
   gInterpreterMutex = nullptr;
   gROOTMutex = nullptr;
   gGlobalMutex = nullptr;
}

double Now()
{
   struct timespec t;
   clock_gettime(CLOCK_MONOTONIC, &t);
   return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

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

void SendMap(int fd, const Map2D* m)
{
   const uint8_t ok = m != nullptr;
   if (!WriteAll(fd, &ok, 1) || !m) return;
   const Map2DPixels::Grid g(*m);
   const std::string name = m->GetName(), title = FullTitle(*m);
   const Shape shape{
      g.nx, g.ny, g.xmin, g.xmax, g.ymin, g.ymax, m->GetEntries(), uint32_t(name.size()), uint32_t(title.size())};
   WriteAll(fd, &shape, sizeof shape) && WriteAll(fd, name.data(), name.size()) &&
      WriteAll(fd, title.data(), title.size()) && WriteAll(fd, m->GetArray(), sizeof(double) * size_t(m->GetSize()));
}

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

} // namespace
