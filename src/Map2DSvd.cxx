// The dense solve of the harmonic fit. With LAPACK (MAP2D_LAPACK), its dgelsd: Householder
// bidiagonalisation and a divide-and-conquer SVD of the bidiagonal form applied to b, without
// forming the singular vectors; measured 30 to 70 times faster than TDecompSVD on the fit's
// systems of 500 to 1000 unknowns with a serial OpenBLAS. Otherwise ROOT's TDecompSVD.
#include "detail/Svd.h"

#include <limits>
#include <mutex>
#include <vector>

#ifdef MAP2D_LAPACK
extern "C" void dgelsd_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
                        const int* ldb, double* s, const double* rcond, int* rank, double* work, const int* lwork,
                        int* iwork, int* info);
#else
#include "detail/Messages.h"

#include <TDecompSVD.h>
#include <TMatrixD.h>
#include <TVectorD.h>
#endif

namespace Map2DDetail {

#ifdef MAP2D_LAPACK

// A serial OpenBLAS need not guard its pool of work buffers against calls from several threads
// at once (it does only when built with its locking option), so the solves take turns.
namespace {
std::mutex& LapackLock()
{
   static std::mutex lock;
   return lock;
}
} // namespace

bool SvdSolve(int n, double* a, double* b, double* sig)
{
   if (n <= 0) return true;
   std::lock_guard<std::mutex> turn(LapackLock());
   const int one = 1;
   const double rcond = std::numeric_limits<double>::epsilon();
   int rank = 0, info = 0, query = -1, iworkSize = 0;
   double workSize = 0;
   dgelsd_(&n, &n, &one, a, &n, b, &n, sig, &rcond, &rank, &workSize, &query, &iworkSize, &info);
   if (info != 0) return false;
   const int lwork = int(workSize);
   std::vector<double> work(lwork > 1 ? lwork : 1);
   std::vector<int> iwork(iworkSize > 1 ? iworkSize : 1);
   dgelsd_(&n, &n, &one, a, &n, b, &n, sig, &rcond, &rank, work.data(), &lwork, iwork.data(), &info);
   return info == 0;
}

const char* SvdLibrary()
{
   return "LAPACK dgelsd";
}

#else

bool SvdSolve(int n, double* a, double* b, double* sig)
{
   if (n <= 0) return true;
   TMatrixD A(n, n);
   double* rows = A.GetMatrixArray();
   for (int k = 0; k < n; ++k)
      for (int i = 0; i < n; ++i) rows[(long)i * n + k] = a[(long)k * n + i];
   TDecompSVD svd(A, 0);
   {
      // A decomposition that does not converge writes "Error in <TDecompSVD::Diagonalize>"
      // lines of its own; the caller reports the failure in one line of the library's form.
      QuietROOT quiet;
      if (!svd.Decompose()) return false;
   }
   TVectorD x(n, b);
   svd.Solve(x);
   for (int i = 0; i < n; ++i) {
      b[i] = x[i];
      sig[i] = svd.GetSig()[i];
   }
   return true;
}

const char* SvdLibrary()
{
   return "ROOT TDecompSVD";
}

#endif

} // namespace Map2DDetail
