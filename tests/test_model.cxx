#include "TestUtil.h"
TEST(Model, Builds) { EXPECT_DOUBLE_EQ(Map2D::zunit2xy, 0.001); }
