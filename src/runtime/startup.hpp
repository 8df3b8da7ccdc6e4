// runtime/startup.hpp: the steps of the node's start-up that stand on their own, and the
// shutdown list the start-up fills.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/threading.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "p2p/node.hpp"

namespace vrek::runtime {

// Close actions registered as each service comes into being; run() calls them
// last-registered-first and does not look at their results. Main thread only.
class ShutdownList {
 public:
  void add(std::function<void()> close) { closes_.push_back(std::move(close)); }
  void run();

 private:
  std::vector<std::function<void()>> closes_;
};

// Once, before any thread starts: libsodium and libcurl's global state.
void init_libraries();

// The settings from the built-in defaults and the environment, validated. Fatal on error.
// VREK_POLL_INTERVAL, when set, replaces the poll interval (see interval_from_env).
config::Config load_configuration();

// Two periods a test cluster shortens, outside the settings record: VREK_POLL_INTERVAL (the
// task polling period, 30 s by default) and VREK_REPOSITORY_SYNC_INTERVAL (the repository
// registry's refresh, 5 min by default). The value is Go duration text ("500ms", "2s"); unset
// or empty gives none. Fatal, as a configuration error, when it does not parse or is not
// positive.
std::optional<std::chrono::nanoseconds> interval_from_env(const char* name);

// The peer node on `root` with `options`, its close registered; with `relay_service` it also
// serves circuit relay hop (and says so). Fatal on error.
std::shared_ptr<p2p::Node> create_node(const core::Context& root, ShutdownList& shutdown,
                                       std::vector<p2p::Option> options = {}, bool relay_service = false);

// With no agent ID configured: the short peer ID becomes the agent ID, and the matching node
// profile fills the capability list, model list and specialization where they are empty.
// With one configured, nothing changes and no profile is consulted.
void fill_agent_identity(config::Config& cfg, const std::string& short_id);

// The lines that tell the operator who this node is and where it listens: node and agent
// IDs, specialization, coordinator URL, then one line per address with the full peer ID.
std::string startup_report(const config::Config& cfg, const std::string& short_id, const std::string& full_id,
                           const std::vector<libp2p::multiaddr::Multiaddr>& addresses);

// The status reporter, a service of the node's io executor until `root` ends; it waits for its
// ticks on a thread of `workers`.
void start_status_reporter(core::WorkerPool& workers, const core::Context& root,
                           std::shared_ptr<p2p::Node> node);

// The three lines that end the start-up.
void print_ready_lines();

}  // namespace vrek::runtime
