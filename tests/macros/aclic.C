// The header compiled by ACLiC, with the compiler flags ROOT builds macros with
// (-Woverloaded-virtual among them): no warning (the test fails on "warning:" in the output),
// and TH2D's overloads callable on a map from compiled code.
void aclic()
{
   if (gSystem->Load("libMap2D") < 0) {
      printf("FAILED: cannot load libMap2D\n");
      gSystem->Exit(1);
   }
   gSystem->SetBuildDir("aclic", kTRUE);
   const TString source = TString(gSystem->DirName(__FILE__)) + "/aclic/UsesMap2D.cxx";
   if (!gSystem->CompileMacro(source, "kf")) {
      printf("FAILED: ACLiC could not compile %s\n", source.Data());
      gSystem->Exit(1);
   }
   if (gROOT->ProcessLine("UsesMap2D()") != 1) {
      printf("FAILED: TH2D's overloads or the library's members misbehave in compiled code\n");
      gSystem->Exit(1);
   }
   printf("ALL OK\n");
}
