// Whole-map work on the framework's histogram storage: the pixel array and the statistics
// set, copied or reset in bulk instead of bin by bin through virtual calls, with the same
// outcome.
#ifndef MAP2D_DETAIL_HISTOGRAMSTORAGE_H
#define MAP2D_DETAIL_HISTOGRAMSTORAGE_H

class Map2D;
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
// h.Fill(z) for every data pixel z of map, column by column, done in bulk for a plain TH1D of
// equal bins (no entry buffer, no extending axis) over a map of finite values; returns
// false, having done nothing, for anything else.
bool FillInBulk(TH1D& h, const TH2D& map);
// What m.ResetStats() leaves (the statistics recomputed from the contents, entries |sum w|),
// computed over the pixel array for a plain map without bin errors, entry buffer, axis
// ranges or labels; any other map goes through ResetStats.
void ResetStatsInBulk(Map2D& m);
// Frees the pixel arrays this thread keeps for reuse.
void ReleaseSpareArrays();

} // namespace Map2DDetail

#endif
