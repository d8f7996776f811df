// Gwyddion files through the plugin (Map2DGwy.cxx, libMap2DGwy.so), which is loaded the first
// time a .gwy file is read or written; reading runs in the reader child.
#include "Map2DIOInternal.h"

#include "Map2D.h"
#include "Map2DMessages.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

using Map2DMessages::ReportError;
using namespace Map2DIO;
using namespace Map2DIO::detail;

namespace {
#ifdef MAP2DIO_WITH_GWY
struct GwyPlugin {
   Map2DGwyReadFn read = nullptr;
   Map2DGwyWriteFn write = nullptr;
   std::string problem;
};

const GwyPlugin& Plugin();
#endif
// True when the plugin is at hand; otherwise false after the error line for op about file.
bool GwyAvailable(const char* op, const std::string& file);
} // namespace

namespace Map2DIO {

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
   const int fd = OpenRegularInput("ReadGwy", file);
   if (fd < 0) return nullptr;
   char magic[4] = {0, 0, 0, 0};
   const bool isGwy = read(fd, magic, 4) == 4 && memcmp(magic, "GWYP", 4) == 0;
   close(fd);
   if (!isGwy) {
      ReportError("ReadGwy", "%s: not a Gwyddion file (it does not begin with GWYP).", file.c_str());
      return nullptr;
   }
   return ReadInChildProcess("ReadGwy", file, options, [&] { return Plugin().read(file.c_str(), channel, &options); });
#else
   (void)channel;
   (void)options;
   return nullptr;
#endif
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

} // namespace Map2DIO

namespace {

#ifdef MAP2DIO_WITH_GWY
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

} // namespace
