// integration/tolm_integration.hpp: repository tasks from Tolm and GitHub: the registry of
// active repositories, task polling and claims, plans, the meta-discussion of planned tasks
// and their escalation to humans.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/threading.hpp"
#include "github/client.hpp"
#include "libp2p/crypto/key.hpp"
#include "messaging/message.hpp"
#include "reasoning/reasoning.hpp"
#include "state/task_store.hpp"
#include "tolm/client.hpp"

namespace vrek::integration {

// The model that writes plans and replies.
inline constexpr std::string_view kModel = "phi3";
// A conversation with this many history entries is escalated whatever the reply says.
inline constexpr std::size_t conversationHistoryLimit = 10;
// Period of the repository discovery loop.
inline constexpr std::chrono::minutes kRepositorySyncPeriod{5};
// A claim GitHub turned down for the agent's permissions (the assignee dropped, or 401/403)
// is not tried again for this long: it would fail the same way at every poll.
inline constexpr std::chrono::minutes kClaimRetryHoldoff{10};
// Bounds of a conversation's text, whatever peers send: a peer message's text is cut to
// kMaxEntryMessageBytes (its repository label to kMaxEntryRepositoryBytes) before it enters
// the history, and a conversation whose history would pass kMaxConversationBytes is
// escalated without asking the model.
inline constexpr std::size_t kMaxEntryMessageBytes = 8 << 10;
inline constexpr std::size_t kMaxEntryRepositoryBytes = 256;
inline constexpr std::size_t kMaxConversationBytes = 128 << 10;
// Time an orderly shutdown gives the release of every held task, all calls together.
inline constexpr std::chrono::seconds kReleaseTimeLimit{5};
// Message type of plans and replies on the meta-discussion topic.
inline constexpr std::string_view kMetaDiscussionType = "meta_discussion";
// Workers the integration takes at most from the pool at once: one for each of its three
// loops (discovery, polling, claim renewal) and kTaskWorkers for its tasks (plans,
// escalations); further tasks wait in the integration's own queue, in order.
inline constexpr std::size_t kTaskWorkers = 2;
inline constexpr std::size_t kIntegrationWorkers = 3 + kTaskWorkers;

using MetaDiscussionHandler =
    std::function<void(const messaging::Message& msg, const libp2p::crypto::PeerId& receivedFrom)>;

// What the integration needs of the messaging object: publishing on the meta-discussion
// topic and the one handler of that topic's messages from other peers. The messaging
// object's own methods of these names fit it (see meta_discussion_of in bring_up.hpp).
// Both may be called from any thread.
class MetaDiscussion {
 public:
  virtual ~MetaDiscussion() = default;
  virtual core::Status PublishCorvelleMessage(const messaging::MessageType& type,
                                              const core::json::Value& data) = 0;
  virtual void SetCorvelleMessageHandler(MetaDiscussionHandler handler) = 0;
};

struct IntegrationConfig {
  std::chrono::nanoseconds PollInterval{0};
  std::int64_t MaxTasks = 0;  // carried; one task at most is claimed per poll
  std::string AgentID;
  std::vector<std::string> Capabilities;
  // Dry run: everything runs as usual except the writes. A claim only reads the issue, Tolm
  // hears of no claim and no escalation, plans and replies carry "dry_run": true, every
  // line is led by kDryRunPrefix, and a task once planned is not selected again (GitHub
  // would no longer list it had it been claimed).
  bool DryRun = false;
  // Each plan is also posted as a comment on its claimed issue; a failed comment is a
  // warning line and changes nothing else.
  bool PlanComment = false;
  // When not zero, the claim of every held task is sent to the coordinator again at this
  // period, so that it can tell live claims from those of a node that died.
  std::chrono::nanoseconds ClaimRenewInterval{0};
};

// A task this node claimed and holds until it ends.
struct HeldTask {
  std::int64_t ProjectID = 0;
  std::int64_t Number = 0;
};

inline constexpr std::string_view kDryRunPrefix = "[dry run] ";

// What the integration is doing at one moment, for the operator's summary.
struct Activity {
  std::size_t repositories = 0;   // registered
  std::size_t planning = 0;       // plan tasks still running
  std::size_t conversations = 0;  // open (not escalated)
  std::size_t escalated = 0;
};

// One entry of the registry. Never changed after registration.
struct RepositoryClient {
  std::shared_ptr<github::Client> Client;
  tolm::Repository Repository;                     // the coordinator's record at registration
  std::chrono::system_clock::time_point LastSync;  // time of registration
};

// A listed task with the repository it came from.
struct EnhancedTask : github::Task {
  std::int64_t ProjectID = 0;
  std::string GitURL;
  tolm::Repository Repository;
};

// The discussion of one task this node planned. Every field is guarded by the
// integration's discussion lock.
struct Conversation {
  std::int64_t TaskID = 0;
  std::string TaskTitle;
  std::string TaskDescription;
  std::vector<std::string> History;  // the plan entry, then one entry per peer message
  std::chrono::system_clock::time_point LastUpdated;
  bool IsEscalated = false;
};

// Where the integration's outside calls go and where its lines are written. Defaults: the
// GitHub root of GITHUB_API_URL (or GitHub's), the Ollama of OLLAMA_HOST (or the loopback
// default) with its 60 s limit, standard output, and the registry refreshed every 5 minutes
// (a test cluster shortens that).
struct Services {
  github::ClientOptions github;
  reasoning::GenerateOptions reasoning;
  std::function<void(std::string_view line)> print;
  std::chrono::nanoseconds repository_sync_period = kRepositorySyncPeriod;
  // The clock of the claim hold-off; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Where held tasks and their conversations are kept across restarts; none when null.
  std::shared_ptr<state::TaskStore> store;
  // Where the loops and tasks run (the integration takes kIntegrationWorkers of it at most);
  // when null, a pool of kIntegrationWorkers threads of the integration's own.
  std::shared_ptr<core::WorkerPool> workers;
};

// The loops end when the integration's context is cancelled (by its parent, or by Stop() or
// the destructor), plan and escalation tasks when their last call returns. Each loop and task
// is a job on the worker pool (they make blocking HTTP calls), counted while queued or
// running; the destructor cancels and waits for every one, so none outlives the object.
// `repositoryLock` guards the registry, `discussionLock` the conversations; the two are
// never held together, and neither is held across a model call, a publication or a
// coordinator call. The registry's write lock is held across the access checks of the
// GitHub clients a synchronisation creates, so a poll or a claim waits for them.
class TolmIntegration : public std::enable_shared_from_this<TolmIntegration> {
 public:
  // Use NewTolmIntegration.
  TolmIntegration(core::Context ctx, std::shared_ptr<const tolm::TolmClient> tolmClient,
                  std::string githubToken, std::shared_ptr<MetaDiscussion> ps, IntegrationConfig config,
                  Services services);
  // Cancels the loops and tasks and waits for them; not from one of them.
  ~TolmIntegration();
  TolmIntegration(const TolmIntegration&) = delete;
  TolmIntegration& operator=(const TolmIntegration&) = delete;

  // Prints the start line, installs the meta-discussion handler and starts the discovery
  // and polling loops; returns at once. Call once.
  void Start();

  // The steps the loops and the handler run, callable on their own (the tests drive them
  // one by one). All of them block; none may run on an io thread.
  void repositoryDiscoveryLoop();
  void syncRepositories();
  void taskPollingLoop();
  void claimRenewalLoop();
  void pollAllRepositories();
  core::Result<std::vector<EnhancedTask>> getRepositoryTasks(const RepositoryClient& repo);
  std::vector<EnhancedTask> filterSuitableTasks(const std::vector<EnhancedTask>& tasks) const;
  bool canHandleTaskType(std::string_view taskType) const;
  void claimAndExecuteTask(const EnhancedTask& task);
  void executeTask(const EnhancedTask& task);
  void handleMetaDiscussion(const messaging::Message& msg, const libp2p::crypto::PeerId& from);
  void triggerHumanEscalation(std::int64_t projectID, std::shared_ptr<Conversation> convo,
                              std::string reason);

  // Takes up the tasks the store keeps for this agent: each is held again (not claimed
  // twice, renewed and released like any other), its conversation is open or escalated as it
  // was, and a task kept without a plan is planned. One line per task. Start calls it first.
  void resumeHeldTasks();
  // Sends the claim of every held task to the coordinator again (one warning line per
  // failure). The renewal loop's step.
  void renewClaims();
  // Gives up every held task within `limit` in all: on GitHub the agent is un-assigned and
  // the in-progress label removed, at the coordinator the claim is released. One line per
  // task; failures are warnings. For an orderly shutdown, before the root context ends.
  void ReleaseHeldTasks(core::Clock::duration limit);
  std::vector<HeldTask> held_tasks() const;

  const IntegrationConfig& config() const noexcept { return config_; }
  Activity activity() const;

  // Copies of the shared state, for observers.
  std::vector<std::int64_t> registered_projects() const;
  std::shared_ptr<Conversation> conversation(std::string_view key) const;
  std::shared_ptr<const RepositoryClient> repository(std::int64_t projectID) const;

  // Blocks until no loop or task of this integration runs, or `limit` passes; true on the
  // former. For an orderly end of tests after the root context was cancelled.
  bool wait_for_tasks(core::Clock::duration limit) const;
  // Cancels the integration's context (its loops end at their next wait, their HTTP calls at
  // once) and waits like wait_for_tasks. Idempotent; not from a loop or task.
  bool Stop(core::Clock::duration limit);

 private:
  using Job = std::function<void(TolmIntegration&)>;
  // Runs one of the long loops on a worker of its own, counted while it runs.
  void spawn_loop(Job fn);
  // Runs a task on one of kTaskWorkers task workers, or queues it until one is free; counted
  // from now until it has run.
  void spawn(Job fn);
  // Runs `fn` on the pool; the count (already raised) drops when it has run or was refused.
  // False when refused.
  bool post(Job fn);
  // A task worker: runs `first`, then the queued tasks until none is left.
  void run_tasks(Job first);
  void finished(std::size_t jobs);
  void print(std::string_view line) const;
  bool holds(std::string_view key) const;
  std::chrono::steady_clock::time_point now() const;
  // Runs one change of the store when there is one and `key` names a held task; a failure is
  // a warning line and changes nothing else.
  void keep(std::string_view key, const std::function<core::Status(state::TaskStore&)>& change) const;
  core::Result<std::string> generate(const std::string& prompt) const;
  // The plan of a claimed task; `client` is the GitHub client that claimed it (for the
  // plan comment), or null when unknown.
  void planTask(const EnhancedTask& task, const std::shared_ptr<github::Client>& client);
  // Marks the conversation escalated, with its line, and starts the escalation task.
  void escalate(std::int64_t projectID, std::int64_t issueID, std::shared_ptr<Conversation> convo,
                std::string reason);
  void commentPlan(const EnhancedTask& task, const std::shared_ptr<github::Client>& client,
                   const std::string& plan);

  std::shared_ptr<const tolm::TolmClient> tolmClient_;
  std::string githubToken_;
  std::shared_ptr<MetaDiscussion> pubsub_;
  core::Context ctx_;
  core::CancelFunc stop_;
  IntegrationConfig config_;
  Services services_;

  std::map<std::int64_t, std::shared_ptr<const RepositoryClient>> repositories_;
  mutable std::shared_mutex repositoryLock_;
  std::map<std::string, std::shared_ptr<Conversation>, std::less<>> activeDiscussions_;
  mutable std::shared_mutex discussionLock_;

  // Tasks claimed and not given up, by conversation key; claims turned down for the agent's
  // permissions, by key, with the time until which they are not tried again. Own lock,
  // never held with another.
  mutable std::mutex claims_mutex_;
  std::map<std::string, HeldTask, std::less<>> held_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> holdoff_;

  // Dry run only: the conversation keys of the tasks "claimed" so far. Own lock, never held
  // with another.
  mutable std::mutex dry_claims_mutex_;
  std::set<std::string, std::less<>> dry_claims_;
  std::atomic<std::size_t> planning_{0};
  // The registry's size after the last synchronisation, readable without the registry lock
  // (which a synchronisation holds across GitHub's access checks, however long they take).
  std::atomic<std::size_t> repository_count_{0};

  mutable std::mutex tasks_mutex_;
  mutable std::condition_variable tasks_done_;
  std::size_t running_tasks_ = 0;     // jobs queued or running, loops and tasks
  std::size_t task_workers_ = 0;      // workers running tasks, at most kTaskWorkers
  std::deque<Job> waiting_tasks_;     // tasks for a free task worker, in order
  // Declared last: destroyed first, after the destructor has waited for every job.
  std::shared_ptr<core::WorkerPool> workers_;
};

// A new integration holding its arguments, with an empty registry and no conversations;
// starts nothing and cannot fail.
std::shared_ptr<TolmIntegration> NewTolmIntegration(const core::Context& ctx,
                                                    std::shared_ptr<const tolm::TolmClient> tolmClient,
                                                    std::string githubToken,
                                                    std::shared_ptr<MetaDiscussion> ps,
                                                    IntegrationConfig config, Services services = {});

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// True when the reply asks for humans (a keyword anywhere in its Unicode lower-cased text,
// regardless of word boundaries) or the history has reached conversationHistoryLimit.
bool shouldEscalate(std::string_view response, const std::vector<std::string>& history);

// Unicode simple lower-casing of UTF-8 text; bytes that are no valid UTF-8 stay as they are.
std::string lower_unicode(std::string_view text);

// "%d:%d" of the project ID and the issue number.
std::string conversation_key(std::int64_t projectID, std::int64_t issueNumber);

// The prompts, byte for byte as the model receives them.
std::string plan_prompt(const EnhancedTask& task);
std::string reply_prompt(std::string_view repository, std::string_view title, std::string_view description,
                         const std::vector<std::string>& history);

}  // namespace vrek::integration
