// test/hostile/memory_descriptors_test.cpp: the vrek-node binary started with almost no file
// descriptors left. Wherever its start-up runs out (the io context's epoll, eventfd and
// timerfd, the listeners, mDNS), the result is the one fatal line on standard error and exit
// status 1, never an abort. Each run is inside a network namespace of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "e2e/node_env.hpp"
#include "e2e/process.hpp"
#include "libp2p/discovery/netns_lab.hpp"

namespace vrek::test {
namespace {

using namespace std::chrono_literals;

TEST(DescriptorExhaustion, EveryLimitEndsInAFatalLineOrARunningNode) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime opens descriptors of its own before the node's code runs";
#endif
  testing::NetnsLab lab(0, testing::NetnsLab::Options{.loopback_multicast = true});
  VREK_REQUIRE_LAB(lab);
  const int n = lab.add_unwired_node();
  ASSERT_TRUE(lab.ok()) << lab.error();
  const NodeDir dir("vrek-fd");
  ASSERT_FALSE(dir.path().empty());

  const std::regex fatal(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to create [^\n]+: [^\n]+\n)");
  int fatal_exits = 0;
  int started = 0;
  for (int limit = 3; limit <= 16; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    Process p(netns_exec(lab.ns(n), {"/usr/bin/prlimit", nofile, VREK_NODE_BINARY}), node_env(dir.path()));
    auto ready = p.wait_line(
        [](const std::string& l) { return l == "🎯 Corvelle collaborative reasoning enabled"; }, 20s);
    if (ready) {
      // Enough descriptors to start: an orderly shutdown as always.
      ++started;
      std::printf("ulimit -n %d: started\n", limit);
      ASSERT_TRUE(p.wait_signal_caught(SIGTERM, 10s));
      p.signal(SIGTERM);
      EXPECT_EQ(p.wait(20s), 0) << p.err();
      continue;
    }
    const int status = p.wait(20s);
    std::printf("ulimit -n %d: exit %d: %s", limit, status, p.err().c_str());
    if (status == 127 && p.err().find("error while loading shared libraries") != std::string::npos) {
      // Too few even for the dynamic loader: the process never reached our code.
      continue;
    }
    EXPECT_EQ(status, 1) << "128+N is death by signal N (6: abort)\n" << p.err();
    EXPECT_TRUE(std::regex_match(p.err(), fatal)) << p.err();
    EXPECT_EQ(p.out().find("🛑"), std::string::npos) << p.out();
    if (status == 1) ++fatal_exits;
  }
  // Both outcomes were seen, so the range crossed every step that opens descriptors.
  EXPECT_GE(fatal_exits, 3);
  EXPECT_GE(started, 1);
}

}  // namespace
}  // namespace vrek::test
