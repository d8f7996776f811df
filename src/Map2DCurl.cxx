// Curl, total curl along the periphery of the data region, and the silhouette.
#include "Map2D.h"
#include "detail/Messages.h"
#include "detail/Checks.h"
#include "detail/Grid.h"
#include "detail/MapBuilders.h"
#include "detail/WorkMapNames.h"
#include "detail/Threads.h"
#include "detail/HistogramStorage.h"
#include "detail/Regions.h"
#include "detail/Lanes.h"

#include <TError.h>
#include <TList.h>
#include <TString.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

using namespace Map2DDetail;

namespace {

struct Exposure;
class EnteredView;
struct Walk;
class Circulations;

// Appended to this map's name to name the silhouette TotalCurl hands out.
const char* const kSilhouetteSuffix = "_silhouette";

// ---- Periphery walk ----------------------------------------------------------------------------

// Steps in (i, j) of the direction codes 0 (+x), 1 (+y), 2 (-x), 3 (-y).
const int kStepI[4] = {1, 0, -1, 0};
const int kStepJ[4] = {0, 1, 0, -1};

bool FieldArgumentsUsable(const char* op, const Map2D* self, const Map2D* Vx, const Map2D* Vy);
Int_t Doubled(Int_t m);
void ExposureRows(const ConstPixels& P, Exposure& x, int j0, int j1);
double ExposureAt(const ConstPixels& P, int i, int j);
void DataBytes(const double* row, int nx, uint8_t* d);
void ExposureRow(const uint8_t* below, const uint8_t* here, const uint8_t* above, int nx, uint8_t* out);
inline void Step(int& i, int& j, int d);
double FirstChoice(const EnteredView& x, int i, int j, int heading, int& chosen);
bool Fallback(const EnteredView& x, int i, int j, int heading, int& chosen);
Walk WalkPeriphery(EnteredView& x, int istart, int jstart);
void MarkWalk(const Walk& w, const Pixels& T);
void CopyExposures(const Exposure& x, const Pixels& T);
void ForEachBlockBeside(int blocks, const std::vector<std::function<void()>>& tasks,
                        const std::function<void(int)>& body);
void WalkBeside(const ConstPixels& P, Exposure& x, int istart, int jstart, Walk& w,
                std::vector<std::pair<int, int>>& links, const std::function<void()>& afterClosing);
void StartPixel(const ConstPixels& P, int& istart, int& jstart);
void ExposuresFilledInside(const Exposure& x, const Pixels& T, int j0, int j1);
long long DataPixelsFilled(const Exposure& x);
// Pixels first..last of row j.
struct RowSpan {
   int first, last, j;
};
long long Erode(Pixels& T);
template <class Visit>
void ForEachErosionSeed(const Pixels& T, Visit visit);
long long ErodeFrom(const Pixels& T, int j0, int j1, const std::vector<RowSpan>& spans,
                    std::vector<RowSpan>* beyond);
std::vector<std::pair<int, int>> LinksAlongY(const Walk& w, int ny);
long long SignedArea(const Walk& w);
bool CornerOfASquare(const Exposure& x, int i, int j);
long long UnvisitedOutside(const std::vector<std::pair<int, int>>& links, const Exposure& x,
                           const std::vector<std::function<void()>>& beside, const std::function<void(int, int)>& rows);
void LineIntegral(const Walk& w, const ConstPixels& X, const ConstPixels& Y, double dx, double dy, double sign,
                  std::vector<double>& integral, double& sum, int& iend, int& jend);
void WriteIntegral(const Walk& w, const std::vector<double>& integral, const Pixels& T);
template <class L>
void CirculationRow(const ConstPixels& X, const ConstPixels& Y, const Grid& g, int j, int i0, int i1, double* t,
                    double* column, size_t stride);
bool PrepareField(Map2D& self, const char* op, const Map2D* Vx, const Map2D* Vy, Circulations* beside = nullptr,
                  VoidedPixels* voided = nullptr);
bool OnePiece(const char* op, Int_t regions);
bool PlainCopy(const Map2D& self, const Map2D& V);
void CopyFieldKeepingName(Map2D& self, const Map2D& V);
bool PreparedByOneLabelling(Map2D& self, const Map2D& V, const Map2D& M, Circulations* beside, Int_t& regions,
                            VoidedPixels* voided = nullptr);
void MaskedRows(const ConstPixels& S, const ConstPixels& K, const Pixels& T, int j0, int j1, const PixelBox& kept);
void ResetContents(Map2D& m);

// Work maps hand their pixel array on for reuse when deleted.
struct WorkMapDeleter {
   void operator()(Map2D* m) const { DeleteWorkMap(m); }
};

// The exposure of every pixel, a byte of code each in a flat array with a ring of voids around
// the map, so that a neighbour off the map reads as a void without a bounds check. Element
// (i, j) is j*(nx + 2) + i, row by row as in the map. A data pixel's code is 1 plus its number
// of non-void edge neighbours inside the map, a void's 0, and that of a pixel the walk
// entered kEntered; Value gives the exposure a code stands for. A byte, not a double, per
// pixel: the passes over the array move an eighth of the memory. The bytes are scratch this
// thread keeps from call to call (no new memory to fault in on every call), their maker
// writing each row whole.
struct Exposure {
   static constexpr uint8_t kEntered = 6, kCodes = 7;
   int nx, ny;
   ScratchValues storage;
   uint8_t* e;

   explicit Exposure(const Map2D& m)
      : nx(m.GetNbinsX()), ny(m.GetNbinsY()),
        storage(Int_t((int64_t(nx + 2) * (ny + 2) + sizeof(double) - 1) / sizeof(double))),
        e(reinterpret_cast<uint8_t*>(storage.Data()))
   {}
   // 4.1 less 1.0 for each non-void edge neighbour inside the map (4.1 less a whole number
   // from 0 to 4 is exact: the bits of the subtractions one after the other), 0 for a void,
   // -1 once entered.
   static double Value(uint8_t code)
   {
      static constexpr double kValue[kCodes] = {0.0, 4.1, 4.1 - 1.0, 4.1 - 2.0, 4.1 - 3.0, 4.1 - 4.0, -1.0};
      return kValue[code];
   }
   int64_t At(int i, int j) const { return int64_t(j) * (nx + 2) + i; }
   uint8_t* Row(int j) { return e + At(0, j); }
   const uint8_t* Row(int j) const { return e + At(0, j); }
   bool Data(int i, int j) const { return e[At(i, j)] != 0; }
   // Whether the 8 codes from p are all voids or all of data pixels with four data
   // neighbours: none of them a periphery pixel (of exposure above 1) not entered.
   static bool NoPeripheryAmong8(const uint8_t* p)
   {
      uint64_t codes;
      std::memcpy(&codes, p, sizeof codes);
      return codes == 0 || codes == ~uint64_t(0) / 255 * 5;
   }
   double operator()(int i, int j) const { return Value(e[At(i, j)]); }
};

// A pixel's mark for this map, the last the walk gave it at one visit.
struct Mark {
   int i, j;
   double value;
};

// The exposures as the walk sees them: -1 at the pixels it has entered, which it keeps aside
// (a bit per pixel, and their list), and else each worked out from the map P, so that the
// exposures' own array is made while the walk goes (the same values: see ExposureAt).
class EnteredView {
public:
   EnteredView(const ConstPixels& P, const Exposure& x)
      : P_(P), x_(x), bits_((size_t(x.At(x.nx + 1, x.ny + 1)) >> 6) + 1, 0)
   {}
   double operator()(int i, int j) const
   {
      const int64_t k = x_.At(i, j);
      return (bits_[size_t(k) >> 6] >> (k & 63)) & 1 ? -1.0 : ExposureAt(P_, i, j);
   }
   void Enter(int i, int j)
   {
      const int64_t k = x_.At(i, j);
      bits_[size_t(k) >> 6] |= uint64_t(1) << (k & 63);
      entered_.push_back(k);
   }
   // The entered pixels marked -1 in x, once it holds the exposures.
   void MarkEntered(Exposure& x) const
   {
      for (const int64_t k : entered_) x.e[k] = Exposure::kEntered;
   }

private:
   const ConstPixels P_;
   const Exposure& x_;
   std::vector<uint64_t> bits_;
   std::vector<int64_t> entered_;
};

struct Walk {
   int istart, jstart;
   std::vector<unsigned char> moves; // the initial heading, then every move of the closed path
   bool closed;
   long long writes;        // pixels of this map marked on the way
   std::vector<Mark> marks; // in the walk's order, for MarkWalk
};

// The circulation around every plaquette (i, j), i = 2..nx-1, j = 2..ny-1, into T (0 where a
// link is void), and their sum taken column by column (i outer, j inner): the order the
// total's rounding follows. A void plaquette's 0 changes nothing (a sum begun at +0 is never
// -0). The circulations are computed by bands of kBand columns, a row of the band at a time,
// and written both into T and column after column into a buffer (a work map's pixel array,
// kept from call to call), so that the adds, one after the other, read memory in order.
// Each row of a band is a few cache lines of another page, where the processor's prefetchers
// stop, so the band asks for the lines kAhead rows on while it works on this row.
// The adds cannot be split without changing the bits, so under implicit multithreading they
// run while the bands are made: block 0 sums the bands in order, making itself any band no
// other block has taken yet and waiting only for one being made; block b + 1 makes band b
// unless taken. The blocks may run beside other work (Begin, then Run for each block).
class Circulations {
public:
   // Begins the work on this map, once it has the field's grid: the buffer is taken.
   void Begin(Map2D& self, const Map2D& Vx, const Map2D& Vy)
   {
      X_ = PixelsOf(Vx);
      Y_ = PixelsOf(Vy);
      T_ = PixelsOf(self);
      g_.emplace(Vx);
      rows_ = g_->ny - 2;
      columns_ = g_->nx - 2;
      bands_ = rows_ > 0 && columns_ > 0 ? (columns_ + kBand - 1) / kBand : 0;
      if (bands_ == 0) return;
      storage_.reset(NewLikeForOverwrite(self));
      state_.reset(new std::atomic<int>[bands_]);
      for (int b = 0; b < bands_; ++b) state_[b].store(0, std::memory_order_relaxed);
   }
   // Begin, then every block in this thread or over the pool.
   void Make(Map2D& self, const Map2D& Vx, const Map2D& Vy)
   {
      Begin(self, Vx, Vy);
      ForEachBlock(Blocks(), [&](int block) { Run(block); });
   }
   int Blocks() const { return bands_ + 1; }
   void Run(int block)
   {
      if (block > 0) {
         MakeUnlessTaken(block - 1);
      } else {
         SumBands();
         made_ = true;
      }
   }
   bool Made() const { return made_; }
   double Sum() const { return sum_; }
   // The pixels of this map the blocks write.
   PixelBox Written() const { return PixelBox{2, g_->nx - 1, 2, g_->ny - 1}; }

private:
   static constexpr int kBand = 64, kAhead = 16;

   void MakeBand(int b)
   {
      const int c0 = b * kBand, c1 = std::min(columns_, c0 + kBand);
      const size_t stride = size_t(rows_);
      double* const buffer = storage_->GetArray();
      WithLanes([&](auto lanes) {
         for (int r = 0; r < rows_; ++r) {
            if (r + kAhead < rows_) {
               const int ahead = r + kAhead + 3; // the upper row of plaquette row r + kAhead
               for (int c = c0; c <= c1; c += 8) {
                  PrefetchForRead(X_.Row(ahead) + c + 2);
                  PrefetchForRead(Y_.Row(ahead) + c + 2);
                  PrefetchForWrite(T_.Row(ahead - 1) + c + 2);
               }
               if ((r + kAhead) % 8 == 0)
                  for (int c = c0; c < c1; ++c) PrefetchForWrite(buffer + size_t(c) * stride + r + kAhead);
            }
            CirculationRow<decltype(lanes)>(X_, Y_, *g_, r + 2, c0 + 2, c1 + 2, T_.Row(r + 2),
                                            buffer + size_t(c0) * stride + r, stride);
         }
      });
   }
   // Per band: 0 open, 1 being made, 2 made.
   bool MakeUnlessTaken(int b)
   {
      int open = 0;
      if (!state_[b].compare_exchange_strong(open, 1, std::memory_order_acq_rel)) return false;
      MakeBand(b);
      state_[b].store(2, std::memory_order_release);
      return true;
   }
   void SumBands()
   {
      const size_t stride = size_t(rows_);
      const double* const buffer = bands_ ? storage_->GetArray() : nullptr;
      double sum = 0;
      for (int b = 0; b < bands_; ++b) {
         if (!MakeUnlessTaken(b))
            while (state_[b].load(std::memory_order_acquire) != 2) std::this_thread::yield();
         for (int c = b * kBand, c1 = std::min(columns_, c + kBand); c < c1; ++c) {
            const double* column = buffer + size_t(c) * stride;
            for (int r = 0; r < rows_; ++r) sum += column[r];
         }
      }
      sum_ = sum;
   }

   ConstPixels X_{}, Y_{};
   Pixels T_{};
   std::optional<Grid> g_;
   int rows_ = 0, columns_ = 0, bands_ = 0;
   // (nx + 2) x (ny + 2) values hold the (nx - 2) x (ny - 2) made.
   std::unique_ptr<Map2D, WorkMapDeleter> storage_;
   std::unique_ptr<std::atomic<int>[]> state_;
   double sum_ = 0;
   bool made_ = false;
};

} // namespace

Double_t Map2D::Curl(const Map2D* Vx, const Map2D* Vy)
{
   // The circulations read the field alone: where the preparation allows it, they are made,
   // and summed, beside its labelling.
   Circulations circulations;
   if (!PrepareField(*this, "Curl", Vx, Vy, &circulations)) return 0;
   if (!circulations.Made()) circulations.Make(*this, *Vx, *Vy);
   const Grid g(*Vx);
   if (g.nx > 2 && g.ny > 2) ContentsWritten(*this, (long long)(g.nx - 2) * (g.ny - 2));
   return circulations.Sum();
}

namespace {

// TotalCurl on self; with inPlace, no silhouette is handed out, and self is left as what
// GetSilhouette makes of it when one is made (Fill from the silhouette on what TotalCurl
// leaves), made telling whether one was. In place, Vx and Vy may both be self itself (a map
// of the class itself with no functions): it is then prepared where it stands, and where
// no silhouette is made its pixels are left as they were (its statistics are the caller's
// to put back).
double TotalCurlOf(Map2D& self, const Map2D* Vx, const Map2D* Vy, Map2D** silhouette, bool inPlace, bool& made)
{
   made = false;
   if (silhouette && *silhouette && (*silhouette == &self || *silhouette == Vx || *silhouette == Vy)) {
      ReportError("TotalCurl",
                  "*silhouette must not point to this map or to Vx or Vy, it would be deleted while in use.");
      return 0;
   }
   const bool itself = inPlace && Vx == &self;
   VoidedPixels voided;
   if (!PrepareField(self, "TotalCurl", Vx, Vy, nullptr, itself ? &voided : nullptr)) return 0;
   const Grid g(*Vx);
   Pixels T = PixelsOf(self);

   // The walk works its exposures out from this map, keeping the pixels it enters aside, and
   // logs its marks for this map, while the exposures are made from it beside. This map's own
   // pass runs beside the count below: with a silhouette to make, this map takes the exposures
   // filled inside; without one it is only cleared.
   Exposure x(self);
   ContentsWritten(self, g.Pixels());

   int istart, jstart;
   StartPixel(T, istart, jstart);
   Walk w;
   std::vector<std::pair<int, int>> links;
   // The walk's sense depends on the shape (its first move goes to the least exposed
   // neighbour): a clockwise path gives minus the circulation, so its sums are negated
   // (exactly: a change of sign rounds nothing).
   const ConstPixels X = PixelsOf(*Vx), Y = PixelsOf(*Vy);
   double sign = 1;
   std::vector<double> integral;
   double sum = 0;
   int iend = 0, jend = 0;
   const std::function<void()> integrate = [&] {
      sign = SignedArea(w) < 0 ? -1.0 : 1.0;
      LineIntegral(w, X, Y, g.wx, g.wy, sign, integral, sum, iend, jend);
   };
   // The field that is this map is summed along the path before this map's pass writes it.
   WalkBeside(T, x, istart, jstart, w, links, itself ? integrate : nullptr);
   ContentsWritten(self, w.writes);
   const bool making = silhouette || inPlace;
   const auto thisMapsRows = [&](int j0, int j1) {
      if (making)
         ExposuresFilledInside(x, T, j0, j1);
      else
         std::fill(T.Row(j0) + 1, T.Row(j1 - 1) + 1 + g.nx, 0.0);
   };
   if (!w.closed) {
      // The walk only gets stuck where it began, with no move made. This map is left as the
      // walk's marks on the exposures, with or without a silhouette to make; as it was when
      // it is its own field.
      if (itself) {
         PutBack(voided, T);
      } else {
         CopyExposures(x, T);
         MarkWalk(w, T);
      }
      ReportError("TotalCurl", "algorithm is stuck after %d steps, and cannot continue.", int(w.moves.size()));
      return 0;
   }
   // This map's pass writes this map alone (the entered pixels' -1 filled as any exposure
   // below 2, then marked), the line integral reads the field alone and the count of the
   // periphery pixels left outside the path reads the exposures alone: the first in the blocks
   // of the last, the second beside them; the count is reported once the integral is known.
   // The silhouette is then marked and eroded.
   std::vector<std::function<void()>> beside;
   if (!itself) beside.push_back(integrate);
   const long long unvisited = UnvisitedOutside(links, x, beside, thisMapsRows);
   // In place, Fill counts the silhouette's data pixels: those filled less those eroded (the
   // marks fall on data pixels and are never eroded).
   long long filled = 0;
   if (making) {
      MarkWalk(w, T);
      const long long eroded = Erode(T);
      if (inPlace) filled = DataPixelsFilled(x) - eroded;
   }
   self.GetXaxis()->SetRange(0, 0);
   self.GetYaxis()->SetRange(0, 0);
   if (silhouette) {
      delete *silhouette;
      // What new Map2D(*this) makes, with the pixels copied in bulk; a name of its own (the
      // silhouette and this map may share a directory), then the current directory, as for any
      // new histogram.
      *silhouette = NewCopyOf(self);
      (*silhouette)->SetName(TString(self.GetName()) + kSilhouetteSuffix);
      RegisterInCurrentDirectory(**silhouette);
      ResetContents(self);
   } else {
      // The pixels inside were cleared beside the walk, or hold the silhouette.
      ClearOutside(T, 1, T.nx, 1, T.ny);
      self.TH2::Reset("");
   }

   // In place, the path's running integral would be written over by the silhouette, whose
   // data pixels Fill then counts.
   if (!inPlace) WriteIntegral(w, integral, T);
   ContentsWritten(self, (long long)w.moves.size() - 1);
   made = making;
   if (filled) ContentsWritten(self, filled);
   if (iend != w.istart || jend != w.jstart) {
      ReportError("TotalCurl", "path around map periphery is not closed, and cannot continue.");
      if (Shown(kError)) {
         fprintf(stderr, "   istart,jstart=%d,%d\n   istop,jstop=%d,%d\n", w.istart - 1, w.jstart - 1, iend - 1,
                 jend - 1);
         fflush(stderr);
      }
      return 0;
   }
   if (unvisited > 0)
      ReportWarning("TotalCurl",
                    "the closed path leaves %lld periphery %s of the region outside it; the total covers part of "
                    "the region only.",
                    unvisited, unvisited == 1 ? "pixel" : "pixels");
   return sign * sum;
}

} // namespace

Double_t Map2D::TotalCurl(const Map2D* Vx, const Map2D* Vy, Map2D** silhouette)
{
   bool made = false;
   return TotalCurlOf(*this, Vx, Vy, silhouette, false, made);
}

Map2D& Map2D::GetSilhouette()
{
   if (!ArrayMatchesAxes("GetSilhouette", this)) return *this;
   bool made = false;
   if (typeid(*this) == typeid(Map2D) && PlainCopy(*this, *this)) {
      // This map is its own field, with no work copy: where no silhouette is made, its pixels
      // are left as they were, and its statistics are put back here.
      Double_t stats[TH1::kNstat] = {fTsumw, fTsumw2, fTsumwx, fTsumwx2, fTsumwy, fTsumwy2, fTsumwxy};
      const Double_t entries = fEntries;
      TotalCurlOf(*this, this, this, nullptr, true, made);
      if (!made) {
         PutStats(stats);
         SetEntries(entries);
      }
      return *this;
   }
   // The work copy is made in no directory: no object of the user's is replaced.
   Map2D* me = NewCopyOf(*this);
   me->SetName(WorkMapName::kSelf);
   Map2D* sil = nullptr;
   // A map of the class itself takes the silhouette as it is made, with no copy of it to fill
   // from; a subclass's TotalCurl and Fill are called.
   if (typeid(*this) == typeid(Map2D)) {
      TotalCurlOf(*this, me, me, nullptr, true, made);
   } else {
      this->TotalCurl(me, me, &sil);
      if (sil) this->Fill(sil);
   }
   if (!made && !sil) AssignGridKeepingName(*this, *me);
   DeleteWorkMap(me);
   DeleteWorkMap(sil); // its pixel array kept for the next silhouette
   return *this;
}

// ---- Helpers ------------------------------------------------------------------------------

namespace {

// The checks common to Curl and TotalCurl; each failure writes one error line.
bool FieldArgumentsUsable(const char* op, const Map2D* self, const Map2D* Vx, const Map2D* Vy)
{
   if (!NotNull(op, Vx, "Vx") || !NotNull(op, Vy, "Vy")) return false;
   if (!ArrayMatchesAxes(op, self) || !ArrayMatchesAxes(op, Vx, "Vx") || !ArrayMatchesAxes(op, Vy, "Vy")) return false;
   if (Vx == self || Vy == self) {
      ReportError(op, "Vx and Vy must be maps other than this one, which is overwritten before they are read.");
      return false;
   }
   if (!SameAxes(*Vx, *Vy)) {
      ReportError(op, "the two input maps have different pixel dimensions or axis bounds.");
      return false;
   }
   return true;
}

// Despeckle's maxsize, doubled from 10 on; kept within an Int_t.
Int_t Doubled(Int_t m)
{
   return m > INT_MAX / 2 ? INT_MAX : 2 * m;
}

// Rows j0..j1-1 of the exposure codes of map P into x; the outside ring's rows voids. Each
// code is a sum of whole numbers, computed alone. Every row's data bytes are made once, for
// the three rows of codes that read them.
void ExposureRows(const ConstPixels& P, Exposure& x, int j0, int j1)
{
   const int nx = P.nx, ny = P.ny;
   const size_t width = size_t(nx) + 2;
   std::vector<uint8_t> bytes(3 * width);
   uint8_t *below = bytes.data(), *here = below + width, *above = here + width;
   // The data bytes of row j of P, voids off the map.
   auto dataOf = [&](int j, uint8_t* d) {
      if (j < 1 || j > ny) {
         std::fill_n(d, width, uint8_t(0));
         return;
      }
      DataBytes(P.Row(j), nx, d);
   };
   dataOf(j0 - 1, below);
   dataOf(j0, here);
   for (int j = j0; j < j1; ++j) {
      if (j == 0 || j == ny + 1) {
         std::fill_n(x.Row(j), width, uint8_t(0));
      } else {
         dataOf(j + 1, above);
         ExposureRow(below, here, above, nx, x.Row(j));
      }
      std::swap(below, here);
      std::swap(here, above);
      if (j == 0 || j == ny + 1) dataOf(j + 1, here);
   }
}

// d[i] = 1 where row[i] holds data, 0 for a void, for i = 1..nx; d[0] = d[nx + 1] = 0: the
// outside ring may hold other contents, and a neighbour off the map reads as a void.
void DataBytes(const double* row, int nx, uint8_t* d)
{
   d[0] = 0;
   int i = 1;
#ifdef __SSE2__
   // 8 pixels at a time: their data bits, from comparisons two at a time (a NaN not equal to 0
   // is data, -0 is a void, as IsVoid has them), spread to bytes.
   static const auto spread = [] {
      std::array<uint64_t, 256> bytes{};
      for (unsigned bits = 0; bits < 256; ++bits)
         for (int k = 0; k < 8; ++k) bytes[bits] |= uint64_t((bits >> k) & 1) << (8 * k);
      return bytes;
   }();
   const __m128d zero = _mm_setzero_pd();
   for (; i + 8 <= nx + 1; i += 8) {
      unsigned bits = 0;
      for (int k = 0; k < 8; k += 2)
         bits |= unsigned(_mm_movemask_pd(_mm_cmpneq_pd(_mm_loadu_pd(row + i + k), zero))) << k;
      std::memcpy(d + i, &spread[bits], 8);
   }
#endif
   for (; i <= nx; ++i) d[i] = !IsVoid(row[i]);
   d[nx + 1] = 0;
}

// The exposure of the code ExposureRows gives pixel (i, j) of P, 0 off the map: the same sum
// of whole numbers, exact in any order.
double ExposureAt(const ConstPixels& P, int i, int j)
{
   if (i < 1 || i > P.nx || j < 1 || j > P.ny || IsVoid(P(i, j))) return 0;
   const double n = double(j > 1 && !IsVoid(P(i, j - 1))) + double(j < P.ny && !IsVoid(P(i, j + 1))) +
                    double(i > 1 && !IsVoid(P(i - 1, j))) + double(i < P.nx && !IsVoid(P(i + 1, j)));
   return 4.1 - n;
}

// One row of exposure codes into out[0..nx+1] from the data bytes of the row and of those
// below and above it (DataBytes), 16 pixels at a time.
void ExposureRow(const uint8_t* below, const uint8_t* here, const uint8_t* above, int nx, uint8_t* out)
{
   typedef uint8_t Bytes16 __attribute__((vector_size(16)));
   auto load = [](const uint8_t* p) {
      Bytes16 v;
      std::memcpy(&v, p, sizeof v);
      return v;
   };
   out[0] = 0;
   out[nx + 1] = 0;
   int i = 1;
   for (; i + 16 <= nx + 1; i += 16) {
      const Bytes16 h = load(here + i);
      const Bytes16 code = (1 + load(below + i) + load(above + i) + load(here + i - 1) + load(here + i + 1)) & (0 - h);
      std::memcpy(out + i, &code, sizeof code);
   }
   for (; i <= nx; ++i)
      out[i] = here[i] ? uint8_t(1 + below[i] + above[i] + here[i - 1] + here[i + 1]) : uint8_t(0);
}

// The pixel a step in direction d leads to.
inline void Step(int& i, int& j, int d)
{
   i += kStepI[d];
   j += kStepJ[d];
}

// The first choice at (i, j): right, straight on, left; the least exposure above 1 wins (the
// earlier candidate on a tie). Returns the best exposure found, 4 if none.
double FirstChoice(const EnteredView& x, int i, int j, int heading, int& chosen)
{
   double best = 4.0;
   for (int n = 1; n <= 3; ++n) {
      const int d = (heading + n + 2) % 4;
      const double e = x(i + kStepI[d], j + kStepJ[d]);
      if (e > 1 && e < best) {
         chosen = d;
         best = e;
      }
   }
   return best;
}

// The fallback: the first candidate not yet entered that has a periphery neighbour of
// exposure between 1 and 3. Returns whether one was found.
bool Fallback(const EnteredView& x, int i, int j, int heading, int& chosen)
{
   for (int n = 1; n <= 3; ++n) {
      const int d = (heading + n + 2) % 4;
      const int ci = i + kStepI[d], cj = j + kStepJ[d];
      if (!(x(ci, cj) > 0)) continue;
      int count = 0;
      for (int k = 0; k < 4; ++k) {
         const double e = x(ci + kStepI[k], cj + kStepJ[k]);
         if (e > 1 && e < 3) ++count;
      }
      if (count > 0) {
         chosen = d;
         return true;
      }
   }
   return false;
}

// Walks the periphery from the start pixel, logging the marks for this map (5.1 at the
// current pixel, 3.8 left behind on a move, 4.1 on a dead end). Each move enters a pixel
// never entered before, so the walk makes at most nx*ny moves and as many back-ups.
Walk WalkPeriphery(EnteredView& x, int istart, int jstart)
{
   Walk w{istart, jstart, {}, false, 0, {}};
   int i = istart, j = jstart, heading = 2;
   for (;;) {
      w.marks.push_back({i, j, 5.1});
      ++w.writes;
      int chosen = -1;
      double best = FirstChoice(x, i, j, heading, chosen);
      if (best > 3 && Fallback(x, i, j, heading, chosen)) best = 3;
      if (best > 3) {
         if (w.moves.empty()) return w; // stuck at the start
         w.marks.back().value = 4.1;
         ++w.writes;
         Step(i, j, (heading + 2) % 4);
         heading = w.moves.back();
         w.moves.pop_back();
         continue;
      }
      w.marks.back().value = 3.8;
      ++w.writes;
      w.moves.push_back((unsigned char)heading);
      heading = chosen;
      Step(i, j, heading);
      x.Enter(i, j);
      if (i == istart && j == jstart) {
         w.moves.push_back((unsigned char)heading);
         w.closed = true;
         return w;
      }
   }
}

// The walk's marks written into this map, in the walk's order (a pixel visited again takes
// its last mark).
void MarkWalk(const Walk& w, const Pixels& T)
{
   for (const Mark& m : w.marks) T(m.i, m.j) = m.value;
}

// The exposures into pixels 1..nx x 1..ny of T, in blocks of rows.
void CopyExposures(const Exposure& x, const Pixels& T)
{
   ForEachLineBlock(1, x.ny + 1, x.nx, [&](int j0, int j1) {
      for (int j = j0; j < j1; ++j) std::transform(x.Row(j) + 1, x.Row(j) + 1 + x.nx, T.Row(j) + 1, Exposure::Value);
   });
}

// ForEachBlock(blocks, body), and every task once beside the blocks: the first blocks to
// start each take one task before their own work, so that the tasks, the longest work of
// the pass, begin with it whatever order the pool runs the blocks in. A task left over runs
// after them. The tasks and the blocks write apart, so no bit depends on who ran what.
void ForEachBlockBeside(int blocks, const std::vector<std::function<void()>>& tasks,
                        const std::function<void(int)>& body)
{
   const int n = int(tasks.size());
   std::atomic<int> next{0};
   ForEachBlock(blocks, [&](int b) {
      const int t = next.fetch_add(1, std::memory_order_relaxed);
      if (t < n) tasks[t]();
      body(b);
   });
   for (int t = next.load(); t < n; ++t) tasks[t]();
}

// The walk over map P from (istart, jstart) into w and its links along y into links, then,
// if it closed, afterClosing (when given), in one block, beside the exposures of P made into
// x in the others; all only read P. The pixels entered are then marked -1 in x.
void WalkBeside(const ConstPixels& P, Exposure& x, int istart, int jstart, Walk& w,
                std::vector<std::pair<int, int>>& links, const std::function<void()>& afterClosing)
{
   const LineBlocks blocks(0, x.ny + 1, LinesPerBlock(x.nx));
   EnteredView view(P, x);
   const std::function<void()> walk = [&] {
      w = WalkPeriphery(view, istart, jstart);
      if (!w.closed) return;
      links = LinksAlongY(w, x.ny);
      if (afterClosing) afterClosing();
   };
   ForEachBlockBeside(blocks.count, {walk}, [&](int b) { ExposureRows(P, x, blocks.First(b), blocks.Last(b) + 1); });
   view.MarkEntered(x);
}

// The rightmost periphery pixel of map P's middle row at or right of the middle column, or
// (1, 1).
void StartPixel(const ConstPixels& P, int& istart, int& jstart)
{
   const int jm = P.ny / 2 + 1, i0 = P.nx / 2 + 1;
   istart = 1;
   jstart = 1;
   for (int i = i0; i <= P.nx; ++i)
      if (ExposureAt(P, i, jm) > 1) {
         istart = i;
         jstart = jm;
      }
}

// Rows j0..j1-1 (within 1..ny) of T, pixels 1..nx: the exposures, every one below 2 inside
// the outer ring made 0.1.
void ExposuresFilledInside(const Exposure& x, const Pixels& T, int j0, int j1)
{
   const int nx = T.nx;
   double inside[Exposure::kCodes];
   for (uint8_t c = 0; c < Exposure::kCodes; ++c) inside[c] = Exposure::Value(c) < 2 ? 0.1 : Exposure::Value(c);
   for (int j = j0; j < j1; ++j) {
      const uint8_t* e = x.Row(j);
      double* row = T.Row(j);
      if (j == 1 || j == T.ny || nx < 3) {
         std::transform(e + 1, e + 1 + nx, row + 1, Exposure::Value);
         continue;
      }
      row[1] = Exposure::Value(e[1]);
      for (int i = 2; i <= nx - 1; ++i) row[i] = inside[e[i]];
      row[nx] = Exposure::Value(e[nx]);
   }
}

// The data pixels ExposuresFilledInside leaves over the whole map: every pixel inside the
// outer ring, and the ring's pixels of non-void code (entered ones included).
long long DataPixelsFilled(const Exposure& x)
{
   const int nx = x.nx, ny = x.ny;
   long long filled = 0;
   for (int j = 1; j <= ny; ++j) {
      const uint8_t* e = x.Row(j);
      if (j == 1 || j == ny || nx < 3) {
         filled += std::count_if(e + 1, e + nx + 1, [](uint8_t c) { return c != 0; });
         continue;
      }
      filled += (nx - 2) + (e[1] != 0) + (e[nx] != 0);
   }
   return filled;
}

// After ExposuresFilledInside, the 0.1 pixels joined along x or y to a void of the outer ring
// are cleared: a flood fill from those voids (ErodeFrom). Where the passes are split, blocks of
// rows are flooded apart, in rounds, each block from the spans its neighbours' floods reached
// in the round before, until none is left; after kErosionRounds the rest is flooded in this
// thread. Every way reaches the one fixed point, the same bits. Returns the pixels cleared.
long long Erode(Pixels& T)
{
   constexpr int kErosionRows = 64, kErosionRounds = 8;
   const int ny = T.ny;
   if (ny < 3) return 0;
   const bool split = PixelPassesSplit();
   const LineBlocks blocks(2, ny - 1, split ? kErosionRows : ny);
   auto blockOf = [&](int j) { return (j - blocks.first) / blocks.perBlock; };
   std::vector<std::vector<RowSpan>> from(blocks.count), reached(blocks.count);
   std::vector<long long> clearedIn(blocks.count, 0);
   long long cleared = 0;
   ForEachErosionSeed(T, [&](int i, int j) { from[blockOf(j)].push_back(RowSpan{i, i, j}); });
   for (int round = 0;; ++round) {
      if (std::all_of(from.begin(), from.end(), [](const std::vector<RowSpan>& f) { return f.empty(); }))
         return cleared;
      if (round == kErosionRounds) {
         std::vector<RowSpan> rest;
         for (const std::vector<RowSpan>& f : from) rest.insert(rest.end(), f.begin(), f.end());
         return cleared + ErodeFrom(T, 2, ny - 1, rest, nullptr);
      }
      ForEachBlock(blocks.count, [&](int b) {
         reached[b].clear();
         clearedIn[b] = from[b].empty() ? 0 : ErodeFrom(T, blocks.First(b), blocks.Last(b), from[b], &reached[b]);
      });
      for (const long long c : clearedIn) cleared += c;
      for (std::vector<RowSpan>& f : from) f.clear();
      for (const std::vector<RowSpan>& r : reached)
         for (const RowSpan& span : r) from[blockOf(span.j)].push_back(span);
   }
}

// visit(i, j) for every seed of the erosion: the pixels inside the outer ring next to a void
// of it, which the erosion never writes.
template <class Visit>
void ForEachErosionSeed(const Pixels& T, Visit visit)
{
   const int nx = T.nx, ny = T.ny;
   for (int i = 2; i <= nx - 1; ++i) {
      if (T(i, 1) == 0) visit(i, 2);
      if (T(i, ny) == 0) visit(i, ny - 1);
   }
   for (int j = 2; j <= ny - 1; ++j) {
      if (T(1, j) == 0) visit(2, j);
      if (T(nx, j) == 0) visit(nx - 1, j);
   }
}

// Within rows j0..j1 (of 2..ny-1), the erodible pixels joined to those of spans are cleared, a
// run along a row at a time: linear time whatever the shape. The runs cleared in row j0 or j1
// are added to beyond as the spans of the row past it that they touch (without beyond, the
// rows are 2..ny-1, with none past them). Returns the pixels cleared.
long long ErodeFrom(const Pixels& T, int j0, int j1, const std::vector<RowSpan>& spans,
                    std::vector<RowSpan>* beyond)
{
   long long cleared = 0;
   const int nx = T.nx, ny = T.ny;
   // Within columns 2..nx-1; the rows are j0..j1 wherever it is asked.
   auto erodible = [](double v) { return v > 0 && v < 1; };
   // Pixels from which to clear the run of erodible pixels along their row that holds them.
   std::vector<std::pair<int, int>> front;
   // A pixel of every erodible run of row j touching columns first..last.
   auto runsTouching = [&](int first, int last, int j) {
      const double* row = T.Row(j);
      last = std::min(last, nx - 1);
      for (int k = std::max(first, 2); k <= last; ++k) {
         if (!erodible(row[k])) continue;
         front.emplace_back(k, j);
         while (k < last && erodible(row[k + 1])) ++k;
      }
   };
   auto clearRun = [&](int i, int j) {
      double* row = T.Row(j);
      if (!erodible(row[i])) return;
      int first = i, last = i;
      while (first > 2 && erodible(row[first - 1])) --first;
      while (last < nx - 1 && erodible(row[last + 1])) ++last;
      std::fill(row + first, row + last + 1, 0.0);
      cleared += last - first + 1;
      for (const int next : {j - 1, j + 1}) {
         if (next >= j0 && next <= j1)
            runsTouching(first, last, next);
         else if (beyond && next >= 2 && next <= ny - 1)
            beyond->push_back(RowSpan{first, last, next});
      }
   };
   for (const RowSpan& span : spans) runsTouching(span.first, span.last, span.j);
   while (!front.empty()) {
      const auto [i, j] = front.back();
      front.pop_back();
      clearRun(i, j);
   }
   return cleared;
}

// The links of the closed path that run along y, each as (row, column): a move between rows
// j and j + 1 in column i gives (j, i). Sorted: placed by their rows (0..ny), counted first,
// then each row's sorted.
std::vector<std::pair<int, int>> LinksAlongY(const Walk& w, int ny)
{
   auto forEachLink = [&](auto visit) {
      int i = w.istart, j = w.jstart;
      for (size_t k = 1; k < w.moves.size(); ++k) {
         const int d = w.moves[k];
         if (d == 1) visit(j, i);
         if (d == 3) visit(j - 1, i);
         Step(i, j, d);
      }
   };
   std::vector<int> rowStart(size_t(ny) + 2, 0);
   forEachLink([&](int j, int) { ++rowStart[size_t(j) + 1]; });
   for (int j = 0; j <= ny; ++j) rowStart[size_t(j) + 1] += rowStart[size_t(j)];
   std::vector<std::pair<int, int>> links(size_t(rowStart[size_t(ny) + 1]));
   std::vector<int> next(rowStart.begin(), rowStart.end() - 1);
   forEachLink([&](int j, int i) { links[size_t(next[size_t(j)]++)] = std::make_pair(j, i); });
   for (int j = 0; j <= ny; ++j) std::sort(links.begin() + rowStart[size_t(j)], links.begin() + rowStart[size_t(j) + 1]);
   return links;
}

// The area enclosed by the closed path, positive when it runs counter-clockwise
// (x to the right, y upwards): the sum of i over the moves +y less that over the moves -y.
long long SignedArea(const Walk& w)
{
   long long area = 0;
   int i = w.istart, j = w.jstart;
   for (size_t k = 1; k < w.moves.size(); ++k) {
      const int d = w.moves[k];
      if (d == 1) area += i;
      if (d == 3) area -= i;
      Step(i, j, d);
   }
   return area;
}

// Whether pixel (i, j) of the region is a corner of a square of four region pixels (the
// region's pixels hold an exposure or, once entered, -1; the others 0).
bool CornerOfASquare(const Exposure& x, int i, int j)
{
   auto in = [&](int a, int b) { return x.Data(a, b); };
   for (int di = -1; di <= 1; di += 2)
      for (int dj = -1; dj <= 1; dj += 2)
         if (in(i + di, j) && in(i, j + dj) && in(i + di, j + dj)) return true;
   return false;
}

// The periphery pixels the walk never entered (their exposure still above 1) that lie
// outside the closed path and are corners of a square of four region pixels: the region's
// area the total leaves out. A pixel off the path is inside when a ray from its centre along
// +x, taken a hair above the row, crosses the path's links along y an odd number of times.
// Dead ends (entered, then backed out of) and one-pixel-wide spurs the path passes by, which
// enclose no area, are not counted. links are the path's links along y (LinksAlongY). Rows
// are counted alone, in blocks whose counts are added, beside the tasks of beside; each block
// runs rows(j0, j1) over its rows [j0, j1) too, which may read the exposures.
long long UnvisitedOutside(const std::vector<std::pair<int, int>>& links, const Exposure& x,
                           const std::vector<std::function<void()>>& beside, const std::function<void(int, int)>& rows)
{
   std::vector<long long> counts(size_t(x.ny) + 1, 0);
   const LineBlocks blocks(x.ny, x.nx);
   ForEachBlockBeside(blocks.count, beside, [&](int b) {
      rows(blocks.First(b), blocks.Last(b) + 1);
      for (int j = blocks.First(b); j <= blocks.Last(b); ++j) {
         const auto first = std::lower_bound(links.begin(), links.end(), std::make_pair(j, INT_MIN));
         const auto last = std::lower_bound(first, links.end(), std::make_pair(j + 1, INT_MIN));
         long long outside = 0;
         const uint8_t* codes = x.Row(j);
         for (int i = 1; i <= x.nx; ++i) {
            if (i + 8 <= x.nx + 1 && Exposure::NoPeripheryAmong8(codes + i)) {
               i += 7;
               continue;
            }
            if (!(x(i, j) > 1) || !CornerOfASquare(x, i, j)) continue;
            const auto right = std::upper_bound(first, last, std::make_pair(j, i));
            if ((last - right) % 2 == 0) ++outside;
         }
         counts[j] = outside;
      }
   });
   long long outside = 0;
   for (long long c : counts) outside += c;
   return outside;
}

// Replays the move record from the start pixel, summing the field along the links: the
// running sum, times sign, at each pixel reached goes into integral, the sum into sum and the
// pixel the replay ends on into (iend, jend).
void LineIntegral(const Walk& w, const ConstPixels& X, const ConstPixels& Y, double dx, double dy, double sign,
                  std::vector<double>& integral, double& sum, int& iend, int& jend)
{
   int i = w.istart, j = w.jstart;
   sum = 0;
   integral.clear();
   integral.reserve(w.moves.size());
   for (size_t k = 1; k < w.moves.size(); ++k) {
      switch (w.moves[k]) {
      case 0:
         sum += X(i, j) * dx;
         ++i;
         break;
      case 1:
         sum += Y(i, j) * dy;
         ++j;
         break;
      case 2:
         sum -= X(i - 1, j) * dx;
         --i;
         break;
      default:
         sum -= Y(i, j - 1) * dy;
         --j;
         break;
      }
      integral.push_back(sign * sum);
   }
   iend = i;
   jend = j;
}

// The running sums of LineIntegral written at the pixels the path reaches, in its order.
void WriteIntegral(const Walk& w, const std::vector<double>& integral, const Pixels& T)
{
   int i = w.istart, j = w.jstart;
   for (size_t k = 1; k < w.moves.size(); ++k) {
      Step(i, j, w.moves[k]);
      T(i, j) = integral[k - 1];
   }
}

// The circulation around plaquettes i0..i1-1 of row j into t[i] and column[(i - i0) * stride]:
// 0 where a link is void. Each pixel is computed alone, L::N at a time.
template <class L>
void CirculationRow(const ConstPixels& X, const ConstPixels& Y, const Grid& g, int j, int i0, int i1, double* t,
                    double* column, size_t stride)
{
   typedef typename L::D D;
   const double *x = X.Row(j), *xUp = X.Row(j + 1), *y = Y.Row(j), *yUp = Y.Row(j + 1);
   const D zero = L::Splat(0), wx = L::Splat(g.wx), wy = L::Splat(g.wy);
   int i = i0;
   for (; i + L::N <= i1; i += L::N) {
      const D x0 = L::Load(x + i), x1 = L::Load(x + i + 1), u0 = L::Load(xUp + i), u1 = L::Load(xUp + i + 1);
      const D y0 = L::Load(y + i), y1 = L::Load(y + i + 1), v0 = L::Load(yUp + i), v1 = L::Load(yUp + i + 1);
      const typename L::M complete = (typename L::M)((x0 != zero) & (u0 != zero) & (x1 != zero) & (u1 != zero) &
                                                     (y0 != zero) & (v0 != zero) & (y1 != zero) & (v1 != zero));
      const D c = L::Select(complete, (y1 - y0) * wy - (u0 - x0) * wx, zero);
      L::Store(t + i, c);
      for (int l = 0; l < L::N; ++l) column[size_t(i - i0 + l) * stride] = c[l];
   }
   for (; i < i1; ++i) {
      const double c =
         CompletePlaquette(X, Y, i, j) ? (Y(i + 1, j) - Y(i, j)) * g.wy - (X(i, j + 1) - X(i, j)) * g.wx : 0.0;
      t[i] = c;
      column[size_t(i - i0) * stride] = c;
   }
}

// The preparation shared by Curl and TotalCurl: this map becomes Vx masked by Vy's voids,
// islands of growing size are removed until at most one region is left, and the map must
// then be in one piece. With beside, Curl's circulations, which read the field alone, may be
// made while the field is labelled (see PreparedByOneLabelling); the caller makes them
// otherwise. With voided, the field is this map itself, of the class itself with no
// functions (the caller has checked its array): it is labelled where it stands, the
// contents of the islands removed kept in voided, and nothing written where it is in
// several pieces.
bool PrepareField(Map2D& self, const char* op, const Map2D* Vx, const Map2D* Vy, Circulations* beside,
                  VoidedPixels* voided)
{
   Int_t regions = 0;
   if (voided) {
      PreparedByOneLabelling(self, self, self, nullptr, regions, voided);
      return OnePiece(op, regions);
   }
   if (!FieldArgumentsUsable(op, &self, Vx, Vy)) return false;
   // A map of the class itself has Mask's and Despeckle's own results: the copy masked and the
   // regions found from one labelling. A subclass's Mask and Despeckle are called.
   const bool own = typeid(self) == typeid(Map2D);
   if (!own || !PreparedByOneLabelling(self, *Vx, *Vy, beside, regions)) {
      CopyFieldKeepingName(self, *Vx);
      self.Mask(Vy, 0, 0);
      if (!own || !DespeckleWhileSeveral(self, 10, Doubled, regions)) {
         for (Int_t m = 10; self.Despeckle(m) > 1; m = Doubled(m)) {
         }
         regions = self.Despeckle(0);
      }
   }
   return OnePiece(op, regions);
}

// Whether the field prepared is in one piece; an error line if not.
bool OnePiece(const char* op, Int_t regions)
{
   if (regions != 1) {
      ReportError(op, "the map is too fragmented for this algorithm, please despeckle and try again.");
      return false;
   }
   return true;
}

// AssignGridKeepingName(self, V) with the pixels copied over ROOT's pool in blocks where
// nothing but the pixels and the histogram's fields is to be copied: between maps of one size,
// neither holding functions (whose copy the plain assignment handles).
bool PlainCopy(const Map2D& self, const Map2D& V)
{
   const TList *mine = self.GetListOfFunctions(), *theirs = V.GetListOfFunctions();
   return self.GetSize() == V.GetSize() && (!mine || mine->GetSize() == 0) && (!theirs || theirs->GetSize() == 0);
}

void CopyFieldKeepingName(Map2D& self, const Map2D& V)
{
   if (!PlainCopy(self, V) || !CopyAllButPixels(V, self)) {
      AssignGridKeepingName(self, V);
      return;
   }
   CopyValues(self.GetArray(), V.GetArray(), size_t(self.GetSize()));
}

// CopyFieldKeepingName(self, V), what Mask(&M, 0, 0) then does on a map of the class itself
// with M's grid (a pixel kept where M holds data, else +0, and the entries counted), and
// DespeckleWhileSeveral(self, 10, Doubled, regions), from one labelling of V masked by M,
// read from V and M. The labelling goes by blocks of rows, each copying its rows first while
// they are at hand. With beside, the blocks copy nothing and beside's blocks run with them;
// the copy is then made once the regions are known, but for the pixels beside writes where
// the map is in one piece (beside's then stand). Returns false, with nothing done, where the
// copy is no plain one. V and M may be self itself, with voided (and no beside): then
// nothing is copied, and the islands are removed, their contents kept in voided, only where
// the map is in one piece.
bool PreparedByOneLabelling(Map2D& self, const Map2D& V, const Map2D& M, Circulations* beside, Int_t& regions,
                            VoidedPixels* voided)
{
   const bool itself = &V == &self;
   if (!PlainCopy(self, V) || !SameBinCounts(V, M) || (!itself && !CopyAllButPixels(V, self))) return false;
   const ConstPixels S = PixelsOf(V), K = PixelsOf(M);
   const Pixels T = PixelsOf(self);
   FieldRegions field(S, K);
   const LineBlocks& rows = field.Blocks();
   if (beside) beside->Begin(self, V, M);
   // Each block takes the next piece of work as it starts, beside's first: its first block sums
   // what its others make, which come before the labelling.
   const int first = beside ? beside->Blocks() : 0;
   std::atomic<int> pieces{0};
   ForEachBlock(first + rows.count, [&](int) {
      const int piece = pieces.fetch_add(1, std::memory_order_relaxed);
      if (piece < first) {
         beside->Run(piece);
         return;
      }
      const int b = piece - first;
      // The first and last blocks copy the outside ring's rows too.
      if (beside || itself) {
         field.Label(b);
      } else {
         MaskedRows(S, K, T, b == 0 ? 0 : rows.First(b), b == rows.count - 1 ? T.ny + 1 : rows.Last(b), {});
         field.LabelCopy(b, T);
      }
   });
   ContentsWritten(self, (long long)T.nx * T.ny);
   regions = field.Despeckle(self, 10, Doubled);
   if (itself) {
      if (regions == 1) field.Remove(T, {}, voided);
      return true;
   }
   const PixelBox kept = beside && regions == 1 ? beside->Written() : PixelBox();
   if (beside) ForEachPixelPassBlock(0, T.ny + 1, [&](int j0, int j1) { MaskedRows(S, K, T, j0, j1, kept); });
   field.Remove(T, kept);
   return true;
}

// Rows j0..j1 of T: S where K holds data, else +0, within the map; S itself in the outside
// ring. The pixels of kept are left as they are.
void MaskedRows(const ConstPixels& S, const ConstPixels& K, const Pixels& T, int j0, int j1, const PixelBox& kept)
{
   const int nx = T.nx, ny = T.ny;
   auto masked = [&](const double* v, const double* k, double* t, int i0, int i1) {
      for (int i = i0; i <= i1; ++i) t[i] = k[i] != 0 ? v[i] : 0.0;
   };
   for (int j = j0; j <= j1; ++j) {
      const double *v = S.Row(j), *k = K.Row(j);
      double* t = T.Row(j);
      if (j == 0 || j == ny + 1) {
         std::copy(v, v + nx + 2, t);
         continue;
      }
      t[0] = v[0];
      t[nx + 1] = v[nx + 1];
      if (kept.HoldsRow(j)) {
         masked(v, k, t, 1, kept.i0 - 1);
         masked(v, k, t, kept.i1 + 1, nx);
      } else {
         masked(v, k, t, 1, nx);
      }
   }
}

// What m.Reset("") does (TH2D::Reset: the histogram's reset, then every bin 0), with the
// bins zeroed over ROOT's pool in blocks.
void ResetContents(Map2D& m)
{
   const Pixels P = PixelsOf(m);
   ForEachPixelPassBlock(0, P.ny + 1, [&](int j0, int j1) { std::fill(P.Row(j0), P.Row(j1 + 1), 0.0); });
   m.TH2::Reset("");
}

} // namespace
