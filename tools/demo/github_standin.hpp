// tools/demo/github_standin.hpp: a small GitHub REST API for the demo cluster: the requests
// the node's task client makes (repository, issue list, issue read and edit, git references,
// plan comments),
// with GitHub's answer shapes, statuses and rate-limit headers, over seeded repositories.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace httplib {
class Server;
}

namespace vrek::demo {

struct Issue {
  std::int64_t id = 0;
  std::int64_t number = 0;
  std::string title;
  std::string body;
  std::string state = "open";
  std::vector<std::string> labels;
  std::string assignee;  // empty: none
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point updated_at;
};

struct Repository {
  std::int64_t id = 0;
  std::string owner;
  std::string name;
  std::map<std::string, std::string> refs;  // "heads/main" -> sha
  std::vector<Issue> issues;
};

// The demo's seed: two repositories, acme/widgets and acme/gadgets, with a few task issues
// and one issue without the task label.
std::vector<Repository> seed_repositories(std::chrono::system_clock::time_point now);

class GitHubStandIn {
 public:
  // `lag`: reads (issue list and issue read) see the issues as they were that long ago, as
  // GitHub's read replicas can; edits always apply to the newest state. Zero: reads see
  // every edit at once.
  GitHubStandIn(std::vector<Repository> repos, std::string token, std::chrono::milliseconds lag);

  // Adds the routes to `server`.
  void install(httplib::Server& server);

 private:
  struct Version {
    std::chrono::steady_clock::time_point at;
    Issue issue;
  };
  struct Repo {
    Repository meta;
    std::map<std::int64_t, std::vector<Version>> versions;  // by issue number, oldest first
    std::map<std::int64_t, std::int64_t> comments;          // by issue number: how many
  };

  Repo* find(const std::string& owner, const std::string& name);
  // The issue as reads see it now (with the lag), or the newest one.
  const Issue* read_view(const Repo& repo, std::int64_t number) const;
  const Issue* newest(const Repo& repo, std::int64_t number) const;
  core::json::OrderedValue issue_json(const Repo& repo, const Issue& issue) const;
  core::json::OrderedValue repo_json(const Repo& repo) const;

  std::mutex mutex_;
  std::map<std::string, Repo> repos_;  // "owner/name"
  std::string token_;
  std::chrono::milliseconds lag_;
  std::int64_t requests_ = 0;
};

}  // namespace vrek::demo
