// main.cpp: the vrek-node process: start-up in its fixed order, the signal wait, and the
// shutdown closes in reverse order of creation.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/defaults.hpp"
#include "core/context.hpp"
#include "core/output.hpp"
#include "http/client.hpp"
#include "libp2p/crypto/key.hpp"
#include "p2p/node.hpp"

namespace {

// The signal subscription: a queue of capacity one. SIGINT and SIGTERM are blocked in every
// thread (the mask is set before the first thread starts, and threads inherit it), so the
// kernel holds them pending for the process until main reads one from a signalfd; later ones
// stay pending, are never delivered and cannot interrupt the shutdown. No handler runs: a
// handler-based wait lost signals that came right after sigaction() under ThreadSanitizer's
// deferred signal delivery. A child process started later must reset its signal mask
// (posix_spawnattr_setsigmask), or it inherits the block.
int g_signal_fd = -1;

void subscribe_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    vrek::core::fatal("Failed to subscribe to signals: " + std::string(std::strerror(err)));
  }
  g_signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (g_signal_fd < 0) {
    vrek::core::fatal("Failed to subscribe to signals: signalfd: " + std::string(std::strerror(errno)));
  }
}

void wait_for_signal() {
  signalfd_siginfo info{};
  while (::read(g_signal_fd, &info, sizeof info) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main() {
  using namespace vrek;

  // Before any thread starts, so that every thread inherits the blocked shutdown signals.
  subscribe_signals();
  // Once, before any thread starts.
  if (!libp2p::crypto::ensure_sodium()) core::fatal("Failed to create P2P node: libsodium could not start");
  http::global_init();

  // Closes run last-registered-first at shutdown.
  std::vector<std::function<void()>> shutdown;

  // 1. Root context.
  core::CancellableContext root = core::WithCancel(core::Context::Background());
  const core::Context root_ctx = root.ctx;
  shutdown.emplace_back([&root] { root.cancel(); });

  // 2. Banner.
  core::print("🚀 Starting Vrek + Corvelle P2P Task Coordination System...\n");

  // 3. Configuration: defaults and environment only.
  auto loaded = config::LoadConfig("");
  if (!loaded) core::fatal("Failed to load configuration: " + loaded.error().text());
  config::Config cfg = std::move(*loaded);

  // 4. Peer node.
  auto created = p2p::NewNode(root_ctx, {});
  if (!created) core::fatal("Failed to create P2P node: " + created.error().text());
  std::shared_ptr<p2p::Node> node = std::move(*created);
  shutdown.emplace_back([node] { (void)node->Close(); });

  const std::string short_id = node->ID().short_text();

  // 5. Agent identity fill-in.
  if (cfg.Agent.ID.empty()) {
    config::Config profile = config::GetNodeSpecificDefaults(short_id);
    cfg.Agent.ID = profile.Agent.ID;
    if (cfg.Agent.Capabilities.empty()) cfg.Agent.Capabilities = profile.Agent.Capabilities;
    if (cfg.Agent.Models.empty()) cfg.Agent.Models = profile.Agent.Models;
    if (cfg.Agent.Specialization.empty()) cfg.Agent.Specialization = profile.Agent.Specialization;
  }

  // 6. Start-up report.
  {
    std::string report = "🐝 Vrek node started successfully\n";
    report += fmt::format("📍 Node ID: {}\n", short_id);
    report += fmt::format("🤖 Agent ID: {}\n", cfg.Agent.ID);
    report += fmt::format("🎯 Specialization: {}\n", cfg.Agent.Specialization);
    report += fmt::format("🐝 Tolm API: {}\n", cfg.TolmAPI.BaseURL);
    core::print(report);
    core::print("🔗 Listening addresses:\n");
    const std::string full_id = node->ID().to_base58();
    for (const auto& addr : node->Addresses()) {
      core::printf("   {}/p2p/{}\n", addr.to_string(), full_id);
    }
  }

  // 7-9. Mesh bring-up, coordinator and integration bring-up, periodic tasks: later.

  // 10. Wait for SIGINT or SIGTERM (one that came earlier was held for this wait).
  wait_for_signal();

  // 11-12. Shutdown.
  core::print("\n🛑 Shutting down Vrek node...\n");
  for (auto it = shutdown.rbegin(); it != shutdown.rend(); ++it) (*it)();

  // 13. Tasks still running end with the process; nothing waits for them.
  core::exit_now(0);
}
