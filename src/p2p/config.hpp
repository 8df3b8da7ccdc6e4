// p2p/config.hpp: the peer node's settings record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vrek::p2p {

// Only ListenAddresses reaches the host; the other fields are carried in the record and limit
// nothing. The limits that hold are the host's (libp2p/host/host.hpp, HostOptions defaults):
// connection manager 160 low / 192 high with 20 s grace (not MaxConnections), no per-IP cap
// (not MaxPeersPerIP), TCP dial 10 s and whole upgrade 30 s (not ConnectionTimeout), 512
// streams and 64 negotiating streams per connection, 64 inbound upgrades at once.
struct Config {
  std::vector<std::string> ListenAddresses;
  std::string NetworkID;
  bool EnableMDNS = false;
  std::string MDNSServiceTag;
  std::int64_t MaxConnections = 0;
  std::int64_t MaxPeersPerIP = 0;
  std::chrono::nanoseconds ConnectionTimeout{0};
  bool EnableSecurity = false;
  bool EnablePubsub = false;
  std::string VrekTopic;
  std::string CorvelleTopic;
  std::chrono::nanoseconds MessageValidationTime{0};
  // When set, the node's key is kept in this file (see load_or_create_identity); when empty,
  // every start makes a new identity.
  std::string IdentityFile;
  // Applied: the host also serves circuit relay v2 hop, with limits scaled to the machine.
  bool RelayService = false;
};

// A new record with the node's defaults.
Config DefaultConfig();

// Edits the record being built, in place; cannot fail.
using Option = std::function<void(Config&)>;

}  // namespace vrek::p2p
