// integration/tolm_integration.cpp: the registry, polling, claims, plans, the meta-discussion
// handler and escalations.
#include "integration/tolm_integration.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <cmath>
#include <cwctype>
#include <set>
#include <thread>
#include <utility>

#include "core/gofmt.hpp"
#include "core/output.hpp"
#include "core/ticker.hpp"
#include "metrics/instruments.hpp"

namespace vrek::integration {
namespace {

namespace json = core::json;

// Shorter secrets are not masked in lines: masking them would garble ordinary text.
constexpr std::size_t kMinMaskedSecret = 6;

constexpr std::string_view kPlanMessage =
    "Here is my proposed plan for this cross-repository task. What are your thoughts?";

// Escalation keywords, tested in this order.
constexpr std::string_view kEscalationKeywords[] = {
    "stuck", "help", "human", "escalate", "clarification needed", "manual intervention",
};

// A JSON number of a peer's message as a signed 64-bit integer, truncated toward zero; none
// for anything else, and for numbers outside the range (which includes NaN).
std::optional<std::int64_t> integer_of(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // 2^63 is exact in a double; every double in [-2^63, 2^63) truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(d >= -kLimit && d < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(d));
}

std::string text_of(const json::Value& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string join_lines(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += entries[i];
  }
  return out;
}

// glibc's C.UTF-8 carries the Unicode case tables; a private locale object keeps the
// process locale untouched and is safe to share between threads.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Decodes one UTF-8 sequence at `s[i]`; 0 bytes when it is not valid UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    out = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    out = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    if (out < 0x800 || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    out = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (out < 0x10000 || out > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string lower_unicode(std::string_view text) {
  const locale_t loc = unicode_ctype();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(text, i, c);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
    } else if (c >= 0x80 && loc != static_cast<locale_t>(nullptr)) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
    append_utf8(out, c);
    i += n;
  }
  return out;
}

bool shouldEscalate(std::string_view response, const std::vector<std::string>& history) {
  const std::string lowered = lower_unicode(response);
  for (std::string_view keyword : kEscalationKeywords) {
    if (lowered.find(keyword) != std::string::npos) return true;
  }
  return history.size() >= conversationHistoryLimit;
}

std::string conversation_key(std::int64_t projectID, std::int64_t issueNumber) {
  return fmt::format("{}:{}", projectID, issueNumber);
}

// The prompts as the model receives them (the plan's format is 202 bytes, the reply's 259).
// clang-format off
constexpr std::string_view kPlanPromptFormat = "You are an expert AI developer working on a distributed task from repository {}/{}. Create a concise, step-by-step plan to resolve this GitHub issue. Issue Title: {}. Issue Body: {}. Project Context: {}";
constexpr std::string_view kReplyPromptFormat = "You are an AI developer collaborating on a distributed task across multiple repositories. Repository: {}. Task: {}. Description: {}. Conversation history:\n{}\n\nBased on the last message, provide a concise and helpful response for cross-repository coordination.";
// clang-format on

std::string plan_prompt(const EnhancedTask& task) {
  return fmt::format(kPlanPromptFormat, task.Repository.Owner, task.Repository.Repository, task.Title,
                     task.Description, task.GitURL);
}

std::string reply_prompt(std::string_view repository, std::string_view title, std::string_view description,
                         const std::vector<std::string>& history) {
  return fmt::format(kReplyPromptFormat, repository, title, description, join_lines(history));
}

TolmIntegration::TolmIntegration(core::Context ctx, std::shared_ptr<const tolm::TolmClient> tolmClient,
                                 std::string githubToken, std::shared_ptr<MetaDiscussion> ps,
                                 IntegrationConfig config, Services services)
    : tolmClient_(std::move(tolmClient)),
      githubToken_(std::move(githubToken)),
      pubsub_(std::move(ps)),
      ctx_(std::move(ctx)),
      config_(std::move(config)),
      services_(std::move(services)) {}

std::shared_ptr<TolmIntegration> NewTolmIntegration(const core::Context& ctx,
                                                    std::shared_ptr<const tolm::TolmClient> tolmClient,
                                                    std::string githubToken,
                                                    std::shared_ptr<MetaDiscussion> ps,
                                                    IntegrationConfig config, Services services) {
  return std::make_shared<TolmIntegration>(ctx, std::move(tolmClient), std::move(githubToken), std::move(ps),
                                           std::move(config), std::move(services));
}

// Error texts can carry what a server echoed back, and a server may echo the request's
// credentials: neither the GitHub token nor the Tolm key ever reaches a line.
void TolmIntegration::print(std::string_view line) const {
  std::string text = config_.DryRun ? std::string(kDryRunPrefix) : std::string();
  text += line;
  for (const std::string* secret : {&githubToken_, &tolmClient_->APIKey()}) {
    if (secret->size() < kMinMaskedSecret) continue;
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
      text.replace(at, secret->size(), "***");
    }
  }
  if (services_.print) {
    services_.print(text);
  } else {
    core::print(text);
  }
}

core::Result<std::string> TolmIntegration::generate(const std::string& prompt) const {
  return reasoning::GenerateResponse(ctx_, kModel, prompt, services_.reasoning);
}

void TolmIntegration::spawn(std::function<void(TolmIntegration&)> fn) {
  {
    std::lock_guard lock(tasks_mutex_);
    ++running_tasks_;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn(*self);
    std::lock_guard lock(self->tasks_mutex_);
    if (--self->running_tasks_ == 0) self->tasks_done_.notify_all();
  }).detach();
}

bool TolmIntegration::wait_for_tasks(core::Clock::duration limit) const {
  std::unique_lock lock(tasks_mutex_);
  return tasks_done_.wait_for(lock, limit, [this] { return running_tasks_ == 0; });
}

std::vector<std::int64_t> TolmIntegration::registered_projects() const {
  std::shared_lock lock(repositoryLock_);
  std::vector<std::int64_t> ids;
  for (const auto& [id, entry] : repositories_) ids.push_back(id);
  return ids;
}

std::shared_ptr<Conversation> TolmIntegration::conversation(std::string_view key) const {
  std::shared_lock lock(discussionLock_);
  auto it = activeDiscussions_.find(key);
  if (it == activeDiscussions_.end()) return nullptr;
  return std::make_shared<Conversation>(*it->second);
}

Activity TolmIntegration::activity() const {
  Activity a;
  a.repositories = repository_count_.load();
  {
    std::shared_lock lock(discussionLock_);
    for (const auto& [key, convo] : activeDiscussions_)
      ++(convo->IsEscalated ? a.escalated : a.conversations);
  }
  a.planning = planning_.load();
  return a;
}

std::shared_ptr<const RepositoryClient> TolmIntegration::repository(std::int64_t projectID) const {
  std::shared_lock lock(repositoryLock_);
  auto it = repositories_.find(projectID);
  return it == repositories_.end() ? nullptr : it->second;
}

// ---- registry ----

void TolmIntegration::repositoryDiscoveryLoop() {
  core::Ticker ticker(services_.repository_sync_period);
  syncRepositories();
  while (ticker.wait(ctx_)) syncRepositories();
}

void TolmIntegration::syncRepositories() {
  auto active = tolmClient_->GetActiveRepositories(ctx_);
  if (!active) {
    print(fmt::format("❌ Failed to get active repositories: {}\n", active.error().text()));
    return;
  }
  std::unique_lock lock(repositoryLock_);
  std::set<std::int64_t> seen;
  for (const auto& record : *active) {
    seen.insert(record.ProjectID);
    if (repositories_.contains(record.ProjectID)) continue;
    github::Config gh;
    gh.AccessToken = githubToken_;
    gh.Owner = record.Owner;
    gh.Repository = record.Repository;
    auto client = github::NewClient(ctx_, gh, services_.github);
    if (!client) {
      print(fmt::format("❌ Failed to create GitHub client for {}/{}: {}\n", record.Owner, record.Repository,
                        client.error().text()));
      continue;
    }
    repositories_.emplace(record.ProjectID,
                          std::make_shared<const RepositoryClient>(RepositoryClient{
                              std::move(*client), record, std::chrono::system_clock::now()}));
    print(fmt::format("✅ Added repository: {}/{} (Project ID: {})\n", record.Owner, record.Repository,
                      record.ProjectID));
  }
  for (auto it = repositories_.begin(); it != repositories_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    print(fmt::format("🗑️ Removed inactive repository (Project ID: {})\n", it->first));
    it = repositories_.erase(it);
  }
  repository_count_ = repositories_.size();
  print(fmt::format("📊 Repository sync complete: {} active repositories\n", repositories_.size()));
}

// ---- polling and selection ----

void TolmIntegration::Start() {
  print(fmt::format("🔗 Starting Tolm-GitHub integration for agent: {}\n", config_.AgentID));
  // A weak reference: the messaging object must not keep the integration alive, nor the
  // integration itself through the messaging object it holds.
  pubsub_->SetCorvelleMessageHandler(
      [weak = weak_from_this()](const messaging::Message& msg, const libp2p::crypto::PeerId& from) {
        if (auto self = weak.lock()) self->handleMetaDiscussion(msg, from);
      });
  spawn([](TolmIntegration& self) { self.repositoryDiscoveryLoop(); });
  spawn([](TolmIntegration& self) { self.taskPollingLoop(); });
}

void TolmIntegration::taskPollingLoop() {
  core::Ticker ticker(config_.PollInterval);
  while (ticker.wait(ctx_)) pollAllRepositories();
}

void TolmIntegration::pollAllRepositories() {
  std::vector<std::shared_ptr<const RepositoryClient>> snapshot;
  {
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
      continue;
    }
    for (auto& t : *tasks) {
      if (config_.DryRun) {
        std::lock_guard lock(dry_claims_mutex_);
        if (dry_claims_.contains(conversation_key(t.ProjectID, t.Number))) continue;
      }
      all.push_back(std::move(t));
    }
  }
  metrics::instruments().tasks_listed.add(all.size());
  if (all.empty()) return;
  print(fmt::format("📋 Found {} total available tasks across all repositories\n", all.size()));
  const auto suitable = filterSuitableTasks(all);
  if (suitable.empty()) {
    print(fmt::format("⚠️ No suitable tasks for agent capabilities: {}\n",
                      core::go_string_list(config_.Capabilities)));
    return;
  }
  claimAndExecuteTask(suitable.front());
}

core::Result<std::vector<EnhancedTask>> TolmIntegration::getRepositoryTasks(const RepositoryClient& repo) {
  auto tasks = repo.Client->ListAvailableTasks();
  if (!tasks) return std::unexpected(std::move(tasks).error());
  std::vector<EnhancedTask> out;
  out.reserve(tasks->size());
  for (auto& t : *tasks) {
    EnhancedTask e;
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
    if (capability == taskType || capability == "general" || capability == "task-coordination") return true;
  }
  return false;
}

// ---- claim and plan ----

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
    if (auto reported = tolmClient_->ClaimTask(ctx_, task.ProjectID, task.Number, config_.AgentID);
        !reported) {
      print(fmt::format("⚠️ Failed to report task claim to Tolm: {}\n", reported.error().text()));
    }
  }
  ++planning_;
  spawn([task, client = entry->Client](TolmIntegration& self) {
    self.planTask(task, client);
    --self.planning_;
  });
}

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
  convo->History.push_back(fmt::format("Plan by {} ({}/{}): {}", config_.AgentID, owner, name, *plan));
  convo->LastUpdated = std::chrono::system_clock::now();
  {
    // Stored before the publication, so that an answer that comes back at once finds it.
    std::unique_lock lock(discussionLock_);
    activeDiscussions_.insert_or_assign(conversation_key(task.ProjectID, task.Number), std::move(convo));
  }

  json::Value data = json::Value::object();
  data["project_id"] = task.ProjectID;
  data["issue_id"] = task.Number;
  data["repository"] = fmt::format("{}/{}", owner, name);
  data["message"] = kPlanMessage;
  data["plan"] = *plan;
  data["git_url"] = task.GitURL;
  if (config_.DryRun) data["dry_run"] = true;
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

// ---- meta-discussion and escalation ----

void TolmIntegration::handleMetaDiscussion(const messaging::Message& msg,
                                           const libp2p::crypto::PeerId& from) {
  const json::Value& data = msg.Data;
  if (!data.is_object()) return;
  auto field = [&data](std::string_view key) -> const json::Value* {
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
  };
  const auto projectID = integer_of(field("project_id"));
  const auto issueID = integer_of(field("issue_id"));
  if (!projectID || !issueID) return;
  const std::string key = conversation_key(*projectID, *issueID);

  std::shared_ptr<Conversation> convo;
  std::string repository;
  std::string title;
  std::string description;
  std::vector<std::string> history;
  {
    std::unique_lock lock(discussionLock_);
    auto it = activeDiscussions_.find(key);
    if (it == activeDiscussions_.end() || it->second->IsEscalated) return;
    convo = it->second;
    repository = text_of(data, "repository");
    const std::string message = text_of(data, "message");
    convo->History.push_back(
        fmt::format("Response from {} ({}): {}", from.short_text(), repository, message));
    convo->LastUpdated = std::chrono::system_clock::now();
    title = convo->TaskTitle;
    description = convo->TaskDescription;
    history = convo->History;
  }
  print(fmt::format("🎯 Received peer feedback for task #{} in project {}. Generating response...\n", *issueID,
                    *projectID));
  auto reply = generate(reply_prompt(repository, title, description, history));
  if (!reply) {
    print(fmt::format("❌ Failed to generate response for task #{}: {}\n", *issueID, reply.error().text()));
    return;
  }
  if (shouldEscalate(*reply, history)) {
    print(fmt::format("🚨 Escalating task #{} in project {} for human review.\n", *issueID, *projectID));
    metrics::instruments().tasks_escalated.add();
    {
      // The conversation found above, even if a new plan has replaced it in the map since.
      std::unique_lock lock(discussionLock_);
      convo->IsEscalated = true;
    }
    spawn([projectID = *projectID, convo, reason = std::move(*reply)](TolmIntegration& self) mutable {
      self.triggerHumanEscalation(projectID, std::move(convo), std::move(reason));
    });
    return;
  }
  print(fmt::format("💬 Sending response for task #{} in project {}...\n", *issueID, *projectID));
  json::Value out = json::Value::object();
  out["project_id"] = *projectID;
  out["issue_id"] = *issueID;
  out["repository"] = repository;
  out["message"] = *reply;
  if (config_.DryRun) out["dry_run"] = true;
  if (auto published = pubsub_->PublishCorvelleMessage(std::string(kMetaDiscussionType), out); !published) {
    print(fmt::format("⚠️ Failed to publish response: {}\n", published.error().text()));
  }
}

void TolmIntegration::triggerHumanEscalation(std::int64_t projectID, std::shared_ptr<Conversation> convo,
                                             std::string reason) {
  std::int64_t taskID = 0;
  std::size_t length = 0;
  {
    std::shared_lock lock(discussionLock_);
    taskID = convo->TaskID;
    length = convo->History.size();
  }
  json::Value results = json::Value::object();
  results["escalation_reason"] = std::move(reason);
  results["conversation_length"] = length;
  results["escalated_by"] = config_.AgentID;
  if (config_.DryRun) {
    print(
        fmt::format("🚨 Would report the escalation of task #{} in project {} to Tolm\n", taskID, projectID));
  } else if (auto updated = tolmClient_->UpdateTaskStatus(ctx_, projectID, taskID, "escalated", results);
             !updated) {
    print(fmt::format("⚠️ Failed to report escalation to Tolm: {}\n", updated.error().text()));
  }
  print(fmt::format("✅ Task #{} in project {} escalated for human intervention\n", taskID, projectID));
}

}  // namespace vrek::integration
