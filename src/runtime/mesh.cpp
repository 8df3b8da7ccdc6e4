// runtime/mesh.cpp: discovery and messaging bring-up.
#include "runtime/mesh.hpp"

#include <string>

#include "core/output.hpp"
#include "runtime/reports.hpp"

namespace vrek::runtime {

// Builds the parts that connect the node to other peers: mDNS discovery, bootstrap peers, relay
// reservations and messaging. The four bring-up functions work alike: they start the part, end the
// process through core::fatal when that fails, and put its close on the ShutdownList, which later
// runs the closes last to first. Bootstrap and reservations are optional and give null when
// nothing is configured. The announcer needs the messaging object, so it can start only after
// messaging is up; it registers no close and stops with the root context.
std::shared_ptr<peer_discovery::MDNSDiscovery> bring_up_discovery(const core::Context& root,
                                                                  std::shared_ptr<libp2p::host::Host> host,
                                                                  ShutdownList& shutdown) {
  auto created = peer_discovery::NewMDNSDiscovery(root, std::move(host), std::string(kServiceTag));
  if (!created) core::fatal("Failed to create mDNS discovery: " + created.error().text());
  std::shared_ptr<peer_discovery::MDNSDiscovery> found = std::move(*created);
  // The closure's own pointer keeps the discovery object alive until shutdown, even if the caller
  // drops the returned one. A failed close is ignored, so the remaining closes still run.
  shutdown.add([found] { (void)found->Close(); });
  return found;
}

std::shared_ptr<reach::Bootstrap> bring_up_bootstrap(const config::Config& cfg,
                                                     std::shared_ptr<libp2p::host::Host> host,
                                                     ShutdownList& shutdown) {
  auto peers = reach::parse_bootstrap_peers(cfg.Reach.BootstrapPeers);
  // A list that does not parse counts as empty here, because load_configuration has already ended
  // the process over a bad one. Callers must accept null.
  if (!peers || peers->empty()) return nullptr;
  reach::BootstrapOptions options;
  options.print = [](std::string line) { core::print(line); };
  // The start runs on the host's io thread while this thread waits for its result, so the lambda
  // can capture locals by reference.
  auto started = libp2p::host::blocking::run(host, [&](libp2p::host::Host&) {
    return reach::Bootstrap::start(host, std::move(*peers), std::move(options));
  });
  if (!started) core::fatal("Failed to start bootstrap peers: " + started.error().text());
  std::shared_ptr<reach::Bootstrap> kept = std::move(*started);
  // The close goes through the io thread as the start did. The closure holds host too, since it
  // needs the host to reach that thread.
  shutdown.add([host, kept] { (void)libp2p::host::blocking::run(host, [kept](libp2p::host::Host&) { kept->close(); }); });
  return kept;
}

std::shared_ptr<libp2p::protocol::relay::Reservations> bring_up_reservations(const config::Config& cfg,
                                                                              const p2p::Node& node,
                                                                              ShutdownList& shutdown) {
  namespace relay = libp2p::protocol::relay;
  auto parsed = reach::parse_bootstrap_peers(cfg.Reach.Relays);
  if (!parsed || parsed->empty()) return nullptr;
  std::vector<relay::RelayTarget> relays;
  // Each id is copied and each address list moved out, so parsed is spent after this loop.
  for (auto& p : *parsed) relays.push_back(relay::RelayTarget{p.id, std::move(p.addrs)});
  relay::ReservationOptions options;
  options.print = [](std::string line) { core::print(line); };
  auto host = node.Host();
  auto started = libp2p::host::blocking::run(host, [&](libp2p::host::Host&) {
    return relay::Reservations::start(host, node.RelayClient(), std::move(relays), std::move(options));
  });
  if (!started) core::fatal("Failed to start relay reservations: " + started.error().text());
  std::shared_ptr<relay::Reservations> kept = std::move(*started);
  shutdown.add([host, kept] { (void)libp2p::host::blocking::run(host, [kept](libp2p::host::Host&) { kept->close(); }); });
  return kept;
}

std::shared_ptr<messaging::PubSub> bring_up_messaging(const core::Context& root,
                                                      std::shared_ptr<libp2p::host::Host> host,
                                                      std::shared_ptr<core::WorkerPool> workers,
                                                      ShutdownList& shutdown) {
  auto created = messaging::NewPubSub(root, std::move(host), std::string(messaging::kDefaultVrekTopic),
                                      std::string(messaging::kDefaultCorvelleTopic), std::move(workers));
  if (!created) core::fatal("Failed to create PubSub: " + created.error().text());
  std::shared_ptr<messaging::PubSub> messaging = std::move(*created);
  shutdown.add([messaging] { (void)messaging->Close(); });
  return messaging;
}

void start_announcer(core::WorkerPool& workers, const asio::any_io_executor& io, const core::Context& root,
                     std::shared_ptr<messaging::PubSub> messaging, std::string node_id, bool dry_run) {
  // Announcing goes on after messaging was closed, until the root context ends.
  auto announce = [messaging = std::move(messaging), node_id = std::move(node_id), dry_run](
                      const core::Context& ctx) { announceCapabilities(messaging, node_id, dry_run, ctx); };
  // The closure owns the messaging pointer, so the object outlives its own close. A publish that
  // fails after that is printed by run_announcer and the loop goes on.
  core::start_service(io, root, "announcer", workers.run(root, std::move(announce)), nullptr);
}

}  // namespace vrek::runtime
