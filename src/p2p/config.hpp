// p2p/config.hpp: the peer node's settings record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vrek::p2p {

// Only ListenAddresses reaches the host; the other fields are carried in the record.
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
};

// A new record with the node's defaults.
Config DefaultConfig();

// Edits the record being built, in place; cannot fail.
using Option = std::function<void(Config&)>;

}  // namespace vrek::p2p
