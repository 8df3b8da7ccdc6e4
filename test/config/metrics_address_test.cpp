// test/config/metrics_address_test.cpp: the metrics endpoint's address: what parses, what is
// loopback, and that a bad one stops the start-up with the setting's name.
#include "config/metrics_address.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "fixtures.hpp"

namespace vrek::config {
namespace {

// Checks how a metrics listen address is split into host, port and a loopback flag, which texts
// are refused and with what reason, and how LoadConfig passes such a refusal on. The first two
// tests call parse_metrics_address directly; the last goes through the process environment, so it
// clears the relevant variables first and restores them afterwards.
TEST(MetricsAddress, ParsesNumericAddressesAndTellsLoopback) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
    bool loopback;
    std::string shown;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, true, "127.0.0.1:9464"},
      {"127.3.4.5:1", "127.3.4.5", 1, true, "127.3.4.5:1"},
      {"[::1]:65535", "::1", 65535, true, "[::1]:65535"},
      {"0.0.0.0:9464", "0.0.0.0", 9464, false, "0.0.0.0:9464"},
      {"10.1.2.3:9464", "10.1.2.3", 9464, false, "10.1.2.3:9464"},
      {"[::]:9464", "::", 9464, false, "[::]:9464"},
      {"[::ffff:127.0.0.1]:9464", "::ffff:127.0.0.1", 9464, false, "[::ffff:127.0.0.1]:9464"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_metrics_address(c.text);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->loopback, c.loopback);
    EXPECT_EQ(a->text(), c.shown);
  }
}

TEST(MetricsAddress, RefusesWhatIsNotAnIpAndPort) {
  // Each pair is an input and the middle part of its message. Host names are refused, localhost
  // included. The port must be digits throughout, so a sign, a blank or a trailing letter fails
  // just as 0 and 65536 do.
  const std::pair<std::string, std::string> cases[] = {
      {"9464", "want HOST:PORT"},
      {"localhost:9464", "the host must be a numeric IP address"},
      {"example.com:9464", "the host must be a numeric IP address"},
      {":9464", "the host must be a numeric IP address"},
      {"127.0.0.1:", "the port must be 1 to 65535"},
      {"127.0.0.1:0", "the port must be 1 to 65535"},
      {"127.0.0.1:65536", "the port must be 1 to 65535"},
      {"127.0.0.1:+80", "the port must be 1 to 65535"},
      {"127.0.0.1:80x", "the port must be 1 to 65535"},
      {"127.0.0.1: 80", "the port must be 1 to 65535"},
      {"::1:9464", "an IPv6 host goes in brackets"},
      {"[::1:9464", "unclosed [ in the host"},
      {"[]:9464", "unclosed [ in the host"},
      {"256.0.0.1:9464", "the host must be a numeric IP address"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto a = parse_metrics_address(text);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().code(), core::ErrorCode::kInvalidArgument);
    EXPECT_EQ(a.error().text(), "VREK_METRICS_ADDR: " + why + ", not \"" + text + "\"");
  }
}

TEST(MetricsAddress, BadSettingFailsTheConfigurationAndUnsetLeavesItOff) {
  // The guard also unsets HOME. set() saves nothing itself; the variables set below are restored
  // because their names are in this guard's list.
  testing::EnvGuard env(testing::config_env_names());
  // With HOME gone, the token file is named outright, and /dev/null can be opened and reads as
  // empty.
  testing::EnvGuard::set("VREK_GITHUB_TOKEN_FILE", "/dev/null");
  auto loaded = LoadConfig("");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->MetricsAddr, "");

  // The second load must read the environment afresh to see this value.
  testing::EnvGuard::set("VREK_METRICS_ADDR", "localhost:9464");
  loaded = LoadConfig("");
  ASSERT_FALSE(loaded.has_value());
  // The parser's own message, which already names the setting, follows the loader's prefix
  // unchanged.
  EXPECT_EQ(loaded.error().text(),
            "invalid configuration: VREK_METRICS_ADDR: the host must be a numeric IP address, not "
            "\"localhost:9464\"");
}

}  // namespace
}  // namespace vrek::config
