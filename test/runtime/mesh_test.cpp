// test/runtime/mesh_test.cpp: a messaging bring-up that fails ends the process with the one
// fatal line and status 1.
#include "runtime/mesh.hpp"

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <thread>

#include "libp2p/host/host_fixture.hpp"

namespace vrek::runtime {
namespace {

// Everything runs inside the child the death test forks, so no thread exists at the fork.
void bring_up_messaging_on_a_closed_host() {
  asio::io_context io{1};
  auto work = asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  auto host = libp2p::testing::make_host(io.get_executor());
  libp2p::host::blocking::close(host);
  ShutdownList shutdown;
  bring_up_messaging(core::Context::Background(), host, std::make_shared<core::WorkerPool>(1), shutdown);
  std::_Exit(0);  // not reached when the step is fatal
}

TEST(MeshBringUpDeathTest, MessagingThatCannotStartIsOneFatalLineAndStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      bring_up_messaging_on_a_closed_host(), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to create PubSub: failed to create "
      "gossipsub: pubsub: host is closed\n$");
}

}  // namespace
}  // namespace vrek::runtime
