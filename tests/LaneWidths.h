// Tests that run once for each lane width of the row kernels that this processor runs: two
// lanes always, four where it has AVX2. Each width must give the same bits as the written-out
// reference of the test.
#ifndef MAP2D_LANEWIDTHS_H
#define MAP2D_LANEWIDTHS_H

#include "Map2D.h"
#include "detail/Lanes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testutil {

inline std::vector<bool> WideLaneSettings()
{
   std::vector<bool> settings = {false};
   if (Map2DDetail::SetWideLanes(true)) settings.push_back(true);
   return settings;
}

inline std::string LaneWidthName(const ::testing::TestParamInfo<bool>& info)
{
   return info.param ? "FourLanes" : "TwoLanes";
}

// The parameter says whether the four-lane kernels run; they are back on after the test.
class EachLaneWidth : public ::testing::TestWithParam<bool> {
protected:
   void SetUp() override { ASSERT_EQ(Map2DDetail::SetWideLanes(GetParam()), GetParam()); }
   void TearDown() override { Map2DDetail::SetWideLanes(true); }
};

} // namespace testutil

#endif
