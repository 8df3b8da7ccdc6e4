// test/p2p/netns_main.cpp: gtest main that moves the whole test process into a network
// namespace of its own (with loopback up) before any thread starts, so that nodes started
// by the tests listen and announce only there. Needs root; without it the tests skip.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "netns.hpp"

namespace vrek::test {

bool g_in_private_netns = false;

namespace {

bool enter_private_netns() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace
}  // namespace vrek::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vrek::test::g_in_private_netns = vrek::test::enter_private_netns();
  return RUN_ALL_TESTS();
}
