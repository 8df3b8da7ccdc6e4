// runtime/reports.hpp: the two reports a running node makes for as long as it lives: its
// capability announcement on the coordination topic and its connected-peer count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/ticker.hpp"
#include "messaging/pubsub.hpp"
#include "p2p/node.hpp"

namespace vrek::runtime {

inline constexpr std::chrono::seconds kAnnouncePeriod{60};
inline constexpr std::chrono::seconds kStatusPeriod{30};
inline constexpr std::string_view kCapabilityBroadcast = "capability_broadcast";

// The announcement's data: this node's short ID, the fixed capability and model lists, the
// version and `unix_seconds`. Fixed lists, not the configured ones: peers read them as the
// node software's offer. A node in a dry run adds "dry_run": true (it claims nothing).
core::json::Value capability_data(const std::string& node_id, std::int64_t unix_seconds,
                                  bool dry_run = false);

// Where the reports take their time from; the defaults are the real clocks and a context that
// never ends, so that the reports run for the life of the process.
struct ReportClock {
  const core::TickerClock* ticks = &core::steady_ticker_clock();
  std::function<std::int64_t()> unix_now = core::unix_now;
  core::Context ctx = core::Context::Background();
};

using PublishFn = std::function<core::Status(const messaging::MessageType&, const core::json::Value&)>;

// Publishes an announcement at once and then on every tick of a 60 s ticker, printing
// "❌ Failed to announce capabilities: %v" for a failed one. Returns only when `clock.ctx` ends.
void run_announcer(const PublishFn& publish, const std::string& node_id, const ReportClock& clock = {},
                   bool dry_run = false);
// Prints "📊 Status: %d connected peers" at once and on every tick of a 30 s ticker. Returns
// only when `clock.ctx` ends.
void run_status_reporter(const std::function<std::int64_t()>& connected_peers, const ReportClock& clock = {});

// What the node is doing at one moment, as SIGUSR1 asks for it.
struct NodeSummary {
  std::int64_t peers = 0;
  std::vector<messaging::TopicMesh> topics;
  bool integration = false;  // the repository integration runs (there was a token)
  std::size_t repositories = 0;
  std::size_t planning = 0;       // plans being made
  std::size_t conversations = 0;  // open discussions of planned tasks
  std::size_t escalated = 0;
  bool dry_run = false;
};

// One line: "📟 Summary: %d connected peers; mesh <topic> %d, <topic> %d; tasks: %d planning,
// %d open conversations, %d escalated, %d repositories", with " (dry run)" at the end of a
// dry run and "tasks: repository integration off" without the integration.
std::string summary_line(const NodeSummary& summary);

// The capability announcer of `ps` under `nodeId`; returns when `ctx` ends (never for the
// default).
void announceCapabilities(std::shared_ptr<messaging::PubSub> ps, const std::string& nodeId,
                          bool dryRun = false, core::Context ctx = core::Context::Background());
// The status reporter of `node`; returns when `ctx` ends (never for the default).
void statusReporter(std::shared_ptr<p2p::Node> node, core::Context ctx = core::Context::Background());

}  // namespace vrek::runtime
