// Compiled by tests/macros/aclic.C with ACLiC: the header must compile without a warning
// under ROOT's own flags, and TH2D's Fill and Add must be callable on a map beside the
// library's members from compiled code.
#include "Map2D.h"

#include <TH2D.h>

int UsesMap2D()
{
   TH2D plain("aclic_plain", "", 4, 0, 4, 4, 0, 4);
   Map2D m(plain);
   m.SetName("aclic_map");
   Map2D other(m);
   other.SetName("aclic_other");
   other.Flood(1);
   int ok = 1;
   ok &= m.Fill(0.5, 0.5, 3.0) == m.GetBin(1, 1);
   ok &= m.Add(&plain, 2.0);
   ok &= &m.Add(&other, 0.) == &m;
   ok &= &m.Add(&other) == &m;
   ok &= &m.Fill(&other) == &m;
   ok &= m.GetBinContent(1, 1) == 1; // Fill(map) copied other's data pixel over the 3
   return ok;
}
