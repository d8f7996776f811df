// The speed layer's paths (see HistogramStorage.h for the rule they obey): whole-map copies,
// fills, divisions and statistics over the framework's histogram storage, and the per-thread
// spare pixel arrays.
#include "HistogramStorage.h"
#include "BinValues.h"

#include "Map2D.h"
#include "Checks.h"
#include "Grid.h"
#include "Lanes.h"
#include "MapBuilders.h"
#include "Sample.h"
#include "Threads.h"

#include <TDirectory.h>
#include <TH1D.h>
#include <TList.h>
#include <TMath.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>
#include <vector>

namespace Map2DDetail {

namespace {
// The framework's protected histogram fields, reached through member pointers taken in a
// derived class (the one way C++ allows outside the class tree's own members).
struct HistogramFields : TH2D {
   static constexpr Int_t TH1::*Ncells = &HistogramFields::fNcells;
   static constexpr Short_t TH1::*BarOffset = &HistogramFields::fBarOffset;
   static constexpr Short_t TH1::*BarWidth = &HistogramFields::fBarWidth;
   static constexpr Double_t TH1::*Entries = &HistogramFields::fEntries;
   static constexpr Double_t TH1::*Tsumw = &HistogramFields::fTsumw;
   static constexpr Double_t TH1::*Tsumw2 = &HistogramFields::fTsumw2;
   static constexpr Double_t TH1::*Tsumwx = &HistogramFields::fTsumwx;
   static constexpr Double_t TH1::*Tsumwx2 = &HistogramFields::fTsumwx2;
   static constexpr Double_t TH1::*Maximum = &HistogramFields::fMaximum;
   static constexpr Double_t TH1::*Minimum = &HistogramFields::fMinimum;
   static constexpr Double_t TH1::*NormFactor = &HistogramFields::fNormFactor;
   static constexpr TArrayD TH1::*Contour = &HistogramFields::fContour;
   static constexpr TArrayD TH1::*Sumw2 = &HistogramFields::fSumw2;
   static constexpr TString TH1::*Option = &HistogramFields::fOption;
   static constexpr Int_t TH1::*BufferSize = &HistogramFields::fBufferSize;
   static constexpr Double_t* TH1::*Buffer = &HistogramFields::fBuffer;
   static constexpr TDirectory* TH1::*Directory = &HistogramFields::fDirectory;
   static constexpr Int_t TH1::*Dimension = &HistogramFields::fDimension;
   static constexpr TH1::EBinErrorOpt TH1::*BinStatErrOpt = &HistogramFields::fBinStatErrOpt;
   static constexpr Double_t TH2::*Scalefactor = &HistogramFields::fScalefactor;
   static constexpr Double_t TH2::*Tsumwy = &HistogramFields::fTsumwy;
   static constexpr Double_t TH2::*Tsumwy2 = &HistogramFields::fTsumwy2;
   static constexpr Double_t TH2::*Tsumwxy = &HistogramFields::fTsumwxy;
   static constexpr Bool_t (TH1::*StatOverflowsBehaviour)() const = &HistogramFields::GetStatOverflowsBehaviour;
};

double* TakeSpare(Int_t n);
void KeepSpare(double* pixels, Int_t n);
void ReleaseSpares();
void CopyAxis(const TAxis& from, TAxis& to, TH1& parent);
// The sums of the statistics (sum w, w x, w x^2, w y, w y^2, w x y) over the counted bins and
// the sum of every bin, over some rows of a map.
struct StatisticsSums {
   double s0 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, all = 0;
   void Add(const StatisticsSums& o)
   {
      s0 += o.s0;
      s2 += o.s2;
      s3 += o.s3;
      s4 += o.s4;
      s5 += o.s5;
      s6 += o.s6;
      all += o.all;
   }
};
// The sums over rows j0..j1 of P, the bins x0..x1 x y0..y1 counted, xc the columns' centres.
StatisticsSums StatisticsOfRows(const ConstPixels& P, const double* xc, const TAxis& ay, int j0, int j1, int x0, int x1,
                                 int y0, int y1);
// The blocks of rows whose sums one task of ResetStatsInBulk takes, as many at once as the
// lanes hold.
constexpr int kStatisticsBlocksPerTask = 4;
void StatisticsOfBlocks(const ConstPixels& P, const double* xc, const TAxis& ay, const LineBlocks& blocks, int b0,
                        int x0, int x1, int y0, int y1, StatisticsSums* sums);
enum class EntriesRule { kCountedMagnitude, kAllBins, kAllBinsMagnitude, kUnknown };
EntriesRule EntriesRuleOfResetStats();
double EntriesBy(EntriesRule rule, double counted, double all, bool overflowsCount);
bool CentresMapOntoThemselves(int n, double wPixel, double low, double high);
constexpr int kRowsPerBlock = 64;
} // namespace

const std::vector<HandledMember>& HandledMembers()
{
   using R = MemberRole;
   static const std::vector<HandledMember> members = {
      {"TH1", "fNcells", R::kCopied},
      {"TH1", "fXaxis", R::kCopied},
      {"TH1", "fYaxis", R::kCopied},
      {"TH1", "fZaxis", R::kCopied},
      {"TH1", "fBarOffset", R::kCopied},
      {"TH1", "fBarWidth", R::kCopied},
      {"TH1", "fEntries", R::kCopied},
      {"TH1", "fTsumw", R::kCopied},
      {"TH1", "fTsumw2", R::kCopied},
      {"TH1", "fTsumwx", R::kCopied},
      {"TH1", "fTsumwx2", R::kCopied},
      {"TH1", "fMaximum", R::kCopied},
      {"TH1", "fMinimum", R::kCopied},
      {"TH1", "fNormFactor", R::kCopied},
      {"TH1", "fContour", R::kCopied},
      {"TH1", "fSumw2", R::kCopied},
      {"TH1", "fOption", R::kCopied},
      {"TH1", "fFunctions", R::kKept},
      {"TH1", "fBufferSize", R::kCopied},
      {"TH1", "fBuffer", R::kDeclined},
      {"TH1", "fDirectory", R::kKept},
      {"TH1", "fDimension", R::kCopied},
      {"TH1", "fIntegral", R::kCache},
      {"TH1", "fPainter", R::kCache},
      {"TH1", "fBinStatErrOpt", R::kCopied},
      {"TH1", "fStatOverflows", R::kKept},
      {"TH1", "fgBufferSize", R::kClassWide},
      {"TH1", "fgAddDirectory", R::kClassWide},
      {"TH1", "fgStatOverflows", R::kClassWide},
      {"TH1", "fgDefaultSumw2", R::kClassWide},
      {"TH2", "fScalefactor", R::kCopied},
      {"TH2", "fTsumwy", R::kCopied},
      {"TH2", "fTsumwy2", R::kCopied},
      {"TH2", "fTsumwxy", R::kCopied},
      {"TArrayD", "fArray", R::kPixels},
      {"TArray", "fN", R::kPixels},
   };
   return members;
}

bool CopyAllButPixels(const TH2D& from, TH2D& to)
{
   using F = HistogramFields;
   if (&from == &to) return true;
   if (from.*F::Buffer || to.*F::Buffer) return false;
   // The object's bits and identifier as the histogram assignment copies them; the name, title
   // and directory stay to's own, so that the directory's list (hashed by name) is never
   // touched.
   from.TObject::Copy(to);
   to.*F::Dimension = from.*F::Dimension;
   to.*F::NormFactor = from.*F::NormFactor;
   to.*F::Ncells = from.*F::Ncells;
   to.*F::BarOffset = from.*F::BarOffset;
   to.*F::BarWidth = from.*F::BarWidth;
   to.*F::Option = from.*F::Option;
   to.*F::BinStatErrOpt = from.*F::BinStatErrOpt;
   to.*F::BufferSize = from.*F::BufferSize;
   const Int_t n = from.*F::Ncells;
   if (to.GetSize() != n) SetPixelStorage(to, n, true);
   to.*F::Entries = from.*F::Entries;
   to.*F::Tsumw = from.*F::Tsumw;
   to.*F::Tsumw2 = from.*F::Tsumw2;
   to.*F::Tsumwx = from.*F::Tsumwx;
   to.*F::Tsumwx2 = from.*F::Tsumwx2;
   to.*F::Maximum = from.*F::Maximum;
   to.*F::Minimum = from.*F::Minimum;
   from.TAttLine::Copy(to);
   from.TAttFill::Copy(to);
   from.TAttMarker::Copy(to);
   CopyAxis(*from.GetXaxis(), *to.GetXaxis(), to);
   CopyAxis(*from.GetYaxis(), *to.GetYaxis(), to);
   CopyAxis(*from.GetZaxis(), *to.GetZaxis(), to);
   (from.*F::Contour).Copy(to.*F::Contour);
   (from.*F::Sumw2).Copy(to.*F::Sumw2);
   to.*F::Scalefactor = from.*F::Scalefactor;
   to.*F::Tsumwy = from.*F::Tsumwy;
   to.*F::Tsumwy2 = from.*F::Tsumwy2;
   to.*F::Tsumwxy = from.*F::Tsumwxy;
   return true;
}

void ResultWrittenInPlace(TH2D& m, long long writes)
{
   using F = HistogramFields;
   // What a cleared result map (the histogram part of Reset) carries into the map once every
   // pixel has been written: bin errors zeroed, contour levels gone, statistics to be
   // recomputed, one entry per write.
   if (m.GetSumw2N()) m.GetSumw2()->Reset();
   (m.*F::Contour).Set(0);
   Double_t zero[TH1::kNstat] = {0};
   m.PutStats(zero);
   m.SetEntries(double(writes));
}

bool FillInBulk(TH1D& h, const TH2D& map)
{
   using F = HistogramFields;
   const TAxis* axis = h.GetXaxis();
   const bool plain = typeid(h) == typeid(TH1D) && !h.GetBuffer() && !axis->CanExtend() && axis->GetXbins()->fN == 0 &&
                      axis->GetNbins() >= 1 && h.*F::Entries == 0;
   if (!plain) return false;
   // What Fill(z) does for each data value: the entry, the bin, its content and squared
   // weight, and the sums, which leave out the underflow and overflow unless the histogram
   // counts them. The histogram holds no entries, so adding the counts gives what as many
   // Fill calls would.
   const int nbins = axis->GetNbins();
   BinnedValues v;
   if (!BinDataValues(PixelsOf(map), nbins, axis->GetXmin(), axis->GetXmax(), (h.*F::StatOverflowsBehaviour)(), v))
      return false;
   double* contents = h.GetArray();
   double* squares = h.GetSumw2N() ? h.GetSumw2()->GetArray() : nullptr;
   for (int bin = 0; bin <= nbins + 1; ++bin) {
      contents[bin] += v.counts[bin];
      if (squares) squares[bin] += v.counts[bin];
   }
   h.*F::Entries += v.entries;
   h.*F::Tsumw += v.counted;
   h.*F::Tsumw2 += v.counted;
   h.*F::Tsumwx += v.sum;
   h.*F::Tsumwx2 += v.squares;
   return true;
}

void ResetStatsInBulk(Map2D& m)
{
   const TAxis *ax = m.GetXaxis(), *ay = m.GetYaxis();
   const bool plain = typeid(m) == typeid(Map2D) && m.GetSumw2N() == 0 && m.GetBufferSize() == 0 &&
                      !ax->TestBit(TAxis::kAxisRange) && !ay->TestBit(TAxis::kAxisRange) &&
                      !const_cast<TAxis*>(ax)->GetLabels() && !const_cast<TAxis*>(ay)->GetLabels();
   const EntriesRule entriesRule = EntriesRuleOfResetStats();
   if (!plain || entriesRule == EntriesRule::kUnknown) {
      m.ResetStats();
      return;
   }
   const ConstPixels P = PixelsOf(static_cast<const Map2D&>(m));
   int x0 = 1, x1 = P.nx, y0 = 1, y1 = P.ny;
   const bool overflowsCount = (m.*HistogramFields::StatOverflowsBehaviour)();
   if (overflowsCount) {
      x0 = 0;
      x1 = P.nx + 1;
      y0 = 0;
      y1 = P.ny + 1;
   }
   // GetBinCenter, as the framework's statistics loop computes the centres.
   std::vector<double> xc(P.nx + 2);
   for (int i = x0; i <= x1; ++i) xc[i] = ax->GetBinCenter(i);
   // The sums of the framework's statistics loop, in its order within each block of rows (rows,
   // then columns), the blocks fixed by the map's size (LineBlocks) and added up one after the
   // other, so that the threads share the rows and the bits never depend on their number.
   // Without bin errors a bin's squared error is its content, so its second sum is the first
   // one. The sum of every bin, outside ring included, in bin order (the framework's
   // GetSumOfAllWeights(true)), for the entries where ROOT's rule takes it: the same walk
   // through the array, so it is taken in the same loop, as one more independent chain of
   // additions.
   const LineBlocks blocks(0, P.ny + 1, LinesPerBlock(P.stride));
   std::vector<StatisticsSums> inBlock(blocks.count);
   const int tasks = (blocks.count + kStatisticsBlocksPerTask - 1) / kStatisticsBlocksPerTask;
   ForEachBlock(tasks, [&](int task) {
      StatisticsOfBlocks(P, xc.data(), *ay, blocks, task * kStatisticsBlocksPerTask, x0, x1, y0, y1, inBlock.data());
   });
   StatisticsSums t = inBlock[0];
   for (int b = 1; b < blocks.count; ++b) t.Add(inBlock[b]);
   Double_t stats[TH1::kNstat] = {t.s0, t.s0, t.s2, t.s3, t.s4, t.s5, t.s6};
   m.PutStats(stats);
   m.SetEntries(EntriesBy(entriesRule, t.s0, t.all, overflowsCount));
}

void DivideByMask(Map2D& map, Map2D& mask)
{
   const bool plain = typeid(map) == typeid(Map2D) && typeid(mask) == typeid(Map2D) && map.GetSumw2N() == 0 &&
                      mask.GetSumw2N() == 0 && map.GetBufferSize() == 0 && mask.GetBufferSize() == 0;
   if (!plain) {
      map.Divide(&mask);
      return;
   }
   const ConstPixels D = PixelsOf(static_cast<const Map2D&>(mask));
   const Pixels Z = PixelsOf(map);
   // Fixed blocks of rows, whatever the number of threads; each bin depends on itself alone.
   const int rows = Z.ny + 2, blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
   ForEachBlock(blocks, [&](int b) {
      const std::size_t begin = std::size_t(Z.stride) * (b * kRowsPerBlock);
      const std::size_t end = std::size_t(Z.stride) * std::min(rows, (b + 1) * kRowsPerBlock);
      const double* d = D.Row(0);
      double* z = Z.Row(0);
      for (std::size_t k = begin; k < end; ++k) z[k] = d[k] != 0 ? z[k] / d[k] : 0.0;
   });
   ResetStatsInBulk(map);
}

bool ScalingIsExact(Map2D& m)
{
   if (typeid(m) != typeid(Map2D) || m.GetSumw2N() != 0 || m.GetBufferSize() != 0 || m.GetContour() != 0) return false;
   const TList* functions = m.GetListOfFunctions();
   if (functions && functions->GetSize() != 0) return false;
   const Grid g(m);
   return CentresMapOntoThemselves(g.nx, g.wx, g.xmin, g.xmax) && CentresMapOntoThemselves(g.ny, g.wy, g.ymin, g.ymax);
}

void ScaledLikeRescale(Map2D& m)
{
   const Pixels P = PixelsOf(m);
   ClearOutside(P, 1, P.nx, 1, P.ny);
   Double_t zero[TH1::kNstat] = {0};
   m.PutStats(zero);
   m.SetEntries(double((long long)P.nx * P.ny));
}

void AssignOutsideDirectories(TH2D& target, const TH2D& source)
{
   using F = HistogramFields;
   // The assignment would take the target out of its directory's list and add it to the
   // current directory's, replacing any object of the same name there. The framework is told
   // instead that the target belongs nowhere while it copies, with no current directory.
   TDirectory* home = target.*F::Directory;
   target.*F::Directory = nullptr;
   {
      TDirectory::TContext outside(nullptr);
      target = source;
   }
   target.*F::Directory = home;
}

void JoinDirectory(TH1& h, TDirectory* directory)
{
   h.GetListOfFunctions()->UseRWLock();
   directory->Append(&h, kFALSE);
   h.*HistogramFields::Directory = directory;
}

bool SpreadSingleBin(TH2D& h, Int_t nx, Int_t ny)
{
   using F = HistogramFields;
   TAxis *ax = h.GetXaxis(), *ay = h.GetYaxis();
   const long long cells = (long long)(nx + 2LL) * (ny + 2LL);
   const bool single = ax->GetNbins() == 1 && ay->GetNbins() == 1 && ax->GetXbins()->fN == 0 &&
                       ay->GetXbins()->fN == 0 && !(h.*F::Buffer) && h.*F::Entries == 0 && h.*F::Ncells == 9;
   if (!single || nx < 1 || ny < 1 || cells > std::numeric_limits<Int_t>::max()) return false;
   // The constructor's axes (TAxis::Set), cell count, zeros and, where histograms get bin errors
   // by default, their zeros.
   ax->Set(nx, ax->GetXmin(), ax->GetXmax());
   ay->Set(ny, ay->GetXmin(), ay->GetXmax());
   h.*F::Ncells = Int_t(cells);
   SetPixelStorage(h, Int_t(cells), true);
   if ((h.*F::Sumw2).fN) (h.*F::Sumw2).Set(Int_t(cells));
   return true;
}

void SetPixelStorage(TH2D& h, Int_t n, bool zeroed)
{
   // (Fresh memory is not offered transparent huge pages: the kernel may then stall the first
   // touch to compact memory, which made first calls several times slower, while repeated
   // calls reuse kept arrays anyway.)
   TArrayD& array = h;
   double* pixels = TakeSpare(n);
   if (!pixels) pixels = new double[n];
   if (zeroed) ZeroValues(pixels, size_t(n));
   delete[] array.fArray;
   array.fArray = pixels;
   array.fN = n;
}

void KeepPixelStorage(TH2D& h)
{
   TArrayD& pixels = h;
   if (pixels.fArray) KeepSpare(pixels.fArray, pixels.fN);
   pixels.fArray = nullptr;
   pixels.fN = 0;
}

void ReleaseSpareArrays()
{
   ReleaseSpares();
}

ScratchValues::ScratchValues(Int_t n) : data_(nullptr), n_(n)
{
   if (n <= 0) return;
   data_ = TakeSpare(n);
   if (!data_) data_ = new double[n];
}

ScratchValues::~ScratchValues()
{
   if (data_) KeepSpare(data_, n_);
}

namespace {

// Pixel arrays that the library's own work and result maps gave up when they were deleted,
// kept per thread for the next map of the same size: repeated operations on a large map
// then reuse warm memory instead of faulting in and clearing fresh pages on every call. At
// most three arrays per thread (a rotation tilted about both axes holds three maps of its
// size at once; a pass of FillVoids makes two work maps) and 128 MB for all threads together
// are kept; arrays of less than 1 MB are not worth keeping. A thread's arrays are freed when
// it ends, or by Release.
class SpareArrays {
public:
   static constexpr size_t kSmallest = size_t(1) << 17, kLargestTotal = size_t(1) << 24; // values
   static constexpr int kSlots = 3;
   ~SpareArrays() { Release(); }
   // Takes ownership of pixels (n values) into a free slot, or in place of the oldest spare
   // when every slot holds one.
   void Keep(double* pixels, Int_t n)
   {
      if (size_t(n) < kSmallest || size_t(n) > kLargestTotal / 2) {
         delete[] pixels;
         return;
      }
      Spare* slot = &spares_[0];
      for (Spare& s : spares_) {
         if (!s.pixels) {
            slot = &s;
            break;
         }
         if (s.age < slot->age) slot = &s;
      }
      Drop(*slot);
      if (keptByAll_.fetch_add(size_t(n)) + size_t(n) > kLargestTotal) { // over the bound for all threads
         keptByAll_.fetch_sub(size_t(n));
         delete[] pixels;
         return;
      }
      *slot = Spare{pixels, n, ++kept_};
   }
   // An array of n values (contents left from its last use), or nullptr.
   double* Take(Int_t n)
   {
      for (Spare& s : spares_) {
         if (s.pixels && s.n == n) {
            double* pixels = s.pixels;
            keptByAll_.fetch_sub(size_t(n));
            s = Spare{};
            return pixels;
         }
      }
      return nullptr;
   }
   void Release()
   {
      for (Spare& s : spares_) Drop(s);
   }

private:
   struct Spare {
      double* pixels = nullptr;
      Int_t n = 0;
      unsigned long age = 0; // the count of arrays kept when this one was
   };
   static void Drop(Spare& s)
   {
      if (!s.pixels) return;
      delete[] s.pixels;
      keptByAll_.fetch_sub(size_t(s.n));
      s = Spare{};
   }
   Spare spares_[kSlots];
   unsigned long kept_ = 0;
   static std::atomic<size_t> keptByAll_; // values kept by every thread's spares
};

std::atomic<size_t> SpareArrays::keptByAll_{0};

thread_local SpareArrays tSpareArrays;

double* TakeSpare(Int_t n)
{
   return tSpareArrays.Take(n);
}

void KeepSpare(double* pixels, Int_t n)
{
   tSpareArrays.Keep(pixels, n);
}

void ReleaseSpares()
{
   tSpareArrays.Release();
}

StatisticsSums StatisticsOfRows(const ConstPixels& P, const double* xc, const TAxis& ay, int j0, int j1, int x0, int x1,
                                 int y0, int y1)
{
   StatisticsSums s;
   const auto addAll = [&s](const double* from, const double* to) {
      for (const double* c = from; c < to; ++c) s.all += *c;
   };
   for (int j = j0; j <= j1; ++j) {
      const double* row = P.Row(j);
      if (j < y0 || j > y1) {
         addAll(row, row + P.nx + 2);
         continue;
      }
      const double y = ay.GetBinCenter(j);
      addAll(row, row + x0);
      for (int i = x0; i <= x1; ++i) {
         const double w = row[i], x = xc[i];
         const double wx = w * x, wy = w * y;
         s.s0 += w;
         s.all += w;
         s.s2 += wx;
         s.s3 += wx * x;
         s.s4 += wy;
         s.s5 += wy * y;
         s.s6 += wx * y;
      }
      addAll(row + x1 + 1, row + P.nx + 2);
   }
   return s;
}

// The sums of the blocks b0 .. b0 + L::N - 1 at once, lane k holding block b0 + k, each block
// perBlock rows within y0..y1: every lane does StatisticsOfRows' operations in its order, so
// each block's sums have its bits.
template <class L>
void StatisticsOfBlockLanes(const ConstPixels& P, const double* xc, const TAxis& ay, const LineBlocks& blocks, int b0,
                            int x0, int x1, StatisticsSums* sums)
{
   using D = typename L::D;
   constexpr int N = L::N;
   D s0 = L::Splat(0), s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, all = s0;
   const double* row[N];
   double centres[N];
   // Bin i of each lane's row.
   const auto at = [&row](int i) {
      D v;
      for (int k = 0; k < N; ++k) v[k] = row[k][i];
      return v;
   };
   for (int r = 0; r < blocks.perBlock; ++r) {
      for (int k = 0; k < N; ++k) {
         const int j = blocks.First(b0 + k) + r;
         row[k] = P.Row(j);
         centres[k] = ay.GetBinCenter(j);
      }
      const D y = L::Load(centres);
      const auto add = [&](D w, double xi) {
         const D x = L::Splat(xi), wx = w * x, wy = w * y;
         s0 += w;
         all += w;
         s2 += wx;
         s3 += wx * x;
         s4 += wy;
         s5 += wy * y;
         s6 += wx * y;
      };
      for (int i = 0; i < x0; ++i) all += at(i);
      int i = x0;
      for (; i + N <= x1 + 1; i += N) {
         D w[N];
         for (int k = 0; k < N; ++k) w[k] = L::Load(row[k] + i);
         L::Transpose(w);
         for (int q = 0; q < N; ++q) add(w[q], xc[i + q]);
      }
      for (; i <= x1; ++i) add(at(i), xc[i]);
      for (int c = x1 + 1; c < P.nx + 2; ++c) all += at(c);
   }
   for (int k = 0; k < N; ++k) {
      StatisticsSums& s = sums[b0 + k];
      s.s0 = s0[k];
      s.s2 = s2[k];
      s.s3 = s3[k];
      s.s4 = s4[k];
      s.s5 = s5[k];
      s.s6 = s6[k];
      s.all = all[k];
   }
}

// The sums of blocks b0 .. b0 + kStatisticsBlocksPerTask - 1 (those there are) into sums[b]:
// as many at once as the lanes hold where they are whole blocks of counted rows, the others
// one by one.
void StatisticsOfBlocks(const ConstPixels& P, const double* xc, const TAxis& ay, const LineBlocks& blocks, int b0,
                        int x0, int x1, int y0, int y1, StatisticsSums* sums)
{
   const int end = std::min(blocks.count, b0 + kStatisticsBlocksPerTask);
   const auto lanesTake = [&](int b, int n) {
      if (b + n > end) return false;
      for (int k = b; k < b + n; ++k)
         if (blocks.First(k) < y0 || blocks.Last(k) > y1 || blocks.Last(k) - blocks.First(k) + 1 != blocks.perBlock)
            return false;
      return true;
   };
   WithLanes([&](auto lanes) {
      using L = decltype(lanes);
      for (int b = b0; b < end;) {
         if (lanesTake(b, L::N)) {
            StatisticsOfBlockLanes<L>(P, xc, ay, blocks, b, x0, x1, sums);
            b += L::N;
         } else {
            sums[b] = StatisticsOfRows(P, xc, ay, blocks.First(b), blocks.Last(b), x0, x1, y0, y1);
            ++b;
         }
      }
   });
}

void CopyAxis(const TAxis& from, TAxis& to, TH1& parent)
{
   from.Copy(to);
   to.SetParent(&parent);
}

// How ResetStats sets the entries of a histogram without bin errors, from the sum of the bins
// its statistics count and the sum of every bin, outside ring included. ROOT releases differ
// (6.38 takes the magnitude of the first, 6.40 the second, its magnitude when the outside ring
// is counted), so the rule of the ROOT this library runs with is found by asking it.

double EntriesBy(EntriesRule rule, double counted, double all, bool overflowsCount)
{
   switch (rule) {
   case EntriesRule::kCountedMagnitude: return TMath::Abs(counted);
   case EntriesRule::kAllBins: return overflowsCount ? TMath::Abs(all) : all;
   case EntriesRule::kAllBinsMagnitude: return TMath::Abs(all);
   case EntriesRule::kUnknown: break;
   }
   return 0;
}

// The rule that gives ResetStats' entries on small histograms whose sums tell the rules apart
// (exact in binary, so the order of the additions does not matter); kUnknown when none does.
EntriesRule RunningEntriesRule()
{
   struct Probe {
      double inside, corner, outside;
   };
   const Probe probes[] = {{1.5, -4, 2}, {1.5, 4, 2}, {-1.5, 0, -2}, {1.5, 0, -2}};
   const EntriesRule rules[] = {EntriesRule::kCountedMagnitude, EntriesRule::kAllBins, EntriesRule::kAllBinsMagnitude};
   bool fits[3] = {true, true, true};
   for (const Probe& p : probes) {
      for (const bool overflowsCount : {false, true}) {
         TH2D h; // made by the default constructor: registered in no directory
         h.SetBins(2, 0, 1, 2, 0, 1);
         h.SetBinContent(1, 1, p.inside);
         h.SetBinContent(2, 2, p.corner);
         h.SetBinContent(0, 1, p.outside);
         if (overflowsCount) h.SetStatOverflows(TH1::EStatOverflows::kConsider);
         h.SetEntries(7);
         h.ResetStats();
         Double_t stats[TH1::kNstat] = {0};
         h.GetStats(stats);
         const double all = p.inside + p.corner + p.outside, entries = h.GetEntries();
         for (int r = 0; r < 3; ++r) {
            const double ours = EntriesBy(rules[r], stats[0], all, overflowsCount);
            if (ours != entries || std::signbit(ours) != std::signbit(entries)) fits[r] = false;
         }
      }
   }
   for (int r = 0; r < 3; ++r)
      if (fits[r]) return rules[r];
   return EntriesRule::kUnknown;
}

EntriesRule EntriesRuleOfResetStats()
{
   static const EntriesRule rule = RunningEntriesRule();
   return rule;
}

// Whether the unit-factor position of every pixel centre along one axis, computed as rescale
// computes it, falls exactly on that centre: weight 1 on the pixel itself (0 on the last
// pixel's twin when it is the last).
bool CentresMapOntoThemselves(int n, double wPixel, double low, double high)
{
   const double centre = (low + high) / 2;
   for (int i = 1; i <= n; ++i) {
      const double xs = (PixelCentre(i, wPixel, low) - centre) / 1.0 + centre;
      const AxisStep s = Locate((xs - low) / wPixel, n);
      const bool exact =
         s.inside && s.k0 == i && ((i < n && s.k1 == i + 1 && s.w0 == 1.0) || (i == n && s.k1 == n && s.w0 == 0.0));
      if (!exact) return false;
   }
   return true;
}

} // namespace

} // namespace Map2DDetail
