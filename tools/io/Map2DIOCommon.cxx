// The machinery every reader shares: naming, the grid's limits, storing file values as
// pixels, opening inputs; and the guard around ROOT's I/O in a reader child (standard error).
#include "Map2DIOInternal.h"

#include "Map2D.h"
#include "Map2DMessages.h"
#include "Map2DPixels.h"

#include <TError.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

using Map2DIO::detail::kMaxPixels;
using Map2DMessages::ReportError;

namespace {
const char* KindOf(mode_t mode);
} // namespace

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
      ReportError(operation, "%s: a grid of %.0f x %.0f pixels exceeds the limit of 2^27 (%lld) pixels.", file.c_str(),
                  nx, ny, kMaxPixels);
      return false;
   }
   if ((nx + 2) * (ny + 2) > double(kMaxCells)) { // a grid of one row: three rows of cells
      ReportError(operation,
                  "%s: a grid of %.0f x %.0f pixels needs %.0f cells with its outside ring, beyond the "
                  "limit of 2^27 + 2^17 (%lld).",
                  file.c_str(), nx, ny, (nx + 2) * (ny + 2), kMaxCells);
      return false;
   }
   return true;
}

Map2D* NewMap(const std::string& name, const std::string& title, int nx, double xmin, double xmax, int ny, double ymin,
              double ymax)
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

bool LimitsUsable(const Region& r)
{
   return std::isfinite(r.xmin) && std::isfinite(r.xmax) && std::isfinite(r.ymin) && std::isfinite(r.ymax) &&
          r.xmin < r.xmax && r.ymin < r.ymax && std::isfinite(r.xmax - r.xmin) && std::isfinite(r.ymax - r.ymin);
}

// The open does not wait (a FIFO with no writer would block it); a folder reads as nothing, a
// device or a FIFO may never end.
int OpenRegularInput(const char* op, const std::string& file, bool quiet)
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

// ---- Standard error in a reader child -------------------------------------------

SilencedStderr::SilencedStderr()
{
   if (!InReaderChild()) return;
   fflush(stderr);
   saved_ = dup(2);
   const int null = open("/dev/null", O_WRONLY);
   if (saved_ >= 0 && null >= 0) dup2(null, 2);
   if (null >= 0) close(null);
}

SilencedStderr::~SilencedStderr()
{
   if (saved_ < 0) return;
   fflush(stderr);
   dup2(saved_, 2);
   close(saved_);
}

} // namespace detail
} // namespace Map2DIO

namespace {

// What a path names when it is not a regular file, for messages.
const char* KindOf(mode_t mode)
{
   if (S_ISDIR(mode)) return "a folder";
   if (S_ISFIFO(mode)) return "a FIFO";
   if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
   if (S_ISSOCK(mode)) return "a socket";
   return "a special file";
}

} // namespace
