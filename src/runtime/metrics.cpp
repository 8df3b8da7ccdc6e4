// runtime/metrics.cpp: the mesh reading of a scrape and the endpoint's start and stop.
#include "runtime/metrics.hpp"

#include "config/metrics_address.hpp"
#include "core/output.hpp"
#include "metrics/server.hpp"

namespace vrek::runtime {

// Serves the node's gauges and counters over HTTP when an address is configured. start_metrics
// builds a render closure and hands it to the server; rendering runs read_mesh on the host's io
// thread, adds the traffic counts and turns both into text. The closure shares ownership of the
// host and the router, so both stay valid while the server can still call it. Messaging must be up
// first, because the router comes from it.
metrics::MeshReading read_mesh(libp2p::host::Host& host, const libp2p::pubsub::GossipSub& router,
                               const std::array<std::string, metrics::kChannels>& topics) {
  metrics::MeshReading r;
  r.connected_peers = static_cast<std::int64_t>(host.peers().size());
  for (const auto& conn : host.connections()) {
    // A closed connection can still be in the list and counts for nothing. With two open
    // connections of 3 and 2 streams and one closed, connections is 2 and streams is 5.
    if (conn->is_closed()) continue;
    ++r.connections;
    r.streams += static_cast<std::int64_t>(conn->stream_count());
  }
  for (const auto& topic : topics) {
    r.mesh_peers.emplace_back(topic, static_cast<std::int64_t>(router.mesh_peers(topic).size()));
    r.topic_peers.emplace_back(topic, static_cast<std::int64_t>(router.topic_peers(topic).size()));
  }
  const libp2p::pubsub::RouterStats s = router.stats();
  r.router_dropped = {{"duplicate", s.duplicates},
                      {"invalid", s.invalid},
                      {"validation_queue_full", s.validation_dropped},
                      {"rpc_refused", s.rpc_refused},
                      {"outbound_queue_full", s.outbound_dropped},
                      {"subscription_full", s.subscription_full}};
  return r;
}

void start_metrics(const config::Config& cfg, const std::shared_ptr<p2p::Node>& node,
                   const std::shared_ptr<messaging::PubSub>& messaging, ShutdownList& shutdown) {
  if (cfg.MetricsAddr.empty()) return;
  // Checked when the configuration was loaded.
  auto address = config::parse_metrics_address(cfg.MetricsAddr);
  // A bad address would have been reported at load time, so this return prints nothing.
  if (!address) return;
  std::shared_ptr<libp2p::host::Host> host = node->Host();
  std::shared_ptr<libp2p::pubsub::GossipSub> router = messaging->router();
  auto render = [host, router] {
    // The fixed topic names that bring_up_messaging joins, not the configured ones; other names
    // would read the wrong meshes.
    const std::array<std::string, metrics::kChannels> topics = {
        std::string(messaging::kDefaultVrekTopic), std::string(messaging::kDefaultCorvelleTopic)};
    auto reading = libp2p::host::blocking::run(
        host, [&](libp2p::host::Host& h) { return read_mesh(h, *router, topics); }, kMeshReadLimit);
    std::optional<metrics::MeshReading> mesh;
    // A reading that fails or passes kMeshReadLimit leaves mesh empty, and the scrape is still
    // answered. The traffic counts below are read directly from the host, without that wait.
    if (reading) mesh = std::move(*reading);
    const libp2p::TrafficCounts traffic = host->traffic();
    return metrics::render(metrics::node_families(topics, mesh, {traffic.bytes_sent, traffic.bytes_received}));
  };
  std::error_code bad;
  // make_address takes only literal IP addresses and resolves no names; this overload reports
  // failure through bad instead of throwing.
  const asio::ip::address ip = asio::ip::make_address(address->host, bad);
  if (bad) return;
  const asio::ip::tcp::endpoint at(ip, address->port);
  auto server = metrics::Server::start(at, std::move(render));
  if (!server) {
    core::printf("❌ Failed to start metrics endpoint on {}: {}\n", address->text(), server.error().text());
    return;
  }
  core::printf("📈 Metrics at http://{}/metrics\n", address->text());
  if (!address->loopback) {
    core::printf("⚠️ Metrics endpoint {} is not a loopback address: other machines can read it\n",
                 address->text());
  }
  std::shared_ptr<metrics::Server> running = std::move(*server);
  // The closure holds the last pointer to the server once this function returns, so the list keeps
  // the endpoint running until shutdown.
  shutdown.add([running] { running->stop(); });
}

}  // namespace vrek::runtime
