// The Gwyddion plugin of Map2DIO: reads and writes Gwyddion's native .gwy files with
// libgwyddion. Map2DIO opens it (dlopen, local symbols) the first time a .gwy file is read or
// written; its two entry points are looked up by name.
//
// A .gwy file is the 4 bytes "GWYP" followed by a serialized GwyContainer; channel N is the
// GwyDataField under "/N/data", its title under "/N/data/title" and its mask (1 = masked)
// under "/N/mask". Gwyddion keeps lengths and values in base SI units (a field's units are
// "m", not "mm"): the writer moves the prefix of the map's units into the values.
#include "Map2DIOInternal.h"

#include "Map2D.h"
#include "Map2DMessages.h"
#include "Map2DPixels.h"

#include <libgwyddion/gwyddion.h>
#include <libprocess/gwyprocess.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using Map2DIO::detail::kMaxPixels;
using Map2DMessages::ReportError;
using namespace Map2DIO;
using namespace Map2DIO::detail;

namespace {

// Converts between a Map2D and a serialized Gwyddion container held in memory. Reading loads the
// file into a byte buffer, deserializes it, picks a channel and copies its data field pixel by
// pixel into a new map. Writing builds a data field and a mask from the map, puts them in a
// container and serializes that to the file. Both directions register Gwyddion's types before
// touching its objects, hold those objects through reference-dropping owners, and report failures
// under the name of the operation.
const char kMagic[4] = {'G', 'W', 'Y', 'P'};
// GLib's messages (Gwyddion's complaints about a damaged file) are caught while this lives,
// so that the reader writes one line of its own; the first one is kept for it.
class CaughtMessages {
public:
   // GLib keeps the address of this object as the handler's data, so the object must stay in place
   // until its destructor puts the previous handler back.
   CaughtMessages() { previous_ = g_log_set_default_handler(&CaughtMessages::Catch, this); }
   ~CaughtMessages() { g_log_set_default_handler(previous_, nullptr); }
   std::string First() const { return first_; }

private:
   static void Catch(const gchar*, GLogLevelFlags, const gchar* message, gpointer self)
   {
      // Later messages are dropped: the first non-empty one is kept.
      CaughtMessages* me = static_cast<CaughtMessages*>(self);
      if (me->first_.empty() && message) me->first_ = message;
   }
   GLogFunc previous_;
   std::string first_;
};

// Gives up one reference rather than destroying the object, so a field that a container also holds
// lives on after its Owned goes away.
struct Unref {
   void operator()(gpointer object) const
   {
      if (object) g_object_unref(object);
   }
};
using Owned = std::unique_ptr<GObject, Unref>;

// A unit as Gwyddion keeps it: base SI units, the prefix ("mm": m and 10^-3) moved into
// the values, which the file holds in those base units.
struct SIUnit {
   // Parsing splits the prefix from the unit: "mm" gives the unit m and power -3, so factor is
   // 0.001 and a length of 5 is stored as 0.005. The parsed unit is a new object owned here, which
   // is why copying is disabled: two owners would each drop the same reference.
   explicit SIUnit(const std::string& text)
   {
      gint power = 0;
      unit = gwy_si_unit_new_parse(text.c_str(), &power);
      factor = power == 0 ? 1.0 : std::pow(10.0, power);
   }
   ~SIUnit() { g_object_unref(unit); }
   SIUnit(const SIUnit&) = delete;
   SIUnit& operator=(const SIUnit&) = delete;
   /// A value in the title's unit, in the base unit (unchanged without a prefix).
   double Scaled(double v) const { return factor == 1.0 ? v : v * factor; }
   GwySIUnit* unit;
   double factor;
};

void InitTypes();
bool ReadWhole(const char* op, const std::string& file, std::vector<unsigned char>& bytes);
std::vector<int> Channels(GwyContainer* container);
GwyDataField* FieldAt(GwyContainer* container, const std::string& key);
Map2D* FieldToMap(const char* op, const std::string& file, GwyContainer* container, int channel,
                  const ReadOptions& options);
std::string UnitOf(const char* title);

} // namespace

// Returns nullptr on failure. A negative channel selects the lowest one present. The deserialized
// container stays owned here until the return, so the field, mask and title pointers that
// FieldToMap borrows from it remain valid while the pixels are copied.
extern "C" Map2D* Map2DGwyRead(const char* path, int channel, const ReadOptions* options)
{
   const char* op = "ReadGwy";
   const std::string file = path;
   std::vector<unsigned char> bytes;
   if (!ReadWhole(op, file, bytes)) return nullptr;
   // The size is tested first because memcmp reads four bytes.
   if (bytes.size() < 4 || memcmp(bytes.data(), kMagic, 4) != 0) {
      ReportError(op, "%s: not a Gwyddion file (it does not begin with GWYP).", file.c_str());
      return nullptr;
   }
   InitTypes();
   Owned object;
   std::string complaint;
   {
      // The inner scope limits the capture to deserialization; the text is copied out before
      // caught is destroyed, and the error line is written with the previous handler back in
      // place.
      CaughtMessages caught;
      gsize position = 0;
      object.reset(gwy_serializable_deserialize(bytes.data() + 4, bytes.size() - 4, &position));
      complaint = caught.First();
   }
   // The stream may hold a valid object of another type, so a non-null result is not enough.
   if (!object || !GWY_IS_CONTAINER(object.get())) {
      ReportError(op, "%s: damaged Gwyddion file%s%s%s.", file.c_str(), complaint.empty() ? "" : " (",
                  complaint.c_str(), complaint.empty() ? "" : ")");
      return nullptr;
   }
   GwyContainer* container = GWY_CONTAINER(object.get());
   const std::vector<int> channels = Channels(container);
   if (channels.empty()) {
      ReportError(op, "%s: holds no data channel.", file.c_str());
      return nullptr;
   }
   // Channels returns the numbers in increasing order, so the front is the smallest.
   if (channel < 0) channel = channels.front();
   if (!FieldAt(container, "/" + std::to_string(channel) + "/data")) {
      std::string list;
      for (int c : channels) list += (list.empty() ? "" : ", ") + std::to_string(c);
      ReportError(op, "%s: has no channel %d (its channels: %s).", file.c_str(), channel, list.c_str());
      return nullptr;
   }
   return FieldToMap(op, file, container, channel, *options);
}

// Opens path but names the file as shown in its messages. Returns true only when the magic, the
// serialized bytes and the final close all succeed.
extern "C" bool Map2DGwyWrite(const Map2D* map, const char* path, const char* shown)
{
   const char* op = "WriteGwy";
   const std::string file = shown;
   InitTypes();
   const Map2DPixels::Grid g(*map);
   // A data field has a single lateral unit for both axes, so the x title decides it and the y
   // title serves only when the x title is empty.
   const char* lateralTitle = *map->GetXaxis()->GetTitle() ? map->GetXaxis()->GetTitle() : map->GetYaxis()->GetTitle();
   const SIUnit lateral(UnitOf(lateralTitle)), value(UnitOf(map->GetZaxis()->GetTitle()));
   // FALSE leaves the new data uninitialized, which is fine because the loop below writes each
   // pixel; the mask is created with TRUE, hence zeroed, because only its void pixels are written.
   Owned field(G_OBJECT(
      gwy_data_field_new(g.nx, g.ny, lateral.Scaled(g.xmax - g.xmin), lateral.Scaled(g.ymax - g.ymin), FALSE)));
   GwyDataField* f = GWY_DATA_FIELD(field.get());
   gwy_data_field_set_xoffset(f, lateral.Scaled(g.xmin));
   gwy_data_field_set_yoffset(f, lateral.Scaled(g.ymin));
   gwy_data_field_set_si_unit_xy(f, lateral.unit);
   gwy_data_field_set_si_unit_z(f, value.unit);
   Owned mask(
      G_OBJECT(gwy_data_field_new(g.nx, g.ny, lateral.Scaled(g.xmax - g.xmin), lateral.Scaled(g.ymax - g.ymin), TRUE)));
   double* data = gwy_data_field_get_data(f);
   double* marks = gwy_data_field_get_data(GWY_DATA_FIELD(mask.get()));
   const Map2DPixels::ConstPixels P = Map2DPixels::PixelsOf(*map);
   bool voids = false;
   for (int j = 1; j <= g.ny; ++j) {
      const double* row = P.Row(j);
      for (int i = 1; i <= g.nx; ++i) {
         // Map pixels count from 1 and the field's array from 0, row after row: with nx = 4, pixel
         // i = 2, j = 3 lands at 2 * 4 + 1 = 9.
         const size_t k = size_t(j - 1) * g.nx + (i - 1);
         data[k] = value.Scaled(row[i]);
         // A void is a pixel of exactly 0, tested on the map's own value before scaling.
         if (row[i] == 0) marks[k] = 1, voids = true;
      }
   }
   // The values were written through the raw pointer, so statistics the field may have cached must
   // be dropped.
   gwy_data_field_invalidate(f);
   Owned container(G_OBJECT(gwy_container_new()));
   GwyContainer* c = GWY_CONTAINER(container.get());
   // The container takes its own reference to the field, and field still drops the one it holds at
   // the end.
   gwy_container_set_object_by_name(c, "/0/data", field.get());
   if (voids) gwy_container_set_object_by_name(c, "/0/mask", mask.get());
   // The container takes ownership of the string and frees it with g_free, so it needs a g_strdup
   // copy and not the map's own title.
   gwy_container_set_string_by_name(c, "/0/data/title", (const guchar*)g_strdup(map->GetTitle()));
   GByteArray* bytes = gwy_serializable_serialize(container.get(), nullptr);
   FILE* out = fopen(path, "wb");
   if (!out) {
      g_byte_array_free(bytes, TRUE);
      ReportError(op, "%s: cannot be opened for writing (%s).", file.c_str(), strerror(errno));
      return false;
   }
   const bool ok = fwrite(kMagic, 1, 4, out) == 4 && fwrite(bytes->data, 1, bytes->len, out) == bytes->len;
   // Saved at once, because freeing the buffer and closing the file can change errno.
   int err = errno;
   g_byte_array_free(bytes, TRUE);
   // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close
   // after successful writes.
   const bool closed = fclose(out) == 0;
   if (ok && !closed) err = errno;
   if (!ok || !closed) {
      ReportError(op, "%s: writing failed (%s).", file.c_str(), strerror(err));
      return false;
   }
   return true;
}

namespace {

// Both entry points call this before using Gwyddion objects; call_once makes repeated or
// concurrent calls register the types a single time.
void InitTypes()
{
   static std::once_flag once;
   std::call_once(once, [] {
      gwy_type_init();
      gwy_process_type_init();
   });
}

bool ReadWhole(const char* op, const std::string& file, std::vector<unsigned char>& bytes)
{
   FILE* f = fopen(file.c_str(), "rb");
   if (!f) {
      ReportError(op, "%s: cannot be opened (%s).", file.c_str(), strerror(errno));
      return false;
   }
   // A map of 2^27 pixels takes 1 GiB; a file several times larger is no map of ours.
   const long long limit = 4 * 8 * kMaxPixels;
   unsigned char chunk[1 << 16];
   size_t n;
   while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
      // Checked before the chunk is appended, so the buffer never grows past the limit; a file of
      // exactly the limit passes.
      if ((long long)(bytes.size() + n) > limit) {
         fclose(f);
         ReportError(op, "%s: larger than %lld bytes, more than any map of 2^27 pixels needs.", file.c_str(), limit);
         return false;
      }
      bytes.insert(bytes.end(), chunk, chunk + n);
   }
   // fread returns 0 both at the end of the file and on an error, and the stream must be asked
   // which it was before it is closed.
   const bool failed = ferror(f) != 0;
   fclose(f);
   if (failed) {
      ReportError(op, "%s: reading failed.", file.c_str());
      return false;
   }
   return true;
}

// The numbers N of the keys "/N/data" that hold a data field, in increasing order.
std::vector<int> Channels(GwyContainer* container)
{
   // Sorted by number and not by text, so channel 2 comes before channel 10.
   std::map<int, bool> found;
   gwy_container_foreach(
      container, nullptr,
      [](gpointer key, gpointer value, gpointer out) {
         // Container keys are GLib quarks, passed as integers packed into the pointer.
         const char* name = g_quark_to_string(GPOINTER_TO_UINT(key));
         int channel = -1, used = 0;
         // %n stores how many characters matched and is not counted in the result. "/0/data" gives
         // used = 7, the end of the name; "/0/data/title" also gives 7 but a '/' follows;
         // "/0/mask" leaves used at 0, where the name has its first '/'. Only the first is
         // accepted.
         if (!name || sscanf(name, "/%d/data%n", &channel, &used) != 1 || name[used] != '\0' || channel < 0) return;
         const GValue* v = static_cast<const GValue*>(value);
         if (G_VALUE_HOLDS_OBJECT(v) && GWY_IS_DATA_FIELD(g_value_get_object(v)))
            (*static_cast<std::map<int, bool>*>(out))[channel] = true;
      },
      &found);
   std::vector<int> channels;
   for (const auto& c : found) channels.push_back(c.first);
   return channels;
}

std::string Unit(GwySIUnit* unit)
{
   if (!unit) return "";
   // The returned text is newly allocated and must be freed after the copy.
   gchar* text = gwy_si_unit_get_string(unit, GWY_SI_UNIT_FORMAT_PLAIN);
   std::string s = text ? text : "";
   g_free(text);
   return s;
}

// "x" with "m" becomes "x [m]", the bracketed form UnitOf takes apart when the map is written;
// without a unit no brackets are added.
std::string Labelled(const char* axis, const std::string& unit)
{
   return unit.empty() ? std::string(axis) : std::string(axis) + " [" + unit + "]";
}

// Returns a pointer borrowed from the container, with no reference added, or nullptr when the key
// is absent or holds something else. g_quark_try_string looks the key up without registering a new
// string.
GwyDataField* FieldAt(GwyContainer* container, const std::string& key)
{
   GObject* object = nullptr;
   if (!gwy_container_gis_object(container, g_quark_try_string(key.c_str()), &object)) return nullptr;
   return GWY_IS_DATA_FIELD(object) ? GWY_DATA_FIELD(object) : nullptr;
}

// The caller must have checked that the channel holds a data field, since the result of FieldAt is
// used here without a test.
Map2D* FieldToMap(const char* op, const std::string& file, GwyContainer* container, int channel,
                  const ReadOptions& options)
{
   const std::string prefix = "/" + std::to_string(channel);
   GwyDataField* field = FieldAt(container, prefix + "/data");
   const int nx = gwy_data_field_get_xres(field), ny = gwy_data_field_get_yres(field);
   const double x0 = gwy_data_field_get_xoffset(field), y0 = gwy_data_field_get_yoffset(field);
   const double xreal = gwy_data_field_get_xreal(field), yreal = gwy_data_field_get_yreal(field);
   if (!GridAllowed(op, file, nx, ny)) return nullptr;
   const double x1 = x0 + xreal, y1 = y0 + yreal;
   // Written as a negated conjunction so that NaN is refused too. Comparing the edges also catches
   // an extent lost in rounding: an offset of 1 with a size of 1e-17 gives x1 equal to x0.
   if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1) && x0 < x1 && y0 < y1)) {
      ReportError(op, "%s: channel %d has a size or offset that is not finite and positive.", file.c_str(), channel);
      return nullptr;
   }
   GwyDataField* mask = options.maskIsVoid ? FieldAt(container, prefix + "/mask") : nullptr;
   // The mask is read with the field's own pixel index, so one of another size is ignored.
   if (mask && (gwy_data_field_get_xres(mask) != nx || gwy_data_field_get_yres(mask) != ny)) mask = nullptr;

   const unsigned char* title = nullptr;
   gwy_container_gis_string(container, g_quark_try_string((prefix + "/data/title").c_str()), &title);
   const std::string xy = Unit(gwy_data_field_get_si_unit_xy(field)), zu = Unit(gwy_data_field_get_si_unit_z(field));
   const std::string name = ChooseName(options, BaseName(file));
   // ROOT's title convention splits at semicolons into main and axis titles, as in "Height;x [m];y
   // [m];z [m]". A title given in the options replaces this whole string, axis titles included.
   const std::string full = (title ? std::string(reinterpret_cast<const char*>(title)) : name) + ";" +
                            Labelled("x", xy) + ";" + Labelled("y", xy) + ";" + Labelled("z", zu);
   Map2D* map = NewMap(name, options.title.empty() ? full : options.title, nx, x0, x1, ny, y0, y1);
   Map2DPixels::Pixels P = Map2DPixels::PixelsOf(*map);
   const double* data = gwy_data_field_get_data_const(field);
   const double* masked = mask ? gwy_data_field_get_data_const(mask) : nullptr;
   long long writes = 0;
   for (int r = 0; r < ny; ++r) {
      double* row = P.Row(r + 1);
      for (int c = 0; c < nx; ++c) {
         const size_t k = size_t(r) * nx + c;
         // A masked pixel is skipped and stays as NewMap left it.
         if (masked && masked[k] > 0.5) continue;
         writes += Store(row[c + 1], data[k], options);
      }
   }
   Written(*map, writes);
   return map;
}

// The unit in an axis title's last brackets ("x [mm]" -> "mm"; none: ""), with ROOT's "#mu"
// as the micro sign.
std::string UnitOf(const char* title)
{
   const std::string t = title ? title : "";
   const size_t open = t.rfind('['), close = t.rfind(']');
   // The last brackets count: "height [raw] [nm]" gives "nm", while a ']' standing before the last
   // '[' gives no unit.
   if (open == std::string::npos || close == std::string::npos || close < open) return "";
   std::string unit = t.substr(open + 1, close - open - 1);
   // "#mum" becomes the micro sign followed by m. The loop ends because the replacement contains
   // no "#mu".
   for (size_t at; (at = unit.find("#mu")) != std::string::npos;) unit.replace(at, 3, "\u00b5");
   return unit;
}

} // namespace
