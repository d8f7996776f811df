// The formats list, and the reader and writer that choose a format by the file's name: Read
// and Write. A new format is a row of kFormats and a file of its own.
#include "Map2DIOInternal.h"

#include "Map2D.h"
#include "Map2DMessages.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

using Map2DMessages::ReportError;
using namespace Map2DIO;
using namespace Map2DIO::detail;

namespace {
// The rows' readers and writers where a format's own entry point takes other arguments.
Map2D* ReadROOTObject(const std::string& file, const std::string& object, const ReadOptions& options);
Map2D* ReadGwyChannel(const std::string& file, const std::string& channel, const ReadOptions& options);
// The unnamed parameter is the key. The x3p and xyz rows have no keyAt, so Read can reach them
// only through the extension and always passes an empty key there; it is present only so that the
// signature fits the read pointer of Format.
Map2D* ReadX3PFile(const std::string& file, const std::string&, const ReadOptions& options);
Map2D* ReadXYZFile(const std::string& file, const std::string&, const ReadOptions& options);
bool WriteROOTFile(const Map2D& map, const std::string& file, const WriteOptions&);
bool WriteROOTKey(const Map2D& map, const std::string& file, const std::string& key);
bool WriteGwyFile(const Map2D& map, const std::string& file, const WriteOptions&);
bool WritePNGFile(const Map2D& map, const std::string& file, const WriteOptions&);
bool WriteX3PFile(const Map2D& map, const std::string& file, const WriteOptions&);
bool EndsWith(const std::string& s, const char* tail);
// True when the blank-separated list holds word.
bool Lists(const char* list, const std::string& word);
// ".xyz, .root, ..." for messages.
std::string KnownExtensions();
} // namespace

namespace Map2DIO {
namespace detail {

// Names with a key come first in Read: "a.root:b.xyz" is an object of a ROOT file, so the ROOT
// row stands before any other that has keys. Text formats are not told by their names when
// read: a matrix by its region, anything else is taken for an XYZ list.
const Format kFormats[] = {
   {"xyz", " (x y z points on a regular grid)", "", true, nullptr, nullptr, ReadXYZFile, WriteXYZ, nullptr},
   {"root", " or file.root:name (a TH2)", " or file.root:name", false, nullptr, ROOTKeyColon, ReadROOTObject,
    WriteROOTFile, WriteROOTKey},
   {"gwy", " or file.gwy:N (Gwyddion, channel N)", "", false, nullptr, GwyKeyColon, ReadGwyChannel, WriteGwyFile,
    nullptr},
   {"txt dat asc", "", " (a matrix)", true, " ", nullptr, nullptr, WriteMatrix, nullptr},
   {"csv", "", " (a matrix with commas)", true, ",", nullptr, nullptr, WriteMatrix, nullptr},
   {"png", "", " (the map's picture)", false, nullptr, nullptr, nullptr, WritePNGFile, nullptr},
   {"x3p", " (ISO 5436-2, in metres)", " (lengths in metres)", false, nullptr, nullptr, ReadX3PFile, WriteX3PFile,
    nullptr},
};

} // namespace detail

// Goes from the surest evidence to the weakest: a key in the name, an extension whose row has a
// reader, the caller's region, a region in the file's own comments, and last a list of points.
// "scan.gwy:3" is split at 8 into "scan.gwy" and "3".
Map2D* Read(const std::string& file, const ReadOptions& options, const Region* region)
{
   for (const Format& f : kFormats) {
      const size_t colon = f.keyAt && f.read ? f.keyAt(file) : std::string::npos;
      if (colon != std::string::npos) return f.read(file.substr(0, colon), file.substr(colon + 1), options);
   }
   // The txt, dat, asc, csv and png rows have no reader, so those names fall through to the text
   // cases below. A region counts only there: for a name such as "a.xyz" the row's reader is
   // called without it.
   const Format* format = FormatOfExtension(Extension(file));
   if (format && format->read) return format->read(file, "", options);
   if (region) return ReadMatrix(file, *region, options);
   if (NamesRegion(file, options.skipRows)) return ReadMatrix(file, options);
   // Read as points for want of a region: the messages say a matrix needs one.
   return ReadXYZWith(file, options,
                      "; as x y z points the file is no regular grid (a matrix of 3 columns needs --region)");
}

std::string WriteFormats()
{
   // Gives "xyz root gwy txt dat asc csv png x3p", in table order, a row of several suffixes
   // adding them as they stand.
   std::string all;
   for (const Format& f : kFormats) all += std::string(all.empty() ? "" : " ") + f.suffixes;
   return all;
}

bool Write(const Map2D& map, const std::string& file, const WriteOptions& options)
{
   const char* op = "Write";
   // file.root:name adds or replaces that one object, keeping the rest of the file.
   for (const Format& f : kFormats) {
      // An explicit format switches the splitting off, and "a.root:b" is then taken whole as the
      // file's name. Only the root row has a writeKey: "a.gwy:2" is not split here, its extension
      // becomes "gwy:2", and the write is refused as an unknown format.
      const size_t colon = f.keyAt && f.writeKey && options.format.empty() ? f.keyAt(file) : std::string::npos;
      if (colon != std::string::npos) return f.writeKey(map, file.substr(0, colon), file.substr(colon + 1));
   }
   std::string extension = options.format;
   // Standard output has no extension to go by, so without a format it gets the xyz one; an
   // explicit format still wins.
   if (extension.empty()) extension = file == "-" ? "xyz" : Extension(file);
   // The format option may come as "PNG" or ".png", while the table is matched exactly in lower
   // case; this and the next step bring both to "png". The cast matters because tolower is
   // undefined for negative char values.
   for (char& c : extension) c = char(tolower((unsigned char)c));
   if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
   const Format* format = FormatOfExtension(extension);
   if (!format) {
      if (extension.empty())
         ReportError(op, "%s: no extension to choose the format by (known: %s).", file.c_str(),
                     KnownExtensions().c_str());
      else
         ReportError(op, "%s: unknown format '.%s' (known: %s).", file.c_str(), extension.c_str(),
                     KnownExtensions().c_str());
      return false;
   }
   if (file == "-" && !format->text) {
      ReportError(op, "-: a .%s file cannot be written to standard output (text formats only).", extension.c_str());
      return false;
   }
   // The caller's options are const, so the row's separator goes into a copy. It overrides the
   // caller's: a csv file gets "," whatever was asked for, while rows with a null separator leave
   // the option as it was.
   WriteOptions chosen = options;
   if (format->separator) chosen.separator = format->separator;
   return format->write(map, file, chosen);
}

namespace detail {

std::string FormatsHelp(bool reading)
{
   std::string help;
   for (const Format& f : kFormats) {
      if (reading && !f.read) continue;
      std::string names = std::string(".") + f.suffixes;
      // Turns ".txt dat asc" into ".txt/.dat/.asc". The replacement holds no blank, so searching
      // again from the same position moves on to the next one and the loop ends.
      for (size_t at = names.find(' '); at != std::string::npos; at = names.find(' ', at)) names.replace(at, 1, "/.");
      help += (help.empty() ? "" : ", ") + names + (reading ? f.readHelp : f.writeHelp);
   }
   return help;
}

// The match is exact, so the extension must already be in lower case and without its dot. The
// result points into kFormats and is not to be freed; an empty extension matches no row.
const Format* FormatOfExtension(const std::string& extension)
{
   for (const Format& f : kFormats)
      if (Lists(f.suffixes, extension)) return &f;
   return nullptr;
}

std::string Extension(const std::string& file)
{
   const size_t slash = file.find_last_of('/');
   const size_t dot = file.find_last_of('.');
   // A dot before the last slash belongs to a folder: "run.1/scan" has no extension.
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
   std::string e = file.substr(dot + 1);
   for (char& c : e) c = char(tolower((unsigned char)c));
   return e;
}

size_t ROOTKeyColon(const std::string& file)
{
   size_t found = std::string::npos; // the last one, as a folder's name may hold ".root:"
   for (size_t at = file.find(':'); at != std::string::npos; at = file.find(':', at + 1))
      if (at >= 5 && strncasecmp(file.c_str() + at - 5, ".root", 5) == 0) found = at;
   // In "a.root:b:c" the colon at 6 is found; the one at 8 follows "oot:b" and does not count, so
   // the key is "b:c". The test at >= 5 keeps the subtraction inside the string.
   return found;
}

size_t GwyKeyColon(const std::string& file)
{
   const size_t colon = file.rfind(':');
   // The npos test has to come first, as the sums after it would wrap round. At least one and at
   // most nine digits may follow the colon, so the number always fits the int that ReadGwyChannel
   // makes of it.
   if (colon == std::string::npos || colon + 1 == file.size() || colon + 1 + 9 < file.size() ||
       !EndsWith(file.substr(0, colon), ".gwy"))
      return std::string::npos;
   for (size_t k = colon + 1; k < file.size(); ++k)
      if (!isdigit((unsigned char)file[k])) return std::string::npos;
   return colon;
}

} // namespace detail
} // namespace Map2DIO

namespace {

Map2D* ReadROOTObject(const std::string& file, const std::string& object, const ReadOptions& options)
{
   ReadOptions named = options;
   // The map is named after the object without its folders: "input/h" gives "h". Without a slash,
   // npos + 1 wraps to 0 and the whole name is kept; an empty object leaves the name empty for
   // ReadROOT.
   if (named.name.empty()) named.name = object.substr(object.find_last_of('/') + 1);
   return ReadROOT(file, object, named);
}

Map2D* ReadGwyChannel(const std::string& file, const std::string& channel, const ReadOptions& options)
{
   // A channel of -1 stands for a name without a key. Otherwise atoi needs no check of its own,
   // since GwyKeyColon let only digits through.
   return ReadGwy(file, channel.empty() ? -1 : atoi(channel.c_str()), options);
}

Map2D* ReadX3PFile(const std::string& file, const std::string&, const ReadOptions& options)
{
   return ReadX3P(file, options);
}

Map2D* ReadXYZFile(const std::string& file, const std::string&, const ReadOptions& options)
{
   return ReadXYZ(file, options);
}

bool WriteROOTFile(const Map2D& map, const std::string& file, const WriteOptions&)
{
   return WriteROOT(map, file);
}

bool WriteROOTKey(const Map2D& map, const std::string& file, const std::string& key)
{
   return WriteROOT(map, file, key, "UPDATE");
}

bool WriteGwyFile(const Map2D& map, const std::string& file, const WriteOptions&)
{
   return WriteGwy(map, file);
}

bool WritePNGFile(const Map2D& map, const std::string& file, const WriteOptions&)
{
   return WritePNG(map, file);
}

bool WriteX3PFile(const Map2D& map, const std::string& file, const WriteOptions&)
{
   return WriteX3P(map, file);
}

bool EndsWith(const std::string& s, const char* tail)
{
   const size_t n = strlen(tail);
   // Without this, the unsigned s.size() - n below would wrap for a string shorter than the tail.
   // Only s is lowered, so tail must be given in lower case.
   if (s.size() < n) return false;
   for (size_t k = 0; k < n; ++k)
      if (tolower((unsigned char)s[s.size() - n + k]) != tail[k]) return false;
   return true;
}

bool Lists(const char* list, const std::string& word)
{
   for (const char* at = list; *at;) {
      const char* end = strchr(at, ' ');
      const size_t n = end ? size_t(end - at) : strlen(at);
      // Comparing the lengths first makes only whole words match: "as" is not found in "txt dat
      // asc".
      if (word.size() == n && word.compare(0, n, at, n) == 0) return true;
      if (!end) break;
      at = end + 1;
   }
   return false;
}

std::string KnownExtensions()
{
   std::string known;
   for (const Format& f : kFormats)
      for (const char* at = f.suffixes; *at;) {
         const char* end = strchr(at, ' ');
         known += (known.empty() ? "." : ", .") + std::string(at, end ? size_t(end - at) : strlen(at));
         // After the last word, at moves to the terminating zero, which ends the inner loop.
         at = end ? end + 1 : at + strlen(at);
      }
   return known;
}

} // namespace
