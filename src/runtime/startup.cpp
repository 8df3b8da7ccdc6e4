// runtime/startup.cpp: shutdown list, agent identity, start-up report, ready lines.
#include "runtime/startup.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "config/defaults.hpp"
#include "config/duration.hpp"
#include "core/output.hpp"
#include "http/client.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/protocol/relay/hop.hpp"
#include "reach/bootstrap.hpp"
#include "runtime/reports.hpp"

namespace vrek::runtime {

// Holds the start-up steps around the node, from library initialisation and configuration to the
// ready lines, and the list that undoes them. Steps that cannot go on end the process through
// core::fatal, so their callers get only usable results. The configuration is loaded before the
// node exists, while the agent identity is filled in afterwards because its defaults depend on the
// node's short ID. Closes run in reverse order of registration, so what was built on the node
// closes before the node itself.
void ShutdownList::run() {
  for (auto it = closes_.rbegin(); it != closes_.rend(); ++it) (*it)();
}

void init_libraries() {
  // A libsodium failure carries the node creation message, although it is found before create_node
  // runs.
  if (!libp2p::crypto::ensure_sodium()) core::fatal("Failed to create P2P node: libsodium could not start");
  http::global_init();
}

config::Config load_configuration() {
  auto loaded = config::LoadConfig("");
  if (!loaded) core::fatal("Failed to load configuration: " + loaded.error().text());
  // Applied after loading, so the environment variable wins over the loaded interval.
  if (auto poll = interval_from_env("VREK_POLL_INTERVAL")) loaded->Agent.PollInterval = *poll;
  // Parsed only as a check, and the result is dropped. bring_up_bootstrap and
  // bring_up_reservations parse the strings again and take a failure for an empty list, so a bad
  // value has to be reported here.
  if (auto peers = reach::parse_bootstrap_peers(loaded->Reach.BootstrapPeers); !peers)
    core::fatal("Failed to load configuration: VREK_BOOTSTRAP_PEERS: " + peers.error().text());
  if (auto relays = reach::parse_bootstrap_peers(loaded->Reach.Relays); !relays)
    core::fatal("Failed to load configuration: VREK_RELAYS: " + relays.error().text());
  return std::move(*loaded);
}

std::optional<std::chrono::nanoseconds> interval_from_env(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty mean the same: the caller keeps the interval it has.
  if (value == nullptr || *value == '\0') return std::nullopt;
  auto parsed = config::parse_duration(value);
  if (!parsed) core::fatal(fmt::format("Failed to load configuration: {}: {}", name, parsed.error().text()));
  // Zero parses as a duration but is no usable interval, so it is fatal like a negative one. The
  // message quotes the text as the operator wrote it.
  if (parsed->count() <= 0) {
    core::fatal(fmt::format("Failed to load configuration: {}: must be positive, not \"{}\"", name, value));
  }
  return *parsed;
}

std::shared_ptr<p2p::Node> create_node(const core::Context& root, ShutdownList& shutdown,
                                       std::vector<p2p::Option> options, bool relay_service) {
  if (relay_service) options.emplace_back([](p2p::Config& c) { c.RelayService = true; });
  auto created = p2p::NewNode(root, std::move(options));
  if (!created) core::fatal("Failed to create P2P node: " + created.error().text());
  std::shared_ptr<p2p::Node> node = std::move(*created);
  // Registered before the node is handed out, so closes that callers add for parts using the node
  // run ahead of this one.
  shutdown.add([node] { (void)node->Close(); });
  if (relay_service) {
    // These limits are worked out only for the line below. circuit_data is in bytes and the
    // division gives whole KiB: 131072 prints as 128.
    auto limits = libp2p::protocol::relay::HopLimits::scaled(libp2p::host::MachineResources::current());
    core::printf("🛰️ Relay service enabled: up to {} reservations and {} circuits, {} s and {} KiB each way per circuit\n",
                 limits.max_reservations, limits.max_circuits, limits.circuit_duration, limits.circuit_data / 1024);
  }
  return node;
}

void fill_agent_identity(config::Config& cfg, const std::string& short_id) {
  // A configured ID turns off all the filling in, even when the other fields are empty.
  if (!cfg.Agent.ID.empty()) return;
  const config::Config profile = config::GetNodeSpecificDefaults(short_id);
  cfg.Agent.ID = profile.Agent.ID;
  // Without an ID, the profile's ID is taken, but capabilities, models and specialization that
  // were configured are kept; only empty ones are replaced.
  if (cfg.Agent.Capabilities.empty()) cfg.Agent.Capabilities = profile.Agent.Capabilities;
  if (cfg.Agent.Models.empty()) cfg.Agent.Models = profile.Agent.Models;
  if (cfg.Agent.Specialization.empty()) cfg.Agent.Specialization = profile.Agent.Specialization;
}

std::string startup_report(const config::Config& cfg, const std::string& short_id, const std::string& full_id,
                           const std::vector<libp2p::multiaddr::Multiaddr>& addresses) {
  std::string report = "🐝 Vrek node started successfully\n";
  report += fmt::format("📍 Node ID: {}\n", short_id);
  report += fmt::format("🤖 Agent ID: {}\n", cfg.Agent.ID);
  report += fmt::format("🎯 Specialization: {}\n", cfg.Agent.Specialization);
  report += fmt::format("🐝 Tolm API: {}\n", cfg.TolmAPI.BaseURL);
  report += "🔗 Listening addresses:\n";
  // The full ID is appended because a peer needs it complete to dial the address; the short one
  // above is for reading.
  for (const auto& addr : addresses) report += fmt::format("   {}/p2p/{}\n", addr.to_string(), full_id);
  return report;
}

void start_status_reporter(core::WorkerPool& workers, const core::Context& root,
                           std::shared_ptr<p2p::Node> node) {
  // Taken before node is moved into the closure below; afterwards the pointer would be null.
  const asio::any_io_executor io = node->Host()->get_executor();
  auto report = [node = std::move(node)](const core::Context& ctx) { statusReporter(node, ctx); };
  // The reporter loop blocks, so it occupies a worker thread instead of the io thread, until root
  // ends.
  core::start_service(io, root, "status reporter", workers.run(root, std::move(report)), nullptr);
}

void print_ready_lines() {
  core::print(
      "🔍 Listening for peers on local network...\n"
      "📡 Ready for task coordination and meta-discussion\n"
      "🎯 Corvelle collaborative reasoning enabled\n");
}

}  // namespace vrek::runtime
