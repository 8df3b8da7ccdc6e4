// config/metrics_address.cpp: parsing and checking the metrics endpoint's address.
#include "config/metrics_address.hpp"

#include <asio/ip/address.hpp>

#include <charconv>

namespace vrek::config {
namespace {

core::Error bad_address(std::string_view text, std::string_view why) {
  return core::Error(core::ErrorCode::kInvalidArgument,
                     "VREK_METRICS_ADDR: " + std::string(why) + ", not \"" + std::string(text) + "\"");
}

}  // namespace

std::string MetricsAddress::text() const {
  // Only an IPv6 host contains a colon, so "::1" with port 9100 gives "[::1]:9100", which
  // parse_metrics_address accepts again.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

core::Result<MetricsAddress> parse_metrics_address(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return core::fail(bad_address(text, "want HOST:PORT"));
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (host.size() < 3 || !host.ends_with(']'))
      return core::fail(bad_address(text, "unclosed [ in the host"));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without this refusal "::1:9100" would pass as host "::1" with port 9100, though it is also a
    // complete IPv6 address.
    return core::fail(bad_address(text, "an IPv6 host goes in brackets"));
  }
  unsigned port = 0;
  const char* end = port_text.data() + port_text.size();
  auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
  // Parsing stops at the first non-digit, so "90x" fails on ptr != end; the wider unsigned lets
  // 70000 be refused here instead of wrapping in the 16-bit field.
  if (port_text.empty() || ec != std::errc() || ptr != end || port == 0 || port > 65535) {
    return core::fail(bad_address(text, "the port must be 1 to 65535"));
  }
  std::error_code bad;
  const asio::ip::address addr = asio::ip::make_address(std::string(host), bad);
  if (bad) return core::fail(bad_address(text, "the host must be a numeric IP address"));
  MetricsAddress out;
  // Stores the address in normal form, so "0:0:0:0:0:0:0:1" becomes "::1".
  out.host = addr.to_string();
  out.port = static_cast<std::uint16_t>(port);
  out.loopback = addr.is_loopback();
  return out;
}

}  // namespace vrek::config
