// The dense solve of the harmonic fit: one function over whichever library the build found
// (LAPACK's divide-and-conquer least squares, or ROOT's TDecompSVD). Not installed.
#ifndef MAP2D_DETAIL_SVD_H
#define MAP2D_DETAIL_SVD_H

namespace Map2DDetail {

// Solves the n x n system A x = b through a singular value decomposition, in the sense of
// least squares with the smallest norm: singular values at or below eps times the largest
// are left out, ROOT's TDecompSVD rule with its default tolerance. a holds A column by column
// (element (i, k) at k*n + i) and is overwritten; b (n values) is replaced by x; sig receives
// the n singular values in decreasing order. False when the decomposition fails. Calls from
// several threads are safe; with LAPACK they take turns.
bool SvdSolve(int n, double* a, double* b, double* sig);

// The library SvdSolve uses, for messages and benchmarks.
const char* SvdLibrary();

} // namespace Map2DDetail

#endif
