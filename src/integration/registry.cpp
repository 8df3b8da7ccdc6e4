// integration/registry.cpp: the registry of active repositories and its synchronisation with the coordinator.
#include "integration/tolm_integration.hpp"

#include <fmt/format.h>

#include <set>

#include "core/ticker.hpp"

namespace vrek::integration {

// Keeps a map from project ID to GitHub client in step with the coordinator's list of active
// repositories. The discovery loop synchronises at once and then at each tick, adding new projects
// and erasing those no longer listed. Readers take the shared lock and leave with copied IDs or a
// shared pointer, which stays valid after its entry is erased.
std::vector<std::int64_t> TolmIntegration::registered_projects() const {
  std::shared_lock lock(repositoryLock_);
  std::vector<std::int64_t> ids;
  for (const auto& [id, entry] : repositories_) ids.push_back(id);
  return ids;
}

std::shared_ptr<const RepositoryClient> TolmIntegration::repository(std::int64_t projectID) const {
  std::shared_lock lock(repositoryLock_);
  auto it = repositories_.find(projectID);
  return it == repositories_.end() ? nullptr : it->second;
}

void TolmIntegration::repositoryDiscoveryLoop() {
  core::Ticker ticker(services_.repository_sync_period);
  // Runs before the first wait so that polling need not go a whole period with an empty registry.
  syncRepositories();
  while (ticker.wait(ctx_)) syncRepositories();
}

void TolmIntegration::syncRepositories() {
  auto active = tolmClient_->GetActiveRepositories(ctx_);
  if (!active) {
    print(fmt::format("❌ Failed to get active repositories: {}\n", active.error().text()));
    // Leaves the registry as it was: treating a failed call as an empty list would erase every
    // repository.
    return;
  }
  std::unique_lock lock(repositoryLock_);
  std::set<std::int64_t> seen;
  for (const auto& record : *active) {
    // Recorded before the check below, or repositories already registered would look inactive and
    // be erased.
    seen.insert(record.ProjectID);
    // A registered entry keeps its first record, even if the coordinator now sends other details
    // for that ID.
    if (repositories_.contains(record.ProjectID)) continue;
    github::Config gh;
    gh.AccessToken = githubToken_;
    gh.Owner = record.Owner;
    gh.Repository = record.Repository;
    auto client = github::NewClient(ctx_, gh, services_.github);
    if (!client) {
      print(fmt::format("❌ Failed to create GitHub client for {}/{}: {}\n", record.Owner, record.Repository,
                        client.error().text()));
      // The project stays unregistered, so the next synchronisation tries it again.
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
    // Going on from the iterator erase returns is required, as the erased one is invalid. With 1,
    // 2 and 3 registered and 1 and 3 active, only 2 goes.
    it = repositories_.erase(it);
  }
  repository_count_ = repositories_.size();
  print(fmt::format("📊 Repository sync complete: {} active repositories\n", repositories_.size()));
}

}  // namespace vrek::integration
