// Unloading the service library while its threads run: nothing runs in
// unmapped code, and the head that was moving is stopped at process exit.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "platform/Sync.h"
#include "tests/devices/SimLine.h"

namespace {

using devtest::Bytes;
using devtest::HexOf;

TEST(Unload, AMovingHeadIsStoppedAndNothingCrashes) {
  ptzsim::SimHead sim;
  ASSERT_TRUE(sim.Open());
  setenv("KV_COM42", sim.SlavePath().c_str(), 1);
  plat::Process helper;
  const int64_t t0 = ptzsim::NowMs();
  ASSERT_TRUE(helper.Start(SVC_UNLOAD_PATH, {KV_SERVICE_PATH, "42"}));
  ASSERT_EQ(helper.Wait(60000), plat::kWaitObject0);
  uint32_t code = 1;
  ASSERT_TRUE(helper.GetExitCode(&code));
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(sim.WaitForFrames(3, 5000));
  const Bytes left16 = {0xFF, 0x02, 0x00, 0x04, 0x10, 0x00, 0x16};
  const Bytes stop = {0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  std::vector<ptzsim::Frame> frames = sim.Frames();
  EXPECT_EQ(HexOf(frames), HexOf(std::vector<Bytes>{left16, stop, stop}));
  // Stopped at exit, long before the move's own 5 s.
  EXPECT_LT(frames.back().ms - t0, 4000);
  EXPECT_EQ(sim.State().motion, 0);
  unsetenv("KV_COM42");
}

}  // namespace
