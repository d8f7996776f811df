// A map's data values binned as a one-dimensional histogram's Fill bins them.
#ifndef MAP2D_DETAIL_BINVALUES_H
#define MAP2D_DETAIL_BINVALUES_H

#include "Grid.h"

#include <vector>

namespace Map2DDetail {

// The data values z of P binned as TH1D::Fill bins them in nbins equal bins over low..high
// (below low the underflow bin 0, from high on the overflow nbins + 1): counts per bin, and
// the entries, the count, sum and sum of squares of the values the statistics take (all but
// the under- and overflows, unless overflowsCount). The pixels are taken in blocks of
// kRowsPerValueBlock rows, column by column within a block, and the blocks' sums added in
// block order, so a map of up to that many rows gives the sums of a column-by-column fill
// and a taller one the same to round-off (see Map2D::Profile); the counts are exact. False,
// with nothing binned, when a data value is not finite.
constexpr int kRowsPerValueBlock = 32;
struct BinnedValues {
   std::vector<double> counts; // bins 0..nbins+1
   double entries = 0, counted = 0, sum = 0, squares = 0;
};
bool BinDataValues(const ConstPixels& P, int nbins, double low, double high, bool overflowsCount, BinnedValues& v);

} // namespace Map2DDetail

#endif
