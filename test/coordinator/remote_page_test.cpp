// coordinator/remote_page_test.cpp: the page seen from another address than loopback. The
// test process runs in a network namespace of its own, where a second address on the
// loopback device gives a caller that is not 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>

#include "coordinator/fixture.hpp"
#include "p2p/netns.hpp"

namespace vrek::coordinator::test {
namespace {

constexpr const char* kOther = "10.77.0.1";

TEST(CoordinatorRemotePage, AsksCallersBeyondLoopbackForTheKey) {
  VREK_REQUIRE_PRIVATE_NETNS();
  // Changes the loopback device, hence the private namespace: the address vanishes with it and the
  // host stays as it was.
  ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
  TempDir dir;
  // Atomic because the server reads it on its own thread, and declared before the coordinator
  // because the clock holds a reference to it.
  std::atomic<std::int64_t> now{1'000'000};
  ServerOptions options;
  options.host = "0.0.0.0";  // inside this test's own namespace
  options.clock = [&now] { return now.load(); };
  RunningCoordinator c(dir.path() / "c.db", options);
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  // Appears on the page only through the seeded repository, so finding it means that records were
  // shown.
  constexpr const char* kData = "acme/widgets";

  httplib::Client local("127.0.0.1", c.port());
  auto res = local.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << "loopback callers need no key";
  EXPECT_NE(res->body.find(kData), std::string::npos);

  httplib::Client remote(kOther, c.port());
  res = remote.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body.find(kData), std::string::npos);
  EXPECT_NE(res->body.find("<form method=\"post\" action=\"/login\">"), std::string::npos);
  // The second value is the right key plus one character, which a comparison of the leading part
  // alone would accept.
  for (const std::string& wrong : {std::string("Bearer wrong"), std::string("Bearer ") + kKey + "x"}) {
    res = remote.Get("/", {{"Authorization", wrong}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << wrong;
  }
  res = remote.Get("/", {{"Authorization", std::string("Bearer ") + kKey}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(kData), std::string::npos);

  res = remote.Post("/login", "key=wrong", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_FALSE(res->has_header("Set-Cookie"));
  res = remote.Post("/login", std::string("key=") + kKey, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  const std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find(kKey), std::string::npos) << "the cookie does not carry the key";
  // Keeps the name=value pair before the first ';', which is the part a browser sends back.
  const std::string session = cookie.substr(0, cookie.find(';'));

  // The session has to be found behind another cookie, not just at the start of the header.
  res = remote.Get("/", {{"Cookie", "other=1; " + session}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string forged = session;
  // Changes the last character to one that surely differs: '0' becomes '1', and anything else
  // becomes '0'.
  forged.back() = forged.back() == '0' ? '1' : '0';
  res = remote.Get("/", {{"Cookie", forged}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  // Moves the clock by exactly the session's length, so this pins the boundary: at that age the
  // session is already over.
  now += kSessionSeconds;
  res = remote.Get("/", {{"Cookie", session}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401) << "the session has expired";
}

}  // namespace
}  // namespace vrek::coordinator::test
