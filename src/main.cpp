// main.cpp: the vrek-node process: start-up in its fixed order, the signal wait, and the
// shutdown closes in reverse order of creation.
#include <memory>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/output.hpp"
#include "integration/bring_up.hpp"
#include "p2p/node.hpp"
#include "runtime/mesh.hpp"
#include "runtime/metrics.hpp"
#include "runtime/reports.hpp"
#include "runtime/signals.hpp"
#include "runtime/startup.hpp"

int main() {
  using namespace vrek;
  runtime::block_signals();  // before any thread starts, so that every thread inherits the block
  runtime::init_libraries();

  runtime::ShutdownList shutdown;
  core::CancellableContext root = core::WithCancel(core::Context::Background());
  shutdown.add([&root] { root.cancel(); });

  core::print("🚀 Starting Vrek + Corvelle P2P Task Coordination System...\n");
  config::Config cfg = runtime::load_configuration();
  integration::Services services;
  if (auto sync = runtime::interval_from_env("VREK_REPOSITORY_SYNC_INTERVAL"))
    services.repository_sync_period = *sync;
  std::shared_ptr<p2p::Node> node = runtime::create_node(root.ctx, shutdown, cfg.Reach.RelayService);
  const std::string short_id = node->ID().short_text();
  runtime::fill_agent_identity(cfg, short_id);
  core::print(runtime::startup_report(cfg, short_id, node->ID().to_base58(), node->Addresses()));

  auto discovery = runtime::bring_up_discovery(root.ctx, node->Host(), shutdown);
  auto bootstrap = runtime::bring_up_bootstrap(cfg, node->Host(), shutdown);
  auto reservations = runtime::bring_up_reservations(cfg, *node, shutdown);
  auto messaging = runtime::bring_up_messaging(root.ctx, node->Host(), shutdown);
  runtime::start_metrics(cfg, node, messaging, shutdown);

  // Coordinator and repository integration: lives for the process.
  const integration::Coordination coordination = integration::BringUp(
      root.ctx, cfg, short_id, integration::meta_discussion_of(messaging), std::move(services));

  runtime::start_announcer(messaging, short_id, cfg.Operations.DryRun);
  runtime::start_status_reporter(node);
  runtime::print_ready_lines();

  // SIGUSR1: one line of what the node is doing.
  runtime::on_summary_request(
      [node, messaging, integration = coordination.integration, dry_run = cfg.Operations.DryRun] {
        runtime::NodeSummary summary;
        summary.peers = node->ConnectedPeers();
        summary.topics = messaging->MeshPeers();
        summary.dry_run = dry_run;
        if (integration) {
          const integration::Activity activity = integration->activity();
          summary.integration = true;
          summary.repositories = activity.repositories;
          summary.planning = activity.planning;
          summary.conversations = activity.conversations;
          summary.escalated = activity.escalated;
        }
        core::print(runtime::summary_line(summary));
      });

  runtime::subscribe_signals();
  runtime::wait_for_signal();
  core::print("\n🛑 Shutting down Vrek node...\n");
  shutdown.run();
  // Tasks still running end with the process; nothing waits for them.
  core::exit_now(0);
}
