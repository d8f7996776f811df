// Despike written from its rule, for the tests of the serial pass and of the pass shared
// over the pool. Header-only, with nothing of the test framework.
#ifndef MAP2D_TESTS_DESPIKEREFERENCE_H
#define MAP2D_TESTS_DESPIKEREFERENCE_H

#include <algorithm>
#include <cmath>
#include <vector>

namespace despikeref {

// Despike written from its rule, window by window: pass after pass, in column order, each
// positive pixel still in the statistics is tested against the mean of its window (the
// contents not taken out, over the positive pixels not taken out), and taken out at once
// when it differs by more than maxheight; at the end each one taken out gets the mean of
// its window, if any positive pixel is left there. Returns the replaced count.
inline int ReferenceDespike(std::vector<std::vector<double>>& z, double maxheight, long long R)
{
   const int nx = int(z.size()), ny = int(z[0].size());
   std::vector<std::vector<char>> out(nx, std::vector<char>(ny, 0));
   auto window = [&](int i, int j, double& sum, long& count) {
      sum = 0;
      count = 0;
      for (long long a = std::max(0LL, i - R); a <= std::min<long long>(nx - 1, i + R); ++a)
         for (long long b = std::max(0LL, j - R); b <= std::min<long long>(ny - 1, j + R); ++b) {
            if (out[a][b]) continue;
            sum += z[a][b];
            count += z[a][b] > 0;
         }
   };
   for (bool found = true; found;) {
      found = false;
      for (int i = 0; i < nx; ++i)
         for (int j = 0; j < ny; ++j) {
            if (!(z[i][j] > 0) || out[i][j]) continue;
            double sum;
            long count;
            window(i, j, sum, count);
            if (std::fabs(z[i][j] - sum / count) > maxheight) out[i][j] = found = true;
         }
   }
   std::vector<std::vector<double>> result = z;
   int replaced = 0;
   for (int i = 0; i < nx; ++i)
      for (int j = 0; j < ny; ++j) {
         if (!out[i][j]) continue;
         double sum;
         long count;
         window(i, j, sum, count);
         if (count > 0) {
            result[i][j] = sum / count;
            ++replaced;
         }
      }
   z = result;
   return replaced;
}

} // namespace despikeref

#endif
