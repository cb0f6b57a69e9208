// A build whose built-in authority text holds no certificate ends at Dial with a fatal line.
#include <gtest/gtest.h>

#include "base/log.h"
#include "exports/siteplex/builtin_ca.h"
#include "exports/siteplex/grpc_client.h"
#include "support/descriptor_sink.h"

namespace tervano::siteplex {
namespace {

TEST(BuiltInAuthorityDeathTest, UnreadableCertificateEndsTheProgramAtDial) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::DescriptorSink toStandardError(2);
        GRPC rpc;
        (void)rpc.Dial("127.0.0.1:1", builtinCaPem());
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"grpc: credentials: failed to append certificates\"");
}

// Start-up makes the holder whether or not an address was given: without one the program runs on.
TEST(BuiltInAuthorityDeathTest, HolderWithoutDialLivesOn) {
  GRPC rpc;
  EXPECT_FALSE(rpc.Ready());
}

}  // namespace
}  // namespace tervano::siteplex
