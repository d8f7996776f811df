// Text files: XYZ point lists and matrices of z (blank, comma or semicolon separated; .csv is
// a matrix with commas), read and written. See Map2DIO.h for the formats.
#include "Map2DIOInternal.h"

#include "Map2D.h"
#include "Map2DMessages.h"
#include "Map2DPixels.h"

#include <TAxis.h>

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using Map2DIO::detail::kMaxPixels;
using Map2DMessages::ReportError;
using namespace Map2DIO;
using namespace Map2DIO::detail;

namespace {

struct FileCloser {
   void operator()(FILE* f) const
   {
      if (f) fclose(f);
   }
};
using File = std::unique_ptr<FILE, FileCloser>;

// "# grid: nx xmin xmax ny ymin ymax", "# region: xmin xmax ymin ymax", "# title: text".
struct Header {
   bool hasGrid = false, hasRegion = false, hasTitle = false;
   double nx = 0, ny = 0;
   Region limits{0, 0, 0, 0};
   std::string title;
};

// The numbers a line of an XYZ file may hold: 3, or as many as a matrix's row that is told
// apart from a list with its own message.
const size_t kMatrixHintColumns = 1 << 16;

// The points of an XYZ file in file order, with the line each came from.
struct Points {
   std::vector<double> x, y, z;
   std::vector<long> line;
};

// A regular grid along one axis: n nodes first, first + step, ..., last.
struct AxisFit {
   long long n = 1;
   double first = 0, last = 0, step = 0;
   bool single = true;
};

struct Matrix {
   std::vector<double> values; // row after row, in file order
   size_t columns = 0, rows = 0;
};

// Where a text writer prints: standard output for "-", else an Output (a temporary file
// renamed into place when complete).
class TextTarget {
public:
   TextTarget(const char* op, const std::string& file);
   FILE* Stream();
   bool Commit();

private:
   const char* op_;
   std::unique_ptr<Output> out_;
};
class TextReader;

// Reading: the text, the header comments, the points and rows.
locale_t CLocale();
std::string Shown(const std::string& field);
const std::string& StandardInput();
FILE* OpenText(const std::string& file);
File OpenForReading(const char* op, const std::string& file, bool quiet = false);
bool Numbers(const std::string& text, size_t count, std::vector<double>& out);
bool WholeCount(double n);
bool ReadHeaderComment(const char* op, const std::string& file, long line, const std::string& comment, Header& h);
bool OnGrid(const std::vector<double>& values, double first, double step);
bool FitJittered(const std::vector<double>& u, AxisFit& fit);
void ReportOffGrid(const char* op, const std::string& file, const char* axis, const std::vector<double>& values,
                   const std::vector<long>& lines, const std::vector<double>& u, const char* hint);
bool FitAxis(const char* op, const std::string& file, const char* axis, const std::vector<double>& values,
             const std::vector<long>& lines, AxisFit& fit, const char* hint);
bool InferGrid(const char* op, const std::string& file, const Points& pts, Header& grid, const char* hint);
long long PixelOf(double c, double lo, double hi, long long n);
template <class Take>
bool ForEachNumberLine(const char* op, const std::string& file, FILE* f, size_t most, long skipRows, Header& h,
                       Take take);
bool ReadPoints(const char* op, const std::string& file, FILE* f, long skipRows, Points& pts, Header& h);
bool PointsFillGrid(const char* op, const std::string& file, const Points& pts, const Header& grid);
bool PlacePoints(const char* op, const std::string& file, const Points& pts, const ReadOptions& options, Map2D& map,
                 const char* hint);
bool CommentsNameRegion(FILE* f, long skipRows);
// Opens the file and reads its lines into contents and h with readLines (ReadPoints, ReadRows);
// false after the error line.
template <class Contents>
bool ReadTextFile(const char* op, const std::string& file, long skipRows,
                  bool (*readLines)(const char*, const std::string&, FILE*, long, Contents&, Header&),
                  Contents& contents, Header& h);
bool ReadRows(const char* op, const std::string& file, FILE* f, long skipRows, Matrix& m, Header& h);
Map2D* MatrixToMap(const std::string& file, const Matrix& m, const Region& r, const std::string& title,
                   const ReadOptions& options);
Map2D* ReadMatrixWith(const std::string& file, const Region* region, const ReadOptions& options);

// Writing.
void WriteTitle(FILE* f, const Map2D& map);
void WriteZ(FILE* f, double z, const WriteOptions& options);

} // namespace

namespace Map2DIO {

Map2D* ReadXYZ(const std::string& file, const ReadOptions& options)
{
   return ReadXYZWith(file, options, "");
}

Map2D* ReadMatrix(const std::string& file, const Region& region, const ReadOptions& options)
{
   return ReadMatrixWith(file, &region, options);
}

Map2D* ReadMatrix(const std::string& file, const ReadOptions& options)
{
   return ReadMatrixWith(file, nullptr, options);
}

bool WriteXYZ(const Map2D& map, const std::string& file, const WriteOptions& options)
{
   TextTarget out("WriteXYZ", file);
   FILE* f = out.Stream();
   if (!f) return false;
   const Map2DPixels::Grid g(map);
   const TAxis &ax = *map.GetXaxis(), &ay = *map.GetYaxis();
   if (options.header) {
      fprintf(f, "# Map2D XYZ list: x y z per line%s\n", options.voidText.empty() ? "; voids are left out" : "");
      fprintf(f, "# grid: %d %.17g %.17g %d %.17g %.17g\n", g.nx, g.xmin, g.xmax, g.ny, g.ymin, g.ymax);
      WriteTitle(f, map);
   }
   const Map2DPixels::ConstPixels P = Map2DPixels::PixelsOf(map);
   for (int j = 1; j <= g.ny; ++j) {
      const double* row = P.Row(j);
      const double y = ay.GetBinCenter(j);
      for (int i = 1; i <= g.nx; ++i) {
         const double z = row[i];
         if (z == 0 && options.voidText.empty() && !std::signbit(z)) continue;
         fprintf(f, "%.17g %.17g ", ax.GetBinCenter(i), y);
         WriteZ(f, z, options);
         fputc('\n', f);
      }
   }
   return out.Commit();
}

bool WriteMatrix(const Map2D& map, const std::string& file, const WriteOptions& options)
{
   TextTarget out("WriteMatrix", file);
   FILE* f = out.Stream();
   if (!f) return false;
   const Map2DPixels::Grid g(map);
   if (options.header) {
      fprintf(f, "# Map2D matrix: %d values per line along x, %d lines along y, the first at the %s y\n", g.nx, g.ny,
              options.topRowFirst ? "highest" : "lowest");
      fprintf(f, "# region: %.17g %.17g %.17g %.17g\n", g.xmin, g.xmax, g.ymin, g.ymax);
      WriteTitle(f, map);
   }
   const Map2DPixels::ConstPixels P = Map2DPixels::PixelsOf(map);
   for (int row = 0; row < g.ny; ++row) {
      const double* z = P.Row(options.topRowFirst ? g.ny - row : row + 1);
      for (int i = 1; i <= g.nx; ++i) {
         if (i > 1) fputs(options.separator.c_str(), f);
         WriteZ(f, z[i], options);
      }
      fputc('\n', f);
   }
   return out.Commit();
}

} // namespace Map2DIO

namespace Map2DIO {
namespace detail {

Map2D* ReadXYZWith(const std::string& file, const ReadOptions& options, const char* hint)
{
   const char* op = "ReadXYZ";
   Points pts;
   Header h;
   if (!ReadTextFile(op, file, options.skipRows, ReadPoints, pts, h)) return nullptr;
   if (h.hasGrid) {
      if (!GridAllowed(op, file, h.nx, h.ny)) return nullptr;
   } else if (!InferGrid(op, file, pts, h, hint)) {
      return nullptr;
   }
   if (!PointsFillGrid(op, file, pts, h)) return nullptr;
   const std::string name = ChooseName(options, BaseName(file));
   const std::string title = !options.title.empty() ? options.title : (h.hasTitle ? h.title : name);
   std::unique_ptr<Map2D> map(
      NewMap(name, title, int(h.nx), h.limits.xmin, h.limits.xmax, int(h.ny), h.limits.ymin, h.limits.ymax));
   if (!PlacePoints(op, file, pts, options, *map, hint)) return nullptr;
   return map.release();
}

bool NamesRegion(const std::string& file, long skipRows)
{
   File f = OpenForReading("Read", file, true);
   return f && CommentsNameRegion(f.get(), skipRows);
}

} // namespace detail
} // namespace Map2DIO

namespace {

// ---- Reading text ---------------------------------------------------------------------------

// Numbers are read in the "C" locale whatever the process's locale is.
locale_t CLocale()
{
   static const locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
   return c;
}

// A field's text made printable and short, for messages.
std::string Shown(const std::string& field)
{
   std::string shown;
   for (char c : field.substr(0, 24)) shown += (c >= 32 && c < 127) ? c : '?';
   if (field.size() > 24) shown += "...";
   return shown;
}

// Splits a text file into lines of numbers, streaming (no line is held as text, so a file
// without line breaks costs no more memory than its numbers). Fields are separated by blanks,
// or by one comma or semicolon with optional blanks around it; a separator at the end of a
// line is allowed, an empty field between two separators is not. Lines whose first non-blank
// character is '#' or '%' are comments, handed out whole; blank lines are skipped.
class TextReader {
public:
   enum Status { kNumbers, kComment, kEnd, kBad };

   /// skipRows: the first lines skipped whatever they hold (headers that are no comments).
   explicit TextReader(FILE* f, long skipRows = 0) : file_(f), skip_(skipRows) {}

   /// The next line; kBad also after a read error (the file could not be read to its end).
   Status Next(std::vector<double>& numbers, size_t maxNumbers)
   {
      const Status s = NextLine(numbers, maxNumbers);
      if (readError_ == 0) return s;
      problem_ = std::string("read error (") + strerror(readError_) + ")";
      return kBad;
   }
   long Line() const { return line_; }
   const std::string& Comment() const { return comment_; }
   const std::string& Problem() const { return problem_; }

private:
   Status NextLine(std::vector<double>& numbers, size_t maxNumbers)
   {
      numbers.clear();
      for (; line_ < skip_; ++line_) {
         int c = Get();
         while (c != '\n' && c != EOF) c = Get();
         if (c == EOF) return kEnd;
      }
      for (;;) {
         int c = Get();
         if (c == EOF) return kEnd;
         ++line_;
         if (line_ == 1 && c == 0xEF && Get() == 0xBB && Get() == 0xBF) c = Get(); // UTF-8 mark
         c = SkipBlanks(c);
         if (c == '\n') continue;
         if (c == EOF) return kEnd;
         if (c == '#' || c == '%') return ReadComment();
         return ReadNumbers(c, numbers, maxNumbers);
      }
   }
   static bool Blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
   static bool Separator(int c) { return c == ',' || c == ';'; }

   int Get()
   {
      if (pos_ == len_) {
         len_ = fread(buffer_, 1, sizeof buffer_, file_);
         pos_ = 0;
         if (len_ == 0) {
            if (ferror(file_) && readError_ == 0) readError_ = errno ? errno : EIO;
            return EOF;
         }
      }
      return (unsigned char)buffer_[pos_++];
   }
   int SkipBlanks(int c)
   {
      while (Blank(c)) c = Get();
      return c;
   }

   Status ReadComment()
   {
      comment_.clear();
      for (int c = Get(); c != '\n' && c != EOF; c = Get())
         if (comment_.size() < 4096) comment_ += char(c);
      while (!comment_.empty() && Blank((unsigned char)comment_.back())) comment_.pop_back();
      return kComment;
   }

   // A comma right between two digits ("1,5") on a line whose fields are also separated by
   // blanks or semicolons is a decimal comma: refused, not read as two numbers.
   Status ReadNumbers(int c, std::vector<double>& numbers, size_t maxNumbers)
   {
      std::string decimalComma, before; // the first "1,5" seen, and the field before a tight comma
      bool tightComma = false, otherSeparator = false;
      for (;;) {
         if (Separator(c)) return Bad("an empty field");
         field_.clear();
         while (c != EOF && c != '\n' && !Blank(c) && !Separator(c)) {
            field_ += char(c);
            if (field_.size() > 64) return Bad("'" + Shown(field_) + "' is not a number");
            c = Get();
         }
         if (tightComma && decimalComma.empty() && isdigit((unsigned char)field_[0]))
            decimalComma = before + "," + field_;
         tightComma = false;
         double value;
         if (!Parse(field_, value)) return kBad;
         if (numbers.size() >= maxNumbers) {
            char text[96];
            snprintf(text, sizeof text, "more than %zu numbers on one line", maxNumbers);
            return Bad(text);
         }
         numbers.push_back(value);
         const bool blankBefore = Blank(c);
         c = SkipBlanks(c);
         if (Separator(c)) {
            const int separator = c;
            c = Get();
            tightComma = separator == ',' && !blankBefore && isdigit((unsigned char)field_.back()) && isdigit(c);
            before = field_;
            otherSeparator = otherSeparator || separator == ';';
            c = SkipBlanks(c);
            if (c == '\n' || c == EOF) return EndOfLine(decimalComma, otherSeparator);
            if (Separator(c)) return Bad("an empty field");
            continue;
         }
         if (c == '\n' || c == EOF) return EndOfLine(decimalComma, otherSeparator);
         otherSeparator = true; // fields separated by blanks alone
      }
   }

   Status EndOfLine(const std::string& decimalComma, bool otherSeparator)
   {
      if (!decimalComma.empty() && otherSeparator)
         return Bad("'" + Shown(decimalComma) + "' has a decimal comma; numbers need a decimal point");
      return kNumbers;
   }

   bool Parse(const std::string& text, double& value)
   {
      char* end = nullptr;
      errno = 0;
      value = strtod_l(text.c_str(), &end, CLocale());
      // A NUL inside the field would end strtod's view of it early: the whole field must go.
      if (end != text.c_str() + text.size() || text.empty() || text[0] == ' ') {
         Bad("'" + Shown(text) + "' is not a number");
         return false;
      }
      if (errno == ERANGE && (std::isinf(value) || value == 0)) { // not rounded silently to a void
         Bad("'" + Shown(text) + "' is out of the range of a double");
         return false;
      }
      return true;
   }

   Status Bad(const std::string& problem)
   {
      problem_ = problem;
      return kBad;
   }

   FILE* file_;
   long skip_;
   char buffer_[1 << 16];
   size_t pos_ = 0, len_ = 0;
   long line_ = 0;
   int readError_ = 0;
   std::string field_, comment_, problem_;
};

// Standard input, read whole the first time "-" is opened and kept, so that looking at its
// header and then reading it (or reading it twice) sees the same text.
const std::string& StandardInput()
{
   static const std::string text = [] {
      std::string t;
      char buffer[1 << 16];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) t.append(buffer, n);
      return t;
   }();
   return text;
}

// A stream over a file, or over standard input for "-"; nullptr when it cannot be opened.
FILE* OpenText(const std::string& file)
{
   if (file != "-") return fopen(file.c_str(), "rb");
   const std::string& text = StandardInput();
   if (text.empty()) return fopen("/dev/null", "rb");
   return fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
}

File OpenForReading(const char* op, const std::string& file, bool quiet)
{
   if (file == "-") {
      File f(OpenText(file));
      if (!f && !quiet) ReportError(op, "%s: cannot be opened (%s).", file.c_str(), strerror(errno));
      return f;
   }
   const int fd = OpenRegularInput(op, file, quiet);
   if (fd < 0) return File();
   File f(fdopen(fd, "rb"));
   if (!f) close(fd);
   return f;
}

// ---- Header comments --------------------------------------------------------------------------

// The numbers after a keyword; false if any word is not a number or the count differs.
bool Numbers(const std::string& text, size_t count, std::vector<double>& out)
{
   out.clear();
   size_t pos = 0;
   while (pos < text.size()) {
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      if (pos == text.size()) break;
      size_t end = pos;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
      const std::string word = text.substr(pos, end - pos);
      char* stop = nullptr;
      const double v = strtod_l(word.c_str(), &stop, CLocale());
      if (*stop != '\0') return false;
      out.push_back(v);
      pos = end;
   }
   return out.size() == count;
}

bool WholeCount(double n)
{
   return n >= 1 && n <= double(kMaxPixels) && n == std::floor(n);
}

// Reads one header comment into h. Comments that are not header lines are ignored.
bool ReadHeaderComment(const char* op, const std::string& file, long line, const std::string& comment, Header& h)
{
   size_t start = comment.find_first_not_of(" \t");
   if (start == std::string::npos) return true;
   const std::string text = comment.substr(start);
   std::vector<double> v;
   if (text.compare(0, 6, "title:") == 0) {
      const size_t s = text.find_first_not_of(" \t", 6);
      h.title = s == std::string::npos ? "" : text.substr(s);
      h.hasTitle = true;
   } else if (text.compare(0, 5, "grid:") == 0) {
      if (!Numbers(text.substr(5), 6, v) || !WholeCount(v[0]) || !WholeCount(v[3])) {
         ReportError(op,
                     "%s: line %ld: the grid comment must read 'grid: nx xmin xmax ny ymin ymax' with whole "
                     "pixel counts from 1 to 2^27.",
                     file.c_str(), line);
         return false;
      }
      h.nx = v[0];
      h.ny = v[3];
      h.limits = Region{v[1], v[2], v[4], v[5]};
      h.hasGrid = true;
   } else if (text.compare(0, 7, "region:") == 0) {
      if (!Numbers(text.substr(7), 4, v)) {
         ReportError(op, "%s: line %ld: the region comment must read 'region: xmin xmax ymin ymax'.", file.c_str(),
                     line);
         return false;
      }
      h.limits = Region{v[0], v[1], v[2], v[3]};
      h.hasRegion = true;
   } else {
      return true;
   }
   if ((h.hasGrid || h.hasRegion) && !LimitsUsable(h.limits)) {
      ReportError(op, "%s: line %ld: the limits must be finite, with xmin < xmax and ymin < ymax.", file.c_str(), line);
      return false;
   }
   return true;
}

// ---- XYZ ------------------------------------------------------------------------------------

// True when every value lies within 1% of a spacing from a node first + k step.
bool OnGrid(const std::vector<double>& values, double first, double step)
{
   for (double v : values) {
      const double r = (v - first) / step;
      if (!(std::fabs(r - std::round(r)) <= 0.01)) return false;
   }
   return true;
}

// The grid of positions measured with jitter: nodes are clusters of values (split where a gap
// exceeds half of a candidate spacing g), the spacing and the first node a least-squares line
// through the clusters' centres, numbered by whole steps from one cluster to the next. The
// candidates g are the smallest gap and every gap more than 20 times the gap below it (a
// node's values lie within 2% of a spacing of each other, adjacent nodes 98% apart, so the
// smallest gap between nodes is such a jump). Every value must lie within 1% of a spacing
// from its node. u: the distinct values in increasing order.
bool FitJittered(const std::vector<double>& u, AxisFit& fit)
{
   std::vector<double> gaps;
   for (size_t k = 0; k + 1 < u.size(); ++k) gaps.push_back(u[k + 1] - u[k]);
   std::vector<double> sorted(gaps);
   std::sort(sorted.begin(), sorted.end());
   std::vector<double> candidates = {sorted.front()};
   for (size_t k = 1; k < sorted.size(); ++k)
      if (sorted[k] > 20 * sorted[k - 1]) candidates.push_back(sorted[k]);
   for (double g : candidates) {
      std::vector<double> centres;
      std::vector<size_t> clusterOf(u.size());
      double lo = u[0];
      for (size_t k = 0; k < u.size(); ++k) {
         if (k > 0 && gaps[k - 1] > 0.5 * g) {
            centres.push_back(0.5 * (lo + u[k - 1]));
            lo = u[k];
         }
         clusterOf[k] = centres.size();
      }
      centres.push_back(0.5 * (lo + u.back()));
      if (centres.size() < 2) continue;
      std::vector<double> adjacent;
      for (size_t j = 0; j + 1 < centres.size(); ++j)
         if (centres[j + 1] - centres[j] < 1.5 * g) adjacent.push_back(centres[j + 1] - centres[j]);
      double s0 = g;
      if (!adjacent.empty()) {
         std::nth_element(adjacent.begin(), adjacent.begin() + adjacent.size() / 2, adjacent.end());
         s0 = adjacent[adjacent.size() / 2];
      }
      std::vector<double> node(centres.size(), 0);
      bool numbered = true;
      for (size_t j = 1; j < centres.size() && numbered; ++j) {
         const double steps = std::round((centres[j] - centres[j - 1]) / s0);
         numbered = steps >= 1 && node[j - 1] + steps < double(kMaxPixels);
         node[j] = node[j - 1] + steps;
      }
      if (!numbered) continue;
      // The least-squares line centre = first + node * step, about the means.
      double mk = 0, mc = 0;
      for (size_t j = 0; j < centres.size(); ++j) mk += node[j], mc += centres[j];
      mk /= double(centres.size());
      mc /= double(centres.size());
      double skk = 0, skc = 0;
      for (size_t j = 0; j < centres.size(); ++j) {
         skk += (node[j] - mk) * (node[j] - mk);
         skc += (node[j] - mk) * (centres[j] - mc);
      }
      const double step = skc / skk, first = mc - mk * step;
      if (!(step > 0 && std::isfinite(first))) continue;
      bool fits = true;
      for (size_t k = 0; k < u.size() && fits; ++k)
         fits = std::fabs(u[k] - (first + node[clusterOf[k]] * step)) <= 0.01 * step;
      if (!fits) continue;
      fit.n = (long long)node.back() + 1;
      fit.step = step;
      fit.first = first;
      fit.last = first + node.back() * step;
      return true;
   }
   return false;
}

// For the message about a file that fits no grid: the spacing and the first node that most
// distinct values fit (the spacing from among the smallest gaps, a node at one of the three
// smallest values), and the first value in file order off that grid.
void ReportOffGrid(const char* op, const std::string& file, const char* axis, const std::vector<double>& values,
                   const std::vector<long>& lines, const std::vector<double>& u, const char* hint)
{
   std::vector<double> gaps;
   for (size_t k = 0; k + 1 < u.size(); ++k) gaps.push_back(u[k + 1] - u[k]);
   std::sort(gaps.begin(), gaps.end());
   gaps.erase(std::unique(gaps.begin(), gaps.end()), gaps.end());
   if (gaps.size() > 16) gaps.resize(16);
   double bestStep = gaps.front(), bestFirst = u.front();
   size_t bestCount = 0;
   for (double g : gaps)
      for (size_t o = 0; o < std::min<size_t>(3, u.size()); ++o) {
         size_t count = 0;
         double first = u[o];
         for (double v : u) {
            const double r = (v - u[o]) / g;
            if (std::fabs(r - std::round(r)) <= 0.01) {
               ++count;
               first = std::min(first, v);
            }
         }
         if (count > bestCount) bestCount = count, bestStep = g, bestFirst = first;
      }
   for (size_t p = 0; p < values.size(); ++p) {
      const double r = (values[p] - bestFirst) / bestStep;
      if (std::fabs(r - std::round(r)) > 0.01) {
         ReportError(op, "%s: line %ld: %s = %.17g is off the regular grid of spacing %.17g from %.17g%s.",
                     file.c_str(), lines[p], axis, values[p], bestStep, bestFirst, hint);
         return;
      }
   }
   ReportError(op, "%s: the %s values fit no regular grid%s.", file.c_str(), axis, hint);
}

// Fits the grid through the values of one axis: the spacing is the smallest gap between
// distinct values, refined as the span over the whole number of steps it holds, when every
// value lies within 1% of a spacing from a node of that grid; otherwise the positions are
// taken as measured with jitter (FitJittered). Returns false after the error line, which
// names the first line off the grid most values fit; hint ends the messages about the grid.
bool FitAxis(const char* op, const std::string& file, const char* axis, const std::vector<double>& values,
             const std::vector<long>& lines, AxisFit& fit, const char* hint)
{
   std::vector<double> u(values);
   std::sort(u.begin(), u.end());
   u.erase(std::unique(u.begin(), u.end()), u.end());
   fit.first = u.front();
   fit.last = u.back();
   if (u.size() == 1) return true;
   fit.single = false;
   double gap = HUGE_VAL;
   for (size_t k = 0; k + 1 < u.size(); ++k) gap = std::min(gap, u[k + 1] - u[k]);
   const double span = fit.last - fit.first;
   const double steps = std::round(span / gap);
   const bool exact = std::fabs(span / gap - steps) <= 0.01 && OnGrid(u, fit.first, span / steps);
   if (exact && !(steps + 1 <= double(kMaxPixels))) {
      ReportError(op, "%s: %s spans %g with a spacing of %g: %.0f pixels exceed the limit of 2^27 (%lld).",
                  file.c_str(), axis, span, gap, steps + 1, kMaxPixels);
      return false;
   }
   if (exact) {
      fit.step = span / steps;
      fit.n = (long long)steps + 1;
      return true;
   }
   if (FitJittered(u, fit)) return true;
   ReportOffGrid(op, file, axis, values, lines, u, hint);
   return false;
}

// Pixel numbers of the points on the grid inferred from them.
bool InferGrid(const char* op, const std::string& file, const Points& pts, Header& grid, const char* hint)
{
   AxisFit fx, fy;
   if (!FitAxis(op, file, "x", pts.x, pts.line, fx, hint) || !FitAxis(op, file, "y", pts.y, pts.line, fy, hint))
      return false;
   if (fx.single) fx.step = fy.single ? 1.0 : fy.step;
   if (fy.single) fy.step = fx.step;
   if (!GridAllowed(op, file, double(fx.n), double(fy.n))) return false;
   grid.nx = double(fx.n);
   grid.ny = double(fy.n);
   // A grid starting at the origin starts there exactly, not at a rounding error next to it.
   auto edge = [](double e, double step) { return std::fabs(e) < 1e-9 * step ? 0.0 : e; };
   grid.limits = Region{edge(fx.first - 0.5 * fx.step, fx.step), edge(fx.last + 0.5 * fx.step, fx.step),
                        edge(fy.first - 0.5 * fy.step, fy.step), edge(fy.last + 0.5 * fy.step, fy.step)};
   if (!LimitsUsable(grid.limits)) {
      const Region& r = grid.limits;
      if (std::isfinite(r.xmin) && std::isfinite(r.xmax) && std::isfinite(r.ymin) && std::isfinite(r.ymax))
         ReportError(op, "%s: the grid's spacing %.17g is too fine for its pixel edges to be distinct numbers.",
                     file.c_str(), std::min(fx.step, fy.step));
      else
         ReportError(op, "%s: the grid's limits are not finite.", file.c_str());
      return false;
   }
   return true;
}

// The pixel number along an axis of n pixels over lo..hi of a coordinate that must lie within
// 1% of a pixel from a pixel centre; 0 when it does not.
long long PixelOf(double c, double lo, double hi, long long n)
{
   const double u = (c - lo) / ((hi - lo) / double(n));
   if (!(u >= 0 && u < double(n))) return 0;
   const long long k = (long long)std::floor(u) + 1;
   return std::fabs(u - (double(k) - 0.5)) <= 0.01 ? k : 0;
}

// Reads every line of a text file: header comments go to h, each line of numbers to take(v,
// line), which returns false after writing its own error line. False after any error line.
template <class Take>
bool ForEachNumberLine(const char* op, const std::string& file, FILE* f, size_t most, long skipRows, Header& h,
                       Take take)
{
   TextReader reader(f, skipRows);
   std::vector<double> v;
   bool data = false;
   for (;;) {
      const TextReader::Status s = reader.Next(v, most);
      if (s == TextReader::kEnd) return true;
      if (s == TextReader::kComment) {
         // A grid or region given after the data would change how the lines before it were read.
         const std::string& c = reader.Comment();
         const size_t start = c.find_first_not_of(" \t");
         const bool grid = start != std::string::npos && c.compare(start, 5, "grid:") == 0;
         if (data && (grid || (start != std::string::npos && c.compare(start, 7, "region:") == 0))) {
            ReportError(op, "%s: line %ld: the %s comment comes after the data; it must come before it.", file.c_str(),
                        reader.Line(), grid ? "grid" : "region");
            return false;
         }
         if (!ReadHeaderComment(op, file, reader.Line(), c, h)) return false;
         continue;
      }
      data = true;
      if (s == TextReader::kBad) {
         ReportError(op, "%s: line %ld: %s.", file.c_str(), reader.Line(), reader.Problem().c_str());
         return false;
      }
      if (!take(v, reader.Line())) return false;
   }
}

// A file whose first line of numbers does not hold 3 is read on to tell a matrix (every line
// with the same count) from a damaged list: the first's line is reported for the latter.
bool ReadPoints(const char* op, const std::string& file, FILE* f, long skipRows, Points& pts, Header& h)
{
   size_t columns = 0; // while every line so far holds this many numbers, not 3
   long firstLine = 0, lines = 0;
   bool sameCount = true;
   auto take = [&](const std::vector<double>& v, long line) {
      if (columns) {
         sameCount = sameCount && v.size() == columns;
         ++lines;
         return true;
      }
      if (v.size() != 3 && pts.x.empty()) {
         columns = v.size();
         firstLine = line;
         lines = 1;
         return true;
      }
      if (v.size() != 3) {
         ReportError(op, "%s: line %ld: expected 3 numbers, found %zu.", file.c_str(), line, v.size());
         return false;
      }
      if (!std::isfinite(v[0]) || !std::isfinite(v[1])) {
         ReportError(op, "%s: line %ld: the position (%g, %g) is not finite.", file.c_str(), line, v[0], v[1]);
         return false;
      }
      if ((long long)pts.x.size() >= kMaxPixels) {
         ReportError(op, "%s: more than 2^27 (%lld) points, the limit of a map's pixels.", file.c_str(), kMaxPixels);
         return false;
      }
      pts.x.push_back(v[0]);
      pts.y.push_back(v[1]);
      pts.z.push_back(v[2]);
      pts.line.push_back(line);
      return true;
   };
   if (!ForEachNumberLine(op, file, f, kMatrixHintColumns, skipRows, h, take)) return false;
   if (columns && sameCount) {
      ReportError(op,
                  "%s: all %ld lines hold %zu numbers: a matrix of z, not x y z points; use --region "
                  "XMIN,XMAX,YMIN,YMAX to read it as a matrix.",
                  file.c_str(), lines, columns);
      return false;
   }
   if (columns) {
      ReportError(op, "%s: line %ld: expected 3 numbers, found %zu.", file.c_str(), firstLine, columns);
      return false;
   }
   if (pts.x.empty()) {
      ReportError(op, "%s: no data points.", file.c_str());
      return false;
   }
   return true;
}

// A grid beyond kSparsePixels needs a point for every kPixelsPerPoint pixels: a damaged grid
// comment, or a few points at odd positions, may not make a tiny file take gigabytes.
bool PointsFillGrid(const char* op, const std::string& file, const Points& pts, const Header& grid)
{
   const double pixels = grid.nx * grid.ny;
   if (pixels <= double(kSparsePixels) || pixels <= double(kPixelsPerPoint) * double(pts.x.size())) return true;
   ReportError(op,
               "%s: a grid of %.0f x %.0f pixels for %zu points; a grid of more than 2^22 pixels needs a point "
               "for every %lld pixels.",
               file.c_str(), grid.nx, grid.ny, pts.x.size(), kPixelsPerPoint);
   return false;
}

// Writes each point into its pixel; a node given twice or a point off the grid is an error.
bool PlacePoints(const char* op, const std::string& file, const Points& pts, const ReadOptions& options, Map2D& map,
                 const char* hint)
{
   const Map2DPixels::Grid g(map);
   std::vector<bool> seen((size_t)g.nx * g.ny, false);
   Map2DPixels::Pixels P = Map2DPixels::PixelsOf(map);
   long long writes = 0;
   for (size_t p = 0; p < pts.x.size(); ++p) {
      const long long i = PixelOf(pts.x[p], g.xmin, g.xmax, g.nx), j = PixelOf(pts.y[p], g.ymin, g.ymax, g.ny);
      if (i == 0 || j == 0) {
         ReportError(op, "%s: line %ld: the point (%.17g, %.17g) is not at a pixel centre of the grid.", file.c_str(),
                     pts.line[p], pts.x[p], pts.y[p]);
         return false;
      }
      const size_t node = size_t(j - 1) * g.nx + size_t(i - 1);
      if (seen[node]) {
         ReportError(op, "%s: line %ld: the node at (%.17g, %.17g) is given a second time%s.", file.c_str(),
                     pts.line[p], pts.x[p], pts.y[p], hint);
         return false;
      }
      seen[node] = true;
      writes += Store(P(int(i), int(j)), pts.z[p], options);
   }
   Written(map, writes);
   return true;
}

template <class Contents>
bool ReadTextFile(const char* op, const std::string& file, long skipRows,
                  bool (*readLines)(const char*, const std::string&, FILE*, long, Contents&, Header&),
                  Contents& contents, Header& h)
{
   File f = OpenForReading(op, file);
   return f && readLines(op, file, f.get(), skipRows, contents, h);
}

// True when the leading comments of a text file name a region.
bool CommentsNameRegion(FILE* f, long skipRows)
{
   TextReader reader(f, skipRows);
   std::vector<double> v;
   while (reader.Next(v, 1) == TextReader::kComment) {
      const std::string& c = reader.Comment();
      const size_t s = c.find_first_not_of(" \t");
      if (s != std::string::npos && c.compare(s, 7, "region:") == 0) return true;
   }
   return false;
}

// ---- Matrix -----------------------------------------------------------------------------------

bool ReadRows(const char* op, const std::string& file, FILE* f, long skipRows, Matrix& m, Header& h)
{
   auto take = [&](const std::vector<double>& v, long line) {
      if (m.rows == 0) m.columns = v.size();
      if (v.size() != m.columns) {
         ReportError(op, "%s: line %ld: expected %zu values, found %zu.", file.c_str(), line, m.columns, v.size());
         return false;
      }
      if (double(m.rows + 1) * double(m.columns) > double(kMaxPixels)) {
         ReportError(op, "%s: line %ld: the matrix exceeds the limit of 2^27 (%lld) pixels.", file.c_str(), line,
                     kMaxPixels);
         return false;
      }
      m.values.insert(m.values.end(), v.begin(), v.end());
      ++m.rows;
      return true;
   };
   if (!ForEachNumberLine(op, file, f, size_t(kMaxPixels), skipRows, h, take)) return false;
   if (m.rows == 0) {
      ReportError(op, "%s: no data.", file.c_str());
      return false;
   }
   return true;
}

Map2D* MatrixToMap(const std::string& file, const Matrix& m, const Region& r, const std::string& title,
                   const ReadOptions& options)
{
   const std::string name = ChooseName(options, BaseName(file));
   const int nx = int(m.columns), ny = int(m.rows);
   Map2D* map = NewMap(name, options.title.empty() ? (title.empty() ? name : title) : options.title, nx, r.xmin, r.xmax,
                       ny, r.ymin, r.ymax);
   Map2DPixels::Pixels P = Map2DPixels::PixelsOf(*map);
   long long writes = 0;
   for (int row = 0; row < ny; ++row) {
      double* dest = P.Row(options.topRowFirst ? ny - row : row + 1);
      const double* src = m.values.data() + size_t(row) * m.columns;
      for (int i = 1; i <= nx; ++i) writes += Store(dest[i], src[i - 1], options);
   }
   Written(*map, writes);
   return map;
}

Map2D* ReadMatrixWith(const std::string& file, const Region* region, const ReadOptions& options)
{
   const char* op = "ReadMatrix";
   Matrix m;
   Header h;
   if (!ReadTextFile(op, file, options.skipRows, ReadRows, m, h)) return nullptr;
   if (!region && !h.hasRegion) {
      ReportError(op, "%s: no region given, and the file has no '# region: xmin xmax ymin ymax' line.", file.c_str());
      return nullptr;
   }
   const Region r = region ? *region : h.limits;
   if (!LimitsUsable(r)) {
      ReportError(op, "%s: the region (%g, %g, %g, %g) must be finite, with xmin < xmax and ymin < ymax.", file.c_str(),
                  r.xmin, r.xmax, r.ymin, r.ymax);
      return nullptr;
   }
   return MatrixToMap(file, m, r, h.title, options);
}

// ---- Writing text -----------------------------------------------------------------------------

TextTarget::TextTarget(const char* op, const std::string& file) : op_(op)
{
   if (file != "-") out_.reset(new Output(op, file));
}

FILE* TextTarget::Stream()
{
   return out_ ? out_->Stream() : stdout;
}

bool TextTarget::Commit()
{
   if (out_) return out_->Commit();
   if (fflush(stdout) != 0 || ferror(stdout)) {
      ReportError(op_, "-: writing standard output failed (%s).", strerror(errno));
      return false;
   }
   return true;
}

void WriteTitle(FILE* f, const Map2D& map)
{
   fprintf(f, "# title: %s\n", FullTitle(map).c_str());
}

// The text of one z: the value itself, or the void text for a void.
void WriteZ(FILE* f, double z, const WriteOptions& options)
{
   if (z == 0 && !options.voidText.empty())
      fputs(options.voidText.c_str(), f);
   else
      fprintf(f, "%.17g", z);
}

} // namespace
