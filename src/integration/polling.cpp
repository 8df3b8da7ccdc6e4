// integration/polling.cpp: the start of the integration, task polling and the selection of a task.
#include "integration/tolm_integration.hpp"

#include <fmt/format.h>

#include "core/gofmt.hpp"
#include "core/ticker.hpp"
#include "metrics/instruments.hpp"

namespace vrek::integration {

// Takes up stored tasks, connects the peer message handler and runs the background loops, then
// turns each poll into at most one claim attempt. A poll copies the registry, lists the tasks of
// each repository in turn and drops those that are held, held off or already claimed in a dry run.
// What is left is matched against the agent's capabilities, and the first match goes to
// claimAndExecuteTask. The object must be owned by a shared_ptr before the start, or the handler's
// weak reference would be empty and messages would be dropped.
void TolmIntegration::Start() {
  print(fmt::format("🔗 Starting Tolm-GitHub integration for agent: {}\n", config_.AgentID));
  resumeHeldTasks();
  // A weak reference: the messaging object must not keep the integration alive, nor the
  // integration itself through the messaging object it holds.
  pubsub_->SetCorvelleMessageHandler(
      [weak = weak_from_this()](const messaging::Message& msg, const libp2p::crypto::PeerId& from) {
        if (auto self = weak.lock()) self->handleMetaDiscussion(msg, from);
      });
  spawn_loop([](TolmIntegration& self) { self.repositoryDiscoveryLoop(); });
  spawn_loop([](TolmIntegration& self) { self.taskPollingLoop(); });
  if (config_.ClaimRenewInterval.count() > 0 && !config_.DryRun) {
    spawn_loop([](TolmIntegration& self) { self.claimRenewalLoop(); });
  }
}

void TolmIntegration::taskPollingLoop() {
  core::Ticker ticker(config_.PollInterval);
  while (ticker.wait(ctx_)) pollAllRepositories();
}

void TolmIntegration::pollAllRepositories() {
  std::vector<std::shared_ptr<const RepositoryClient>> snapshot;
  {
    // The lock covers only the copying of pointers, so the slow listing calls below do not block a
    // synchronisation. The shared pointers keep an entry usable even if it is removed from the
    // registry meanwhile.
    std::shared_lock lock(repositoryLock_);
    snapshot.reserve(repositories_.size());
    for (const auto& [id, entry] : repositories_) snapshot.push_back(entry);
  }
  if (snapshot.empty()) return;
  print(fmt::format("🔍 Polling {} repositories for available tasks...\n", snapshot.size()));
  std::vector<EnhancedTask> all;
  for (const auto& entry : snapshot) {
    auto tasks = getRepositoryTasks(*entry);
    if (!tasks) {
      print(fmt::format("❌ Failed to get tasks from {}/{}: {}\n", entry->Repository.Owner,
                        entry->Repository.Repository, tasks.error().text()));
      // One failing repository costs only its own tasks in this poll; the others are still listed.
      continue;
    }
    const auto now = this->now();
    for (auto& t : *tasks) {
      {
        std::lock_guard lock(claims_mutex_);
        // The project ID is part of the key because issue numbers repeat between repositories:
        // issue 42 of project 7 gives "7:42".
        const std::string key = conversation_key(t.ProjectID, t.Number);
        if (held_.contains(key)) continue;
        if (auto it = holdoff_.find(key); it != holdoff_.end()) {
          // The task is skipped while the time is before the stored one; at that very time the
          // entry is erased and the task can be selected again.
          if (now < it->second) continue;
          holdoff_.erase(it);
        }
      }
      if (config_.DryRun) {
        std::lock_guard lock(dry_claims_mutex_);
        if (dry_claims_.contains(conversation_key(t.ProjectID, t.Number))) continue;
      }
      all.push_back(std::move(t));
    }
  }
  // Counted after the skips above, so held and held-off tasks are not included.
  metrics::instruments().tasks_listed.add(all.size());
  if (all.empty()) return;
  print(fmt::format("📋 Found {} total available tasks across all repositories\n", all.size()));
  const auto suitable = filterSuitableTasks(all);
  if (suitable.empty()) {
    print(fmt::format("⚠️ No suitable tasks for agent capabilities: {}\n",
                      core::go_string_list(config_.Capabilities)));
    return;
  }
  // The registry is a map ordered by project ID, so with suitable tasks in projects 3 and 9, one
  // from project 3 is taken first.
  claimAndExecuteTask(suitable.front());
}

core::Result<std::vector<EnhancedTask>> TolmIntegration::getRepositoryTasks(const RepositoryClient& repo) {
  auto tasks = repo.Client->ListAvailableTasks();
  if (!tasks) return std::unexpected(std::move(tasks).error());
  std::vector<EnhancedTask> out;
  out.reserve(tasks->size());
  for (auto& t : *tasks) {
    EnhancedTask e;
    // Moves only the github::Task part; the fields EnhancedTask adds are filled from the registry
    // entry below.
    static_cast<github::Task&>(e) = std::move(t);
    e.ProjectID = repo.Repository.ProjectID;
    e.GitURL = repo.Repository.GitURL;
    e.Repository = repo.Repository;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<EnhancedTask> TolmIntegration::filterSuitableTasks(const std::vector<EnhancedTask>& tasks) const {
  std::vector<EnhancedTask> out;
  for (const auto& t : tasks) {
    if (canHandleTaskType(t.TaskType)) out.push_back(t);
  }
  return out;
}

bool TolmIntegration::canHandleTaskType(std::string_view taskType) const {
  for (const auto& capability : config_.Capabilities) {
    // The match is exact and case-sensitive. Either of the two wildcard capabilities accepts every
    // type, while an empty capability list accepts none.
    if (capability == taskType || capability == "general" || capability == "task-coordination") return true;
  }
  return false;
}

}  // namespace vrek::integration
