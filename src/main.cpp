// main.cpp: the vrek-node process: start-up in its fixed order, the signal wait, and the
// shutdown closes in reverse order of creation.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/output.hpp"
#include "core/threading.hpp"
#include "integration/bring_up.hpp"
#include "p2p/node.hpp"
#include "runtime/mesh.hpp"
#include "runtime/metrics.hpp"
#include "runtime/reports.hpp"
#include "runtime/signals.hpp"
#include "runtime/startup.hpp"
#include "state/task_store.hpp"

namespace {
// Messaging's receive loop and handler (2), the announcer and the status reporter (1 each)
// hold a worker for the process's life, the integration up to kIntegrationWorkers; the rest
// serve short calls (publications, the summary) without waiting behind them.
constexpr std::size_t kWorkerThreads = 2 + 1 + 1 + vrek::integration::kIntegrationWorkers + 3;
// How long an orderly exit that releases its tasks waits for the integration's loops to end.
constexpr std::chrono::seconds kLoopsEndLimit{2};
}  // namespace

int main() {
  using namespace vrek;
  runtime::block_signals();  // before any thread starts, so that every thread inherits the block
  runtime::init_libraries();

  // Blocking work of the units: the messaging loops' waits and handler, the two reports, the
  // integration's loops and tasks, the summary; joined after the root context has ended.
  auto workers = std::make_shared<core::WorkerPool>(kWorkerThreads);
  runtime::ShutdownList shutdown;
  core::CancellableContext root = core::WithCancel(core::Context::Background());
  shutdown.add([&root] { root.cancel(); });

  core::print("🚀 Starting Vrek + Corvelle P2P Task Coordination System...\n");
  config::Config cfg = runtime::load_configuration();
  for (const std::string& secret : config::secrets_of(cfg)) core::add_secret(secret);
  integration::Services services;
  services.workers = workers;
  if (auto sync = runtime::interval_from_env("VREK_REPOSITORY_SYNC_INTERVAL"))
    services.repository_sync_period = *sync;
  std::shared_ptr<p2p::Node> node = runtime::create_node(
      root.ctx, shutdown, {[file = cfg.Persistence.IdentityFile](p2p::Config& c) { c.IdentityFile = file; }},
      cfg.Reach.RelayService);
  const std::string short_id = node->ID().short_text();
  runtime::fill_agent_identity(cfg, short_id);
  if (!cfg.Persistence.StateDir.empty()) {
    const std::string agent = cfg.Agent.ID.empty() ? short_id : cfg.Agent.ID;
    auto store = state::TaskStore::Open(cfg.Persistence.StateDir, agent);
    if (!store) core::fatal("Failed to open the state directory: " + store.error().text());
    services.store = std::move(*store);
  }
  core::print(runtime::startup_report(cfg, short_id, node->ID().to_base58(), node->Addresses()));

  auto discovery = runtime::bring_up_discovery(root.ctx, node->Host(), shutdown);
  auto bootstrap = runtime::bring_up_bootstrap(cfg, node->Host(), shutdown);
  auto reservations = runtime::bring_up_reservations(cfg, *node, shutdown);
  auto messaging = runtime::bring_up_messaging(root.ctx, node->Host(), workers, shutdown);
  runtime::start_metrics(cfg, node, messaging, shutdown);

  // Coordinator and repository integration: lives for the process, on a context of its own so
  // that an orderly exit can stop its polling before it gives the held tasks up.
  core::CancellableContext integration_ctx = core::WithCancel(root.ctx);
  const integration::Coordination coordination = integration::BringUp(
      integration_ctx.ctx, cfg, short_id, integration::meta_discussion_of(messaging), std::move(services));

  const asio::any_io_executor io = node->Host()->get_executor();
  runtime::start_announcer(*workers, io, root.ctx, messaging, short_id, cfg.Operations.DryRun);
  runtime::start_status_reporter(*workers, root.ctx, node);
  runtime::print_ready_lines();

  // SIGUSR1: one line of what the node is doing.
  runtime::on_summary_request(
      *workers, io,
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
  if (cfg.Persistence.ReleaseOnExit && coordination.integration) {
    // No poll may claim again what the release gives up: end the loops first (their HTTP
    // calls are cut at once), bounded, then release.
    integration_ctx.cancel();
    (void)coordination.integration->wait_for_tasks(kLoopsEndLimit);
    coordination.integration->ReleaseHeldTasks(integration::kReleaseTimeLimit);
  }
  shutdown.run();
  runtime::stop_signals();
  // The root context has ended: the workers' calls see it and end.
  workers->join();
  core::exit_now(0);
}
