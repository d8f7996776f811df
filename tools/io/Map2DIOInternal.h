// Shared internals of the Map2DIO readers and writers: the formats list, naming and grid
// checks, inputs and outputs, the reader child, the quieting of ROOT's messages. Used by every
// file of the library, by the Gwyddion plugin (libMap2DGwy.so, which Map2DIO loads on demand)
// and by the map2d command. Not installed.
#ifndef MAP2D_IO_INTERNAL_H
#define MAP2D_IO_INTERNAL_H

#include "Map2DIO.h"
#include "Map2DMessages.h"

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TDirectory;
class TFile;
class TH1;
class TH2D;
class TObject;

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

// ---- The formats ------------------------------------------------------------------------------

/// One file format: the single list (kFormats) that Read, Write, WriteFormats and the map2d
/// command's help read.
struct Format {
   /// The file extensions, lower case, separated by blanks; Write knows each, WriteFormats
   /// lists them all.
   const char* suffixes;
   /// How the map2d command's help names the files it reads and writes, after the extensions.
   const char* readHelp;
   const char* writeHelp;
   bool text;             ///< it can be written to standard output
   const char* separator; ///< matrices: the text between two values of a row; nullptr otherwise
   /// Where the ':' of a name "file<suffix>:key" of this format is, or npos; nullptr: the
   /// format has no such names.
   size_t (*keyAt)(const std::string& name);
   /// Reads file (key: the part after the ':', empty without one); nullptr: files of this
   /// format are not told by their name (matrices: by their region).
   Map2D* (*read)(const std::string& file, const std::string& key, const ReadOptions& options);
   bool (*write)(const Map2D& map, const std::string& file, const WriteOptions& options);
   /// Writes the map as object key of file, keeping the rest; nullptr: no such names in Write.
   bool (*writeKey)(const Map2D& map, const std::string& file, const std::string& key);
};
/// The formats, in the order WriteFormats lists them.
extern const Format kFormats[];
/// The formats Read (reading) or Write tells by name, for the map2d command's help: ".xyz, .root
/// or file.root:name, ..." (each format's extensions, "/" between them, and its help).
std::string FormatsHelp(bool reading);
/// The format of a file name's extension (any case), or nullptr.
const Format* FormatOfExtension(const std::string& extension);
/// The extension after a file name's last dot in its last component, in lower case.
std::string Extension(const std::string& file);
/// True when the leading comments of a text file name a region (a matrix's).
bool NamesRegion(const std::string& file, long skipRows);
/// An XYZ list, the messages that say its points are no regular grid ending with hint.
Map2D* ReadXYZWith(const std::string& file, const ReadOptions& options, const char* hint);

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
Map2D* NewMap(const std::string& name, const std::string& title, int nx, double xmin, double xmax, int ny, double ymin,
              double ymax);
/// What SetBinContent would have done to the statistics after `writes` direct writes.
void Written(Map2D& map, long long writes);
/// Where the ':' of "file.root:object" is (".root" in any case), or npos.
size_t ROOTKeyColon(const std::string& file);
/// Where the ':' of "file.gwy:N" is (N a whole number of at most 9 digits), or npos.
size_t GwyKeyColon(const std::string& file);
/// True when the limits are finite, with xmin < xmax and ymin < ymax and finite widths.
bool LimitsUsable(const Region& r);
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

/// The map2d command's results: one ROOT file written map by map, as each finishes, into a
/// temporary beside the target, which replaces the target only when the batch is complete. A
/// batch that is stopped keeps its finished maps in <stem>.partial.root beside it and leaves
/// the previous results alone. A failure is one "map2d: ..." line, once.
class ResultsFile {
public:
   /// Ok() is false after the line when the file cannot be made.
   explicit ResultsFile(const std::string& file);
   ~ResultsFile();
   ResultsFile(const ResultsFile&) = delete;
   ResultsFile& operator=(const ResultsFile&) = delete;
   bool Ok() const { return file_ != nullptr && !failed_; }
   /// Adds a map's summary line and, when result is given, the result under name and the map
   /// as read (input) under input/name; flushed at once, so a crash later loses no finished map.
   void Add(const std::string& summary, const TObject* result, const TObject* input, const std::string& name);
   /// Closes the file with the pipeline and the summary lines and moves it into place (to the
   /// partial file when stopped is not empty: its line ends the summary); false after a line.
   bool Finish(const std::string& pipeline, const std::string& stopped);
   /// Where a stopped batch leaves its finished maps: <stem>.partial.root.
   std::string PartialName() const;

private:
   void Check(bool errorSeen);
   std::string target_;
   Output out_;
   std::unique_ptr<TFile> file_;
   TDirectory* inputs_ = nullptr;
   std::string summary_;
   bool failed_ = false;
};

// ---- ROOT's messages ----------------------------------------------------------------------------

/// ROOT's messages are quieted per thread by the library's class: a reader or writer that
/// talks to ROOT's I/O drops ROOT's lines, reports one of its own instead and learns of a
/// failed write (a full disk), which ROOT's I/O reports by a message, from ErrorSeen(). A
/// reader child keeps the fatal ones (kFatal), which end it as they should.
using Map2DMessages::QuietROOT;

/// While this lives in a reader child (ReadInChildProcess), standard error goes nowhere: ROOT's
/// I/O writes some complaints straight to it (the decompressor's "R__unzip: error ..."), past
/// its message handler. Elsewhere it does nothing: standard error is the whole process's, and
/// another thread's lines must not be lost.
class SilencedStderr {
public:
   SilencedStderr();
   ~SilencedStderr();
   SilencedStderr(const SilencedStderr&) = delete;
   SilencedStderr& operator=(const SilencedStderr&) = delete;

private:
   int saved_ = -1;
};

/// True when file holds a whole PNG picture: the signature first and the IEND chunk last (a
/// picture cut short by a full disk lacks its end).
bool PictureComplete(const std::string& file);

// ---- Child processes --------------------------------------------------------------------------

/// A process forked to do one piece of work, which sends its result back through a pipe.
struct ChildProcess {
   pid_t pid = -1;
   int fd = -1; ///< the pipe's read end, in the parent
};
/// Forks a child that closes the descriptors closeInChild (other children's pipes), runs
/// work(fd) on the pipe's write end, closes it, flushes every stream and ends with _exit of
/// work's value; what the parent had buffered is flushed before, so nothing is written twice.
/// False (no message) when no pipe or process could be had.
bool ForkChild(const std::function<int(int fd)>& work, ChildProcess& child, const std::vector<int>& closeInChild = {});
/// Waits for the process to end, retrying after interrupts; its wait status.
int WaitForChild(pid_t pid);
/// Runs read in a forked child process that hands the map back, for readers whose parsers
/// trust the file's structure, bounded by the options' time and memory: if the child dies,
/// one error line for operation about file. Without a child to be had, reads here.
Map2D* ReadInChildProcess(const char* operation, const std::string& file, const ReadOptions& options,
                          const std::function<Map2D*()>& read);
/// True in the process ReadInChildProcess forked to read (a single thread of its own).
bool InReaderChild();
/// Opens file to read, refusing (one error line, none when quiet) anything but a regular file
/// or standard input without waiting on it; the descriptor, or -1.
int OpenRegularInput(const char* operation, const std::string& file, bool quiet = false);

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
