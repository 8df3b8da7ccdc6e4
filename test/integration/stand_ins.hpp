// integration/stand_ins.hpp: the outside world of the integration for tests: recording
// stand-ins for Tolm, GitHub and Ollama, a messaging double and a line collector.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "integration/tolm_integration.hpp"
#include "support/recording_server.hpp"

namespace vrek::integration::testing {

inline constexpr const char* kToken = "ghp_SECRETtoken0123456789abcdef";
inline constexpr auto kWait = std::chrono::seconds(10);

// Every line the integration prints, in order; waits are bounded.
class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True once a line starting with `prefix` was printed (within kWait).
  bool wait_for(std::string_view prefix) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) return true;
      }
      return false;
    });
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The messaging object as the integration sees it: publications are recorded (and may be
// made to fail), and deliver() runs the installed handler as the receive loop does.
class FakeMessaging final : public MetaDiscussion {
 public:
  struct Publication {
    std::string type;
    core::json::Value data;
  };

  core::Status PublishCorvelleMessage(const messaging::MessageType& type,
                                      const core::json::Value& data) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_publish_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    published_.push_back({type, data});
    changed_.notify_all();
    if (fail_) return core::fail(core::ErrorCode::kUnavailable, "topic closed");
    return {};
  }
  void SetCorvelleMessageHandler(MetaDiscussionHandler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  bool has_handler() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(handler_);
  }
  void deliver(const messaging::Message& msg, const libp2p::crypto::PeerId& from) {
    MetaDiscussionHandler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    h(msg, from);
  }
  // Runs at each publication, before it is recorded: sees the state the publisher left.
  void on_publish(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_publish_ = std::move(hook);
  }
  void fail_publications(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::vector<Publication> published() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  bool wait_published(std::size_t count) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return published_.size() >= count; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Publication> published_;
  MetaDiscussionHandler handler_;
  std::function<void()> on_publish_;
  bool fail_ = false;
};

// A handler whose answer a test can change while the server runs.
class Script {
 public:
  explicit Script(test::Handler h) : h_(std::move(h)) {}
  void set(test::Handler h) {
    std::lock_guard lock(mu_);
    h_ = std::move(h);
  }
  void reply(test::Reply r) { set(test::RecordingServer::reply_with(std::move(r))); }
  test::Handler handler() {
    return [this](const test::RecordedRequest& r) {
      test::Handler h;
      {
        std::lock_guard lock(mu_);
        h = h_;
      }
      return h(r);
    };
  }

 private:
  std::mutex mu_;
  test::Handler h_;
};

inline test::Reply json_reply(int status, std::string body) {
  return test::Reply{status, {}, std::move(body), "application/json"};
}

// One repository record as Tolm lists it.
inline core::json::Value repo_record(std::int64_t id, const std::string& owner, const std::string& name) {
  return {{"project_id", id},
          {"name", name},
          {"git_url", "https://git.example/" + owner + "/" + name},
          {"owner", owner},
          {"repository", name},
          {"branch", "dev"},
          {"vrek_enabled", false},
          {"ready_to_claim", false}};
}

inline std::string repos_body(const std::vector<core::json::Value>& records) {
  return core::json::Value{{"repositories", records}}.dump();
}

inline core::json::Value issue(std::int64_t number, const std::string& title, const std::string& body = "") {
  return {{"id", 1000 + number}, {"number", number},
          {"title", title},      {"body", body},
          {"state", "open"},     {"labels", core::json::Value::array({{{"name", "vrek-task"}}})},
          {"assignee", nullptr}, {"created_at", "2026-12-01T10:00:00Z"}};
}

// Tolm, GitHub and Ollama on loopback, answering a claimable world by default: GitHub knows
// every repository, lists no issue until told, reads and edits any issue, and makes branches;
// Tolm lists no repository until told and accepts claims and updates; Ollama answers "PLAN".
struct World {
  // `ollama_port` 0: system-chosen (a node in a network namespace of its own finds Ollama at
  // its default port, 11434).
  explicit World(int ollama_port = 0) : ollama("127.0.0.1", ollama_port) { install_routes(); }

  test::RecordingServer tolm;
  test::RecordingServer github;
  test::RecordingServer ollama;
  Script active{test::RecordingServer::reply_with(json_reply(200, repos_body({})))};
  Script claim{test::RecordingServer::reply_with(json_reply(201, "{}"))};
  Script status{test::RecordingServer::reply_with(json_reply(200, "{}"))};
  Script access{test::RecordingServer::reply_with(json_reply(200, "{}"))};
  Script listing{test::RecordingServer::reply_with(json_reply(200, "[]"))};
  Script read_issue{[](const test::RecordedRequest& r) {
    const auto number = std::stoll(r.path.substr(r.path.rfind('/') + 1));
    return json_reply(200, issue(number, "Title " + std::to_string(number), "Body").dump());
  }};
  Script edit{[](const test::RecordedRequest& r) {
    const auto number = std::stoll(r.path.substr(r.path.rfind('/') + 1));
    auto edited = issue(number, "Title " + std::to_string(number), "Body");
    edited["assignee"] = {{"login", core::json::Value::parse(r.body)["assignee"]}};
    return json_reply(200, edited.dump());
  }};
  Script generate{test::RecordingServer::reply_with(json_reply(200, R"({"response":"PLAN"})"))};

  std::shared_ptr<FakeMessaging> messaging = std::make_shared<FakeMessaging>();
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();

  void install_routes() {
    tolm.route("GET", "/api/vrek/active-repos", active.handler());
    tolm.route("POST", "/api/vrek/projects/-?[0-9]+/claim", claim.handler());
    tolm.route("PUT", "/api/vrek/projects/-?[0-9]+/status", status.handler());
    github.route("GET", "/repos/[^/]+/[^/]+/issues", listing.handler());
    github.route("GET", "/repos/[^/]+/[^/]+/issues/[0-9]+", read_issue.handler());
    github.route("PATCH", "/repos/[^/]+/[^/]+/issues/[0-9]+", edit.handler());
    github.route("GET", "/repos/[^/]+/[^/]+/git/ref/heads/main",
                 test::RecordingServer::reply_with(json_reply(200, R"({"object":{"sha":"abc123"}})")));
    github.route("POST", "/repos/[^/]+/[^/]+/git/refs",
                 test::RecordingServer::reply_with(json_reply(201, "{}")));
    github.route("GET", "/repos/[^/]+/[^/]+", access.handler());
    ollama.route("POST", "/api/generate", generate.handler());
  }

  Services services() {
    Services s;
    s.github.api_root = github.base_url();
    s.reasoning.base_url = ollama.base_url();
    s.print = [lines = lines](std::string_view line) { lines->add(line); };
    return s;
  }

  std::shared_ptr<const tolm::TolmClient> tolm_client() {
    return std::make_shared<const tolm::TolmClient>(tolm::NewTolmClient(tolm.base_url(), "tolm-key"));
  }

  IntegrationConfig config(std::vector<std::string> capabilities = {"general"}) {
    IntegrationConfig c;
    c.PollInterval = std::chrono::milliseconds(100);
    c.MaxTasks = 3;
    c.AgentID = "agent-1";
    c.Capabilities = std::move(capabilities);
    return c;
  }

  std::shared_ptr<TolmIntegration> make(const core::Context& ctx, IntegrationConfig c) {
    return NewTolmIntegration(ctx, tolm_client(), kToken, messaging, std::move(c), services());
  }

  // Requests of `server` whose method and path are as given.
  static std::vector<test::RecordedRequest> requests_to(const test::RecordingServer& server,
                                                        const std::string& method, const std::string& path) {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
};

}  // namespace vrek::integration::testing
