// integration/claim_and_plan.cpp: the claim of a selected task, its plan, publication and plan comment.
#include "integration/tolm_integration.hpp"

#include <fmt/format.h>

#include "metrics/instruments.hpp"

namespace vrek::integration {
namespace {

namespace json = core::json;

// Takes a selected task from its claim to a published plan. claimAndExecuteTask claims it on
// GitHub, records it as held, reports it to Tolm and spawns planTask, which generates the plan,
// opens the conversation that handleMetaDiscussion continues, publishes the plan and may post it
// as a comment. The order matters because keep() saves only for held keys. A dry run follows the
// same path but previews the claim and adds no held task.
constexpr std::string_view kPlanMessage =
    "Here is my proposed plan for this cross-repository task. What are your thoughts?";

// An empty history marks a task that is claimed but not yet planned; resumeHeldTasks relies on
// this to choose between planning and restoring a conversation. The last value is the escalated
// flag.
state::StoredTask stored_task(const EnhancedTask& task, std::vector<std::string> history) {
  return state::StoredTask{task.ProjectID, task.Number, task.Repository.Owner, task.Repository.Repository,
                           task.GitURL,    task.Title,  task.Description,      std::move(history),
                           false};
}

}  // namespace

void TolmIntegration::claimAndExecuteTask(const EnhancedTask& task) {
  std::shared_ptr<const RepositoryClient> entry = repository(task.ProjectID);
  if (!entry) {
    print(fmt::format("❌ Repository client not found for project {}\n", task.ProjectID));
    return;
  }
  const auto& owner = task.Repository.Owner;
  const auto& name = task.Repository.Repository;
  auto claimed = config_.DryRun ? entry->Client->PreviewClaim(task.Number)
                                : entry->Client->ClaimTask(task.Number, config_.AgentID);
  if (!claimed) {
    print(fmt::format("❌ Failed to claim task {} in {}/{}: {}\n", task.Number, owner, name,
                      claimed.error().text()));
    if (claimed.error().is(core::ErrorCode::kUnauthenticated)) {
      std::lock_guard lock(claims_mutex_);
      // Only an unauthenticated failure starts a holdoff; other failures leave no record here. A
      // repeated failure overwrites the entry, so the wait is counted from the latest attempt.
      holdoff_.insert_or_assign(conversation_key(task.ProjectID, task.Number), now() + kClaimRetryHoldoff);
    }
    return;
  }
  if (config_.DryRun) {
    print(fmt::format("✋ Would claim task #{} from {}/{}: {} (nothing written on GitHub or at Tolm)\n",
                      claimed->Number, owner, name, claimed->Title));
    std::lock_guard lock(dry_claims_mutex_);
    dry_claims_.insert(conversation_key(task.ProjectID, task.Number));
  } else {
    print(fmt::format("✋ Claimed task #{} from {}/{}: {}\n", claimed->Number, owner, name, claimed->Title));
    metrics::instruments().tasks_claimed.add();
    {
      std::lock_guard lock(claims_mutex_);
      // Must come before keep(), which drops changes for keys not in held_. The block ends the
      // lock first, because keep() takes claims_mutex_ itself through holds().
      held_.insert_or_assign(conversation_key(task.ProjectID, task.Number),
                             HeldTask{task.ProjectID, task.Number});
    }
    // Saved before planning starts, so that a stop in between leaves a record from which the task
    // can be planned after a restart.
    keep(conversation_key(task.ProjectID, task.Number),
         [&](state::TaskStore& store) { return store.PutTask(stored_task(task, {})); });
    // A failed report does not undo the claim: the task stays held, and each renewClaims pass
    // repeats this same call.
    if (auto reported = tolmClient_->ClaimTask(ctx_, task.ProjectID, task.Number, config_.AgentID);
        !reported) {
      print(fmt::format("⚠️ Failed to report task claim to Tolm: {}\n", reported.error().text()));
    }
  }
  // Raised before the spawn, so the task counts as planning even before the spawned work runs; it
  // is lowered after planTask returns, on its early return too. The lambda copies the task and
  // shares the client because both are used after this call has ended.
  ++planning_;
  spawn([task, client = entry->Client](TolmIntegration& self) {
    self.planTask(task, client);
    --self.planning_;
  });
}

// Plans without claiming, for a task that is already held. With no repository entry the client is
// null, which planTask accepts: the plan is still generated and published, and only commentPlan
// needs the client.
void TolmIntegration::executeTask(const EnhancedTask& task) {
  std::shared_ptr<const RepositoryClient> entry = repository(task.ProjectID);
  planTask(task, entry ? entry->Client : nullptr);
}

void TolmIntegration::planTask(const EnhancedTask& task, const std::shared_ptr<github::Client>& client) {
  const auto& owner = task.Repository.Owner;
  const auto& name = task.Repository.Repository;
  print(
      fmt::format("🚀 Starting execution of task #{} from {}/{}: {}\n", task.Number, owner, name, task.Title));
  auto plan = generate(plan_prompt(task));
  // Returns before a conversation is made or saved. A claimed task then keeps its empty stored
  // history, so a restart plans it again.
  if (!plan) {
    print(fmt::format("❌ Failed to generate execution plan for task #{}: {}\n", task.Number,
                      plan.error().text()));
    return;
  }
  print(fmt::format("📝 Generated Plan for task #{}:\n{}\n", task.Number, *plan));
  metrics::instruments().tasks_planned.add();

  auto convo = std::make_shared<Conversation>();
  convo->TaskID = task.Number;
  convo->TaskTitle = task.Title;
  convo->TaskDescription = task.Description;
  const std::string plan_entry = fmt::format("Plan by {} ({}/{}): {}", config_.AgentID, owner, name, *plan);
  // The plan is the first history entry, so it counts toward the entry limit and the byte bound,
  // and the reply prompt gets it with the peers' answers.
  convo->History.push_back(plan_entry);
  convo->LastUpdated = std::chrono::system_clock::now();
  {
    // Stored before the publication, so that an answer that comes back at once finds it.
    std::unique_lock lock(discussionLock_);
    activeDiscussions_.insert_or_assign(conversation_key(task.ProjectID, task.Number), convo);
  }
  // With this entry stored the history is no longer empty, so a restart resumes the conversation
  // instead of planning again.
  keep(conversation_key(task.ProjectID, task.Number),
       [&](state::TaskStore& store) { return store.PutTask(stored_task(task, {plan_entry})); });

  json::Value data = json::Value::object();
  data["project_id"] = task.ProjectID;
  data["issue_id"] = task.Number;
  data["repository"] = fmt::format("{}/{}", owner, name);
  data["message"] = kPlanMessage;
  data["plan"] = *plan;
  data["git_url"] = task.GitURL;
  if (config_.DryRun) data["dry_run"] = true;
  // A failed publication is only reported: the conversation stays open and the plan comment is
  // still attempted.
  if (auto published = pubsub_->PublishCorvelleMessage(std::string(kMetaDiscussionType), data); !published) {
    print(fmt::format("⚠️ Failed to publish plan to meta-discussion channel: {}\n",
                      published.error().text()));
  }
  if (config_.PlanComment) commentPlan(task, client, *plan);
}

void TolmIntegration::commentPlan(const EnhancedTask& task, const std::shared_ptr<github::Client>& client,
                                  const std::string& plan) {
  const std::string where =
      fmt::format("{}/{}#{}", task.Repository.Owner, task.Repository.Repository, task.Number);
  // Checked before the client, so a dry run prints its line even when the client is null.
  if (config_.DryRun) {
    print(fmt::format("💬 Would post the plan as a comment on {}\n", where));
    return;
  }
  if (!client) {
    print(fmt::format("⚠️ Failed to post plan comment on {}: repository client not found\n", where));
    return;
  }
  const std::string body = fmt::format("Plan by {}:\n\n{}", config_.AgentID, plan);
  if (auto posted = client->CreateComment(task.Number, body); !posted) {
    print(fmt::format("⚠️ Failed to post plan comment on {}: {}\n", where, posted.error().text()));
    return;
  }
  print(fmt::format("💬 Posted the plan as a comment on {}\n", where));
}

}  // namespace vrek::integration
