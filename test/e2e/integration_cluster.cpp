// test/e2e/integration_cluster.cpp: the cluster fixture and the request checks.
#include "integration_cluster.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "github/client.hpp"
#include "node_env.hpp"

namespace vrek::test {
namespace {

namespace fs = std::filesystem;
using integration::testing::json_reply;
using json = core::json::Value;

// rfind with position 0 can match only at the very start, so a miss does not scan the rest of the
// line.
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// A JSON string as Tolm and Ollama bodies write it (<, > and & as escapes), for the plain
// texts these tests use (no quote, backslash or control character).
std::string tolm_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Unix seconds of a recorded body lie within the node's life.
void expect_unix_seconds(const ClusterNode& node, const std::string& text) {
  // The stamp holds whole seconds, so the start time is floored before the comparison. A node
  // started at 10.7 s that reports within the same second sends 10, which would otherwise look
  // earlier than its own start.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(text)));
  EXPECT_GE(at, std::chrono::floor<std::chrono::seconds>(node.started)) << text;
  EXPECT_LE(at, std::chrono::system_clock::now()) << text;
}

// An empty `want` means that the header must be absent; a value means that it must occur exactly
// once with that text.
void expect_header(const RecordedRequest& r, std::string_view name, const std::optional<std::string>& want) {
  SCOPED_TRACE(r.method + " " + r.target + " header " + std::string(name));
  if (!want) {
    // The streamed dereference runs only when the expectation fails, which means that the header
    // is there and has a value to show.
    EXPECT_EQ(r.header_count(name), 0u) << *r.header(name);
    return;
  }
  EXPECT_EQ(r.header_count(name), 1u);
  // EXPECT_EQ above does not stop the function, so a missing header still gets here; value_or
  // turns it into a readable mismatch instead of an access to an empty optional.
  EXPECT_EQ(r.header(name).value_or("<none>"), *want);
}

// Compared as whole header values with what the node sends, so a change of the node's version
// string has to be made here too.
constexpr const char* kUserAgent = "vrek-node/0.2.0";
constexpr const char* kJson = "application/json";

}  // namespace

// ---- ClusterNode ----

std::vector<std::string> ClusterNode::lines() {
  process->wait_line([](const std::string&) { return false; }, 1ms);  // reads what has come
  return process->out_lines();
}

// Checks the lines already read before it waits for more, so a line printed before the call counts
// too. A caller that needs a new occurrence has to compare count_prefix before and after instead.
bool ClusterNode::wait_line(const std::function<bool(const std::string&)>& pred,
                            std::chrono::milliseconds limit) {
  for (const auto& l : lines()) {
    if (pred(l)) return true;
  }
  return process->wait_line(pred, limit).has_value();
}

bool ClusterNode::wait_prefix(const std::string& prefix, std::chrono::milliseconds limit) {
  return wait_line([&](const std::string& l) { return starts_with(l, prefix); }, limit);
}

// Counts what has been printed up to now and does not wait for more; a later call can return a
// larger number.
std::size_t ClusterNode::count_prefix(const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : lines()) n += starts_with(l, prefix) ? 1 : 0;
  return n;
}

long ClusterNode::index_of(const std::string& line) { return index_in(lines(), line); }

// Compares whole lines and gives the position of the first equal one, or -1. Two positions from
// one snapshot of lines show which line was printed first.
long index_in(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return static_cast<long>(i);
  }
  return -1;
}

// ---- JsPeer ----

JsPeer::JsPeer(const std::string& ns) {
  const fs::path dir(VREK_INTEROP_DIR);
  process_ = std::make_unique<Process>(
      netns_exec(ns, {VREK_INTEROP_NODE, (dir / "mesh_peer.mjs").string(), "vrek-peer-discovery.local"}),
      std::vector<std::string>{}, false, dir.string());
  // The peer's id comes from its "started" event. If that does not arrive in 30 s the constructor
  // still returns, with id_ empty, and it is left to the caller to check for that.
  read_events(30s, [this] {
    for (const auto& e : events_) {
      if (e.value("event", "") == "started") id_ = e.value("peerId", "");
    }
    return !id_.empty();
  });
}

JsPeer::~JsPeer() {
  if (!process_) return;
  // Closing stdin tells the peer that no more commands will come; it then has up to 10 s to end
  // before the members are destroyed.
  process_->close_stdin();
  process_->wait(10s);
}

// Builds the short form in which the nodes print peer ids: an id that starts with 12 and ends in
// abcdef becomes <peer.ID 12*abcdef>. It needs the id from the "started" event, since with fewer
// than six characters the subtraction wraps around and substr throws.
std::string JsPeer::short_id() const {
  return "<peer.ID " + id_.substr(0, 2) + "*" + id_.substr(id_.size() - 6) + ">";
}

void JsPeer::publish(const std::string& topic, const std::string& envelope) {
  // The peer gets one JSON object per line. dump() without an indent writes no line breaks and
  // escapes those inside the envelope, so the newline added here is the only one and ends the
  // command.
  process_->write_stdin(nlohmann::json{{"cmd", "publish"}, {"topic", topic}, {"data", envelope}}.dump() +
                        "\n");
}

// The common reader behind the wait functions. It appends parsed lines to events_, which is never
// emptied, and calls `done` first on what is already there and then after each new line. An event
// that came during an earlier wait is therefore still found.
void JsPeer::read_events(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  if (done()) return;
  process_->wait_line(
      [&](const std::string& l) {
        // With exceptions turned off, a line that is not JSON gives a discarded value and is
        // skipped, so plain output from the peer does not end the wait.
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (!j.is_discarded()) events_.push_back(std::move(j));
        return done();
      },
      limit);
}

std::vector<nlohmann::json> JsPeer::messages() {
  read_events(1ms, [] { return false; });  // reads what has come
  std::vector<nlohmann::json> out;
  for (const auto& e : events_) {
    if (e.value("event", "") == "message") out.push_back(e);
  }
  return out;
}

// Returns the first matching message in order of arrival, including ones received before the call.
// Calling again with the same predicate gives the same message, not the next one. On timeout the
// result is empty.
std::optional<nlohmann::json> JsPeer::wait_message(const std::function<bool(const nlohmann::json&)>& pred,
                                                   std::chrono::milliseconds limit) {
  std::optional<nlohmann::json> found;
  read_events(limit, [&] {
    for (const auto& e : events_) {
      if (e.value("event", "") == "message" && pred(e)) {
        // A copy, so the result stays valid when later reads add to events_.
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Also true at once when the subscription was reported before the call, because the whole event
// history is searched.
bool JsPeer::wait_subscribed(const std::string& peer, const std::string& topic,
                             std::chrono::milliseconds limit) {
  bool seen = false;
  read_events(limit, [&] {
    for (const auto& e : events_) {
      if (e.value("event", "") == "subscribed" && e.value("peer", "") == peer &&
          e.value("topic", "") == topic) {
        seen = true;
      }
    }
    return seen;
  });
  return seen;
}

// ---- helpers ----

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  // The condition is tested before the deadline, so it runs at least once even with a limit of
  // zero, and once more after the last sleep. The steady clock keeps the limit right when the wall
  // clock is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);  // the stand-ins offer no notification per request kind
  }
}

std::string meta_envelope(const std::string& from, const nlohmann::json& data) {
  // A list of pairs that each begin with a string becomes a JSON object. The timestamp is a
  // constant, so equal arguments give equal text.
  return nlohmann::json{
      {"type", "meta_discussion"}, {"from", from}, {"timestamp", "2026-12-21T10:00:00Z"}, {"data", data}}
      .dump();
}

// ---- NodeCluster ----

void NodeCluster::SetUp() {
  if (!testing::can_make_lab()) GTEST_SKIP() << "needs root for network namespaces";
  // mkdtemp writes the final name into this buffer, so it has to be a writable array. dir_ is set
  // only after success; TearDown also runs after a skip and takes an empty dir_ to mean that there
  // is nothing to remove.
  char tmpl[] = "/tmp/vrek-e2e-int-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
}

void NodeCluster::TearDown() {
  js_.clear();
  // The nodes are stopped and checked one by one but stay in nodes_ until the loop is over,
  // because expect_requests_as_sent also searches the output of the other nodes.
  for (auto& n : nodes_) {
    SCOPED_TRACE("node " + std::to_string(n.index));
    // A SIGTERM sent before the node has its handler would kill it by default and the exit status
    // would not be 0. If the handler does not show up in 5 s, the stop is left out and the
    // recorded requests are still checked.
    if (n.process->wait_signal_caught(SIGTERM, 5s)) {
      n.process->signal(SIGTERM);
      EXPECT_EQ(n.process->wait(30s), 0) << n.process->err();
    }
    expect_requests_as_sent(n);
  }
  nodes_.clear();  // the processes go before their stand-ins and namespaces
  worlds_.clear();
  lab_.reset();
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// ASSERT_TRUE needs a void function and returns only from this one, so a test has to check for a
// fatal failure itself before it goes on to use the lab.
void NodeCluster::make_lab(int hosts) {
  lab_ = std::make_unique<testing::NetnsLab>(hosts);
  ASSERT_TRUE(lab_->ok()) << lab_->error();
}

integration::testing::World& NodeCluster::world_in(int i, std::vector<json> repos) {
  auto& slot = worlds_[i];
  if (!slot) {
    // Made inside the namespace: the listening sockets are its loopback's.
    const bool entered = testing::in_namespace(lab_->ns(i), [&] {
      // Nothing may be thrown out of this callback: an exception that leaves a thread's function
      // ends the whole test program.
      try {
        slot = std::make_unique<integration::testing::World>(11434);
      } catch (const std::exception&) {
        // slot stays empty: reported below, on the test's thread
      }
    });
    // Thrown: gtest reports it as the test's failure, and the caller never sees a null world.
    if (!entered || !slot) throw std::runtime_error("cannot make the stand-ins in " + lab_->ns(i));
  }
  // An empty list leaves the current reply as it is, so the call in start_node does not undo
  // repositories set earlier.
  if (!repos.empty()) slot->active.reply(json_reply(200, integration::testing::repos_body(repos)));
  return *slot;
}

ClusterNode& NodeCluster::start_node(int i, NodeSettings settings) {
  ClusterNode n;
  n.index = i;
  n.world = &world_in(i);
  const fs::path home = dir_ / ("node" + std::to_string(i));
  fs::create_directories(home);
  const fs::path token = home / "gh-token";
  if (settings.token) {
    std::ofstream(token) << *settings.token;
  } else {
    // With no token set, a directory takes the place of the token file: the path exists, but
    // reading it as a file fails.
    fs::create_directories(token);
  }
  // OLLAMA_HOST is listed without "=", so it carries no value at all, which is not the same as an
  // empty one. The sync interval below is passed in the same way when the settings leave it empty.
  std::vector<std::string> extra = {"VREK_TOLM_API_URL=" + n.world->tolm.base_url(),
                                    "GITHUB_API_URL=" + n.world->github.base_url(), "OLLAMA_HOST",
                                    "VREK_POLL_INTERVAL=" + settings.poll_interval};
  // Empty settings add no entry, so the node gets no variable from here instead of one with an
  // empty value.
  if (!settings.tolm_key.empty()) extra.push_back("VREK_TOLM_API_KEY=" + settings.tolm_key);
  if (!settings.agent_id.empty()) extra.push_back("VREK_AGENT_ID=" + settings.agent_id);
  if (!settings.capabilities.empty()) extra.push_back("VREK_AGENT_CAPABILITIES=" + settings.capabilities);
  extra.push_back(settings.sync_interval.empty() ? "VREK_REPOSITORY_SYNC_INTERVAL"
                                                 : "VREK_REPOSITORY_SYNC_INTERVAL=" + settings.sync_interval);
  for (const auto& e : settings.env) extra.push_back(e);
  // `settings` is moved from here on; code added below has to read n.settings.
  n.settings = std::move(settings);
  // Taken before the process is launched, because it is the lower bound for the timestamps that
  // expect_unix_seconds checks.
  n.started = std::chrono::system_clock::now();
  n.process = std::make_unique<Process>(netns_exec(lab_->ns(i), {VREK_NODE_BINARY}), node_env(home, extra));
  // Each of the three waits has its own kLineWait. A line that does not come fails the test
  // without stopping it, as ASSERT cannot be used in a function that returns a reference; the
  // matching id then stays empty.
  auto id =
      n.process->wait_line([](const std::string& l) { return starts_with(l, "📍 Node ID: "); }, kLineWait);
  auto agent =
      n.process->wait_line([](const std::string& l) { return starts_with(l, "🤖 Agent ID: "); }, kLineWait);
  auto addr = n.process->wait_line([](const std::string& l) { return starts_with(l, "   /"); }, kLineWait);
  EXPECT_TRUE(id && agent && addr) << n.process->out() << n.process->err();
  if (id) n.short_id = id->substr(std::string("📍 Node ID: ").size());
  if (agent) n.agent_id = agent->substr(std::string("🤖 Agent ID: ").size());
  // The 5 is the length of "/p2p/": an address that ends in /p2p/12D3KooW gives 12D3KooW.
  if (addr) n.full_id = addr->substr(addr->rfind("/p2p/") + 5);
  nodes_.push_back(std::move(n));
  return nodes_.back();
}

JsPeer& NodeCluster::start_js(int i) {
  js_.emplace_back(lab_->ns(i));
  EXPECT_TRUE(js_.back().ok()) << js_.back().process().out() << js_.back().process().err();
  return js_.back();
}

void NodeCluster::offer_issues(integration::testing::World& world, const std::string& owner,
                               const std::string& repo, std::vector<json> issues) {
  const std::string base = "/repos/" + owner + "/" + repo + "/issues";
  auto edited = [&world, base](std::int64_t number) {
    return !requests(world.github, "PATCH", base + "/" + std::to_string(number)).empty();
  };
  // The query is not looked at here; the filters the node asks for are checked in
  // expect_requests_as_sent.
  world.listing.set([issues, edited](const RecordedRequest&) {
    json open = json::array();
    for (const auto& i : issues) {
      if (!edited(i["number"].get<std::int64_t>())) open.push_back(i);
    }
    return json_reply(200, open.dump());
  });
  world.edit.set([issues](const RecordedRequest& r) {
    // The number is what follows the last slash: a path ending in /issues/7 gives 7.
    const auto number = std::stoll(r.path.substr(r.path.rfind('/') + 1));
    // A copy for each reply, so the offered issue itself is never changed. The edit sends labels
    // as plain names and the assignee as a string; the reply turns them into objects with "name"
    // and "login".
    for (auto i : issues) {
      if (i["number"].get<std::int64_t>() != number) continue;
      const auto edit = json::parse(r.body);
      i["labels"] = json::array();
      for (const auto& name : edit["labels"]) i["labels"].push_back({{"name", name}});
      i["assignee"] = {{"login", edit["assignee"]}};
      return json_reply(200, i.dump());
    }
    return json_reply(404, R"({"message":"Not Found"})");
  });
  world.read_issue.set([issues, edited](const RecordedRequest& r) {
    const auto number = std::stoll(r.path.substr(r.path.rfind('/') + 1));
    for (auto i : issues) {
      if (i["number"].get<std::int64_t>() != number) continue;
      // After an edit, a read shows a login that is not the agent's, whichever node made the edit.
      if (edited(number)) i["assignee"] = {{"login", "someone-else"}};
      return json_reply(200, i.dump());
    }
    return json_reply(404, R"({"message":"Not Found"})");
  });
}

// Only the side that dialled prints the line, so one direction is enough for a connection.
bool NodeCluster::wait_connected(ClusterNode& a, ClusterNode& b) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto dialled = [](ClusterNode& from, ClusterNode& to) {
    return from.index_of("✅ Successfully connected to peer " + to.short_id) >= 0;
  };
  while (!dialled(a, b) && !dialled(b, a)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // These waits only pace the loop. They return at once if the node has already printed a
    // connection to some other peer; the decision lies with `dialled`, which compares the full
    // line with the peer's short id.
    a.wait_prefix("✅ Successfully connected to peer", 200ms);
    b.wait_prefix("✅ Successfully connected to peer", 200ms);
  }
  // The subscriptions cross right after the connection; give them a moment.
  std::this_thread::sleep_for(2s);
  return true;
}

std::vector<RecordedRequest> NodeCluster::requests(const RecordingServer& server, const std::string& method,
                                                   const std::string& path) {
  return integration::testing::World::requests_to(server, method, path);
}

// Gives one entry per generate request in recorded order. A body that does not parse or has no
// string prompt yields a placeholder, so positions still match the requests.
std::vector<std::string> NodeCluster::prompts(const ClusterNode& node) {
  std::vector<std::string> out;
  for (const auto& r : requests(node.world->ollama, "POST", "/api/generate")) {
    auto body = json::parse(r.body, nullptr, false);
    out.push_back(body.is_object() && body.contains("prompt") && body["prompt"].is_string()
                      ? body["prompt"].get<std::string>()
                      : std::string("<no prompt>"));
  }
  return out;
}

void NodeCluster::expect_requests_as_sent(const ClusterNode& node) {
  const auto& world = *node.world;
  const std::string agent = node.agent_id;

  for (const auto* text : {&node.process->out(), &node.process->err()}) {
    EXPECT_EQ(text->find(kGitHubToken), std::string::npos) << "the token reached a line";
    EXPECT_EQ(text->find(kTolmKey), std::string::npos) << "the coordinator key reached a line";
  }

  // Tolm: the four requests, each with its headers and body.
  const std::optional<std::string> auth =
      node.settings.tolm_key.empty() ? std::nullopt
                                     : std::optional<std::string>("Bearer " + node.settings.tolm_key);
  // One snapshot serves both the check of the first request and the loop.
  const auto tolm_requests = world.tolm.requests();
  if (!tolm_requests.empty()) {
    EXPECT_EQ(tolm_requests[0].target, "/health") << "the health check comes first";
  }
  // Claim and release share one branch because they carry the same body. The project id may be
  // negative.
  static const std::regex claim_path(R"(/api/vrek/projects/(-?\d+)/(claim|release))");
  static const std::regex status_path(R"(/api/vrek/projects/(-?\d+)/status)");
  // Group 2 includes the quotes so that it can be compared with tolm_string. For task 7 the groups
  // are 7, the quoted agent id and the claim time.
  static const std::regex claim_body(R"(\{"task_id":(\d+),"agent_id":("[^"]*"),"claimed_at":(\d+)\})");
  static const std::regex status_body(
      R"(\{"status":"escalated","updated_at":(\d+),"task_id":\d+,"results":\{"conversation_length":(\d+),)"
      R"("escalated_by":("[^"]*"),"escalation_reason":"([^"\\]|\\.)*"\}\})");
  for (const auto& r : tolm_requests) {
    SCOPED_TRACE("Tolm: " + r.method + " " + r.target + " " + r.body);
    expect_header(r, "User-Agent", kUserAgent);
    EXPECT_TRUE(r.query.empty());
    std::smatch m;
    if (r.method == "GET" && r.path == "/health") {
      expect_header(r, "Authorization", std::nullopt);
      expect_header(r, "Content-Type", std::nullopt);
      EXPECT_EQ(r.body, "");
    } else if (r.method == "GET" && r.path == "/api/vrek/active-repos") {
      expect_header(r, "Authorization", auth);
      expect_header(r, "Content-Type", kJson);
      EXPECT_EQ(r.body, "");
    } else if (r.method == "POST" && std::regex_match(r.path, m, claim_path)) {
      expect_header(r, "Authorization", auth);
      expect_header(r, "Content-Type", kJson);
      std::smatch b;
      // Fatal, because the groups read below exist only after a match.
      ASSERT_TRUE(std::regex_match(r.body, b, claim_body));
      EXPECT_EQ(b[2].str(), tolm_string(agent));
      expect_unix_seconds(node, b[3].str());
      // Reported after the claim on GitHub, for the issue claimed there, or for a task the node
      // took up again from its state directory.
      bool claimed_on_github = false;
      for (const auto& other : nodes_) {
        claimed_on_github |=
            other.world == node.world &&
            other.process->out().find("♻️ Resumed task #" + b[1].str() + " ") != std::string::npos;
      }
      // The leading "/issues/" makes the number match as a whole: a path ending in /issues/12 does
      // not end with /issues/2.
      for (const auto& g : world.github.requests()) {
        claimed_on_github |= g.method == "PATCH" && g.path.ends_with("/issues/" + b[1].str());
      }
      EXPECT_TRUE(claimed_on_github);
    } else if (r.method == "PUT" && std::regex_match(r.path, m, status_path)) {
      expect_header(r, "Authorization", auth);
      expect_header(r, "Content-Type", kJson);
      std::smatch b;
      ASSERT_TRUE(std::regex_match(r.body, b, status_body));
      expect_unix_seconds(node, b[1].str());
      EXPECT_EQ(b[3].str(), tolm_string(agent));
    } else {
      // A request that matches no branch is a failure, so a new kind of request in the node needs
      // a branch of its own here.
      ADD_FAILURE() << "a request the node never sends to Tolm";
    }
  }

  // GitHub: the token, the version, the preview types and the bodies of the claim.
  const std::string previews =
      "application/vnd.github.scarlet-witch-preview+json, application/vnd.github.mercy-preview+json, "
      "application/vnd.github.baptiste-preview+json, application/vnd.github.nebula-preview+json";
  const std::string squirrel = "application/vnd.github.squirrel-girl-preview";
  const std::string v3 = "application/vnd.github.v3+json";
  // These patterns are used with regex_match, which must cover the whole path. The repository
  // pattern therefore does not match an issue path, and the order of the branches below does not
  // matter for them.
  static const std::regex repo_path(R"(/repos/[^/]+/[^/]+)");
  static const std::regex list_path(R"(/repos/[^/]+/[^/]+/issues)");
  static const std::regex issue_path(R"(/repos/([^/]+)/([^/]+)/issues/(\d+))");
  static const std::regex base_path(R"(/repos/[^/]+/[^/]+/git/ref/heads/main)");
  static const std::regex refs_path(R"(/repos/([^/]+)/([^/]+)/git/refs)");
  static const std::regex unassign_path(R"(/repos/[^/]+/[^/]+/issues/\d+/assignees)");
  static const std::regex unlabel_path(R"(/repos/[^/]+/[^/]+/issues/\d+/labels/in-progress)");
  std::set<std::string> edited;  // "owner/repo#number"
  for (const auto& r : world.github.requests()) {
    SCOPED_TRACE("GitHub: " + r.method + " " + r.target + " " + r.body);
    expect_header(r, "User-Agent", kUserAgent);
    expect_header(r, "Authorization", std::string("Bearer ") + kGitHubToken);
    expect_header(r, "X-GitHub-Api-Version", "2022-11-28");
    // Removing an assignee is the one DELETE with a body, since the login travels in it; removing
    // a label names the label in the path.
    const bool with_body = r.method == "PATCH" || r.method == "POST" ||
                           (r.method == "DELETE" && std::regex_match(r.path, unassign_path));
    expect_header(r, "Content-Type", with_body ? std::optional<std::string>(kJson) : std::nullopt);
    if (!with_body) {
      EXPECT_EQ(r.body, "");
    }
    if (r.method != "GET" || !std::regex_match(r.path, list_path)) {
      EXPECT_EQ(r.query, "");
    }
    std::smatch m;
    if (r.method == "GET" && std::regex_match(r.path, list_path)) {
      expect_header(r, "Accept", squirrel);
      EXPECT_EQ(r.query, "assignee=none&direction=desc&labels=vrek-task&per_page=50&sort=created&state=open");
    } else if (r.method == "GET" && std::regex_match(r.path, issue_path)) {
      expect_header(r, "Accept", squirrel);
    } else if (r.method == "PATCH" && std::regex_match(r.path, m, issue_path)) {
      expect_header(r, "Accept", v3);
      // The issue's labels as read, then the in-progress label; the agent as assignee; as
      // GitHub's bodies are written (< > & as they are, a newline at the end).
      EXPECT_EQ(r.body, R"({"labels":["vrek-task","in-progress"],"assignee":")" + agent + "\"}\n");
      // Filled while walking the requests in recorded order, so the branch check below finds an
      // issue only if its PATCH came earlier.
      edited.insert(m[1].str() + "/" + m[2].str() + "#" + m[3].str());
    } else if (r.method == "GET" && std::regex_match(r.path, base_path)) {
      expect_header(r, "Accept", v3);
    } else if (r.method == "POST" && std::regex_match(r.path, m, refs_path)) {
      expect_header(r, "Accept", v3);
      // The delimiter `re` is needed because the pattern contains a closing parenthesis followed
      // by a quote, which would end a plain raw string.
      static const std::regex ref_body(R"re(\{"ref":"refs/heads/vrek/task-(\d+)-(.*)","sha":"abc123"\}\n)re");
      std::smatch b;
      ASSERT_TRUE(std::regex_match(r.body, b, ref_body));
      // The name is put together again from both groups and compared with the function's result
      // for the same task and agent. For task 2 and agent demo-node the groups are 2 and
      // demo-node, which gives vrek/task-2-demo-node.
      EXPECT_EQ("vrek/task-" + b[1].str() + "-" + b[2].str(),
                github::task_branch_name("vrek/task-", std::stoll(b[1].str()), agent));
      EXPECT_TRUE(edited.contains(m[1].str() + "/" + m[2].str() + "#" + b[1].str()))
          << "a branch before its claim";
    } else if (r.method == "GET" && std::regex_match(r.path, repo_path)) {
      expect_header(r, "Accept", previews);
    } else if (r.method == "DELETE" && std::regex_match(r.path, unassign_path)) {
      expect_header(r, "Accept", v3);
      EXPECT_EQ(r.body, "{\"assignees\":[\"" + agent + "\"]}\n");
    } else if (r.method == "DELETE" && std::regex_match(r.path, unlabel_path)) {
      expect_header(r, "Accept", v3);
    } else {
      ADD_FAILURE() << "a request the node never sends to GitHub";
    }
  }

  // Ollama: the generate call, its one header of its own and its body.
  static const std::regex generate_body(R"(\{"model":"phi3","prompt":"([^"\\]|\\.)*","stream":false\})");
  for (const auto& r : world.ollama.requests()) {
    SCOPED_TRACE("Ollama: " + r.method + " " + r.target);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/generate");
    expect_header(r, "User-Agent", kUserAgent);
    expect_header(r, "Content-Type", kJson);
    expect_header(r, "Authorization", std::nullopt);
    // In the prompt, a quote or backslash is accepted only as part of an escape pair, so the match
    // also shows that the string is closed where it should be.
    EXPECT_TRUE(std::regex_match(r.body, generate_body)) << r.body;
    // Here <, > and & have to arrive as escapes, as in the Tolm bodies, and there is no newline at
    // the end, unlike in the GitHub bodies.
    EXPECT_EQ(r.body.find_first_of("<>&\n"), std::string::npos) << r.body;
  }
}

}  // namespace vrek::test
