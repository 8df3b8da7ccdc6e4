// runtime/mesh.hpp: the start-up steps that put the node on the mesh: discovery, then
// messaging; each is fatal when it fails and registers its close when it succeeds.
#pragma once

#include <memory>

#include "core/context.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/relay/reservations.hpp"
#include "messaging/pubsub.hpp"
#include "peer_discovery/mdns.hpp"
#include "reach/bootstrap.hpp"
#include "runtime/startup.hpp"

namespace vrek::runtime {

inline constexpr std::string_view kServiceTag = "vrek-peer-discovery";

// mDNS discovery under the fixed service tag (the configured one is not consulted).
// Fatal: "Failed to create mDNS discovery: %v".
std::shared_ptr<peer_discovery::MDNSDiscovery> bring_up_discovery(const core::Context& root,
                                                                  std::shared_ptr<libp2p::host::Host> host,
                                                                  ShutdownList& shutdown);

// The bootstrap peers of VREK_BOOTSTRAP_PEERS (checked by load_configuration), kept connected
// for the life of the node; nothing when the setting is empty.
std::shared_ptr<reach::Bootstrap> bring_up_bootstrap(const config::Config& cfg,
                                                     std::shared_ptr<libp2p::host::Host> host,
                                                     ShutdownList& shutdown);

// Reservations at the relays of VREK_RELAYS (checked by load_configuration), kept for the
// life of the node; nothing when the setting is empty.
std::shared_ptr<libp2p::protocol::relay::Reservations> bring_up_reservations(const config::Config& cfg,
                                                                              const p2p::Node& node,
                                                                              ShutdownList& shutdown);

// Messaging on the two fixed topics (the configured names are not consulted).
// Fatal: "Failed to create PubSub: %v".
// Its loops' blocking steps run on `workers`.
std::shared_ptr<messaging::PubSub> bring_up_messaging(const core::Context& root,
                                                      std::shared_ptr<libp2p::host::Host> host,
                                                      std::shared_ptr<core::WorkerPool> workers,
                                                      ShutdownList& shutdown);

// The capability announcer, a service of `io` until `root` ends; it waits for its ticks on a
// thread of `workers`. A dry run's announcements say so.
void start_announcer(core::WorkerPool& workers, const asio::any_io_executor& io, const core::Context& root,
                     std::shared_ptr<messaging::PubSub> messaging, std::string node_id, bool dry_run = false);

}  // namespace vrek::runtime
