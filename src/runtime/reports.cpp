// runtime/reports.cpp: announcer and status reporter loops.
#include "runtime/reports.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/output.hpp"
#include "core/time.hpp"

namespace vrek::runtime {

// Produces the node's periodic announcement and status line, and the one-line summary. The two
// loops take their publisher or peer count as a function and their time from a ReportClock, so
// they depend on neither messaging nor the node; announceCapabilities and statusReporter bind them
// to the real objects. Both loops block their thread until the context ends.
core::json::Value capability_data(const std::string& node_id, std::int64_t unix_seconds, bool dry_run) {
  core::json::Value data{
      {"node_id", node_id},
      {"capabilities", {"task-coordination", "meta-discussion", "ollama-reasoning"}},
      {"models", {"phi3", "llama3.1"}},
      {"version", "0.2.0"},
      {"timestamp", unix_seconds},
  };
  if (dry_run) data["dry_run"] = true;
  return data;
}

void run_announcer(const PublishFn& publish, const std::string& node_id, const ReportClock& clock,
                   bool dry_run) {
  core::Ticker ticker(kAnnouncePeriod, *clock.ticks);
  // The body comes before the wait, so the first announcement goes out at once, and a context that
  // has already ended still gets one.
  do {
    // Rebuilt each round so that the timestamp is current.
    const core::json::Value data = capability_data(node_id, clock.unix_now(), dry_run);
    auto published = publish(std::string(kCapabilityBroadcast), data);
    // A failure does not end the loop; the next tick publishes again with fresh data.
    if (!published) core::printf("❌ Failed to announce capabilities: {}\n", published.error().text());
  } while (ticker.wait(clock.ctx));
}

void run_status_reporter(const std::function<std::int64_t()>& connected_peers, const ReportClock& clock) {
  core::Ticker ticker(kStatusPeriod, *clock.ticks);
  do {
    core::printf("📊 Status: {} connected peers\n", connected_peers());
  } while (ticker.wait(clock.ctx));
}

std::string summary_line(const NodeSummary& summary) {
  std::string line = fmt::format("📟 Summary: {} connected peers; mesh", summary.peers);
  for (std::size_t i = 0; i < summary.topics.size(); ++i) {
    // The separator goes before each topic but the first: topics a with 3 and b with 2 give "mesh
    // a 3, b 2".
    line += fmt::format("{} {} {}", i == 0 ? "" : ",", summary.topics[i].topic, summary.topics[i].mesh_peers);
  }
  if (summary.integration) {
    line += fmt::format("; tasks: {} planning, {} open conversations, {} escalated, {} repositories",
                        summary.planning, summary.conversations, summary.escalated, summary.repositories);
  } else {
    line += "; tasks: repository integration off";
  }
  if (summary.dry_run) line += " (dry run)";
  line += '\n';
  return line;
}

void announceCapabilities(std::shared_ptr<messaging::PubSub> ps, const std::string& nodeId, bool dryRun,
                          core::Context ctx) {
  ReportClock clock;
  clock.ctx = std::move(ctx);
  // Capturing ps by reference works because run_announcer returns only after its last publish,
  // while the parameter still exists.
  run_announcer([&ps](const messaging::MessageType& type,
                      const core::json::Value& data) { return ps->PublishVrekMessage(type, data); },
                nodeId, clock, dryRun);
}

void statusReporter(std::shared_ptr<p2p::Node> node, core::Context ctx) {
  ReportClock clock;
  clock.ctx = std::move(ctx);
  run_status_reporter([&node] { return node->ConnectedPeers(); }, clock);
}

}  // namespace vrek::runtime
