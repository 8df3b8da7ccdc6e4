// integration/bring_up.cpp: coordinator health, token and integration start at start-up.
#include "integration/bring_up.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/output.hpp"

namespace vrek::integration {

namespace {
// Builds the coordinator client and probes it, reads the GitHub token and, with a token, builds
// and starts the integration. A failed probe or token read is printed and start-up goes on. The
// returned Coordination has its client on both return paths, while its integration stays null on
// the early one. The two defaults replace settings left at zero.
constexpr std::chrono::seconds kDefaultPollInterval{30};
constexpr std::int64_t kDefaultMaxTasks = 3;
}  // namespace

Coordination BringUp(const core::Context& rootCtx, const config::Config& cfg, const std::string& nodeShortId,
                     std::shared_ptr<MetaDiscussion> messaging, Services services,
                     core::Clock::duration tolmTimeout) {
  // A copy: the services move into the integration before the last line.
  auto print = [printer = services.print](std::string_view line) {
    if (printer) {
      printer(line);
    } else {
      core::print(line);
    }
  };
  Coordination out;
  out.tolmClient = std::make_shared<const tolm::TolmClient>(
      tolm::NewTolmClient(cfg.TolmAPI.BaseURL, cfg.TolmAPI.APIKey, tolmTimeout));

  // The outcome is only reported: everything after it runs the same way.
  if (auto health = out.tolmClient->HealthCheck(rootCtx); !health) {
    print(fmt::format("⚠️ Tolm API not accessible: {}\n", health.error().text()));
    print("🔧 Continuing in standalone mode\n");
  } else {
    print("✅ Tolm API connected\n");
  }

  // Stays empty when the read fails, so a failed read and a successful read of an empty token both
  // end at the check below. The failed read prints its own two lines and then the skip line too.
  std::string token;
  if (auto read = cfg.GetGitHubToken(); !read) {
    print(fmt::format("⚠️ GitHub token not available: {}\n", read.error().text()));
    print("🔧 Repository integration disabled\n");
  } else {
    token = std::move(*read);
  }
  if (token.empty()) {
    print("🔧 Repository integration skipped - no GitHub token\n");
    return out;
  }

  IntegrationConfig settings;
  // Zero means unset: a count of 0 gives 30 s here and MaxTasks 0 gives 3 below, while other
  // values pass as configured.
  settings.PollInterval = cfg.Agent.PollInterval.count() == 0 ? kDefaultPollInterval : cfg.Agent.PollInterval;
  settings.MaxTasks = cfg.Agent.MaxTasks == 0 ? kDefaultMaxTasks : cfg.Agent.MaxTasks;
  settings.AgentID = cfg.Agent.ID.empty() ? nodeShortId : cfg.Agent.ID;
  settings.Capabilities = cfg.Agent.Capabilities;
  settings.DryRun = cfg.Operations.DryRun;
  settings.PlanComment = cfg.Operations.PlanComment;
  settings.ClaimRenewInterval = cfg.Persistence.ClaimRenewInterval;
  // The client is shared with the caller through `out`; the token, messaging, settings and
  // services are moved from, so nothing below may read them.
  out.integration = NewTolmIntegration(rootCtx, out.tolmClient, std::move(token), std::move(messaging),
                                       std::move(settings), std::move(services));
  out.integration->Start();
  print("✅ Dynamic repository integration active\n");
  if (cfg.Operations.DryRun) {
    print(
        "🧪 Dry run: nothing is claimed on GitHub or reported to Tolm; plans and replies are marked "
        "\"dry_run\"\n");
  }
  return out;
}

}  // namespace vrek::integration
