// runtime/metrics.hpp: the node's metrics endpoint, when the operator asks for one.
#pragma once

#include <memory>
#include <string>

#include "config/config.hpp"
#include "messaging/pubsub.hpp"
#include "metrics/instruments.hpp"
#include "p2p/node.hpp"
#include "runtime/startup.hpp"

namespace vrek::runtime {

// How long a scrape waits for the io thread to read the mesh; past it the mesh gauges are
// left out of that scrape.
inline constexpr std::chrono::seconds kMeshReadLimit{2};

// The mesh as a scrape shows it: peers, connections, open streams, the mesh and topic peers of
// each of `topics`, the router's drops. Runs on the host's io thread.
metrics::MeshReading read_mesh(libp2p::host::Host& host, const libp2p::pubsub::GossipSub& router,
                               const std::array<std::string, metrics::kChannels>& topics);

// With cfg.MetricsAddr set: serves GET /metrics there ("📈 Metrics at http://%s/metrics"),
// warns when the address is not loopback, and registers the endpoint's stop, so that it goes
// before messaging. An address that cannot be bound is a line, and the node goes on without.
// With it empty: nothing at all.
void start_metrics(const config::Config& cfg, const std::shared_ptr<p2p::Node>& node,
                   const std::shared_ptr<messaging::PubSub>& messaging, ShutdownList& shutdown);

}  // namespace vrek::runtime
