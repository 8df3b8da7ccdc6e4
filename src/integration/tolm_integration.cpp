// integration/tolm_integration.cpp: construction, the printing path, the model call, the task spawner and the
// observers.
#include "integration/tolm_integration.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/output.hpp"

namespace vrek::integration {

TolmIntegration::TolmIntegration(core::Context ctx, std::shared_ptr<const tolm::TolmClient> tolmClient,
                                 std::string githubToken, std::shared_ptr<MetaDiscussion> ps,
                                 IntegrationConfig config, Services services)
    : tolmClient_(std::move(tolmClient)),
      githubToken_(std::move(githubToken)),
      pubsub_(std::move(ps)),
      ctx_(std::move(ctx)),
      config_(std::move(config)),
      services_(std::move(services)),
      workers_(services_.workers ? services_.workers
                                 : std::make_shared<core::WorkerPool>(kIntegrationWorkers)) {
  core::CancellableContext life = core::WithCancel(ctx_);
  ctx_ = std::move(life.ctx);
  stop_ = std::move(life.cancel);
  core::add_secret(githubToken_);
  core::add_secret(tolmClient_->APIKey());
}

std::shared_ptr<TolmIntegration> NewTolmIntegration(const core::Context& ctx,
                                                    std::shared_ptr<const tolm::TolmClient> tolmClient,
                                                    std::string githubToken,
                                                    std::shared_ptr<MetaDiscussion> ps,
                                                    IntegrationConfig config, Services services) {
  // Shared ownership is a requirement, not a convenience: spawn calls shared_from_this, which
  // throws when no shared_ptr owns the object.
  return std::make_shared<TolmIntegration>(ctx, std::move(tolmClient), std::move(githubToken), std::move(ps),
                                           std::move(config), std::move(services));
}

// Error texts can carry what a server echoed back, and a server may echo the request's
// credentials: neither the GitHub token nor the Tolm key ever reaches a line.
void TolmIntegration::print(std::string_view line) const {
  std::string text = config_.DryRun ? std::string(kDryRunPrefix) : std::string();
  text += line;
  if (services_.print) {
    services_.print(core::mask_secrets(text));
  } else {
    core::print(text);
  }
}

std::chrono::steady_clock::time_point TolmIntegration::now() const {
  return services_.clock ? services_.clock() : std::chrono::steady_clock::now();
}

core::Result<std::string> TolmIntegration::generate(const std::string& prompt) const {
  return reasoning::GenerateResponse(ctx_, kModel, prompt, services_.reasoning);
}

TolmIntegration::~TolmIntegration() {
  // The jobs hold a plain reference: none may run past this point. Each ends soon after the
  // context does (its calls are cut, its waits see it), so this wait ends too.
  stop_();
  std::unique_lock lock(tasks_mutex_);
  tasks_done_.wait(lock, [this] { return running_tasks_ == 0; });
}

bool TolmIntegration::Stop(core::Clock::duration limit) {
  stop_();
  return wait_for_tasks(limit);
}

void TolmIntegration::finished(std::size_t jobs) {
  std::lock_guard lock(tasks_mutex_);
  running_tasks_ -= jobs;
  if (running_tasks_ == 0) tasks_done_.notify_all();
}

bool TolmIntegration::post(Job fn) {
  // A plain pointer: a job must never hold the last reference, or the object (and its own
  // pool) would be freed on a thread of that pool. The destructor waits for the count.
  const bool queued = workers_->post([this, fn = std::move(fn)] {
    fn(*this);
    finished(1);
  });
  if (!queued) finished(1);
  return queued;
}

void TolmIntegration::spawn_loop(Job fn) {
  {
    std::lock_guard lock(tasks_mutex_);
    ++running_tasks_;
  }
  post(std::move(fn));
}

void TolmIntegration::spawn(Job fn) {
  {
    std::lock_guard lock(tasks_mutex_);
    ++running_tasks_;
    if (task_workers_ == kTaskWorkers) {
      waiting_tasks_.push_back(std::move(fn));
      return;
    }
    ++task_workers_;
  }
  if (post([first = std::move(fn)](TolmIntegration& self) mutable { self.run_tasks(std::move(first)); }))
    return;
  // The pool has stopped (the process is ending): with no task worker left, the queued
  // tasks never run, and are no longer counted.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(tasks_mutex_);
    if (--task_workers_ == 0) dropped.swap(waiting_tasks_);
  }
  if (!dropped.empty()) finished(dropped.size());
}

// Counts: the post() around this drops the first task's count; each queued task's is dropped
// here once it has run.
void TolmIntegration::run_tasks(Job first) {
  first(*this);
  for (;;) {
    Job next;
    {
      std::lock_guard lock(tasks_mutex_);
      if (waiting_tasks_.empty()) {
        --task_workers_;
        return;
      }
      next = std::move(waiting_tasks_.front());
      waiting_tasks_.pop_front();
    }
    next(*this);
    finished(1);
  }
}

bool TolmIntegration::wait_for_tasks(core::Clock::duration limit) const {
  std::unique_lock lock(tasks_mutex_);
  // The predicate covers spurious wake-ups and a count that is already zero. The result is false
  // when the limit passes first. After Start the two loops are counted too, so zero is reached
  // only once their tickers stop.
  return tasks_done_.wait_for(lock, limit, [this] { return running_tasks_ == 0; });
}

std::shared_ptr<Conversation> TolmIntegration::conversation(std::string_view key) const {
  std::shared_lock lock(discussionLock_);
  auto it = activeDiscussions_.find(key);
  if (it == activeDiscussions_.end()) return nullptr;
  // Returns a copy made under the lock, so the caller can read it freely while messages go on
  // changing the stored one.
  return std::make_shared<Conversation>(*it->second);
}

Activity TolmIntegration::activity() const {
  Activity a;
  // Read from a counter of its own, so this does not wait for the registry lock, which a sync
  // holds while it creates clients. The figures are taken one after another and need not belong to
  // the same instant.
  a.repositories = repository_count_.load();
  {
    std::shared_lock lock(discussionLock_);
    for (const auto& [key, convo] : activeDiscussions_)
      ++(convo->IsEscalated ? a.escalated : a.conversations);
  }
  a.planning = planning_.load();
  return a;
}

}  // namespace vrek::integration
