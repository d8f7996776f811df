// The speed layer: the one place that reaches into the framework's histogram storage, the
// protected members of TH1 and TH2 and the pixel array's memory (TArrayD), to copy, fill,
// divide, rescale and reset whole maps in bulk instead of bin by bin through virtual calls.
//
// The rule every path here obeys: it leaves the histogram, member for member and bit for bit,
// as the plain sequence of the framework's public calls it stands for would leave it (named
// at each function), or it declines (returns false, or makes those calls itself) for any map
// where it cannot be sure of that: a subclass, bin errors, an entry buffer, attached
// functions, axis ranges or labels, as each function says. HandledMembers() lists every data
// member of the histogram classes and what this layer does with it; a test compares that
// list with the members the running ROOT has, so that a release adding one is caught.
#ifndef MAP2D_DETAIL_HISTOGRAMSTORAGE_H
#define MAP2D_DETAIL_HISTOGRAMSTORAGE_H

#include <RtypesCore.h>

#include <vector>

class Map2D;
class TDirectory;
class TH1;
class TH1D;
class TH2D;

namespace Map2DDetail {

// Everything the histogram assignment `to = from` sets except the pixels, the name, the title
// and the directory: binning, axes, attributes, options, statistics, the sums of squares and
// contour levels. to keeps its name, title and registration. to's pixels are left as they
// were when the sizes agree, else replaced by from's number of zeros. Returns false, and does
// nothing, for a map holding an entry buffer, which the caller then copies the usual way.
bool CopyAllButPixels(const TH2D& from, TH2D& to);
// After an operation has written every pixel of m itself (writes of them counted): what
// taking a cleared result map's contents leaves, with m's own pixel array kept.
void ResultWrittenInPlace(TH2D& m, long long writes);
// h.Fill(z) for every data pixel z of map, done in bulk for a plain TH1D of equal bins (no
// entry buffer, no extending axis) that holds no entries yet, over a map of finite values;
// returns false, having done nothing, for anything else. The values are taken as
// BinDataValues (BinValues.h) takes them.
bool FillInBulk(TH1D& h, const TH2D& map);
// What m.ResetStats() leaves (the statistics recomputed from the contents, entries |sum w|),
// computed over the pixel array for a plain map without bin errors, entry buffer, axis
// ranges or labels; any other map goes through ResetStats. The sums are taken in fixed blocks
// of rows (LineBlocks by the map's size), over ROOT's pool under implicit multithreading, and
// added up block after block: the same bits whatever the number of threads, and the
// framework's own bits on a map of one block (at most kLineBlockPixels bins with its outside
// ring). On a larger one each sum differs from the exact sum of its terms by at most
// (m + B + 2) 2^-53 times the sum of the terms' magnitudes (m bins in a block, B blocks; the
// 2 for the rounding of the products w x x and w x y), against (n + 2) 2^-53 for the
// framework's single pass over n bins.
void ResetStatsInBulk(Map2D& m);
// map.Divide(&mask) followed by nothing else, over the arrays for plain maps (no subclass, bin
// errors or entry buffer): c0/c1 in every bin, the outside ring included, 0 where c1 is 0,
// then ResetStatsInBulk. Other maps go through Divide.
void DivideByMask(Map2D& map, Map2D& mask);
// Whether m.Rescale(1, 1, s) would give exactly (v - 0) s + 0 per finite pixel and change
// nothing but what ScaledLikeRescale sets: a plain Map2D without bin errors, entry buffer,
// attached functions or contour levels, whose pixel centres map exactly onto themselves.
bool ScalingIsExact(Map2D& m);
// The rest of what Rescale(1, 1, s) leaves once the pixels hold v s: a void outside ring,
// statistics to be recomputed, and as many entries as pixels.
void ScaledLikeRescale(Map2D& m);

// ---- Registration ----------------------------------------------------------------------------
// target = source (the histogram assignment: binning, axes, contents, statistics, name and
// title), with target's registration untouched: it stays in its directory's list, at its place,
// and no object of the current directory is replaced; the caller puts back target's name.
void AssignOutsideDirectories(TH2D& target, const TH2D& source);
// Appends h to directory's list beside any object of the same name (SetDirectory would take
// that one out of the list) and records it as h's directory.
void JoinDirectory(TH1& h, TDirectory* directory);

// Gives h, a histogram of 1 x 1 fixed bins holding no entries and no entry buffer, as TH2D's
// constructor (or a copy of what it made) leaves one, nx x ny bins over the same limits: what
// the constructor given nx and ny would have made, its zeros written by ZeroValues (Threads.h)
// instead of in this thread. Returns false, having done nothing, for any other histogram.
bool SpreadSingleBin(TH2D& h, Int_t nx, Int_t ny);

// ---- Pixel arrays kept for reuse ---------------------------------------------------------
// Replaces h's pixel array by room for n values, zeros when zeroed and unspecified otherwise:
// an array this thread kept (KeepPixelStorage) of that size if there is one, else fresh memory.
void SetPixelStorage(TH2D& h, Int_t n, bool zeroed);
// Takes h's pixel array into this thread's spares, leaving h with none: for a work map about
// to be deleted.
void KeepPixelStorage(TH2D& h);
// Frees the pixel arrays this thread keeps for reuse.
void ReleaseSpareArrays();
// Room for n values (none for n = 0), unspecified, for one operation's scratch: an array this
// thread kept of that size if there is one, else fresh memory; kept for reuse in its turn
// when the scratch goes (in the thread that made it).
class ScratchValues {
public:
   explicit ScratchValues(Int_t n);
   ~ScratchValues();
   ScratchValues(const ScratchValues&) = delete;
   ScratchValues& operator=(const ScratchValues&) = delete;
   double* Data() const { return data_; }

private:
   double* data_;
   Int_t n_;
};

// ---- The members handled ------------------------------------------------------------------
// What the layer does with one data member of TH1, TH2, TH2D, TArrayD or TArray.
enum class MemberRole {
   kCopied,    // set from the source by CopyAllButPixels, as the assignment sets it
   kKept,      // never set from the source: the map's own directory and functions, and the
               // statistics' overflow rule, which the framework's copy leaves as well
   kPixels,    // the pixel array: copied, cleared or swapped in bulk
   kDeclined,  // a map holding one that is not empty goes the framework's way
   kCache,     // the framework's own cache or painter, rebuilt by it when needed
   kClassWide, // a static setting of the class, read through its public accessor
};
struct HandledMember {
   const char* owner; // the class that declares it
   const char* name;
   MemberRole role;
};
// Every data member, static ones included, that the histogram classes a map is made of declare
// (enumerators and the dictionary's own fgIsA aside).
const std::vector<HandledMember>& HandledMembers();

} // namespace Map2DDetail

#endif
