// The library's own work and result maps: making them, taking another map's grid into a map
// while keeping its identity, and deleting them.
#ifndef MAP2D_DETAIL_MAPBUILDERS_H
#define MAP2D_DETAIL_MAPBUILDERS_H

#include "Grid.h"

#include "Map2D.h"

#include <TAxis.h>

#include <cmath>

namespace Map2DDetail {

// ---- Frames of given limits ------------------------------------------------------------------
// A histogram's constructor sets its axes through TAxis::Set, which writes an error line of
// ROOT's own for limits that are not finite. Limits that a map already holds (NaN or
// infinite ones included) are given to a new frame silently: built with 0 and 1 in place of
// a pair that is not finite, then set with TAxis::SetLimits.
struct FrameLimits {
   double lo, hi;
   bool finite;
   FrameLimits(double lo_, double hi_) : lo(lo_), hi(hi_), finite(std::isfinite(lo_) && std::isfinite(hi_)) {}
   double BuildLo() const { return finite ? lo : 0.0; }
   double BuildHi() const { return finite ? hi : 1.0; }
   void SetOn(TAxis& axis) const
   {
      if (!finite) axis.SetLimits(lo, hi);
   }
};

// ---- Assignment keeping the map's identity ---------------------------------------------------
// The histogram assignment (binning, axes, contents, statistics) that keeps the target's own
// name, title and directory: the plain assignment renames the caller's map after the source,
// so that two maps share a name, and moves it into the current directory (or out of every
// directory when histograms join none). Between maps of equal size the pixels are copied into
// the target's own array.
void AssignGridKeepingName(TH2D& target, const TH2D& source);
// Registers h in the current directory when histograms join one (TH1::AddDirectory), beside
// any object of the same name already there.
void RegisterInCurrentDirectory(TH1& h);
// What target = result makes, keeping target's directory, with result's pixels copied in bulk
// into target's own array (a pointer to it, or a view on it, stays valid) instead of bin by
// bin.
void TakeContents(Map2D& target, Map2D& result);
// Voids in every bin of P but pixels iFirst..iLast x jFirst..jLast, outside ring included.
void ClearOutside(const Pixels& P, int iFirst, int iLast, int jFirst, int jLast);
// AssignGridKeepingName(target, source) followed by target.Reset(""), for a caller that
// writes pixels 1..columns x 1..rows itself next: only the others are made voids, those
// hold whatever their memory held (all voids where the map holds an entry buffer).
void AssignForOverwriteKeepingName(TH2D& target, const TH2D& source, int columns, int rows);

// ---- Work and result maps --------------------------------------------------------------------
// The maps below are the library's own work and result maps: made in no directory, so that
// they never replace, or are found in place of, an object of the user's.
//
// What new Map2D(h) makes, registered in no directory.
Map2D* NewDetachedCopy(const TH2D& h);
// What new Map2D(m) followed by Reset("") makes: same name, title, grid and attributes,
// every pixel void, no statistics.
Map2D* NewEmptyLike(const Map2D& m);
// NewEmptyLike(m) for a caller that writes every pixel 1..nx x 1..ny next: only the outside
// ring is made voids, the pixels inside hold whatever their memory held.
Map2D* NewLikeForOverwrite(const Map2D& m);
// What new Map2D(m) makes, with the pixels copied in bulk.
Map2D* NewCopyOf(const Map2D& m);
// What new Map2D(h) makes for a histogram h whose bins all hold 0, with the pixel array taken
// from those kept for reuse (see DeleteWorkMap) where one fits, zeroed.
Map2D* NewZeroedLike(const TH2D& h);
// Deletes a work or result map that the library made, keeping its pixel array for the next
// map of its size.
void DeleteWorkMap(Map2D* m);

} // namespace Map2DDetail

#endif
