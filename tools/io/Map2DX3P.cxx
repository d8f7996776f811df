// X3P files (ISO 5436-2, the open exchange format of surface metrology): a zip archive holding
// main.xml, which describes the axes and names the binary point data (bindata/data.bin, its
// MD5 checksum in main.xml), and md5checksum.hex, the MD5 of main.xml.
//
// The archive is read and written with libzip and main.xml with libxml2, both part of every
// distribution and fuzzed upstream; the checksums are ROOT's TMD5. Built where pkg-config
// finds libzip and libxml-2.0; without them the two entry points say so in their error line.
#include "Map2DIOInternal.h"

#include "Map2D.h"
#include "Map2DMessages.h"
#include "Map2DPixels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#ifdef MAP2DIO_WITH_X3P
#include <TAxis.h>
#include <TMD5.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <vector>
#endif

using Map2DMessages::ReportError;
using namespace Map2DIO;
using namespace Map2DIO::detail;

#ifdef MAP2DIO_WITH_X3P
namespace {
void InitLibraries();
// In the reader child: the file's map, or nullptr after the error line.
Map2D* ReadHere(const std::string& file, const ReadOptions& options);
double MetresPer(const char* title);
std::string Md5Of(const std::vector<unsigned char>& bytes);
std::string MainXml(int nx, int ny, double x0, double dx, double y0, double dy, const std::string& title,
                    const std::string& grid, const std::string& dataMd5);
bool ZipInMemory(const char* op, const std::string& file,
                 const std::vector<std::pair<const char*, const std::vector<unsigned char>*>>& entries,
                 std::vector<unsigned char>& archive);
std::vector<unsigned char> Bytes(const std::string& s);
} // namespace
#endif

namespace Map2DIO {

// Both builds define the two entry points, so this is how a caller learns at run time whether they
// can work; when it is false they only print an error line and fail.
bool X3PSupported()
{
#ifdef MAP2DIO_WITH_X3P
   return true;
#else
   return false;
#endif
}

#ifdef MAP2DIO_WITH_X3P

// The lambda holds file and options by reference, so it relies on ReadInChildProcess finishing
// with it before this call returns.
Map2D* ReadX3P(const std::string& file, const ReadOptions& options)
{
   return ReadInChildProcess("ReadX3P", file, options, [&] { return ReadHere(file, options); });
}

// The archive is built from the inside out, and the order is fixed: the MD5 of the points goes
// into main.xml, and the MD5 of the finished main.xml goes into md5checksum.hex. Changing the XML
// after its sum is taken makes ReadHere refuse the file.
bool WriteX3P(const Map2D& map, const std::string& file)
{
   const char* op = "WriteX3P";
   InitLibraries();
   const Map2DPixels::Grid g(map);
   // X3P lengths are metres, so each axis is scaled by the unit in its own title: with "x [mm]"
   // the limits 0..5 become 0..0.005. The three axes may use different units.
   const double fx = MetresPer(map.GetXaxis()->GetTitle()), fy = MetresPer(map.GetYaxis()->GetTitle());
   const double fz = MetresPer(map.GetZaxis()->GetTitle());
   const double xmin = g.xmin * fx, xmax = g.xmax * fx, ymin = g.ymin * fy, ymax = g.ymax * fy;
   const double dx = (xmax - xmin) / g.nx, dy = (ymax - ymin) / g.ny;
   // Tested after the scaling, which can itself overflow a limit or shrink a tiny pixel to 0.
   // Written as a negation so that a NaN increment, for which dx > 0 is false, is refused too.
   if (!(std::isfinite(xmin) && std::isfinite(xmax) && std::isfinite(ymin) && std::isfinite(ymax) && dx > 0 &&
         dy > 0)) {
      ReportError(op, "%s: the map's axes are not finite and increasing, X3P's increments cannot describe them.",
                  file.c_str());
      return false;
   }
   // The cast comes first so that the product is formed in size_t: 50000 x 50000 points would
   // already overflow an int.
   std::vector<unsigned char> data(size_t(g.nx) * g.ny * 8);
   const Map2DPixels::ConstPixels P = Map2DPixels::PixelsOf(map);
   // Void pixels travel as NaN; ReadHere skips NaN points and so leaves those pixels as NewMap
   // made them.
   const double invalid = std::nan("");
   // Pixels count from 1 but points from 0, with x running fastest. With nx = 4, pixel i = 2, j =
   // 3 is point 2 * 4 + 1 = 9, at byte 72; ReadHere computes the same index.
   for (int j = 1; j <= g.ny; ++j) {
      const double* row = P.Row(j);
      for (int i = 1; i <= g.nx; ++i) {
         const double z = Map2DPixels::IsVoid(row[i]) ? invalid : (fz == 1 ? row[i] : row[i] * fz);
         memcpy(data.data() + 8 * (size_t(j - 1) * g.nx + (i - 1)), &z, 8);
      }
   }
   char grid[160];
   // These limits are already in metres, and 17 significant digits bring a double back exactly.
   // The longest line is about 133 characters, within the buffer; FromComment depends on this
   // prefix and order of numbers.
   snprintf(grid, sizeof grid, "Map2D grid: %d %.17g %.17g %d %.17g %.17g", g.nx, xmin, xmax, g.ny, ymin, ymax);
   // An X3P offset is the position of the first point, the centre of the first pixel, not its
   // edge. Limits 0..10 m over 5 pixels give dx = 2 and an offset of 1; ReadHere takes the half
   // pixel off again.
   const std::string xml = MainXml(g.nx, g.ny, xmin + dx / 2, dx, ymin + dy / 2, dy, map.GetTitle(), grid, Md5Of(data));
   const std::vector<unsigned char> xmlBytes = Bytes(xml);
   // The digest must come first on the line, since ReadHere compares just the first 32 characters.
   const std::vector<unsigned char> sum = Bytes(Md5Of(xmlBytes) + " *main.xml\n");
   std::vector<unsigned char> archive;
   if (!ZipInMemory(op, file, {{"main.xml", &xmlBytes}, {"bindata/data.bin", &data}, {"md5checksum.hex", &sum}},
                    archive))
      return false;
   // The output is opened only once the whole archive exists in memory, so a failure above returns
   // before the target is involved.
   Output out(op, file);
   FILE* f = out.Stream();
   if (!f) return false;
   fwrite(archive.data(), 1, archive.size(), f);
   return out.Commit();
}

#else

// Keeps the signature of the full reader, so callers compile and link the same way in both builds.
Map2D* ReadX3P(const std::string& file, const ReadOptions&)
{
   ReportError("ReadX3P", "%s: this build has no X3P support (libzip and libxml2 were not found when it was built).",
               file.c_str());
   return nullptr;
}

bool WriteX3P(const Map2D&, const std::string& file)
{
   ReportError("WriteX3P", "%s: this build has no X3P support (libzip and libxml2 were not found when it was built).",
               file.c_str());
   return false;
}

#endif

} // namespace Map2DIO

#ifdef MAP2DIO_WITH_X3P
namespace {

// PointValue and WriteX3P copy numbers to and from the point data without swapping bytes, so a
// big-endian build has to stop here instead of exchanging wrong heights.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "X3P point data are little-endian, as this host");

// main.xml and md5checksum.hex are a few kilobytes; anything near this is no X3P description.
constexpr zip_uint64_t kMaxXmlBytes = 16u << 20;

// Goes into main.xml as the namespace and as the base of the schema location. ReadHere compares
// local element names alone, so a file with another namespace is still read.
const char* kNamespace = "http://www.opengps.eu/2008/ISO5436_2";

// ---- Reading --------------------------------------------------------------------------------

struct ZipCloser {
   // The reader changes nothing in the archive, so it is dropped without the write-back that
   // zip_close would attempt. This also closes the descriptor libzip took over.
   void operator()(zip_t* z) const { zip_discard(z); }
};
struct DocFreer {
   void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// One error line for the reader, about file: the reader's failures all go through here.
struct Failure {
   // A reference, not a copy: the object must not outlive the file name it was made with.
   const std::string& file;
   // Returning nullptr lets a function that yields a pointer write "return fail(...)"; those that
   // yield bool add ", false". The arguments go on to a printf-style call, so strings must be
   // passed as c_str().
   template <class... A>
   std::nullptr_t operator()(const char* format, A... args) const
   {
      // The file name is passed as an argument and never joined to the format, so a % in it is
      // printed as it stands.
      const std::string f = "%s: " + std::string(format);
      ReportError("ReadX3P", f.c_str(), file.c_str(), args...);
      return nullptr;
   }
};

// The whole entry name of the archive, at most `most` bytes (its declared size is checked
// before anything is allocated, its length and CRC as it is read); false after the error line.
bool ReadEntry(zip_t* z, const char* name, zip_uint64_t most, std::vector<unsigned char>& bytes, const Failure& fail,
               zip_uint64_t exactly = 0)
{
   zip_stat_t st;
   zip_stat_init(&st);
   if (zip_stat(z, name, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      fail("the archive has no %s.", name);
      return false;
   }
   // A nonzero `exactly` replaces the limit `most`, which is why callers that know the size pass 0
   // for `most`. For example, 100 x 50 points of type F must be 20000 bytes, neither more nor
   // less.
   if (exactly ? st.size != exactly : st.size > most) {
      if (exactly)
         fail("%s holds %llu bytes where main.xml's grid and data type need %llu.", name, (unsigned long long)st.size,
              (unsigned long long)exactly);
      else
         fail("%s declares %llu bytes, more than the %llu an X3P description may take.", name,
              (unsigned long long)st.size, (unsigned long long)most);
      return false;
   }
   std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen(z, name, 0), zip_fclose);
   if (!f) {
      fail("%s cannot be opened in the archive (%s).", name, zip_strerror(z));
      return false;
   }
   // The declared size has passed the check above, so this allocation is bounded by the limit or
   // by the grid.
   bytes.resize(st.size);
   zip_uint64_t got = 0;
   // zip_fread may return fewer bytes than asked for, hence the loop. A return of 0 before the
   // declared size means the entry ends early; a negative one is a read error.
   while (got < st.size) {
      const zip_int64_t n = zip_fread(f.get(), bytes.data() + got, st.size - got);
      if (n <= 0) {
         fail("%s is damaged in the archive (%s).", name, n < 0 ? zip_file_strerror(f.get()) : "it ends early");
         return false;
      }
      got += zip_uint64_t(n);
   }
   // Reading on to the end makes libzip check the entry's CRC.
   unsigned char extra;
   // Only 0, the end of the entry, is accepted: 1 means there is more data than declared, and a
   // negative result is a read or CRC error.
   if (zip_fread(f.get(), &extra, 1) != 0) {
      fail("%s is damaged in the archive (%s).", name, zip_file_strerror(f.get()));
      return false;
   }
   return true;
}

std::string Md5Of(const std::vector<unsigned char>& bytes)
{
   TMD5 md5;
   md5.Update(bytes.data(), UInt_t(bytes.size()));
   // TMD5 has a digest to print only after Final, so AsString must come last. It gives 32
   // hexadecimal digits.
   md5.Final();
   return md5.AsString();
}

bool SameHex(std::string a, std::string b)
{
   // The cast matters because tolower is undefined for negative char values. The strings are taken
   // by value, so the caller's stay as they are.
   for (char& c : a) c = char(tolower((unsigned char)c));
   for (char& c : b) c = char(tolower((unsigned char)c));
   return a == b;
}

// The first child element of parent named name (any namespace: the records are unqualified).
xmlNode* Child(xmlNode* parent, const char* name)
{
   // Passing a null parent through lets Path and nested Child calls run on after a missing
   // element; the caller tests only the final result.
   if (!parent) return nullptr;
   // Blanks and comments between elements are nodes of their own, so the type is checked before
   // the name.
   for (xmlNode* n = parent->children; n; n = n->next)
      if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0) return n;
   return nullptr;
}

xmlNode* Path(xmlNode* n, std::initializer_list<const char*> names)
{
   for (const char* name : names) n = Child(n, name);
   return n;
}

// The element's text with surrounding blanks trimmed; `present` false when there is no element.
std::string Text(xmlNode* n, bool* present = nullptr)
{
   // A missing and an empty element both give "", so a caller that must tell them apart, as
   // ReadAxis does, asks for `present`.
   if (present) *present = n != nullptr;
   if (!n) return "";
   // libxml2 returns a newly allocated copy, which has to be released with xmlFree once it is in
   // the string.
   xmlChar* t = xmlNodeGetContent(n);
   std::string s = t ? reinterpret_cast<const char*>(t) : "";
   xmlFree(t);
   const size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
   return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

bool ParseDouble(const std::string& s, double& v)
{
   if (s.empty()) return false;
   char* end = nullptr;
   v = strtod(s.c_str(), &end);
   // The whole text must be a number: "1.5mm" stops before the end and is refused, and "1e999"
   // becomes infinity and is refused too. v is overwritten even on failure.
   return *end == '\0' && std::isfinite(v);
}

bool ParseCount(const std::string& s, long long& v)
{
   // Digits alone are accepted, so "-5" and "4.0" fail. The limit of 12 digits keeps stoll within
   // range, so it cannot throw.
   if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
   v = std::stoll(s);
   return true;
}

// The defaults stand when the file leaves out Increment or Offset, and mean that stored values are
// used unscaled. WriteX3P relies on this for CZ, which it writes without an Increment.
struct Axis {
   std::string type, dataType;
   double increment = 1, offset = 0;
};

bool ReadAxis(xmlNode* axes, const char* name, Axis& a, const Failure& fail)
{
   xmlNode* n = Child(axes, name);
   if (!n) return fail("main.xml describes no axis %s.", name), false;
   a.type = Text(Child(n, "AxisType"));
   a.dataType = Text(Child(n, "DataType"));
   bool has = false;
   const std::string inc = Text(Child(n, "Increment"), &has);
   // An absent element keeps the default, but one that is present and empty is an error, because
   // ParseDouble refuses "".
   if (has && !ParseDouble(inc, a.increment))
      return fail("axis %s: the increment '%s' is not a finite number.", name, inc.c_str()), false;
   const std::string off = Text(Child(n, "Offset"), &has);
   if (has && !ParseDouble(off, a.offset))
      return fail("axis %s: the offset '%s' is not a finite number.", name, off.c_str()), false;
   return true;
}

// Besides giving the size of a point, this is the gate for data types: ReadHere refuses a result
// of 0, so PointValue meets only these four letters.
int BytesOf(const std::string& dataType)
{
   if (dataType == "D") return 8;
   if (dataType == "F") return 4;
   if (dataType == "L") return 4;
   if (dataType == "I") return 2;
   return 0;
}

// The value of point k, and whether it is a valid point (NaN marks an invalid one in F and D).
double PointValue(const unsigned char* data, char type, size_t k)
{
   // No bounds are checked here: k must be below the number of points, for which ReadHere has
   // required the exact data size. The default branch is type I. Each value, 32-bit integers
   // included, fits a double exactly.
   switch (type) {
   case 'D': {
      double v;
      memcpy(&v, data + 8 * k, 8);
      return v;
   }
   case 'F': {
      float v;
      memcpy(&v, data + 4 * k, 4);
      return v;
   }
   case 'L': {
      int32_t v;
      memcpy(&v, data + 4 * k, 4);
      return v;
   }
   default: {
      int16_t v;
      memcpy(&v, data + 2 * k, 2);
      return v;
   }
   }
}

// The "Map2D grid: nx xmin xmax ny ymin ymax" and "Map2D title: ..." lines this library's
// writer puts in Record2's comment, so that limits and title come back exactly.
struct Remembered {
   // hasGrid says only that a grid line was there, not that its numbers are right; ReadHere
   // compares them with the axes before using them.
   bool hasGrid = false, hasTitle = false;
   long long nx = 0, ny = 0;
   double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
   std::string title;
};

Remembered FromComment(const std::string& comment)
{
   Remembered r;
   size_t start = 0;
   while (start < comment.size()) {
      size_t end = comment.find('\n', start);
      if (end == std::string::npos) end = comment.size();
      const std::string line = comment.substr(start, end - start);
      // Steps over the newline. A last line without one ends at the comment's size, so it is
      // handled like the others, and a repeated line replaces the earlier one.
      start = end + 1;
      if (line.compare(0, 12, "Map2D title:") == 0) {
         // One blank after the colon is the writer's separator and is dropped, while further
         // blanks belong to the title. A line of just the 12-character prefix gives an empty
         // title.
         r.title = line.substr(line.size() > 12 && line[12] == ' ' ? 13 : 12);
         r.hasTitle = true;
      } else if (line.compare(0, 11, "Map2D grid:") == 0) {
         // The cast only suits the end-pointer type of strtoll and strtod; the text is not
         // modified. Where a number is missing, p stays put and the value is 0, so a line cut
         // short fails the later comparison with the grid.
         char* p = const_cast<char*>(line.c_str()) + 11;
         r.nx = strtoll(p, &p, 10);
         r.xmin = strtod(p, &p);
         r.xmax = strtod(p, &p);
         r.ny = strtoll(p, &p, 10);
         r.ymin = strtod(p, &p);
         r.ymax = strtod(p, &p);
         r.hasGrid = true;
      }
   }
   return r;
}

// True when the remembered limits are those of the increments and offsets, to within a
// millionth of a pixel (they differ by the rounding of the offset's half pixel at most).
bool Agrees(double lo, double hi, long long n, const Axis& a)
{
   // For limits 0..10 and n = 5, w is 2 and the first centre 0 + 1 = 1; both must match the axis
   // within 2e-6. The increment must be positive, as ReadHere has checked, or the tolerance would
   // be negative.
   const double w = (hi - lo) / n;
   return std::isfinite(lo) && std::isfinite(hi) && lo < hi && std::fabs(w - a.increment) <= 1e-6 * a.increment &&
          std::fabs(lo + w / 2 - a.offset) <= 1e-6 * a.increment;
}

void InitLibraries()
{
   // ReadHere and WriteX3P both call this each time; call_once runs the set-up a single time and
   // makes concurrent callers wait for it.
   static std::once_flag once;
   std::call_once(once, [] { xmlInitParser(); });
}

// Each stage rests on the one before: main.xml is checked against its sum, then parsed, then its
// grid and data type fix the exact size the point data must have, and the map is made last. A
// failure prints one line and returns, and the owning pointers release what was opened.
Map2D* ReadHere(const std::string& file, const ReadOptions& options)
{
   const Failure fail{file};
   InitLibraries();
   const int fd = OpenRegularInput("ReadX3P", file);
   if (fd < 0) return nullptr;
   int code = 0;
   // libzip owns the descriptor once the archive is open.
   std::unique_ptr<zip_t, ZipCloser> z(zip_fdopen(fd, ZIP_CHECKCONS, &code));
   if (!z) {
      // On failure zip_fdopen leaves the descriptor with the caller, so it is closed here.
      close(fd);
      zip_error_t e;
      zip_error_init_with_code(&e, code);
      // Copied into a string because the message belongs to e and goes away with zip_error_fini.
      const std::string why = zip_error_strerror(&e);
      zip_error_fini(&e);
      return fail("not an X3P file: no zip archive can be read (%s).", why.c_str());
   }
   std::vector<unsigned char> xml;
   if (!ReadEntry(z.get(), "main.xml", kMaxXmlBytes, xml, fail)) return nullptr;
   std::vector<unsigned char> sum;
   // The checksum entry is optional: without it main.xml is read unchecked, but when present it
   // must match.
   if (zip_name_locate(z.get(), "md5checksum.hex", 0) >= 0) {
      if (!ReadEntry(z.get(), "md5checksum.hex", kMaxXmlBytes, sum, fail)) return nullptr;
      const std::string text(sum.begin(), sum.end());
      // After the digest comes the file name, which is cut off here. A shorter text is taken whole
      // and then fails the comparison.
      const std::string stated = text.substr(0, std::min<size_t>(32, text.size()));
      if (!SameHex(stated, Md5Of(xml)))
         return fail("main.xml does not match its MD5 checksum in md5checksum.hex (the file is damaged).");
   }

   // No network, no entity expansion, no messages of libxml2's own (its last error is quoted).
   std::unique_ptr<xmlDoc, DocFreer> doc(xmlReadMemory(reinterpret_cast<const char*>(xml.data()), int(xml.size()),
                                                       "main.xml", nullptr,
                                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
   if (!doc) {
      const xmlError* e = xmlGetLastError();
      std::string why = e && e->message ? e->message : "not well-formed";
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      return fail("main.xml cannot be parsed (%s, line %d).", why.c_str(), e ? e->line : 0);
   }
   xmlNode* root = xmlDocGetRootElement(doc.get());
   if (!root || xmlStrcmp(root->name, BAD_CAST "ISO5436_2") != 0)
      return fail("main.xml is not an ISO 5436-2 description (its root element is not ISO5436_2).");
   xmlNode* axes = Path(root, {"Record1", "Axes"});
   Axis ax, ay, az;
   if (!ReadAxis(axes, "CX", ax, fail) || !ReadAxis(axes, "CY", ay, fail) || !ReadAxis(axes, "CZ", az, fail))
      return nullptr;
   if (ax.type != "I" || ay.type != "I")
      return fail("the x and y axes are not incremental (a point cloud, not a grid of heights).");
   // A negative increment is refused, not mirrored; the limits below and Agrees count on positive
   // steps.
   if (!(ax.increment > 0 && ay.increment > 0)) return fail("the x and y increments must be positive.");
   const int bytes = BytesOf(az.dataType);
   if (!bytes) return fail("the z data type '%s' is none of D, F, I and L.", az.dataType.c_str());
   if (!(az.increment != 0)) return fail("the z increment must not be 0.");

   xmlNode* dims = Path(root, {"Record3", "MatrixDimension"});
   long long nx = 0, ny = 0, nz = 0;
   if (!ParseCount(Text(Child(dims, "SizeX")), nx) || !ParseCount(Text(Child(dims, "SizeY")), ny) ||
       !ParseCount(Text(Child(dims, "SizeZ")), nz))
      return fail("main.xml gives no whole SizeX, SizeY and SizeZ in Record3.");
   if (nz != 1) return fail("holds %lld layers of points (SizeZ); only a single layer is a map.", nz);
   // Must come before the integer product nx * ny and the allocations sized from it: SizeX and
   // SizeY may each have 12 digits, whose product no 64-bit integer holds. Hence the counts go in
   // as doubles.
   if (!GridAllowed("ReadX3P", file, double(nx), double(ny))) return nullptr;
   // This is the upper edge of the last pixel: offset 1, increment 2 and 5 pixels give 1 + 2 * 4.5
   // = 10. A finite offset and increment can still overflow here.
   if (!std::isfinite(ax.offset + ax.increment * (double(nx) - 0.5)) ||
       !std::isfinite(ay.offset + ay.increment * (double(ny) - 0.5)))
      return fail("the x or y axis reaches beyond the largest number.");

   xmlNode* link = Path(root, {"Record3", "DataLink"});
   if (!link)
      return fail("main.xml lists its points in the XML itself (no DataLink), which this reader does not read.");
   const std::string dataName = Text(Child(link, "PointDataLink"));
   const std::string dataSum = Text(Child(link, "MD5ChecksumPointData"));
   const std::string validName = Text(Child(link, "ValidPointsLink"));
   if (dataName.empty()) return fail("main.xml names no point data file (PointDataLink).");
   std::vector<unsigned char> data;
   const zip_uint64_t points = zip_uint64_t(nx) * zip_uint64_t(ny);
   if (!ReadEntry(z.get(), dataName.c_str(), 0, data, fail, points * bytes)) return nullptr;
   // Unlike md5checksum.hex, the checksum of the points is required.
   if (dataSum.empty()) return fail("main.xml gives no MD5 checksum of %s.", dataName.c_str());
   if (!SameHex(dataSum, Md5Of(data)))
      return fail("%s does not match its MD5 checksum in main.xml (the file is damaged).", dataName.c_str());
   std::vector<unsigned char> valid;
   // The optional validity entry holds one bit per point, rounded up to whole bytes: 10 points
   // need 2 bytes.
   if (!validName.empty() && !ReadEntry(z.get(), validName.c_str(), 0, valid, fail, (points + 7) / 8)) return nullptr;

   const Remembered r = FromComment(Text(Path(root, {"Record2", "Comment"})));
   // The offset is the centre of the first pixel, so half an increment leads to the edge: offset
   // 1, increment 2 and 5 pixels give 0..10.
   double xmin = ax.offset - ax.increment / 2, xmax = xmin + ax.increment * double(nx);
   double ymin = ay.offset - ay.increment / 2, ymax = ymin + ay.increment * double(ny);
   // The remembered limits only restore digits lost to rounding. If the axes or sizes in main.xml
   // no longer match the comment, the axes win.
   if (r.hasGrid && r.nx == nx && r.ny == ny && Agrees(r.xmin, r.xmax, nx, ax) && Agrees(r.ymin, r.ymax, ny, ay)) {
      xmin = r.xmin, xmax = r.xmax, ymin = r.ymin, ymax = r.ymax;
   }
   const std::string name = ChooseName(options, BaseName(file));
   // A title from the options is used exactly as given. Otherwise the remembered title, or else
   // the map's name, gets the axis titles appended after semicolons, in metres as X3P stores them.
   const std::string title =
      !options.title.empty() ? options.title : (r.hasTitle ? r.title : name) + ";x [m];y [m];z [m]";
   std::unique_ptr<Map2D> map(NewMap(name, title, int(nx), xmin, xmax, int(ny), ymin, ymax));
   Map2DPixels::Pixels P = Map2DPixels::PixelsOf(*map);
   const char type = az.dataType[0];
   // Without scaling the values skip the arithmetic, so heights in metres written by WriteX3P come
   // back unchanged.
   const bool scaled = az.increment != 1 || az.offset != 0;
   long long writes = 0;
   for (long long j = 0; j < ny; ++j) {
      double* row = P.Row(int(j + 1));
      for (long long i = 0; i < nx; ++i) {
         const size_t k = size_t(j * nx + i);
         // Bits count from the lowest in each byte: point 10 is bit 2 of byte 1. A clear bit
         // leaves the pixel as NewMap made it.
         if (!valid.empty() && !(valid[k / 8] & (1u << (k % 8)))) continue;
         const double v = PointValue(data.data(), type, k);
         if (std::isnan(v)) continue; // an invalid point
         writes += Store(row[i + 1], scaled ? az.offset + az.increment * v : v, options);
      }
   }
   Written(*map, writes);
   // Up to here the unique_ptr owns the map; from here the caller does.
   return map.release();
}

// ---- Writing --------------------------------------------------------------------------------

// Metres per unit of the length unit an axis title names in brackets ("x [mm]"); 1 when it
// names none or one this writer does not know (the values are then taken as metres).
double MetresPer(const char* title)
{
   const std::string t = title ? title : "";
   // Searching from the end picks the last bracket pair, so "x [raw] [mm]" gives mm. The
   // comparison below is exact, so "[MM]" counts as unknown and gives 1.
   const size_t a = t.rfind('['), b = t.rfind(']');
   if (a == std::string::npos || b == std::string::npos || b < a) return 1;
   const std::string unit = t.substr(a + 1, b - a - 1);
   static const struct {
      const char* unit;
      double metres;
   } kUnits[] = {{"m", 1},        {"cm", 1e-2}, {"mm", 1e-3}, {"um", 1e-6}, {"#mum", 1e-6}, {"\xC2\xB5m", 1e-6},
                 {"#mu m", 1e-6}, {"nm", 1e-9}, {"pm", 1e-12}};
   for (const auto& u : kUnits)
      if (unit == u.unit) return u.metres;
   return 1;
}

// Dropping line breaks also keeps the title on a single line of the comment, so no part of it can
// pass for a "Map2D grid:" line in FromComment. Bytes from 0x80 up pass unchanged, which keeps
// UTF-8 text whole.
std::string Escaped(const std::string& s)
{
   std::string out;
   for (char c : s) {
      switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
         // Control characters other than tab are not allowed in XML 1.0.
         if ((unsigned char)c >= 0x20 || c == '\t') out += c;
      }
   }
   return out;
}

std::string Number(double v)
{
   char text[40];
   snprintf(text, sizeof text, "%.17g", v);
   return text;
}

// Only the title is escaped; grid and dataMd5 are inserted as they are and must hold no markup.
// Element names and nesting have to stay in step with the paths ReadHere follows.
std::string MainXml(int nx, int ny, double x0, double dx, double y0, double dy, const std::string& title,
                    const std::string& grid, const std::string& dataMd5)
{
   char date[40];
   const time_t now = time(nullptr);
   struct tm utc;
   gmtime_r(&now, &utc);
   strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
   // An empty inc leaves the Increment element out, as for CZ, whose heights are already in
   // metres.
   auto axis = [](const char* name, const char* type, const std::string& inc, const std::string& off) {
      return std::string("      <") + name + ">\n        <AxisType>" + type +
             "</AxisType>\n        <DataType>D</DataType>\n" +
             (inc.empty() ? "" : "        <Increment>" + inc + "</Increment>\n") + "        <Offset>" + off +
             "</Offset>\n      </" + name + ">\n";
   };
   return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + "<p:ISO5436_2 xmlns:p=\"" + kNamespace +
          "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"" + kNamespace + " " +
          kNamespace + "/ISO5436_2.xsd\">\n" + "  <Record1>\n    <Revision>ISO5436 - 2000</Revision>\n" +
          "    <FeatureType>SUR</FeatureType>\n    <Axes>\n" + axis("CX", "I", Number(dx), Number(x0)) +
          axis("CY", "I", Number(dy), Number(y0)) + axis("CZ", "A", "", "0") + "    </Axes>\n  </Record1>\n" +
          "  <Record2>\n    <Date>" + date + "</Date>\n    <Creator>Map2D</Creator>\n" +
          "    <Instrument>\n      <Manufacturer>unknown</Manufacturer>\n      <Model>unknown</Model>\n" +
          "      <Serial>unknown</Serial>\n      <Version>unknown</Version>\n    </Instrument>\n" +
          "    <CalibrationDate>" + date + "</CalibrationDate>\n" +
          "    <ProbingSystem>\n      <Type>Software</Type>\n      <Identification>Map2D</Identification>\n" +
          "    </ProbingSystem>\n    <Comment>Map2D title: " + Escaped(title) + "\n" + grid + "</Comment>\n" +
          "  </Record2>\n  <Record3>\n    <MatrixDimension>\n      <SizeX>" + std::to_string(nx) +
          "</SizeX>\n      <SizeY>" + std::to_string(ny) + "</SizeY>\n      <SizeZ>1</SizeZ>\n" +
          "    </MatrixDimension>\n    <DataLink>\n      <PointDataLink>bindata/data.bin</PointDataLink>\n" +
          "      <MD5ChecksumPointData>" + dataMd5 + "</MD5ChecksumPointData>\n    </DataLink>\n  </Record3>\n" +
          "  <Record4>\n    <ChecksumFile>md5checksum.hex</ChecksumFile>\n  </Record4>\n</p:ISO5436_2>\n";
}

// The archive of the given entries, built in memory; false after the error line.
bool ZipInMemory(const char* op, const std::string& file,
                 const std::vector<std::pair<const char*, const std::vector<unsigned char>*>>& entries,
                 std::vector<unsigned char>& archive)
{
   zip_error_t error;
   zip_error_init(&error);
   zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
   // Reports before releasing the error, since `why` may point into it. Every failing return goes
   // through here, so the error is released once on each path.
   auto failed = [&](const char* why) {
      ReportError(op, "%s: the archive cannot be made (%s).", file.c_str(), why);
      zip_error_fini(&error);
      return false;
   };
   if (!buffer) return failed(zip_error_strerror(&error));
   // zip_close gives up the archive's own reference to the buffer; without this extra one the
   // finished bytes would be freed before they are read back. `keep` drops it on every return.
   zip_source_keep(buffer); // kept past zip_close, which writes the archive into it
   std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> keep(buffer, zip_source_free);
   zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
   if (!z) return failed(zip_error_strerror(&error));
   for (const auto& e : entries) {
      // The final 0 tells libzip not to free the bytes. It does not copy them either, so the
      // entries' vectors must stay alive and unchanged until zip_close has read them.
      zip_source_t* s = zip_source_buffer(z, e.second->data(), e.second->size(), 0);
      if (!s || zip_file_add(z, e.first, s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
         // A successful zip_file_add hands the source to the archive; after a failed one it is
         // still ours to free.
         if (s) zip_source_free(s);
         // The message belongs to z, so it is copied before zip_discard frees it.
         const std::string why = zip_strerror(z);
         zip_discard(z);
         return failed(why.c_str());
      }
   }
   if (zip_close(z) != 0) {
      const std::string why = zip_strerror(z);
      // A failed zip_close leaves the archive open, so it still has to be discarded.
      zip_discard(z);
      return failed(why.c_str());
   }
   zip_stat_t st;
   zip_stat_init(&st);
   if (zip_source_stat(buffer, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(buffer) != 0)
      return failed("its bytes cannot be taken back");
   archive.resize(st.size);
   // The result counts only if every byte came back; a short read is treated as a failure, so no
   // truncated archive reaches WriteX3P.
   const zip_int64_t n = zip_source_read(buffer, archive.data(), st.size);
   zip_source_close(buffer);
   if (n < 0 || zip_uint64_t(n) != st.size) return failed("its bytes cannot be taken back");
   zip_error_fini(&error);
   return true;
}

std::vector<unsigned char> Bytes(const std::string& s)
{
   return std::vector<unsigned char>(s.begin(), s.end());
}

} // namespace
#endif
