// The names the operations give their short-lived work maps. Each work map is made in no
// directory, so an object of the user's may bear any of these names; Map2D::WorkMapNames()
// lists them for tools that keep their own maps clear of them.
#ifndef MAP2D_DETAIL_WORKMAPNAMES_H
#define MAP2D_DETAIL_WORKMAPNAMES_H

namespace Map2DDetail {
namespace WorkMapName {

inline constexpr const char kDataIndicator[] = "mask";      // Smear, FillVoids: 1 at data, 0 at voids
inline constexpr const char kNumerator[] = "numerator";     // a FillVoids pass: the smeared map
inline constexpr const char kDenominator[] = "denominator"; // a FillVoids pass: the smeared indicator
inline constexpr const char kSelf[] = "me";                 // GetSilhouette: the copy it walks round
inline constexpr const char kCorrection[] = "delta";        // PoissonIter: the sweep's corrections
inline constexpr const char kGreen[] = "G";                 // PoissonSolve: the Green's function

// Every work-map name, in the order Map2D::WorkMapNames() gives them. The five after the
// first named the smearing spot and its spectra, held in maps in earlier releases and in the
// transforms' buffers now; they stay on the list so that what keeps clear of it (the batch
// command's map names) does as before.
inline constexpr const char* kAll[] = {kDataIndicator, "spot",       "spotFFTr", "spotFFTi",  "mapFFTr", "mapFFTi",
                                       kNumerator,     kDenominator, kSelf,      kCorrection, kGreen};

} // namespace WorkMapName
} // namespace Map2DDetail

#endif
