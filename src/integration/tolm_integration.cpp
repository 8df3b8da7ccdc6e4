// integration/tolm_integration.cpp: construction, the printing path, the model call, the task spawner and the
// observers.
#include "integration/tolm_integration.hpp"

#include <fmt/format.h>

#include <thread>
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
      services_(std::move(services)) {
  core::add_secret(githubToken_);
  core::add_secret(tolmClient_->APIKey());
}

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

}  // namespace vrek::integration
