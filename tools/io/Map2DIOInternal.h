// Shared internals of the Map2DIO readers and writers, used by Map2DIO.cxx and by the
// Gwyddion plugin (libMap2DGwy.so), which Map2DIO loads on demand. Not installed.
#ifndef MAP2D_IO_INTERNAL_H
#define MAP2D_IO_INTERNAL_H

#include "Map2DIO.h"

#include <string>

class TH1;
class TH2D;

namespace Map2DIO {
namespace detail {

/// The file's name without its folders and its last extension ("a/b.c.xyz" -> "b.c").
std::string BaseName(const std::string& file);
/// The map's name from the options, else the given fallback.
std::string ChooseName(const ReadOptions& options, const std::string& fallback);
/// A title with the axis titles in ROOT's "title;x;y;z" form (just the title when the axes
/// have none), on one line.
std::string FullTitle(const TH1& h);
/// True when a file value is to become a void under the options.
bool BecomesVoid(const ReadOptions& options, double z);
/// Writes a file value into a pixel unless it becomes a void (a void of negative zero keeps
/// its sign); true when a data value was written.
bool Store(double& pixel, double z, const ReadOptions& options);
/// Refuses (one error line for operation, about file) a grid of more than 2^27 pixels or of
/// fewer than one pixel along an axis.
bool GridAllowed(const char* operation, const std::string& file, double nx, double ny);
/// A new empty map registered in no directory, statistics box off.
Map2D* NewMap(const std::string& name, const std::string& title, int nx, double xmin, double xmax, int ny,
              double ymin, double ymax);
/// What SetBinContent would have done to the statistics after `writes` direct writes.
void Written(Map2D& map, long long writes);
/// Where the ':' of "file.root:object" is (".root" in any case), or npos.
size_t ROOTKeyColon(const std::string& file);
/// Sets a picture's colour range to its data's extremes (finite, non-void values), so voids
/// drawn blank do not stretch it to 0; leaves it when the data hold fewer than two values.
void ShowDataRange(TH2D& picture);

} // namespace detail
} // namespace Map2DIO

// The Gwyddion plugin's entry points, looked up by name with dlsym.
extern "C" {
typedef Map2D* (*Map2DGwyReadFn)(const char* file, int channel, const Map2DIO::ReadOptions* options);
typedef bool (*Map2DGwyWriteFn)(const Map2D* map, const char* file);
}

#endif
