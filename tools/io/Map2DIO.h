// Map2DIO: maps in and out of files. Readers return a new heap Map2D (the caller owns it and
// deletes it) or nullptr after one error line "Error in Map2D::<Reader> - <file>: <what>."
// on standard error; writers return true, or false after one such line.
//
// Every reader:
//  - names the map after the file's base name without its extension ("data/a.xyz" -> "a"),
//    unless ReadOptions::name says otherwise;
//  - makes a map registered in no directory (call SetDirectory to register it);
//  - turns NaN values, and values equal to a chosen no-data marker, into voids (a void is a
//    pixel holding 0); infinite values stay data;
//  - leaves the outside ring (underflow and overflow bins) void;
//  - refuses a file that would give more than 2^27 pixels before allocating the map, or more
//    than 2^27 + 2^17 cells with the outside ring (a grid of one row has three rows of cells);
//  - reads regular files only (and the process's standard input): a folder, a device or a
//    FIFO is refused with one line, never waited for; a read error is an error, not an end;
//  - never crashes on a damaged file: ROOT, Gwyddion and X3P files are parsed by ROOT's own
//    I/O, by libgwyddion and by libzip and libxml2, which trust a file's structure (the first
//    two more than the others), so they are parsed in a forked child
//    process that hands the map back; if ROOT dies on the file, the caller gets an error line.
//    That child is bounded: it is stopped after ReadOptions::readerSeconds (120 s) and its
//    address space is limited to ReadOptions::readerMegabytes (8192 MB), each reported in one
//    line; a crash in it prints no stack trace. A ROOT histogram whose stored cells or bin
//    edges do not match its axes is refused as damaged; a ROOT file that was not closed (a
//    writer cut short) is read as ROOT recovers it, with a warning line saying so. A .gwy
//    file is checked for its magic before it is read.
//
// Threads: after ROOT::EnableThreadSafety(), the readers and writers may run at the same time
// in any number of threads (on distinct files), and beside the library's operations. They
// change nothing the process's other threads see: not TH1::AddDirectory (the histograms they
// make are made while no directory is current in their own thread, the one a file gives back
// is taken out of its file), not the other threads' current directories, not standard error
// (every line another thread writes meanwhile comes out), and ROOT's batch mode only as
// WritePNG says. The reader child is forked while no other thread is changing ROOT's state,
// and drops ROOT's locks (it has one thread): a lock another thread held at the fork cannot
// leave it waiting.
//
// Text formats (numbers separated by blanks, tabs, one comma or one semicolon; lines whose
// first character other than a blank is '#' or '%' are comments, and ReadOptions::skipRows
// skips leading lines of any kind; numbers are read in the "C" locale, and a comma right
// between two digits on a line whose fields are also separated by blanks or semicolons
// ("1,5 2,5") is a decimal comma, refused; writers print every double with %.17g, so a
// written file reads back bit for bit):
//  - XYZ: one point "x y z" per line, in any order, on a regular grid. The grid is taken from
//    a "# grid: nx xmin xmax ny ymin ymax" comment when there is one (the writer puts it
//    there, so the limits come back exactly); otherwise it is inferred: the pixel spacing
//    along x is the smallest gap between distinct x values, refined over the whole span, and
//    every x must lie within 1% of a spacing from a node of that grid (the same along y); a
//    limit within 1e-9 of a spacing from 0 is taken as 0. Positions measured with jitter
//    (several distinct x values per node) fit no such grid: then the nodes are the clusters
//    of values, the spacing and first node a least-squares line through their centres, and
//    every x must lie within 1% of a spacing from its node. A point off every grid is
//    reported at its own line, as off the grid most values fit. A file whose lines all hold
//    the same count of numbers other than 3 is refused as a matrix that needs its region; read
//    by Read for want of a region, the messages about the grid say a matrix of 3 columns
//    needs one.
//    Each node may appear at most once; nodes that are not listed are voids. A grid (declared
//    or inferred) of more than 2^22 pixels needs a listed point for every 256 pixels, so that
//    a damaged grid comment or a few stray points cannot make a tiny file take gigabytes.
//    A number is the whole field: a NUL or other control character in it is an error, and
//    so is a value beyond the range of a double (1e400, and 1e-400, which would round to 0). An axis with a
//    single distinct value takes the other axis's spacing (both single: spacing 1).
//  - Matrix: one line per row of pixels, every line with the same number of values (one per
//    pixel along x). The first line is the row at the LOWEST y (pixel row j = 1), as in
//    Gwyddion's matrix export and numpy.savetxt of an array indexed [y, x]; set topRowFirst
//    for image-style files whose first line is the top row. The region (the outer edges of
//    the pixels) is given by the caller, or by a "# region: xmin xmax ymin ymax" comment.
//  - Both: a "# title: <title>" comment gives the map's title (with ROOT's ";x;y;z" axis
//    titles), which the writers store. The writers leave voids out of an XYZ list and write
//    them as 0 in a matrix (WriteOptions::voidText changes that), and write NaN data as "nan",
//    which reads back as a void unless ReadOptions::nanIsVoid is false (then bit for bit).
#ifndef MAP2D_IO_H
#define MAP2D_IO_H

#include <string>

#include "Map2D.h"

class TH2;

namespace Map2DIO {

/// How a reader names the map and which values it turns into voids.
struct ReadOptions {
   std::string name;         ///< the map's name; empty: the file's base name without its extension
   std::string title;        ///< the map's title; empty: the file's own title if any, else the name
   bool nanIsVoid = true;    ///< NaN values become voids; false keeps them as NaN data
   bool hasNoData = false;   ///< values equal to noData become voids
   double noData = 0;        ///< the no-data marker (for example -9999), used when hasNoData
   bool topRowFirst = false; ///< matrix files: the first line is the row at the highest y
   bool maskIsVoid = false;  ///< Gwyddion files: pixels under the channel's mask become voids
   /// ROOT and Gwyddion files: the reader child is stopped after this many seconds (0: never)
   double readerSeconds = 120;
   /// ROOT and Gwyddion files: the reader child's address space, in MB (0: unlimited)
   double readerMegabytes = 8192;
   long skipRows = 0; ///< text files: the first skipRows lines are skipped, whatever they hold
};

/// The x-y region of a matrix file: the outer edges of its pixels (xmin < xmax, ymin < ymax).
struct Region {
   double xmin, xmax, ymin, ymax;
};

/// How the text writers write voids and the header.
struct WriteOptions {
   /// Text written for a void's z: empty writes 0 in a matrix and leaves the point out of an
   /// XYZ list (a void of negative zero is written as "-0", so it comes back bit for bit).
   std::string voidText;
   bool header = true;          ///< write the "# grid:"/"# region:" and "# title:" comments
   bool topRowFirst = false;    ///< matrix files: write the row at the highest y first
   std::string separator = " "; ///< matrix files: the text between two values of a row (Write's .csv: ",")
   /// Write: the format, as a file extension without its dot ("csv"); empty: the file's own
   /// extension, or an XYZ list for standard output ("-").
   std::string format;
};

/// An XYZ point list on a regular grid.
Map2D* ReadXYZ(const std::string& file, const ReadOptions& options = ReadOptions());
/// A matrix of z over the given region.
Map2D* ReadMatrix(const std::string& file, const Region& region, const ReadOptions& options = ReadOptions());
/// A matrix of z over the region its "# region:" comment names (an error line if it has none).
Map2D* ReadMatrix(const std::string& file, const ReadOptions& options = ReadOptions());
/// The TH2 named object (a path such as "dir/h" works) in a ROOT file, converted to doubles.
/// An empty object name takes the file's only TH2 at the top level (an error if there are
/// none or several). The name defaults to the histogram's name.
Map2D* ReadROOT(const std::string& file, const std::string& object = "", const ReadOptions& options = ReadOptions());
/// Any TH2 with bins of equal width, converted to a map (the outside ring is not copied).
/// The name and title default to the histogram's.
Map2D* FromTH2(const TH2& histogram, const ReadOptions& options = ReadOptions());
/// Channel channel ("/<channel>/data") of a Gwyddion .gwy file; channel -1 takes the lowest
/// numbered channel. Lengths and z are in Gwyddion's base SI units (the title carries the
/// units). Data row r (Gwyddion's y = yoff + (r + 0.5) yreal/yres) is pixel row j = r + 1.
Map2D* ReadGwy(const std::string& file, int channel = -1, const ReadOptions& options = ReadOptions());
/// True when this build reads and writes Gwyddion files (libgwyddion was found).
bool GwySupported();
/// An X3P file (ISO 5436-2): a zip archive whose main.xml describes the grid (incremental x
/// and y axes, a single layer) and names the point data (bindata/data.bin, whose MD5 checksum
/// in main.xml is checked, as is main.xml's own in md5checksum.hex when present). Data types
/// D, F, I and L (z = offset + increment * value for a z axis with either set); invalid points
/// (NaN, or unset in the valid-points bit array) are voids, as is a valid value of exactly 0.
/// Lengths and z are in metres, as the format has them (the axis titles say "[m]"). Point
/// (i, j) at x = offset + i * increment is pixel (i + 1, j + 1): the pixel edges lie half an
/// increment either side. The limits and title this library's writer stored come back exactly.
/// Parsed in a forked child, like ROOT and Gwyddion files; a damaged archive, a checksum that
/// does not match, sizes that disagree with the grid, or a grid beyond 2^27 pixels: one error
/// line. Needs a build with X3P support.
Map2D* ReadX3P(const std::string& file, const ReadOptions& options = ReadOptions());
/// True when this build reads and writes X3P files (libzip and libxml2 were found).
bool X3PSupported();

/// Reads by the file's name: "file.root" or "file.root:object" (ReadROOT), ".gwy" or
/// "file.gwy:N" (ReadGwy, the lowest numbered channel or channel N), ".xyz" (ReadXYZ), ".x3p"
/// (ReadX3P); any other name is a matrix when region is given or the file names its region,
/// otherwise an XYZ list. Extensions are matched in any case ("a.ROOT"). "-" reads
/// standard input as text (held in memory; it is read once, later reads of "-" see the same text).
Map2D* Read(const std::string& file, const ReadOptions& options = ReadOptions(), const Region* region = nullptr);

/// The formats Write knows, as their extensions: "xyz root gwy txt dat asc csv png x3p".
std::string WriteFormats();
/// Writes by the file's name, the extension matched in any case as in Read: "file.root" or
/// "file.root:key" (WriteROOT), ".gwy" (WriteGwy), ".xyz" (WriteXYZ), ".txt", ".dat", ".asc"
/// (WriteMatrix, values separated by blanks), ".csv" (WriteMatrix with commas, which
/// numpy.loadtxt(f, delimiter=",") reads; its header lines start with '#'), ".png" (the map's
/// picture: its colours over the data's range, voids blank, a colour bar and the axis titles),
/// ".x3p" (WriteX3P).
/// options.format, when given, chooses the format instead of the name. "-" writes to standard
/// output (a text format only; an XYZ list unless options.format says otherwise). Returns false
/// after one error line: "Error in Map2D::Write - <file>: unknown format '.<ext>' (known:
/// .xyz, ...)." for any other extension, or the chosen writer's own line.
bool Write(const Map2D& map, const std::string& file, const WriteOptions& options = WriteOptions());

/// An XYZ list ("-": standard output).
bool WriteXYZ(const Map2D& map, const std::string& file, const WriteOptions& options = WriteOptions());
/// A matrix ("-": standard output), its values separated by options.separator.
bool WriteMatrix(const Map2D& map, const std::string& file, const WriteOptions& options = WriteOptions());
/// Writes the map as a plain TH2D (readable without this library) under key (empty: the map's
/// name), replacing an object of that name; mode "RECREATE" (a new file) or "UPDATE".
bool WriteROOT(const Map2D& map, const std::string& file, const std::string& key = "",
               const std::string& mode = "RECREATE");
/// Writes the map as channel 0 of a Gwyddion file: voids hold 0 and are marked in the
/// channel's mask; the title goes along. The units in the axis titles' brackets ("x [mm]",
/// "z [nm]"; ROOT's "#mu" is micro; the lateral unit from the x axis, else the y axis) become
/// the field's units in Gwyddion's base SI form: the prefix is moved into the numbers (a map
/// in mm is written in m, times 1e-3), so the file reads back in those units, to the rounding
/// of that product; a map without units (or with unprefixed ones) reads back bit for bit.
/// Needs a build with Gwyddion support.
bool WriteGwy(const Map2D& map, const std::string& file);
/// The map's picture as a PNG file: its colours (COLZ) over the data's range, voids left
/// blank, a colour bar, the title and the axis titles. ROOT's drawing is not safe from
/// several threads at once, so calls from several threads draw one after another, each
/// under a lock of this library (another thread drawing with ROOT meanwhile, not through
/// WritePNG, is the caller's to keep apart). The picture is drawn off screen, which ROOT does in
/// batch mode only: when gROOT->IsBatch() is true (as without a display, and in ROOT's batch
/// sessions) it is left alone; when false, it is true while the picture is drawn, for every
/// thread, and false again afterwards. The picture is encoded in memory and written by this
/// call: nothing is written to standard error but its error line.
bool WritePNG(const Map2D& map, const std::string& file);
/// Writes the map as an X3P file of D (double) points, voids as invalid points (NaN; NaN data
/// too). Lengths go in metres: an axis title naming m, cm, mm, um, #mum, nm or pm in brackets
/// ("x [mm]") scales that axis to metres; any other is written as it is. Voids aside, a map
/// in metres reads back bit for bit, its limits and title (not its axis titles) included.
/// Needs a build with X3P support.
bool WriteX3P(const Map2D& map, const std::string& file);

} // namespace Map2DIO

#endif
