// test/hostile/memory_fixture.hpp: a node's host as the node runs it (identify installed) and
// attackers that reach it over loopback TCP with their own hosts, for tests that measure what
// an attack leaves in memory.
#pragma once

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "libp2p/host/host_fixture.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "support/resident_memory.hpp"

namespace vrek::hostile {

using libp2p::host::Host;

// The node: listens on 127.0.0.1 and runs identify with its push.
// Every attacker here dials from loopback; in the field they come from many addresses, so the
// per-address bounds of the inbound limits are lifted to let the attack reach the parts it aims at.
inline std::shared_ptr<Host> make_node(asio::any_io_executor ex) {
  libp2p::host::HostOptions options;
  options.limits.max_pending_inbound_per_address = options.limits.max_pending_inbound_upgrades;
  options.limits.max_inbound_connections_per_address = options.limits.max_inbound_connections;
  auto node = libp2p::testing::make_host(ex, std::move(options));
  if (node) libp2p::protocol::identify::Service::install(node);
  return node;
}

// An attacker's host: it listens nowhere and runs only what the test registers on it.
inline std::shared_ptr<Host> make_attacker(asio::any_io_executor ex) {
  libp2p::host::HostOptions options;
  options.max_peer_records = 4;
  return libp2p::testing::make_host(ex, std::move(options), {});
}

// The sanitizers' allocators keep freed memory (quarantine, their own arenas): resident memory
// says nothing about what is still used there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryMeaningful = false;
#else
inline constexpr bool kResidentMemoryMeaningful = true;
#endif

// Resident memory in KiB once the allocator has returned the pages it holds free: what is
// left is what something still uses.
inline long held_kib() {
  ::malloc_trim(0);
  return vrek::testing::resident_kib();
}

}  // namespace vrek::hostile
