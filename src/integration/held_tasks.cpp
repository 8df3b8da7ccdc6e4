// integration/held_tasks.cpp: the tasks this node holds: kept in the state store, taken up after a restart,
// renewed and released.
#include "integration/tolm_integration.hpp"

#include <fmt/format.h>

#include "core/ticker.hpp"

namespace vrek::integration {

// Tracks the tasks this node holds in held_, guarded by claims_mutex_, and mirrors them in an
// optional store. keep() passes a change to the store only while its key is held, so a task must
// enter held_ before its first save and leave it after its last. After a restart resumeHeldTasks
// rebuilds held_ and the conversations from the store. Renewal and release loop over a copy of
// held_, so their network calls run without the lock.
bool TolmIntegration::holds(std::string_view key) const {
  std::lock_guard lock(claims_mutex_);
  return held_.contains(key);
}

// Without a store, or for a task that is not held, the change is dropped silently; this keeps
// previewed claims out of the store. A failed save is only printed, and work goes on from memory.
void TolmIntegration::keep(std::string_view key,
                           const std::function<core::Status(state::TaskStore&)>& change) const {
  if (!services_.store || !holds(key)) return;
  if (auto kept = change(*services_.store); !kept) {
    print(fmt::format("⚠️ Failed to save task state: {}\n", kept.error().text()));
  }
}

void TolmIntegration::resumeHeldTasks() {
  if (!services_.store) return;
  auto kept = services_.store->Load();
  if (!kept) {
    print(fmt::format("⚠️ Failed to load task state: {}\n", kept.error().text()));
    return;
  }
  for (state::StoredTask& t : *kept) {
    const std::string key = conversation_key(t.ProjectID, t.Number);
    {
      std::lock_guard lock(claims_mutex_);
      // Held first, because the planning spawned below saves through keep(), which needs the key.
      held_.insert_or_assign(key, HeldTask{t.ProjectID, t.Number});
    }
    print(fmt::format("♻️ Resumed task #{} from {}/{}: {} ({} conversation entries)\n", t.Number, t.Owner,
                      t.Repository, t.Title, t.History.size()));
    EnhancedTask task;
    task.Number = t.Number;
    task.Title = t.Title;
    task.Description = t.Description;
    task.ProjectID = t.ProjectID;
    task.GitURL = t.GitURL;
    task.Repository.ProjectID = t.ProjectID;
    task.Repository.Owner = t.Owner;
    task.Repository.Repository = t.Repository;
    task.Repository.GitURL = t.GitURL;
    if (t.History.empty()) {
      // Claimed before the last stop, never planned: planned now.
      ++planning_;
      // Captures a copy, since `task` ends with this pass of the loop.
      spawn([task](TolmIntegration& self) {
        self.executeTask(task);
        --self.planning_;
      });
      continue;
    }
    auto convo = std::make_shared<Conversation>();
    convo->TaskID = t.Number;
    convo->TaskTitle = std::move(t.Title);
    convo->TaskDescription = std::move(t.Description);
    convo->History = std::move(t.History);
    convo->LastUpdated = std::chrono::system_clock::now();
    // Keeps an escalated conversation closed: the message handler returns on this flag before it
    // appends anything.
    convo->IsEscalated = t.Escalated;
    std::unique_lock lock(discussionLock_);
    activeDiscussions_.insert_or_assign(key, std::move(convo));
  }
}

// The wait precedes each pass, so nothing is renewed right at the start; the loop ends when wait()
// returns false.
void TolmIntegration::claimRenewalLoop() {
  core::Ticker ticker(config_.ClaimRenewInterval);
  while (ticker.wait(ctx_)) renewClaims();
}

// Returns a copy so that callers can take claims_mutex_ again, and ReleaseHeldTasks can erase
// entries, while looping over the result.
std::vector<HeldTask> TolmIntegration::held_tasks() const {
  std::lock_guard lock(claims_mutex_);
  std::vector<HeldTask> out;
  out.reserve(held_.size());
  for (const auto& [key, task] : held_) out.push_back(task);
  return out;
}

void TolmIntegration::renewClaims() {
  for (const HeldTask& task : held_tasks()) {
    // Renewing is the same call as the first report. After a failure the task stays held and the
    // next pass tries again.
    if (auto renewed = tolmClient_->ClaimTask(ctx_, task.ProjectID, task.Number, config_.AgentID); !renewed) {
      print(fmt::format("⚠️ Failed to renew claim of task #{} in project {} at Tolm: {}\n", task.Number,
                        task.ProjectID, renewed.error().text()));
    }
  }
}

// The limit covers all tasks together: with 10 s in all and 8 s spent on the first, 2 s remain for
// the rest.
void TolmIntegration::ReleaseHeldTasks(core::Clock::duration limit) {
  // Not bound to the root context: shutdown cancels that one, and the release must still go.
  core::CancellableContext bounded = core::WithTimeout(core::Context::Background(), limit);
  for (const HeldTask& task : held_tasks()) {
    const std::shared_ptr<const RepositoryClient> entry = repository(task.ProjectID);
    if (!entry) {
      print(fmt::format("⚠️ Failed to release task #{}: repository client not found for project {}\n",
                        task.Number, task.ProjectID));
      // Skips the removal too, so the task stays held and its stored record is there for the next
      // start.
      continue;
    }
    const auto& owner = entry->Repository.Owner;
    const auto& name = entry->Repository.Repository;
    if (auto released = entry->Client->ReleaseTask(bounded.ctx, task.Number, config_.AgentID); !released) {
      print(fmt::format("⚠️ Failed to release task #{} in {}/{} on GitHub: {}\n", task.Number, owner,
                        name, released.error().text()));
    } else {
      print(fmt::format("↩️ Released task #{} in {}/{} on GitHub\n", task.Number, owner, name));
    }
    // Tried even when the release on GitHub failed; the local record is then removed whatever the
    // two results were.
    if (auto released = tolmClient_->ReleaseClaim(bounded.ctx, task.ProjectID, task.Number, config_.AgentID);
        !released) {
      print(fmt::format("⚠️ Failed to release task claim at Tolm: {}\n", released.error().text()));
    }
    const std::string key = conversation_key(task.ProjectID, task.Number);
    // Must run before the erase: keep() ignores a key that is no longer held, and the leftover
    // record would be resumed at the next start. The lock is taken only afterwards because keep()
    // needs it too.
    keep(key, [&](state::TaskStore& store) { return store.RemoveTask(task.ProjectID, task.Number); });
    std::lock_guard lock(claims_mutex_);
    held_.erase(key);
  }
}

}  // namespace vrek::integration
