// HeightParameters and RemovePolynomial against Gwyddion's own statistics and polynomial
// levelling (libgwyddion's libprocess) on the same maps, voids handed to Gwyddion as a mask of
// the data pixels. Built only where pkg-config finds libgwyddion; prints the comparison table.
#include "Map2D.h"
#include "Map2DIO.h"

#include <gtest/gtest.h>
#include <libgwyddion/gwyddion.h>
#include <libprocess/gwyprocess.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Field {
   GwyDataField* data;
   GwyDataField* mask; // 1 on data pixels
   ~Field()
   {
      g_object_unref(data);
      g_object_unref(mask);
   }
};

// The map as Gwyddion fields: row r of Gwyddion's data is pixel row r + 1.
std::unique_ptr<Field> ToGwyddion(const Map2D& m)
{
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
   auto f = std::make_unique<Field>();
   f->data = gwy_data_field_new(nx, ny, nx, ny, TRUE);
   f->mask = gwy_data_field_new(nx, ny, nx, ny, TRUE);
   double* d = gwy_data_field_get_data(f->data);
   double* k = gwy_data_field_get_data(f->mask);
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         const double z = m.GetBinContent(i, j);
         d[(j - 1) * nx + (i - 1)] = z;
         k[(j - 1) * nx + (i - 1)] = z != 0;
      }
   gwy_data_field_invalidate(f->data);
   gwy_data_field_invalidate(f->mask);
   return f;
}

struct Theirs {
   double Sa, Sq, Ssk, Sku, Sp, Sv, Sz;
};

// Gwyddion's values over the masked pixels. Its kurtosis is the excess kurtosis (3 less).
Theirs GwyddionParameters(const Field& f)
{
   const int nx = gwy_data_field_get_xres(f.data), ny = gwy_data_field_get_yres(f.data);
   double avg, ra, rms, skew, kurtosis, min, max;
   gwy_data_field_area_get_stats_mask(f.data, f.mask, GWY_MASK_INCLUDE, 0, 0, nx, ny, &avg, &ra, &rms, &skew,
                                      &kurtosis);
   gwy_data_field_area_get_min_max_mask(f.data, f.mask, GWY_MASK_INCLUDE, 0, 0, nx, ny, &min, &max);
   return Theirs{ra, rms, skew, kurtosis + 3, max - avg, avg - min, max - min};
}

double Relative(double ours, double theirs, double scale)
{
   return std::fabs(ours - theirs) / scale;
}

void CompareParameters(const char* what, const Map2D& m)
{
   const Map2D::SurfaceParameters p = m.HeightParameters();
   const Theirs g = GwyddionParameters(*ToGwyddion(m));
   const char* names[] = {"Sa", "Sq", "Ssk", "Sku", "Sp", "Sv", "Sz"};
   const double ours[] = {p.Sa, p.Sq, p.Ssk, p.Sku, p.Sp, p.Sv, p.Sz};
   const double theirs[] = {g.Sa, g.Sq, g.Ssk, g.Sku, g.Sp, g.Sv, g.Sz};
   printf("| %s (%lld data pixels) | Map2D | Gwyddion | difference / scale |\n|---|---|---|---|\n", what, p.n);
   for (int k = 0; k < 7; ++k) {
      // Lengths are compared relative to Sq, the shape parameters to 1.
      const double scale = k == 2 || k == 3 ? 1.0 : p.Sq;
      const double r = Relative(ours[k], theirs[k], scale);
      printf("| %s | %.15g | %.15g | %.1e |\n", names[k], ours[k], theirs[k], r);
      // Different summation orders and one-pass sums (Gwyddion) against two passes (ours).
      EXPECT_LE(r, 1e-11) << what << " " << names[k];
   }
   printf("\n");
}

std::unique_ptr<Map2D> Grating()
{
   TH2D frame("grating", "grating", 131, 0, 1, 5, 0, 1);
   auto m = std::make_unique<Map2D>(frame);
   for (int j = 1; j <= 5; ++j)
      for (int i = 1; i <= 128; ++i) m->SetBinContent(i, j, 3 + 1.25 * std::sin(2 * M_PI * (i - 0.5) / 64));
   return m;
}

// A tilted, rippled surface with noise, a blob of voids and scattered voids.
std::unique_ptr<Map2D> Rough()
{
   std::mt19937_64 g(17);
   auto noise = [&] { return double(g() >> 11) * 0x1p-53; };
   TH2D frame("rough", "rough", 150, -2, 4, 110, 0, 3);
   auto m = std::make_unique<Map2D>(frame);
   for (int j = 1; j <= 110; ++j)
      for (int i = 1; i <= 150; ++i) {
         const bool voided = (i - 40) * (i - 40) + (j - 70) * (j - 70) < 300 || noise() < 0.05;
         const double z = 20 + 0.03 * i - 0.05 * j + 0.0004 * i * j + std::sin(i * 0.21) * std::cos(j * 0.13) +
                          0.3 * std::pow(noise(), 3);
         m->SetBinContent(i, j, voided ? 0 : z);
      }
   return m;
}

class GwyddionPeer : public testing::Test {
protected:
   static void SetUpTestSuite()
   {
      gwy_type_init();
      gwy_process_type_init();
   }
};

TEST_F(GwyddionPeer, HeightParametersAgree)
{
   CompareParameters("sine grating", *Grating());
   CompareParameters("rough surface with voids", *Rough());
   std::unique_ptr<Map2D> sample(Map2DIO::ReadXYZ(MAP2D_SAMPLE));
   ASSERT_TRUE(sample);
   CompareParameters("data/sample.xyz", *sample);
   sample->RemovePolynomial(1, 1);
   CompareParameters("data/sample.xyz, plane removed", *sample);
}

// The residuals of the same terms fitted by Gwyddion (over the mask) and by RemovePolynomial.
TEST_F(GwyddionPeer, PolynomialResidualsAgree)
{
   struct Degrees {
      int x, y;
   };
   printf("| RemovePolynomial on the rough surface | largest residual difference / Sq |\n|---|---|\n");
   for (Degrees d : {Degrees{0, 0}, Degrees{1, 1}, Degrees{2, 2}, Degrees{3, 1}, Degrees{5, 5}}) {
      auto m = Rough();
      auto f = ToGwyddion(*m);
      std::vector<gint> powers;
      for (int a = 0; a <= d.x; ++a)
         for (int b = 0; b <= d.y; ++b)
            if (a + b <= std::max(d.x, d.y)) powers.push_back(a), powers.push_back(b);
      const int nterms = int(powers.size() / 2);
      gdouble* coeffs = gwy_data_field_fit_poly(f->data, f->mask, nterms, powers.data(), FALSE, nullptr);
      gwy_data_field_subtract_poly(f->data, nterms, powers.data(), coeffs);
      g_free(coeffs);
      m->RemovePolynomial(d.x, d.y);
      const double sq = m->HeightParameters().Sq;
      const double* theirs = gwy_data_field_get_data_const(f->data);
      double worst = 0;
      for (int j = 1; j <= m->GetNbinsY(); ++j)
         for (int i = 1; i <= m->GetNbinsX(); ++i) {
            const double k = gwy_data_field_get_val(f->mask, i - 1, j - 1);
            if (k == 0) continue;
            worst = std::max(worst, std::fabs(m->GetBinContent(i, j) - theirs[(j - 1) * m->GetNbinsX() + (i - 1)]));
         }
      printf("| degrees (%d, %d), %d terms | %.1e |\n", d.x, d.y, nterms, worst / sq);
      EXPECT_LE(worst / sq, 1e-9) << d.x << "," << d.y;
   }
   printf("\n");
}

} // namespace
