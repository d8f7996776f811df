// The class as the interpreter sees it: autoloaded by name, its registration, defaults, and
// every public member callable with its default arguments.
int failures = 0;

void check(bool ok, const char* what)
{
   if (!ok) {
      printf("FAILED: %s\n", what);
      ++failures;
   }
}

TMethod* method(TClass* c, const char* name, const char* proto)
{
   return c->GetMethodWithPrototype(name, proto);
}

void interpreter()
{
   TClass* c = TClass::GetClass("Map2D");
   check(c != nullptr, "Map2D is known by name");
   if (!c) gSystem->Exit(1);
   check(c->InheritsFrom("TH2D"), "Map2D inherits from TH2D");
   check(c->GetClassVersion() == 0, "class version 0");
   Map2D* made = (Map2D*)c->New();
   check(made && TString(made->ClassName()) == "Map2D", "New() makes a Map2D");
   delete made;
   check(Map2D::zunit2xy == 0.001, "zunit2xy is 0.001");
   check(sqr(-3) == 9, "sqr(-3) is 9");

   // Flood's bounds are registered as plain literals the interpreter (and Python) can read.
   TMethod* flood = method(c, "Flood", "Double_t,Double_t,Double_t,Double_t,Double_t");
   check(flood != nullptr, "Flood is registered");
   if (flood) {
      TList* args = flood->GetListOfMethodArgs();
      // The registered text is the interpreter's rendering of the literal, e.g.
      // "-(1.7976900000000001E+308)"; what matters is that it reads back as the bound.
      auto bound = [&](int k) { return TString(((TMethodArg*)args->At(k))->GetDefault()).ReplaceAll("(", "").ReplaceAll(")", "").Atof(); };
      check(bound(1) == -1.79769e+308 && bound(2) == -1.79769e+308, "Flood xlow, ylow defaults");
      check(bound(3) == 1.79769e+308 && bound(4) == 1.79769e+308, "Flood xhigh, yhigh defaults");
   }
   TMethod* cp = method(c, "copy", "const char*");
   check(cp && (cp->Property() & kIsProtected), "copy is registered as protected");
   TMethod* add = method(c, "Add", "const Map2D*,Double_t");
   check(add && (add->Property() & kIsVirtual), "Add is virtual");

   // Every public operation with its defaults.
   TH2D frame("frame", "interp", 40, 0, 40, 40, 0, 40);
   for (int i = 10; i <= 30; ++i)
      for (int j = 10; j <= 30; ++j) frame.SetBinContent(i, j, 1 + 0.01 * i + 0.02 * j);
   Map2D m(frame);
   m.SetName("m");
   Map2D other(m), vx(m), vy(m), rho(m);
   other.SetName("other"); vx.SetName("vx"); vy.SetName("vy"); rho.SetName("rho");
   m.Flood(5);
   check(m.GetBinContent(1, 1) == 5 && m.GetBinContent(40, 40) == 5, "Flood(5) covers the whole map");
   m = Map2D(frame);
   m.SetName("m");
   m.Add(&other);
   m.Add(&other, &other);
   m.Fill(&other);
   m.Shift();
   m.Rescale();
   m.Rotate();
   m.Mask(&other);
   m.ZeroSuppress(0);
   m.Smear(1, 1);
   m.FillVoids();
   m.Center();
   m.Level();
   m.Normalize();
   Map2D& r = m.Resize(5, 5, 20, 20);
   delete &r;
   m.Despeckle();
   m.Despike(10);
   m.Correlation(&other);
   m.Gradient(&vx, &vy);
   Map2D work(m);
   work.SetName("work");
   work.Divergence(&vx, &vy);
   work.Curl(&vx, &vy);
   work.TotalCurl(&vx, &vy);
   work.Uncurl(&vx, &vy, 0);
   work.GetSilhouette();
   TH1D& prof = m.Profile();
   check(TString(prof.GetName()) == "prof", "Profile() is named prof");
   delete &prof;
   // A map small enough that the patch around the source is reduced (a quick solve).
   TH2D gFrame("g_frame", "", 24, 0, 24, 24, 0, 24);
   Map2D g(gFrame);
   g.SetName("g");
   check(g.GreensFunction(12, 12), "GreensFunction solves");
   Map2D phi(m);
   phi.SetName("phi");
   phi.PoissonIter();
   phi.PoissonIter(&rho);
   TH2D smallFrame("small_frame", "", 1, 0, 1, 1, 0, 1);
   Map2D small(smallFrame);
   small.SetBinContent(1, 1, 2);
   small.LaplaceSolve();
   Map2D form(m);
   form.SetName("form");
   check(&form.RemovePolynomial(2, 2) == &form, "RemovePolynomial returns the map");
   check(TClass::GetClass("Map2D::SurfaceParameters") != nullptr, "SurfaceParameters is in the dictionary");
   Map2D::SurfaceParameters heights = form.HeightParameters();
   check(heights.n > 0 && heights.Sq >= 0, "HeightParameters counts the data pixels");

   // TH2D's own Fill and Add beside the library's members.
   TH2D plain("plain", "", 4, 0, 4, 4, 0, 4);
   plain.SetBinContent(1, 1, 2);
   Map2D h(plain);
   h.SetName("h");
   check(h.Fill(0.5, 0.5, 3.0) == h.GetBin(1, 1) && h.GetBinContent(1, 1) == 5, "TH2D's Fill(x, y, w) on a map");
   check(h.Add(&plain, 2.0) && h.GetBinContent(1, 1) == 9, "TH1's Add(const TH1*, c) on a map");
   Map2D twice(h);
   twice.SetName("twice");
   check(&h.Add(&twice, 0.) == &h && h.GetBinContent(1, 1) == 9, "the library's Add(map, 0.)");
   check(&h.Fill(&twice) == &h, "the library's Fill(map)");
   check(&h.Normalize() == &h && h.GetMaximum() == 9, "the library's Normalize()");
   if (failures == 0) printf("ALL OK\n");
   else gSystem->Exit(1);
}
