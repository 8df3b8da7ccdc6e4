// config/metrics_address.hpp: the address of the metrics endpoint (VREK_METRICS_ADDR).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vrek::config {

struct MetricsAddress {
  std::string host;  // a numeric IPv4 or IPv6 address, without brackets
  std::uint16_t port = 0;
  bool loopback = false;  // reachable from this machine alone

  // "host:port", IPv6 in brackets.
  std::string text() const;
};

// "IPv4:PORT" or "[IPv6]:PORT" with a port from 1 to 65535. Host names are refused: the
// endpoint binds exactly the address given, never what a name happens to resolve to.
// InvalidArgument "VREK_METRICS_ADDR: ..." otherwise.
core::Result<MetricsAddress> parse_metrics_address(std::string_view text);

}  // namespace vrek::config
