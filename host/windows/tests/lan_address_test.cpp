// The LAN address from the Windows calls against what the Linux implementation answers in the
// same network (this machine's, and the private ones the runner makes): Wine builds its routing
// table and adapter list from the host's interfaces, so the two must agree. The runner passes
// the Linux answer in KAVREL_LINUX_LAN_ADDRESS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/lan_address.hpp"

namespace {

TEST(LanAddress, AgreesWithTheLinuxImplementation) {
  const char* linux_answer = std::getenv("KAVREL_LINUX_LAN_ADDRESS");
  ASSERT_TRUE(linux_answer && *linux_answer) << "run through host/windows/run";
  EXPECT_EQ(kavrel::platform::lan_ipv4_address(), linux_answer);
}

}  // namespace
