// Shared internals of the Map2DIO readers and writers, used by Map2DIO.cxx and by the
// Gwyddion plugin (libMap2DGwy.so), which Map2DIO loads on demand. Not installed.
#ifndef MAP2D_IO_INTERNAL_H
#define MAP2D_IO_INTERNAL_H

#include "Map2DIO.h"

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

class TH1;
class TH2D;

namespace Map2DIO {
namespace detail {

/// The most pixels of a map (the library's limit), and of a grid a reader accepts.
constexpr long long kMaxPixels = Map2D::kMaxPixels;
/// The most cells a reader makes, the outside ring included: 2^27 pixels and the ring of any
/// near-square grid of that size (a grid of one row needs three rows of cells).
constexpr long long kMaxCells = (1LL << 27) + (1LL << 17);
/// XYZ lists: a grid of up to kSparsePixels pixels may hold any number of points; a larger
/// one needs a listed point for every kPixelsPerPoint pixels.
constexpr long long kSparsePixels = 1LL << 22;
constexpr long long kPixelsPerPoint = 256;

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
/// fewer than one pixel along an axis, or whose cells with the outside ring exceed kMaxCells.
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

/// One output file, written in full or not at all: the content goes to a temporary file in
/// the target's folder (".<stem>.tmp-XXXXXX<ext>", the target's extension kept, so writers
/// that choose a format by name still do), and Commit moves it into place by a rename once
/// every write, the close and fsync succeeded. The target thus holds either what it held
/// before or the complete new file, whatever happens meanwhile (a full disk, a crash, a
/// concurrent writer: the last rename wins). Anything at the target that is not a regular
/// file (a device, a folder, a symbolic link, a FIFO) is refused and left alone. Every
/// failure is one error line for the operation, naming the target, and removes the temporary.
class Output {
public:
   /// Creates the temporary beside file; Ok() is false after the error line ("<file>:
   /// <openFailure>", by default "cannot be opened for writing (<reason>).").
   Output(const char* operation, const std::string& file, const char* openFailure = nullptr);
   ~Output(); ///< removes the temporary unless committed
   Output(const Output&) = delete;
   Output& operator=(const Output&) = delete;

   bool Ok() const { return fd_ >= 0; }
   /// The temporary's path, for writers that write by name (ROOT, Gwyddion, pictures).
   const std::string& Path() const { return temp_; }
   /// The temporary as a stream, for writers that print; nullptr when !Ok().
   FILE* Stream();
   /// Fills the temporary with the target's current bytes (nothing when it does not exist),
   /// for writers that update a file in place; false after the error line.
   bool CopyTarget();
   /// Checks the stream, closes it, fsyncs the temporary and renames it over the target;
   /// exclusive: fails (error line "already exists") instead of replacing an existing target.
   /// False after the error line; the temporary is gone either way.
   bool Commit(bool exclusive = false);
   /// Gives up: removes the temporary (no message).
   void Abandon();
   /// Commits to another target in the same folder instead (a batch's partial results).
   void Retarget(const std::string& file) { file_ = file; }

private:
   bool Fail(int err);
   const char* op_;
   std::string file_, temp_;
   int fd_ = -1;
   FILE* stream_ = nullptr;
   mode_t mode_ = 0644;
   int slot_ = -1;
};

/// Records (and prints none of) the errors ROOT reports while this lives: ROOT's I/O reports a
/// failed write (a full disk) by a message, not by a return value. One at a time, in the
/// thread that writes; it replaces ROOT's error handler meanwhile.
class CaughtROOTErrors {
public:
   CaughtROOTErrors();
   ~CaughtROOTErrors();
   CaughtROOTErrors(const CaughtROOTErrors&) = delete;
   CaughtROOTErrors& operator=(const CaughtROOTErrors&) = delete;
   bool Any() const; ///< an error was reported since this was made

private:
   void* handler_;
   int level_;
};

/// True when file holds a whole PNG picture: the signature first and the IEND chunk last (a
/// picture cut short by a full disk lacks its end).
bool PictureComplete(const std::string& file);

/// Runs read in a forked child process that hands the map back, for readers whose parsers
/// trust the file's structure, bounded by the options' time and memory: if the child dies,
/// one error line for operation about file.
Map2D* ReadInChildProcess(const char* operation, const std::string& file, const ReadOptions& options,
                          const std::function<Map2D*()>& read);
/// Opens file to read, refusing (one error line) anything but a regular file or standard
/// input without waiting on it; the descriptor, or -1.
int OpenRegularInput(const char* operation, const std::string& file);

/// Removes the temporaries of every Output alive now; async-signal-safe, for a signal handler
/// that ends the program.
void RemoveTemporaries();

/// In a forked child: forgets the parent's temporaries (they are not the child's to remove).
void ForgetTemporaries();

/// True when file is refused as a target because it exists and is not a regular file (after
/// the error line for the operation).
bool RefusedTarget(const char* operation, const std::string& file);

/// Writes all n bytes to fd, retrying after interrupts; false when a write fails.
bool WriteAll(int fd, const void* data, size_t n);

} // namespace detail
} // namespace Map2DIO

// The Gwyddion plugin's entry points, looked up by name with dlsym.
extern "C" {
typedef Map2D* (*Map2DGwyReadFn)(const char* file, int channel, const Map2DIO::ReadOptions* options);
/// Writes to file; messages name shown (the target, when file is its temporary).
typedef bool (*Map2DGwyWriteFn)(const Map2D* map, const char* file, const char* shown);
}

#endif
