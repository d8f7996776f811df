// Selection for the dictionary generator: the class, its height-parameter struct and the free
// function sqr.
// The dictionary generator reads these pragmas as written.
// clang-format off
#ifdef __ROOTCLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;
#pragma link C++ class Map2D+;
#pragma link C++ struct Map2D::SurfaceParameters+;
#pragma link C++ function sqr;
#endif
