// tools/demo/relay.hpp: a byte relay between a listening socket and a target, either of them
// TCP ("tcp:HOST:PORT") or a Unix socket ("unix:PATH"). The demo carries a real Ollama's
// port into its namespaces with two of them joined by a Unix socket file, which is the
// same in every network namespace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrek::demo {

struct Endpoint {
  bool unix_socket = false;
  std::string host;  // TCP host (IPv4, IPv6 or a name)
  std::string port;
  std::string path;  // Unix socket path
};

std::optional<Endpoint> parse_endpoint(std::string_view text);

// Listens on `listen` and relays every connection to a new connection to `target`, until the
// process ends. Returns only when listening fails (with the reason).
std::string run_relay(const Endpoint& listen, const Endpoint& target);

}  // namespace vrek::demo
