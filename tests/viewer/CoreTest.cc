/*
 * Checks the speed mapping against a table: four times the input minus three, held to 1..63, so 17
 * gives 65, cut to 63.
 */
#include <gtest/gtest.h>

#include "viewer/VexiloCtrl.h"

namespace {

TEST(VexiloSpeedTest, MapsFourTimesMinusThreeWithinOneTo63) {
  const struct {
    int in, out;
  } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {2, 5}, {15, 57}, {16, 61}, {17, 63}, {1000, 63},
               // Taken as a 16-bit value.
               {65536 + 16, 61}, {65535, 1}, {32768, 1}};
  for (const auto& c : cases) EXPECT_EQ(CVexiloCtrl::MapSpeed(c.in), c.out) << c.in;
}

}  // namespace
