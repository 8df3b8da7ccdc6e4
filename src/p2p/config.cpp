// p2p/config.cpp: the node's defaults.
#include "p2p/config.hpp"

namespace vrek::p2p {

// Returns a fresh record by value, replacing Config's zero, false and empty initial values;
// NewNode starts from it and then applies the caller's options, which can override any field.
Config DefaultConfig() {
  using namespace std::chrono_literals;
  Config c;
  c.ListenAddresses = {"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"};
  c.NetworkID = "vrek-network";
  c.EnableMDNS = true;
  c.MDNSServiceTag = "vrek-peer-discovery";
  c.MaxConnections = 50;
  c.MaxPeersPerIP = 3;
  c.ConnectionTimeout = 30s;
  c.EnableSecurity = true;
  c.EnablePubsub = true;
  c.VrekTopic = "vrek/coordination/v1";
  c.CorvelleTopic = "corvelle/meta-discussion/v1";
  c.MessageValidationTime = 10s;
  return c;
}

}  // namespace vrek::p2p
