// integration/discussion.cpp: the meta-discussion handler and the escalation to humans.
#include "integration/tolm_integration.hpp"

#include <fmt/format.h>

#include <cmath>

#include "metrics/instruments.hpp"

namespace vrek::integration {
namespace {

namespace json = core::json;

// A JSON number of a peer's message as a signed 64-bit integer, truncated toward zero; none
// for anything else, and for numbers outside the range (which includes NaN).
std::optional<std::int64_t> integer_of(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // 2^63 is exact in a double; every double in [-2^63, 2^63) truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  // Negating the whole test refuses NaN, which fails both comparisons. 2^63 is refused as one
  // above the largest value, while -2^63 is accepted; 7.9 becomes 7 and -7.9 becomes -7.
  if (!(d >= -kLimit && d < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(d));
}

// A missing key and a value that is not a string both give an empty string, so the caller cannot
// tell them from an empty field, and such a message is still processed.
std::string text_of(const json::Value& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Answers one peer message. Under discussionLock_ it finds the conversation, checks the size,
// appends the entry and copies what the prompt needs; the save, the model call and the publication
// then run without the lock. A message without two numeric ids, or for a task whose conversation
// is unknown or escalated, is dropped without a line.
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
  bool over_bound = false;
  std::string appended;
  {
    std::unique_lock lock(discussionLock_);
    auto it = activeDiscussions_.find(key);
    if (it == activeDiscussions_.end() || it->second->IsEscalated) return;
    convo = it->second;
    // Peer text is bounded before it enters the history, which limits what one message can add to
    // memory, the store and the prompt. The reply carries this same bounded repository text.
    repository = std::string(utf8_prefix(text_of(data, "repository"), kMaxEntryRepositoryBytes));
    const std::string message = text_of(data, "message");
    std::string entry = fmt::format("Response from {} ({}): {}", from.short_text(), repository,
                                    utf8_prefix(message, kMaxEntryMessageBytes));
    // Counts the history as it would be with the new entry. With a bound of 100 bytes and 90
    // stored, an entry of 10 is appended, while one of 11 escalates the conversation and is left
    // out of the history.
    std::size_t bytes = entry.size();
    for (const auto& e : convo->History) bytes += e.size();
    if (bytes > kMaxConversationBytes) {
      // Marked here, under the same lock, so that no later message of this flood gets in.
      over_bound = true;
      convo->IsEscalated = true;
    } else {
      convo->History.push_back(entry);
      convo->LastUpdated = std::chrono::system_clock::now();
      // Moved only after push_back has copied it; this string is what gets saved once the lock is
      // released.
      appended = std::move(entry);
    }
    title = convo->TaskTitle;
    description = convo->TaskDescription;
    // A snapshot that includes the entry just appended. The prompt and the limit checks below use
    // it, so messages arriving during the model call do not change this answer.
    history = convo->History;
  }
  if (!over_bound) {
    keep(key, [&](state::TaskStore& store) { return store.AppendEntry(*projectID, *issueID, appended); });
  }
  if (over_bound) {
    escalate(*projectID, *issueID, std::move(convo),
             fmt::format("the conversation would pass {} bytes", kMaxConversationBytes));
    return;
  }
  print(fmt::format("🎯 Received peer feedback for task #{} in project {}. Generating response...\n", *issueID,
                    *projectID));
  auto reply = generate(reply_prompt(repository, title, description, history));
  if (!reply) {
    print(fmt::format("❌ Failed to generate response for task #{}: {}\n", *issueID, reply.error().text()));
    // The limit holds whether or not the model answers: a conversation at its limit goes to
    // humans instead of growing with every failed attempt.
    if (history.size() >= conversationHistoryLimit) {
      escalate(*projectID, *issueID, std::move(convo),
               fmt::format("no reply could be generated: {}", reply.error().text()));
    }
    return;
  }
  // The reply is not published in this case; its text becomes the escalation reason sent to Tolm.
  if (shouldEscalate(*reply, history)) {
    escalate(*projectID, *issueID, std::move(convo), std::move(*reply));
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

// Closes the conversation to further peer messages, saves that state, and leaves the report to
// spawned work so that the message handler does not wait for Tolm. For a conversation over the
// byte bound the flag is already set, and setting it again changes nothing.
void TolmIntegration::escalate(std::int64_t projectID, std::int64_t issueID,
                               std::shared_ptr<Conversation> convo, std::string reason) {
  print(fmt::format("🚨 Escalating task #{} in project {} for human review.\n", issueID, projectID));
  metrics::instruments().tasks_escalated.add();
  {
    // The conversation found by the handler, even if a new plan has replaced it in the map since.
    std::unique_lock lock(discussionLock_);
    convo->IsEscalated = true;
  }
  // After a restart resumeHeldTasks restores this flag, so the conversation stays closed to peers.
  keep(conversation_key(projectID, issueID),
       [&](state::TaskStore& store) { return store.SetEscalated(projectID, issueID); });
  // The lambda is mutable because it moves its captured pointer and reason onward, so it can do
  // its work only once.
  spawn([projectID, convo = std::move(convo), reason = std::move(reason)](TolmIntegration& self) mutable {
    self.triggerHumanEscalation(projectID, std::move(convo), std::move(reason));
  });
}

// Copies the two fields under a shared lock and releases it before the call to Tolm. The length
// counts stored entries, so an entry refused for size is not in it.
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
