// Map2D: a map of a scalar z on a regular pixel grid, held in a TH2D.
//
// The histogram's x and y axes are the grid, each bin is a pixel (i = 1..nx, j = 1..ny) and
// the bin content is z there. A pixel holding exactly 0 is a void (no data); every other
// content, NaN included, is data. Nearly every operation honours voids.
//
// Pixel geometry: wx = (xmax - xmin)/nx, wy = (ymax - ymin)/ny; pixel i is centred at
// xmin + (i - 0.5) wx; the continuous pixel coordinate of x is u = (x - xmin)/wx (0 at the
// low edge, nx at the high edge). The underflow and overflow bins (the outside ring) hold 0
// and are read as voids by the resampling operations; no operation writes them.
//
// Messages: failures are never thrown. Each is one line on standard error,
//   "Error in Map2D::<operation> - <description>"  or  "Warning in Map2D::<operation> - ...",
// and the field solvers write "Map2D::<operation> error - ..." / "... warning - ...".
// An error ends the operation, which returns as documented (most often the map unchanged).
// ROOT's gErrorIgnoreLevel applies as to ROOT's own messages: above kWarning the warning
// lines are not written, above kError the error lines neither (the operations act the same).
//
// Axes and pixel array: a map whose axis was set anew after it was made (TAxis::Set, which
// leaves the pixel array of the old size) is refused by every operation, as this map or as
// any map passed in: "Error in Map2D::<operation> - <this map|Vx|...> does not match its
// axes: its pixel array holds N bins where nx x ny pixels need M (...)", nothing changed,
// the operation's failure value (0, false, this map, an unchanged copy, or Resize's map of
// one void pixel). SetBins changes axes and array together.
//
// Entry buffers: every operation fills the entries a map it takes holds in its buffer
// (TH1::SetBuffer) into the map's pixels first, and drops the buffer, as ROOT's own Add and
// Scale do. The operation then sees all of the map's entries, and no later Fill can refill
// the map from a buffer over the operation's result. This writes a map passed in as an input
// too: a map shared between threads must hold no buffer.
//
// Directories: every operation leaves each map it is given (this map and the maps passed in)
// in the directory it belongs to, at its place there and under its name, or in none if it
// belongs to none, whatever directory is current and whether TH1::AddDirectory is on.
//
// Work maps: the temporary maps of the operations are made in no directory. No object of the
// user's is ever replaced, deleted or renamed by them, whatever its name, and a map may bear
// any name. (Only copy, a protected helper, replaces an object registered under the name it
// is given, as documented there.)
//
// Pixel arrays: an operation never replaces the pixel array of a map it keeps. A pointer from
// GetArray(), or a numpy view on the pixels, taken before an operation stays valid and shows
// the result afterwards, as with the histogram assignment between maps of equal size. Only an
// operation that gives a map other bin counts (Add of two maps, Curl, TotalCurl, Divergence,
// Gradient taking another grid) gives it a new array, as SetBins does.
//
// Memory: between calls the library keeps, for the next call of the same size, spare pixel
// arrays of its own work maps and scratch (Despike's window sums among them; never an array a
// user can hold; at most 128 MB for all threads, a thread's freed when it ends) and the FFT
// plans and spectrum buffers (at most 80 MB): at most 208 MB whatever the number of threads.
// ReleaseCaches() frees them on demand.
//
// Threads: after ROOT::EnableThreadSafety(), every operation may run at the same time in any
// number of threads on distinct maps, and a map passed in as an input (Add's other map, Fill's
// source, Mask's mask, Correlation's map, the vector-field inputs, rho, masks) may be read by
// several of them at once; the results are those of a serial run, bit for bit. Two threads
// working on the same map, or one changing a map another reads, is the caller's to prevent, as
// with any histogram. The work maps are made in no directory; the maps and histograms handed
// out (Resize's, Profile's, TotalCurl's silhouette) join the current directory as any new
// histogram does, which every thread starts in (gROOT): threads that share one make new
// histograms join no directory (TH1::AddDirectory(kFALSE), as ROOT advises for histograms made
// in threads) or each work in a directory of its own.
//
// Implicit multithreading: when ROOT::IsImplicitMTEnabled(), Smear, smear and FillVoids share their
// transforms' passes (blocks of rows, then of columns) and their pixel-by-pixel passes over ROOT's
// own thread pool (Smear its statistics' sums too), and Despike its window sums, its tests against
// the windows as they stand at the start of each pass, the passes themselves (by strips of
// columns, settled strip after strip: the serial pass's bits) and its replacements, and Despeckle its
// labelling of blocks of rows (joined afterwards in this thread) and its removal; Gradient,
// Divergence, Curl, TotalCurl, GetSilhouette, Uncurl, PoissonIter, Mask and Add (one map and a
// factor) share their pixel-by-pixel passes, and LaplaceSolve and PoissonSolve the evaluation of
// the fitted solution (the sums Curl and Divergence return keep their fixed order, Curl's taken in
// one block while the others copy its columns and then label its field, and TotalCurl's walk along
// the periphery stays in the calling thread, while the silhouette's erosion floods blocks of rows
// in rounds); Level, Correlation, RemovePolynomial and HeightParameters their passes over
// the pixels, in fixed blocks of rows (of bands of columns in Correlation) whose sums are added up
// block after block (see each for the round-off this allows against one plain pass); Fill, Resize,
// Shift, Rescale, Rotate, Center and Profile (and the protected shift, rescale, rotateX, rotateY,
// rotateZ) their passes over blocks of rows (Profile's sums by the same rule; Rotate reads its
// pivot's rings in blocks too, and sums them in the calling thread in their walk order); every
// other operation, and all of them when it is off, run in the calling thread. The blocks are fixed
// by the map's size and each line is computed alone, so the results are the same bits whatever the
// number of threads, or with implicit multithreading off.
//
// TH2D's own Add and Fill overloads remain callable on a map beside the library's members of
// those names (see "The histogram's own overloads" below).
//
// Sizes: no operation makes a map of more than 2^27 pixels (1 GiB of doubles), nor a dense
// solver system of more than 2^27 elements; a request for more is refused with an error line.
#ifndef MAP2D_H
#define MAP2D_H

#include <TH2D.h>

#include <cstddef>
#include <string>
#include <vector>

class TH1D;

class Map2D : public TH2D {
public:
   /// The length of one unit of z in x-y units: a height difference dz spans dz*zunit2xy
   /// in the plane. Only the tilting rotations use it.
   static const Double_t zunit2xy;

   /// The most pixels of a map that an operation makes, and the most elements of a dense
   /// solver system: 2^27 (1 GiB of doubles). See Sizes above.
   static constexpr Long64_t kMaxPixels = 1LL << 27;

   /// An empty map (the framework's default histogram), statistics box off.
   Map2D();
   /// A copy of m: name, title, axes, contents and statistics; statistics box off.
   Map2D(const Map2D& m);
   /// A map that is a copy of any TH2D; statistics box off.
   Map2D(const TH2D& h);
   /// Copy assignment is the histogram's: name, title, axes, contents and statistics.
   Map2D& operator=(const Map2D& m) = default;
   virtual ~Map2D();

   // ---- Pixel-wise combination -------------------------------------------------------------

   /// Adds c times map to this map, pixel by pixel (voids count as 0; a sum of exactly 0 is a
   /// void). map may be this map. Maps with other bin counts (limits are not compared), or a
   /// null map, are refused with an error line and this map is left unchanged.
   virtual Map2D& Add(const Map2D* map, Double_t c = 1);

   /// Replaces this map by c1*map1 + c2*map2. If this map's bin counts differ from map1's it
   /// takes map1's grid (bin counts and limits; name and title stay); otherwise it keeps its
   /// own limits. map1 and map2 must have equal bin counts (else an error line, no change);
   /// a null map is refused with an error line.
   virtual Map2D& Add(const Map2D* map1, const Map2D* map2, Double_t c1 = 1, Double_t c2 = 1);

   /// Overlays map, resampled onto this grid by the void-aware bilinear sample at each pixel
   /// centre: pixels where the sample is data take it, the others keep their content. Any grid
   /// is accepted. Positions outside the source's area (u < 0, u > mx, v < 0, v > my, or not a
   /// number) sample as voids, so pixels that the source does not cover are left unchanged.
   /// From a map of identical binning (bin counts and limits exactly equal) the data pixels
   /// are copied exactly, as the sample at a pixel's own centre is. A null map: an error
   /// line, no change.
   virtual Map2D& Fill(const Map2D* map);

   /// Sets every pixel whose centre lies in the closed rectangle [xlow, xhigh] x [ylow, yhigh]
   /// to value, voids included (value 0 voids the rectangle). The default bounds cover the
   /// whole map; -inf and +inf work as bounds too.
   virtual Map2D& Flood(Double_t value, Double_t xlow = -(1.79769e+308), Double_t ylow = -(1.79769e+308),
                        Double_t xhigh = (1.79769e+308), Double_t yhigh = (1.79769e+308));

   /// Gives every void a value from the data around it by passes of void-aware Gaussian
   /// smoothing with a width growing by 1.5 each pass from the pixel diagonal, until every
   /// void of the start has data within reach (smeared data indicator above 1e-6) in one pass;
   /// voids filled earlier are recomputed in each pass. Data pixels are never written. The map
   /// is periodic, as for Smear, and a NaN or infinite data pixel makes every filled value NaN.
   /// A map without any data pixel, or without any void, is returned unchanged at once. Once
   /// the width has grown to 4 max(nx, ny) times its start (reached only when the pixels have
   /// zero size) the passes stop with a warning line and the voids out of reach stay void. A
   /// pixel size that is not finite, more than 2^27 pixels, or no FFT back-end: an error line,
   /// no change. The transforms are Smear's (FFTW's estimate): deterministic results. The
   /// columns of the spectrum where the Gaussian's spectrum along x is at most 2^-60 of its
   /// peak (most of them for a wide Gaussian) are taken as zeros: each smeared map moves by at
   /// most 2^-60 times the spot's mass times the sum of |z|, a 256th of an ulp of that product
   /// (the transforms' own round-off is about an ulp of it).
   virtual Map2D& FillVoids();

   /// Normalised Gaussian convolution that ignores voids: every pixel becomes the
   /// Gaussian-weighted mean of the data around it (the map is treated as periodic). The
   /// widths are standard deviations in axis units; a negative width acts as its magnitude
   /// and a width of 0 means no smearing along that axis (both 0: the map is left as it is).
   /// No threshold is applied: far from all data the result is a quotient of round-off. A NaN
   /// or infinite pixel makes the whole map NaN. The transforms (ROOT's TVirtualFFT, FFTW) are
   /// planned with FFTW's estimate ("ES", milliseconds), which picks its algorithm by rule,
   /// not by timing: the results are deterministic, the same bits in every run and process
   /// of one build for the same calls (a NaN's sign aside), whatever the number of threads.
   /// The 2-D transforms run as passes of 1-D transforms of the rows and columns, and the
   /// spot's spectrum is the product of its two axes' spectra: the result is the convolution
   /// to the transforms' round-off (about an ulp of the sum of |z| times the spot's mass). The
   /// plans and buffers are kept for later calls (see Memory); the map stays in its directory.
   /// The statistics are those ResetStats recomputes, summed in fixed blocks of rows added up
   /// in order: ResetStats' own bits on a map of up to 8192 bins with its outside ring, else
   /// within (m + B + 2) 2^-53 times the sum of the terms' magnitudes of the exact sums (m bins
   /// to a block, B blocks). Non-finite widths, a pixel size that is not finite, more than
   /// 2^27 pixels, or no FFT back-end: an error line, no change.
   virtual Map2D& Smear(double xsigma, double ysigma);

   /// Moves the content by dx along x and dy along y (any fraction of a pixel, void-aware
   /// bilinear blend) and adds dz to every data pixel (a result of exactly 0 is a void). Data
   /// leaving the grid is lost; uncovered pixels become voids. Non-finite arguments: an error
   /// line, no change.
   virtual Map2D& Shift(Double_t dx = 0, Double_t dy = 0, Double_t dz = 0);

   /// Shifts the map so that the unweighted centroid of its data pixels (over all but the
   /// last column and row) lands on the middle pixel ((n+1)/2 by integer division). Without
   /// data outside the last column and row the map is left unchanged.
   virtual Map2D& Center();

   /// Turns the map about its centre so that the line through the mean rows (whole numbers,
   /// by integer division) of its first and last data columns becomes parallel to x, through
   /// Rotate(0, 0, -angle). With data in fewer than two columns the map is left unchanged and
   /// a warning line is written.
   virtual Map2D& Level();

   /// Sets the display range (maximum and minimum) to the extremes of the data; no pixel
   /// changes. Without data the range is set to -1e300 .. +1e300 as found.
   virtual Map2D& Normalize();

   /// Turns the map as a surface: a tilt of theta about the horizontal axis set by phi (split
   /// into theta*cos(phi) about x and theta*sin(phi) about y, pivoting at the mean height
   /// near the centre), then a turn of psi about the vertical axis through the centre. Angles
   /// in radians, or degrees when degrees is not 0. Heights and lengths are related by
   /// zunit2xy. The pivot height is the centre pixel (nx/2, ny/2), then whole rings of data
   /// around it until a tenth of the data pixels are in (with fewer than 20 data pixels: the
   /// centre pixel alone, even a void). Positions brought in from outside the map are voids.
   /// A tilt whose heights shift by more than a pixel warns (once per call about x, once per
   /// pixel about y). Non-finite angles: an error line, no change.
   virtual Map2D& Rotate(Double_t phi = 0, Double_t theta = 0, Double_t psi = 0, Int_t degrees = 0);

   /// Stretches the content by sx along x and sy along y about the map's centre (a negative
   /// factor mirrors) and multiplies z by sz (voids stay voids; sz = 0 voids the map). Pixels
   /// whose source position falls outside the map become voids. A factor along x or y that is
   /// 0 or not finite, or a non-finite sz: an error line, no change.
   virtual Map2D& Rescale(Double_t sx = 1, Double_t sy = 1, Double_t sz = 1);

   /// Voids the pixels that map does not select (with neg 0: map's voids; otherwise map's data
   /// pixels) and, if value is not 0, sets the selected pixels to value. Other bin counts, or a
   /// null map: an error line, no change.
   virtual Map2D& Mask(const Map2D* map, Int_t neg = 0, Double_t value = 0);

   /// Returns a new map (owned by the caller) with this map's pixel size and title over the
   /// given region, filled from this map. With pixels 0 the bounds are coordinates and the
   /// span is rounded up to whole pixels (a span exceeding a whole number by under 0.001 pixel
   /// is not); otherwise they are this map's pixel numbers (xlow..xhigh inclusive). The name is
   /// this map's up to its last "_r", plus "_r<k>" with the first k not yet taken in the current
   /// directory. Bounds that give fewer than one pixel along an axis, are not finite, ask for
   /// more than 2^27 pixels or for edges beyond the largest double: an error line, and the new
   /// map has a single void pixel at the low corner of the requested region (at this map's low
   /// corner if that is not finite; spanning this map's axis if its far edge would not be).
   /// A map with NaN or infinite limits always gets that line; its map of one void pixel then
   /// keeps the non-finite limits (set without ROOT's own error line).
   virtual Map2D& Resize(Double_t xlow, Double_t ylow, Double_t xhigh, Double_t yhigh, Int_t pixels = 0) const;

   /// Replaces every data pixel below threshold (strictly; NaN never) by zero and returns how
   /// many were replaced.
   virtual Int_t ZeroSuppress(Double_t threshold, Double_t zero = 0);

   // ---- Speckle and spike removal -----------------------------------------------------------

   /// Voids every region of data pixels (joined along x or y, no wrap; NaN is data) of at most
   /// maxsize pixels and returns the number of regions left. maxsize <= 0 changes nothing and
   /// counts; a map without data gives 0.
   virtual Int_t Despeckle(Int_t maxsize = 0);

   /// Takes out of the statistics, pass after pass until none is found, every positive pixel
   /// that differs from the mean of its (2*regionsize+1)^2 window by more than maxheight, then
   /// replaces each by the mean of what remains in its window (when anything does). Voids and
   /// negative pixels are never changed. Returns the number of pixels replaced. A window wider
   /// than the map is the whole map; a negative regionsize: an error line, no change, 0. The
   /// cost stays near linear in the pixels whatever the window (one row or square): once the
   /// spikes taken out have cost 32 window updates per pixel, the later ones are kept as box
   /// sums, whose window means agree with the direct ones to round-off (about 2^-53 times the
   /// summed magnitudes of those spikes, times the tree's depth).
   virtual Int_t Despike(Double_t maxheight, Int_t regionsize = 3);

   // ---- Comparison ---------------------------------------------------------------------------

   /// The weighted correlation coefficient of this map and map over all pixels: pixels with a
   /// void in either map weigh contrast (above 1: the void is read as -contrast at full
   /// weight; at 0 they drop out). A map without variance gives cov/1e-50; with contrast 0
   /// and no common data the result is NaN. Only bin counts are compared (other bin counts:
   /// an error line and 0); a null map: an error line and 0. The sums run over columns, in
   /// fixed blocks of columns added up in order: the same bits in every run whatever the
   /// number of threads, and within round-off of one pass (each sum's error below its pixel
   /// count times 2^-53 times the sum of its terms' magnitudes, the bound of one pass).
   virtual Double_t Correlation(const Map2D* map, Double_t contrast = 1) const;

   // ---- Surface metrology --------------------------------------------------------------------

   /// The height parameters of ISO 25178-2 over the data pixels, heights taken from their mean
   /// (remove the form first, with RemovePolynomial, for the scale-limited surface). Lengths
   /// are in z units.
   struct SurfaceParameters {
      Double_t Sa = 0;  ///< arithmetic mean height: mean of |h|
      Double_t Sq = 0;  ///< root mean square height: sqrt(mean of h^2)
      Double_t Ssk = 0; ///< skewness: mean of h^3 over Sq^3
      Double_t Sku = 0; ///< kurtosis: mean of h^4 over Sq^4
      Double_t Sp = 0;  ///< maximum peak height: the largest h
      Double_t Sv = 0;  ///< maximum pit depth: minus the smallest h (0 or more)
      Double_t Sz = 0;  ///< maximum height: Sp + Sv
      Long64_t n = 0;   ///< the number of data pixels they are taken over
   };

   /// Subtracts from the data pixels the least-squares fit, over the data pixels, of a
   /// polynomial in x and y: the terms x^a y^b with a <= xdegree, b <= ydegree and
   /// a + b <= max(xdegree, ydegree), so (0, 0) is the mean, (1, 1) a plane, (2, 2) a quadric
   /// and (2, 0) a parabola along x. The terms are Legendre polynomials over the map's extent
   /// (well conditioned up to the largest degree). Voids stay voids; a data pixel whose result
   /// is exactly 0 becomes a void; NaN and infinite data pixels take no part in the fit and
   /// keep their value. Returns this map. A degree outside 0..10, fewer finite data pixels than
   /// terms, or data laid out so that they do not fix every term (all in one column, say): an
   /// error line, no change. The normal equations are summed in fixed blocks of rows added
   /// up in order: the same bits whatever the number of threads, within round-off of one pass
   /// (each sum's error below its pixel count times 2^-53 times its terms' magnitudes).
   virtual Map2D& RemovePolynomial(Int_t xdegree = 1, Int_t ydegree = 1);

   /// The height parameters of the data pixels (see SurfaceParameters), from two passes in
   /// pixel order, summed in fixed blocks of rows added up in order (same bits in every run
   /// whatever the number of threads; each sum within its pixel count times 2^-53 times its
   /// terms' magnitudes, the bound of one plain pass). A NaN or infinite data pixel makes them NaN; Ssk
   /// and Sku of a flat map (Sq = 0) are NaN; without data pixels n is 0 and every parameter
   /// NaN. Nothing is written, no message (but for a map refused as under "Axes and pixel
   /// array" above: its error line, n 0 and every parameter NaN).
   virtual SurfaceParameters HeightParameters() const;

   // ---- Vector fields ------------------------------------------------------------------------

   /// The circulation of (Vx, Vy) along the periphery of its data region, walked through the
   /// pixels; the region must be one piece (islands of growing size are removed first). If
   /// silhouette is not null and the walk closes, *silhouette (deleted first if not null) is
   /// set to a new map of the region's silhouette, owned by the caller and named after this map
   /// with the suffix "_silhouette" (registered as the copy constructor registers). This map
   /// (keeping its name and title) is used as scratch and ends holding the running integral
   /// along the path. The result is the counter-clockwise circulation whichever way the walk
   /// went (its sense follows from the exposures at the start): for a clockwise path the sum
   /// and the running sums along it are negated, so the start pixel holds the total. When
   /// the closed path leaves periphery pixels of the region outside it (pixels the walk never
   /// entered that are corners of a square of four region pixels; the walk may close early,
   /// on a comb say), a warning line says how many: the total then covers part of the region
   /// only. Returns 0 on failure (an error line; fragmented map or stuck walk). Vx or
   /// Vy null or equal to this map, or *silhouette pointing at this map, Vx or Vy: an error
   /// line, nothing changed, 0.
   virtual Double_t TotalCurl(const Map2D* Vx, const Map2D* Vy, Map2D** silhouette = 0);

   /// Replaces this map by the silhouette of its own data region: 3.8 on the periphery path,
   /// 0.1 inside (holes filled), 0 outside. When no silhouette can be made (TotalCurl's error
   /// line) the map is left as it was; name and title always stay. A map of the class itself
   /// with no functions is its own field, with no copy of it made (the contents of the
   /// islands its preparation removes, and its statistics, are kept to be put back); any
   /// other works on a copy made in no directory (an object of the user's named "me", the
   /// copy's name, is left alone), the map restored from it.
   virtual Map2D& GetSilhouette();

   /// Writes the circulation of every complete plaquette of (Vx, Vy) into this map and returns
   /// their sum. The region of (Vx, Vy) must be one piece after removing islands of growing
   /// size (else an error line and 0); the outer ring keeps Vx masked by Vy; name and title
   /// stay. Vx and Vy must have identical axes; Vx or Vy equal to this map, or null: an error
   /// line, no change, 0.
   virtual Double_t Curl(const Map2D* Vx, const Map2D* Vy);

   /// Rebuilds one component so that every complete plaquette has no curl: comp 0 rebuilds Vx
   /// along columns from Vy, any other comp rebuilds Vy along rows from Vx; one offset per line
   /// matches the measured values on average. The result goes into this map, which may be Vx
   /// or Vy; its last column (comp 0) or last row (otherwise) keeps its contents. Vx or Vy
   /// without exactly this map's axes, or null: an error line, no change.
   virtual Map2D& Uncurl(const Map2D* Vx, const Map2D* Vy, Int_t comp);

   /// Replaces this map by the backward-difference divergence of (Vx, Vy) and returns its sum
   /// times the pixel area. This map takes Vx's grid (its name and title stay); the first
   /// column and row, and pixels where any of the four samples is void, are void. Vx and Vy
   /// must have identical axes; a null input or one equal to this map: an error line and 0,
   /// no change.
   virtual Double_t Divergence(const Map2D* Vx, const Map2D* Vy);

   /// Writes the forward-difference gradient of this map into Vx and Vy (either may be null,
   /// and is then left alone), which take this map's grid (their names and titles stay) and are
   /// cleared first; links touching a void get 0, and the last column and row stay void.
   /// Returns the number of pixels with a non-zero component. Vx or Vy equal to this map or to
   /// each other: an error line, nothing changed, 0.
   virtual Int_t Gradient(Map2D* Vx, Map2D* Vy) const;

   // ---- Field solvers ------------------------------------------------------------------------

   /// Fills this map with the Green's function of the 2-D Laplacian (laplacian G = delta) for a
   /// unit source at (x0, y0): ln(r)/(2 pi) away from the source, the solution of the five-point
   /// Laplacian in a 35 x 35 patch around it, shortened (with a warning line) unless the source
   /// pixel lies in 17..nx-19 and 17..ny-19. Where the patch reaches past the map, its border
   /// takes the free-space value there and its solved values are dropped: only pixels 1..nx x
   /// 1..ny are written. Returns false when the source pixel lies outside 3..nx-4 or 3..ny-4, or
   /// the decomposition fails (the map then holds the free-space function). A non-finite x0 or
   /// y0, or pixels so small that 1/dx^2 or 1/dy^2 is not finite: an error line, no change, false.
   /// The discrete equation holds to a few eps * |G| / min(dx, dy)^2; the patch's border keeps
   /// its values exactly.
   /// Where the factorisation fails: "Map2D::GreensFunction error - TDecompSVD method Decompose
   /// failed, unable to continue.", false.
   virtual Bool_t GreensFunction(Double_t x0, Double_t y0);

   /// One Jacobi sweep of laplacian(phi) = rho over the interior; returns the largest absolute
   /// correction. Fixed pixels: data pixels, or the mask's non-zero pixels when a mask is given.
   /// Pixels whose source is 0 (every pixel without rho) or with a void neighbour are not
   /// relaxed; the outermost ring never changes. A rho or mask with other pixel counts: an
   /// error line, no change, 0. With rho, pixels (rho's) for which dx^2, dy^2, dx^2 dy^2 or
   /// 2 (dx^2 + dy^2) is not finite, or the last is 0: "Error in Map2D::PoissonIter - pixels
   /// of <dx> by <dy> give the five-point Laplacian no finite coefficients; the map is
   /// unchanged.", no change, 0.
   virtual Double_t PoissonIter(const Map2D* rho = 0, const Map2D* mask = 0);

   /// Solves laplacian(phi) = rho directly: the superposition of Green's functions plus the
   /// harmonic fit (LaplaceSolve) through this map's values at the samples, the mask's non-zero
   /// pixels or, without a mask, the pixels left holding data once the particular solution is
   /// subtracted. Returns the fit's rank, 0 on failure. A null rho, a rho or mask with other
   /// pixel counts, a fit LaplaceSolve would refuse (no sample, too many, or no usable extent),
   /// pixels GreensFunction would refuse, or a Green's-function map of more than 2^27 pixels: an
   /// error line, no change, 0. Its work maps are released. Without a non-zero source pixel
   /// the Green's function is not computed (its messages are still written). The superposition
   /// is summed by FFT where that is cheaper (to round-off of the direct sums: a few eps *
   /// log2(4 nx ny) * sum |rho| * max |G| * dx dy). Accuracy: the fit's continuous harmonics are not harmonic for the five-point stencil, so
   /// |lap(phi) - rho| is largest next to the samples: with rho = 1 inside a border mask, up to
   /// 0.05 (n <= 40), 3.4 (n = 256) in the pixels next to the border, about 1e-3 from five
   /// pixels in (README.md, Field solvers, has the table).
   virtual Int_t PoissonSolve(const Map2D* rho, const Map2D* mask = 0);

   /// Replaces the map by the harmonic function fitted through its values at the samples (the
   /// mask's non-zero pixels, or the data pixels without a mask); prints one report line per
   /// sample on standard output (none when gErrorIgnoreLevel is above kInfo) and returns the
   /// fit's rank (0 on failure). No sample, more than
   /// 11585 samples (a system beyond 2^27 elements), a mask with other pixel counts, or an extent
   /// whose half-diagonal squared is 0 or not finite (the basis would be NaN): an error line, no
   /// change, 0. The P x P fit is solved in the sense of least squares with the smallest norm:
   /// singular values at or below eps times the largest are left out, as TDecompSVD does, and
   /// the rank counts those not below 1e-300 (README.md, Field solvers, gives the libraries and
   /// times). The rank says nothing of the fit's quality: see the accuracy table in README.md.
   virtual Int_t LaplaceSolve(const Map2D* mask = 0);

   // ---- Memory -------------------------------------------------------------------------------

   /// Frees what the library keeps between calls: the FFT plans and spectrum buffers kept for
   /// all threads, and the calling thread's spare pixel arrays (other threads' are freed when
   /// they end). Safe at any time; later calls plan and allocate afresh.
   static void ReleaseCaches();
   /// The names the operations give their short-lived work maps (made in no directory, so a
   /// map of the user's may bear any of them), with those of earlier releases: for tools that
   /// keep their own maps' names clear of them. Always the same list, in the same order.
   static const std::vector<std::string>& WorkMapNames();

   // ---- Projection ---------------------------------------------------------------------------

   /// A new TH1D (owned by the caller, registered under name) with one entry per data pixel at
   /// its value; a limit of 999 is taken from the data (no margin: the largest value lands in
   /// the overflow bin; without data the limits are 1e30 and -1e30). The framework's
   /// constructor rules apply: nbins < 1 becomes 1 bin (with a warning line), and xlow >= xhigh makes a histogram
   /// that picks its range from its entries. Limits that cannot be binned (not finite, or
   /// nbins times their distance overflows) or more than 2^27 bins: an error line and an
   /// empty histogram (one bin in the latter case); a reference to a histogram is always
   /// returned. The bins and entries are those of TH1D::Fill called column by column; so are
   /// the sums of z and z^2 (GetStats) on a map of up to 32 rows, while a taller map's are
   /// summed in blocks of 32 rows and may differ from them by round-off: each lies within
   /// (m + B) 2^-53 times the sum of |z| (or of z^2) of the exact sum, for m data pixels in a
   /// block and B blocks.
   virtual TH1D& Profile(const char* name = "prof", const char* title = "", Int_t nbins = 100, Double_t xlow = 999.,
                         Double_t xhigh = 999.);

   // ---- The histogram's own overloads --------------------------------------------------------

   /// TH2D's Add and Fill stay callable on a map beside the library's members of those names:
   /// m.Add(&h, 2.0) with any TH1, m.Add(f, c) with a TF1, m.Fill(x, y) and m.Fill(x, y, w)
   /// (and the label forms) do what they do on a TH2D. A map argument picks the library's
   /// member. Write a coefficient of zero as a double, m.Add(&other, 0.): the literal 0 also
   /// converts to a null map pointer, so m.Add(&other, 0) is ambiguous.
   using TH2D::Add;
   using TH2D::Fill;
   /// Add(map, c) for a null map (m.Add(nullptr), m.Add(nullptr, 2)), which would otherwise
   /// match TH1's pointers as well: the library's error line, no change.
   Map2D& Add(std::nullptr_t map, Double_t c = 1);
   /// TH1's Normalize(option), called with an option: m.Normalize() remains the library's.
   virtual void Normalize(Option_t* option);

protected:
   /// The framework's one-argument fills, which a two-dimensional histogram refuses, stay out of
   /// reach as they are on a TH2D.
   virtual Int_t Fill(Double_t x);
   virtual Int_t Fill(const char* name, Double_t w);

   // The helpers below return a new map in no directory.

   /// A new map (owned by the caller) holding this map tilted by thetarad about the line
   /// y = y0, z = z0 parallel to x, and foreshortened along y (voids stay voids). Warns once
   /// when some height's own shift along y exceeds a pixel. A non-finite angle or y0: an error
   /// line and an unchanged copy.
   Map2D* rotateX(Double_t thetarad, Double_t y0, Double_t z0) const;
   /// The same about the line x = x0, z = z0 parallel to y, foreshortened along x; the
   /// warning is written once for every pixel concerned, voids included.
   Map2D* rotateY(Double_t thetarad, Double_t x0, Double_t z0) const;
   /// A new map holding this map turned by phirad in its plane about (x0, y0); positions
   /// outside the map give voids. Non-finite arguments: an error line and an unchanged copy.
   Map2D* rotateZ(Double_t phirad, Double_t x0, Double_t y0) const;
   /// A new map (owned by the caller) holding this map shifted by (dx, dy) and raised by dz.
   /// Non-finite arguments: an error line and an unchanged copy.
   Map2D* shift(Double_t dx, Double_t dy, Double_t dz) const;
   /// A new map holding this map scaled by (sx, sy) about (x0, y0) and z -> z0 + sz (z - z0).
   /// Factors along x or y that are 0 or not finite, or other non-finite arguments: an error
   /// line and an unchanged copy.
   Map2D* rescale(Double_t sx, Double_t sy, Double_t sz, Double_t x0, Double_t y0, Double_t z0) const;
   /// Replaces this map's contents by their circular convolution with an unnormalised
   /// Gaussian (peak 1) and returns this map. Voids are simply 0 here. Widths as for Smear;
   /// the same refusals (error line, no change). Deterministic as Smear is, whatever the
   /// number of threads; no work map is made.
   Map2D* smear(double xsigma, double ysigma);
   /// A new heap copy of this map under name (title stays), registered in the current
   /// directory when histograms join one. An object already registered under that name is
   /// deleted with the warning "overwriting existing map named <name>", unless it is this very
   /// map, which is kept; one not made with new (which cannot be deleted) is left in place,
   /// registered beside the copy, with the warning "the object named <name> was not made with
   /// new and cannot be deleted; it is left in place".
   Map2D* copy(const char* name) const;

   ClassDef(Map2D, 0)
};

/// x*x.
Double_t sqr(Double_t x);

#endif
