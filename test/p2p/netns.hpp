// test/p2p/netns.hpp: whether the test process runs in a network namespace of its own.
#pragma once

#include <gtest/gtest.h>

namespace vrek::test {

extern bool g_in_private_netns;

// Tests that start a node skip outside a private namespace: they would listen on this
// machine's interfaces.
#define VREK_REQUIRE_PRIVATE_NETNS()                                                             \
  do {                                                                                           \
    if (!::vrek::test::g_in_private_netns) GTEST_SKIP() << "needs root for a network namespace"; \
  } while (0)

}  // namespace vrek::test
