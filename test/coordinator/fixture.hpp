// coordinator/fixture.hpp: a temporary directory and a real coordinator server on loopback,
// run in-process on its own thread, with the node's client pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "coordinator/server.hpp"
#include "coordinator/store.hpp"
#include "core/json.hpp"
#include "tolm/client.hpp"

namespace vrek::coordinator::test {

// Starts a real coordinator on loopback for tests and supplies the records they feed it.
// RunningCoordinator opens a store, binds a server to it and serves on its own thread, so a test
// can act over HTTP through client() and look at the same store through store(). Server and client
// both fall back to kKey, so the default pair authenticates. snapshot() turns the store into text
// that can be compared before and after a request.
inline constexpr const char* kKey = "test-key-0123456789";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrek-coordinator-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so tmpl holds the real directory name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, while the other object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// The store at `db` served on 127.0.0.1 with a system-chosen port until destruction.
class RunningCoordinator {
 public:
  explicit RunningCoordinator(const std::filesystem::path& db, ServerOptions options = {}) {
    auto store = Store::Open(db);
    if (!store) throw std::runtime_error(store.error().text());
    store_ = std::move(*store);
    if (options.api_key.empty()) options.api_key = kKey;
    // Overrides any port the caller set, so several coordinators can run at once; port() gives the
    // one in use.
    options.port = 0;
    auto server = Server::Bind(*store_, std::move(options));
    if (!server) throw std::runtime_error(server.error().text());
    server_ = std::move(*server);
    // Started last, once server_ is set: the lambda reads it through this, and an exception thrown
    // earlier leaves no thread to join.
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~RunningCoordinator() {
    // serve() has to be told to return before the join, which would otherwise wait forever.
    server_->stop();
    thread_.join();
  }
  RunningCoordinator(const RunningCoordinator&) = delete;
  RunningCoordinator& operator=(const RunningCoordinator&) = delete;

  Store& store() { return *store_; }
  int port() const { return server_->port(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  tolm::TolmClient client(std::string key = kKey) const {
    return tolm::NewTolmClient(base_url(), std::move(key));
  }

 private:
  // Members are destroyed in reverse order, so the server goes before the store it was bound to.
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

inline RepositoryRecord repository(std::int64_t project, std::string owner, std::string name,
                                   bool enabled = true) {
  RepositoryRecord r;
  r.project_id = project;
  r.owner = owner;
  r.repository = name;
  r.name = owner + "/" + name;
  r.git_url = "https://github.com/" + owner + "/" + name + ".git";
  r.branch = "main";
  r.vrek_enabled = enabled;
  r.ready_to_claim = true;
  return r;
}

// The results of an escalation as the node sends them.
inline core::json::Value escalation(std::string reason, std::int64_t length, std::string agent) {
  return core::json::Value{{"escalation_reason", std::move(reason)},
                           {"conversation_length", length},
                           {"escalated_by", std::move(agent)}};
}

// Every record of the store as text, to show that a refused request changed nothing.
inline std::string snapshot(Store& store) {
  std::ostringstream out;
  // Passing false includes disabled repositories, so a change to one of them shows up too.
  auto repos = store.repositories(false);
  EXPECT_TRUE(repos.has_value());
  for (const auto& r : repos.value_or(std::vector<RepositoryRecord>{})) {
    out << "repo " << r.project_id << ' ' << r.name << ' ' << r.owner << ' ' << r.repository << ' '
        << r.branch << ' ' << r.git_url << ' ' << r.vrek_enabled << r.ready_to_claim << r.private_repo
        << r.github_token_required << '\n';
  }
  auto claims = store.standing_claims(1'000'000);
  EXPECT_TRUE(claims.has_value());
  for (const auto& c : claims.value_or(std::vector<ClaimRecord>{})) {
    out << "claim " << c.project_id << ' ' << c.task_id << ' ' << c.agent_id << ' ' << c.claimed_at << '\n';
  }
  auto updates = store.status_updates();
  EXPECT_TRUE(updates.has_value());
  for (const auto& u : updates.value_or(std::vector<StatusRecord>{})) {
    out << "status " << u.id << ' ' << u.project_id << ' ' << u.task_id.value_or(-1) << ' ' << u.agent_id
        << ' ' << u.status << ' ' << u.results_json << '\n';
  }
  return out.str();
}

}  // namespace vrek::coordinator::test
