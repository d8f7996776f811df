// Small helpers shared by the compiled tests: building maps, capturing message lines and
// counting the objects registered in the current directory.
#ifndef MAP2D_TESTUTIL_H
#define MAP2D_TESTUTIL_H

#include "Map2D.h"

#include <TDirectory.h>
#include <TList.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// A map of nx x ny pixels over [x0, x1] x [y0, y1], pixel (i, j) set to f(i, j).
inline std::unique_ptr<Map2D> MakeMap(const char* name, int nx, double x0, double x1, int ny, double y0, double y1,
                                      const std::function<double(int, int)>& f = {})
{
   TH2D frame(name, "title", nx, x0, x1, ny, y0, y1);
   auto m = std::make_unique<Map2D>(frame);
   if (f)
      for (int i = 1; i <= nx; ++i)
         for (int j = 1; j <= ny; ++j) m->SetBinContent(i, j, f(i, j));
   return m;
}

// A map over [0, nx] x [0, ny] (unit pixels).
inline std::unique_ptr<Map2D> MakeUnitMap(const char* name, int nx, int ny,
                                          const std::function<double(int, int)>& f = {})
{
   return MakeMap(name, nx, 0, nx, ny, 0, ny, f);
}

// The pixel contents, outside ring included, in bin order.
inline std::vector<double> Contents(const TH2D& m)
{
   return std::vector<double>(m.GetArray(), m.GetArray() + m.GetSize());
}

// True when every underflow and overflow bin holds 0.
inline bool OutsideRingIsVoid(const TH2D& m)
{
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY();
   for (int i = 0; i <= nx + 1; ++i)
      for (int j = 0; j <= ny + 1; ++j)
         if ((i == 0 || j == 0 || i == nx + 1 || j == ny + 1) && m.GetBinContent(i, j) != 0) return false;
   return true;
}

// Captures what is written to standard error while it lives.
class StderrCapture {
public:
   StderrCapture() { testing::internal::CaptureStderr(); }
   ~StderrCapture()
   {
      if (!done_) testing::internal::GetCapturedStderr();
   }
   std::string Text()
   {
      done_ = true;
      return testing::internal::GetCapturedStderr();
   }
   std::vector<std::string> Lines()
   {
      std::vector<std::string> lines;
      std::istringstream in(Text());
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines;
   }

private:
   bool done_ = false;
};

// Captures what is written to standard output while it lives.
class StdoutCapture {
public:
   StdoutCapture() { testing::internal::CaptureStdout(); }
   ~StdoutCapture()
   {
      if (!done_) testing::internal::GetCapturedStdout();
   }
   std::vector<std::string> Lines()
   {
      done_ = true;
      std::vector<std::string> lines;
      std::istringstream in(testing::internal::GetCapturedStdout());
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines;
   }

private:
   bool done_ = false;
};

// The number of objects registered in the current directory.
inline int ObjectsInDirectory()
{
   return gDirectory->GetList()->GetSize();
}

} // namespace testutil

#endif
