// test/e2e/demo_test.cpp: `make demo` in its short form (three nodes, the coordinator and the
// stand-ins, in namespaces the demo makes itself) shows the road of a task up to a plan that
// another node received, and leaves no process or file behind; also when interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include <thread>

#include "core/json.hpp"
#include "github_standin.hpp"
#include "ollama_standin.hpp"
#include "process.hpp"

namespace vrek::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool can_make_namespaces() {
  if (::geteuid() == 0) return true;
  return std::system("unshare -Urn true >/dev/null 2>&1") == 0;  // NOLINT: fixed command
}

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  long ppid = 0;
  long session = 0;
};

// Every process of this machine's pid namespace, from /proc/<pid>/stat.
std::vector<ProcStat> processes() {
  std::vector<ProcStat> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    std::ifstream stat(e.path() / "stat");
    std::string text;
    try {
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended between the listing and the read (ESRCH)
    }
    // pid (comm) state ppid pgrp session ...; comm may hold spaces and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    ProcStat p;
    p.pid = static_cast<pid_t>(std::stol(name));
    long pgrp = 0;
    rest >> p.state >> p.ppid >> pgrp >> p.session;
    all.push_back(p);
  }
  return all;
}

// Live processes whose session is `sid` (the demo runs as a session of its own).
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> found;
  for (const auto& p : processes()) {
    if (p.session == sid && p.state != 'Z') found.push_back(p.pid);
  }
  return found;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_namespaces()) GTEST_SKIP() << "needs root or unprivileged user namespaces";
    char tmpl[] = "/tmp/vrek-demo-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  // The demo as a session of its own (setsid), so that a Ctrl-C can reach its whole group.
  std::unique_ptr<Process> start(std::vector<std::string> flags) {
    std::vector<std::string> argv = {"setsid", "--wait", VREK_SOURCE_DIR "/scripts/demo"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(VREK_BIN_DIR);
    return std::make_unique<Process>(argv,
                                     std::vector<std::string>{"TMPDIR=" + tmp_.string(), "OLLAMA_HOST"});
  }

  // The demo's session: setsid's child.
  static pid_t session_of(const Process& demo) {
    for (int i = 0; i < 50; ++i) {
      for (const auto& p : processes()) {
        if (p.ppid == demo.pid()) return p.pid;
      }
      ::usleep(100'000);
    }
    return -1;
  }

  // Everything the demo made is gone: no process of its session, nothing in its TMPDIR.
  void expect_nothing_left(pid_t sid) {
    std::vector<pid_t> left;
    for (int i = 0; i < 50; ++i) {
      left = session_members(sid);
      if (left.empty()) break;
      ::usleep(100'000);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the demo still run";
    EXPECT_TRUE(fs::is_empty(tmp_)) << "files left in " << tmp_;
  }

  fs::path tmp_;
};

TEST_F(Demo, ShortRunShowsATaskFromTheListToAReceivedPlan) {
  auto demo = start({"--short"});
  const pid_t sid = session_of(*demo);
  ASSERT_GT(sid, 0);
  int status = demo->wait(200s);
  const std::string& out = demo->out();
  ASSERT_EQ(status, 0) << out << demo->err();

  auto has = [&](const std::string& text) { return out.find(text) != std::string::npos; };
  for (const char* node : {"[node1] ", "[node2] ", "[node3] "}) {
    EXPECT_TRUE(has(std::string(node) + " 🐝 Vrek node started successfully")) << node;
    EXPECT_TRUE(has(std::string(node) + " ✅ Dynamic repository integration active")) << node;
    EXPECT_TRUE(has(std::string(node) + " 📊 Repository sync complete: 2 active repositories")) << node;
  }
  // mDNS joined the three: each connection is reported by the side that dialled it.
  std::size_t connections = 0;
  for (auto at = out.find("✅ Successfully connected to peer <peer.ID "); at != std::string::npos;
       at = out.find("✅ Successfully connected to peer <peer.ID ", at + 1)) {
    ++connections;
  }
  EXPECT_GE(connections, 2U);
  // The newest task issue; the two nodes that suit it both claim it within the stand-in's
  // read lag, and the coordinator lets only the first claim stand.
  EXPECT_TRUE(has("✋ Claimed task #2 from acme/widgets: Share one rate limiter between widgets and gadgets"));
  EXPECT_TRUE(has("[github] 🐙 GitHub: acme/widgets#2 assigned to demo-node"));
  EXPECT_TRUE(has("🌿 Created task branch: vrek/task-2-demo-node"));
  EXPECT_TRUE(has("[tolm]   📌 claim of project 1: 201"));
  // The second report is refused, and the demo says why the refused node plans all the same.
  EXPECT_TRUE(has("[tolm]   🚫 claim of project 1: 409"));
  EXPECT_TRUE(has("[demo]   the coordinator refused node"));
  EXPECT_TRUE(has("A node takes that as a warning only"));
  // Each stand-in's lines carry its own name.
  EXPECT_TRUE(has("[ollama] 🦙 Ollama: a plan for a claimed task"));
  EXPECT_EQ(out.find("[github] 🦙"), std::string::npos);
  EXPECT_TRUE(has("📝 Generated Plan for task #2:"));
  EXPECT_TRUE(has("🎯 Received peer feedback for task #2 in project 1. Generating response..."));
  EXPECT_TRUE(has("[node3]  ⚠️ No suitable tasks for agent capabilities: [code-review testing]"));
  EXPECT_FALSE(has("[node3]  ✋ Claimed task"));
  EXPECT_TRUE(has("[demo]   a plan was published and received after "));
  // Every node stopped in order.
  for (const char* node : {"[node1] ", "[node2] ", "[node3] "}) {
    EXPECT_TRUE(has(std::string(node) + " 🛑 Shutting down Vrek node...")) << node;
  }
  expect_nothing_left(sid);
}

TEST_F(Demo, CtrlCRemovesEverything) {
  auto demo = start({});
  ASSERT_TRUE(demo->wait_line(
      [](const std::string& l) { return l.find("three nodes started") != std::string::npos; }, 60s))
      << demo->out() << demo->err();
  const pid_t sid = session_of(*demo);
  ASSERT_GT(sid, 0);
  // Ctrl-C reaches the terminal's whole foreground group.
  ASSERT_EQ(::kill(-sid, SIGINT), 0);
  int status = demo->wait(60s);
  EXPECT_EQ(status, 130) << demo->out() << demo->err();
  EXPECT_NE(demo->out().find("demo: interrupted"), std::string::npos) << demo->out();
  expect_nothing_left(sid);
}

// The demo's conversation: ordinary replies must not trip the node's escalation words, or
// the demo would escalate at the first reply; the reply at the limit must.
TEST(DemoOllama, OnlyTheReplyAtTheLimitAsksForAHuman) {
  const std::array<std::string_view, 6> keywords = {
      "stuck", "help", "human", "escalate", "clarification needed", "manual intervention"};
  auto escalates = [&](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](std::string_view k) { return text.find(k) != std::string::npos; });
  };
  const std::string head =
      "You are an AI developer collaborating on a distributed task across multiple repositories. Repository: "
      "acme/widgets. Task: T. Description: D. Conversation history:\n";
  const std::string tail = "\n\nBased on the last message, provide a concise and helpful response.";
  // A plan spans several lines and is one entry.
  const std::string plan = "Plan by demo-node1 (acme/widgets): 1. one\n2. two\n3. three";
  struct Case {
    std::string history;
    std::size_t entries;
  } cases[] = {
      {plan, 1},
      {plan + "\nResponse from <peer.ID 12*abcdef> (acme/widgets): fine", 2},
      {plan +
           "\nResponse from <peer.ID 12*abcdef> (acme/widgets): a\nResponse from <peer.ID 12*abcdef> (): b",
       3},
  };
  for (const auto& c : cases) {
    auto a = demo::canned_answer(head + c.history + tail, 3);
    EXPECT_EQ(a.kind, demo::CannedAnswer::kReply);
    EXPECT_EQ(a.history_entries, c.entries);
    EXPECT_EQ(escalates(a.text), c.entries >= 3) << a.text;
  }
  auto plan_answer = demo::canned_answer(
      "You are an expert AI developer working on a distributed task from repository "
      "acme/widgets. ... Issue Title: Fix it. Issue Body: B. Project Context: U",
      3);
  EXPECT_EQ(plan_answer.kind, demo::CannedAnswer::kPlan);
  EXPECT_NE(plan_answer.text.find("\"Fix it\""), std::string::npos);
}

// The soak opens task issues at the GitHub stand-in; the nodes must see them as tasks.
TEST(DemoGitHub, OpenedIssueIsListedAsATask) {
  demo::GitHubStandIn github(demo::seed_repositories(std::chrono::system_clock::now()), "t0ken",
                             std::chrono::milliseconds(0));
  httplib::Server server;
  github.install(server);
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  httplib::Headers auth = {{"Authorization", "Bearer t0ken"}};
  const std::string body = R"({"title":"Soak task 1","body":"B","labels":["vrek-task"]})";
  struct Case {
    httplib::Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {auth, body, 201},       {auth, body, 201}, {auth, R"({"body":"no title"})", 422},
      {auth, "not json", 400}, {{}, body, 401},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/repos/acme/widgets/issues", c.headers, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body << " " << res->body;
  }
  auto missing = client.Post("/repos/acme/nothing/issues", auth, body, "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto list = client.Get("/repos/acme/widgets/issues?state=open&labels=vrek-task&assignee=none", auth);
  ASSERT_TRUE(list);
  auto issues = core::json::parse_first(list->body);
  ASSERT_TRUE(issues && issues->is_array()) << list->body;
  std::vector<std::int64_t> opened;
  for (const auto& i : *issues) {
    if (i.value("title", "") == "Soak task 1") opened.push_back(i.value("number", std::int64_t{0}));
  }
  std::sort(opened.begin(), opened.end());
  // Numbered after the seed's three issues, one number each.
  EXPECT_EQ(opened, (std::vector<std::int64_t>{4, 5})) << list->body;
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace vrek::test
