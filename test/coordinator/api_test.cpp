// coordinator/api_test.cpp: the node's own coordinator client, and a hostile raw client,
// against the real coordinator server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/api.hpp"
#include "coordinator/fixture.hpp"
#include "core/context.hpp"
#include "core/json.hpp"

namespace vrek::coordinator::test {
namespace {

using core::Context;
using core::ErrorCode;
namespace json = core::json;

// No test here cancels a call, so all calls through the node's client can share this context.
const Context kBg = Context::Background();

TEST(CoordinatorApi, ServesEveryCallOfTheNodesClient) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  auto widgets = repository(3, "acme", "widgets");
  widgets.ready_to_claim = true;
  widgets.github_token_required = true;
  auto secret = repository(5, "acme", "secret");
  secret.ready_to_claim = false;
  secret.private_repo = true;
  secret.branch = "develop";
  ASSERT_TRUE(c.store().add_repository(widgets));
  auto gadgets = repository(4, "acme", "gadgets", /*enabled=*/false);
  gadgets.ready_to_claim = false;
  ASSERT_TRUE(c.store().add_repository(gadgets));
  ASSERT_TRUE(c.store().add_repository(secret));
  const auto client = c.client();

  EXPECT_TRUE(client.HealthCheck(kBg));
  EXPECT_TRUE(c.client("").HealthCheck(kBg)) << "the health check needs no key";

  auto repos = client.GetActiveRepositories(kBg);
  ASSERT_TRUE(repos) << repos.error().text();
  const std::vector<tolm::Repository> want = {
      {3, "acme/widgets", "https://github.com/acme/widgets.git", "acme", "widgets", "main", true, true, false,
       true},
      {5, "acme/secret", "https://github.com/acme/secret.git", "acme", "secret", "develop", true, false, true,
       false},
  };
  EXPECT_EQ(*repos, want) << "the disabled project 4 is not listed";
  ASSERT_TRUE(c.store().set_enabled(4, true));
  repos = client.GetActiveRepositories(kBg);
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->size(), 3u);

  auto first = client.ClaimTask(kBg, 3, 42, "agent-a");
  EXPECT_TRUE(first) << first.error().text();
  auto again = client.ClaimTask(kBg, 3, 42, "agent-a");
  EXPECT_TRUE(again) << "the holder's repeated claim is accepted: " << again.error().text();
  auto other = client.ClaimTask(kBg, 3, 42, "agent-b");
  ASSERT_FALSE(other);
  EXPECT_EQ(
      other.error().text(),
      R"(claim request failed with status 409: {"error":"task 42 of project 3 is already claimed by agent agent-a"})");
  auto unknown = client.ClaimTask(kBg, 99, 1, "agent-a");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrorCode::kNotFound)) << unknown.error().text();

  auto update = client.UpdateTaskStatus(kBg, 3, 42, "escalated", escalation("I am stuck", 10, "agent-a"));
  ASSERT_TRUE(update) << update.error().text();
  auto escalations = c.store().escalations(10);
  ASSERT_TRUE(escalations);
  ASSERT_EQ(escalations->size(), 1u);
  const StatusRecord& e = escalations->front();
  EXPECT_EQ(e.project_id, 3);
  EXPECT_EQ(e.task_id, 42) << "the agent holds one task in the project";
  EXPECT_EQ(e.agent_id, "agent-a");
  EXPECT_EQ(e.escalation_reason, "I am stuck");
  EXPECT_EQ(e.conversation_length, 10);
  EXPECT_EQ(e.results_json,
            R"({"conversation_length":10,"escalated_by":"agent-a","escalation_reason":"I am stuck"})");
  auto claims = c.store().standing_claims(10);
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ(claims->front().agent_id, "agent-a");

  auto other_status = client.UpdateTaskStatus(kBg, 3, 42, "in_progress", json::Value());
  EXPECT_TRUE(other_status) << "any status is recorded: " << other_status.error().text();
  EXPECT_EQ(c.store().escalation_count().value_or(-1), 1) << "only escalated updates are escalations";
  auto no_project = client.UpdateTaskStatus(kBg, 98, 1, "escalated", json::Value());
  ASSERT_FALSE(no_project);
  EXPECT_TRUE(no_project.error().is(ErrorCode::kNotFound));
}

TEST(CoordinatorApi, EscalationNamesTheTaskOnlyWhenOneClaimFits) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  const auto client = c.client();
  // Sets up the three situations: one agent holds a single task, one holds tasks 2 and 3, and the
  // third agent in the loop below holds none.
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 1, "one-task"));
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 2, "two-tasks"));
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 3, "two-tasks"));
  for (const char* agent : {"one-task", "two-tasks", "no-task"}) {
    // The task argument is 0 in all three calls, so a task number in the stored record can't come
    // from the caller. The server has to find it through the standing claims of the agent named in
    // the results.
    ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 0, "escalated", escalation("help", 2, agent)));
  }
  auto updates = c.store().status_updates();
  ASSERT_TRUE(updates);
  ASSERT_EQ(updates->size(), 3u);
  // The updates come back in the order they were sent, so the indexes follow the agents in the
  // loop above.
  EXPECT_EQ((*updates)[0].task_id, 1);
  EXPECT_EQ((*updates)[1].task_id, std::nullopt) << "two standing claims: the task is not guessed";
  EXPECT_EQ((*updates)[2].task_id, std::nullopt);
}

TEST(CoordinatorApi, RefusesEveryCallButHealthWithoutTheKey) {
  TempDir dir;
  ServerOptions options;
  options.max_failed_sign_ins = 100;  // the throttle has a test of its own
  RunningCoordinator c(dir.path() / "c.db", options);
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  ASSERT_TRUE(c.client().ClaimTask(kBg, 3, 1, "agent-a"));
  const std::string before = snapshot(c.store());
  const std::string key = kKey;
  for (const std::string& wrong : {std::string(), std::string("wrong"), key + "x",
                                   key.substr(0, key.size() - 1), std::string(" ") + key}) {
    SCOPED_TRACE("key \"" + wrong + "\"");
    const auto client = c.client(wrong);
    EXPECT_TRUE(client.HealthCheck(kBg));
    auto repos = client.GetActiveRepositories(kBg);
    ASSERT_FALSE(repos);
    EXPECT_TRUE(repos.error().is(ErrorCode::kUnauthenticated)) << repos.error().text();
    auto claim = client.ClaimTask(kBg, 3, 2, "intruder");
    ASSERT_FALSE(claim);
    EXPECT_TRUE(claim.error().is(ErrorCode::kUnauthenticated)) << claim.error().text();
    auto status = client.UpdateTaskStatus(kBg, 3, 1, "escalated", escalation("x", 1, "intruder"));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(ErrorCode::kUnauthenticated)) << status.error().text();
  }
  httplib::Client raw("127.0.0.1", c.port());
  for (const char* header : {"Basic test-key-0123456789", "bearer test-key-0123456789", "Bearer"}) {
    SCOPED_TRACE(header);
    auto res = raw.Get("/api/vrek/active-repos", {{"Authorization", header}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  EXPECT_EQ(snapshot(c.store()), before);
}

TEST(CoordinatorApi, TwentyAgentsClaimingOneTaskLeaveExactlyOneHolder) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  const auto client = c.client();
  constexpr int kAgents = 20;
  // Five rounds against one server, each with a new task number, so the race starts from an
  // unclaimed task every time.
  for (std::int64_t task = 1; task <= 5; ++task) {
    SCOPED_TRACE("task " + std::to_string(task));
    // Each thread waits here until all twenty have arrived, then they go on together. Without it
    // the first threads could finish their claims before the last ones exist, and little would
    // overlap.
    std::latch start(kAgents);
    std::vector<std::thread> agents;
    // Sized before the threads start, so each thread writes to its own element and no lock is
    // needed. Appending from the threads would be a data race.
    std::vector<core::Status> results(kAgents);
    for (int i = 0; i < kAgents; ++i) {
      // The index is captured by value because the loop changes it while the threads run. The
      // captures by reference stay valid since the threads are joined within the same round.
      agents.emplace_back([&, i] {
        start.arrive_and_wait();
        results[static_cast<std::size_t>(i)] = client.ClaimTask(kBg, 3, task, "agent-" + std::to_string(i));
      });
    }
    for (auto& t : agents) t.join();
    std::vector<int> winners;
    for (int i = 0; i < kAgents; ++i) {
      const auto& r = results[static_cast<std::size_t>(i)];
      if (r) {
        winners.push_back(i);
      } else {
        // Losing must mean a conflict reply. A time-out or a busy database would also leave one
        // winner, but would fail here.
        EXPECT_NE(r.error().text().find("status 409"), std::string::npos) << r.error().text();
      }
    }
    ASSERT_EQ(winners.size(), 1u);
    // The newest claim comes first, so asking for one gives this round's. The holder on record
    // must be the agent that was told it had won.
    auto claims = c.store().standing_claims(1);
    ASSERT_TRUE(claims);
    ASSERT_EQ(claims->size(), 1u);
    EXPECT_EQ(claims->front().task_id, task);
    EXPECT_EQ(claims->front().agent_id, "agent-" + std::to_string(winners.front()));
  }
  // Five tasks with one holder each give five claims, so no losing request left a record behind in
  // an earlier round.
  EXPECT_EQ(c.store().standing_claim_count().value_or(-1), 5);
}

TEST(CoordinatorApi, RefusesBadInputWithAClearErrorAndChangesNothing) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  ASSERT_TRUE(c.store().add_repository(repository(4, "acme", "gadgets", /*enabled=*/false)));
  ASSERT_TRUE(c.client().ClaimTask(kBg, 3, 1, "agent-a"));
  const std::string before = snapshot(c.store());
  const std::string ten_mib(10u << 20, 'x');
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string claim = "/api/vrek/projects/3/claim";
  const std::string status = "/api/vrek/projects/3/status";

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    int want;
  };
  const std::vector<Case> cases = {
      {"truncated JSON", "POST", claim, R"({"task_id":2,"agent_id":"b")", 400},
      {"not JSON", "POST", claim, "task_id=2&agent_id=b", 400},
      {"empty body", "POST", claim, "", 400},
      {"text after the object", "POST", claim, R"({"task_id":2,"agent_id":"b","claimed_at":1} {})", 400},
      {"array", "POST", claim, R"([{"task_id":2,"agent_id":"b","claimed_at":1}])", 400},
      {"task_id as text", "POST", claim, R"({"task_id":"2","agent_id":"b","claimed_at":1})", 400},
      {"task_id fraction", "POST", claim, R"({"task_id":2.5,"agent_id":"b","claimed_at":1})", 400},
      {"task_id float", "POST", claim, R"({"task_id":2.0,"agent_id":"b","claimed_at":1})", 400},
      {"task_id zero", "POST", claim, R"({"task_id":0,"agent_id":"b","claimed_at":1})", 400},
      {"task_id negative", "POST", claim, R"({"task_id":-2,"agent_id":"b","claimed_at":1})", 400},
      {"task_id past int64", "POST", claim,
       R"({"task_id":9223372036854775808,"agent_id":"b","claimed_at":1})", 400},
      {"task_id null", "POST", claim, R"({"task_id":null,"agent_id":"b","claimed_at":1})", 400},
      {"agent_id number", "POST", claim, R"({"task_id":2,"agent_id":7,"claimed_at":1})", 400},
      {"agent_id empty", "POST", claim, R"({"task_id":2,"agent_id":"","claimed_at":1})", 400},
      {"agent_id too long", "POST", claim,
       R"({"task_id":2,"agent_id":")" + std::string(kMaxAgentIDBytes + 1, 'a') + R"(","claimed_at":1})", 400},
      {"agent_id bad UTF-8", "POST", claim, "{\"task_id\":2,\"agent_id\":\"\xff\xfe\",\"claimed_at\":1}",
       400},
      {"agent_id with an escape sequence", "POST", claim,
       R"({"task_id":2,"agent_id":"\u001b]0;owned\u0007\u001b[2J","claimed_at":1})", 400},
      {"agent_id with DEL", "POST", claim, R"({"task_id":2,"agent_id":"a\u007fb","claimed_at":1})", 400},
      {"escalated_by with a newline", "PUT", status,
       R"({"status":"escalated","updated_at":1,"results":{"escalated_by":"a\nb"}})", 400},
      {"claimed_at missing", "POST", claim, R"({"task_id":2,"agent_id":"b"})", 400},
      {"claimed_at as text", "POST", claim, R"({"task_id":2,"agent_id":"b","claimed_at":"now"})", 400},
      {"deep nesting", "POST", claim, deep, 400},
      {"10 MiB body", "POST", claim, ten_mib, 413},
      {"project not a number", "POST", "/api/vrek/projects/abc/claim",
       R"({"task_id":2,"agent_id":"b","claimed_at":1})", 400},
      {"project with SQL", "POST", "/api/vrek/projects/3%20OR%201=1/claim",
       R"({"task_id":2,"agent_id":"b","claimed_at":1})", 400},
      {"project with a sign", "POST", "/api/vrek/projects/+3/claim",
       R"({"task_id":2,"agent_id":"b","claimed_at":1})", 400},
      {"project unknown", "POST", "/api/vrek/projects/77/claim",
       R"({"task_id":2,"agent_id":"b","claimed_at":1})", 404},
      {"project disabled", "POST", "/api/vrek/projects/4/claim",
       R"({"task_id":2,"agent_id":"b","claimed_at":1})", 404},
      {"claim by PUT", "PUT", claim, R"({"task_id":2,"agent_id":"b","claimed_at":1})", 405},
      {"status missing", "PUT", status, R"({"updated_at":1})", 400},
      {"status number", "PUT", status, R"({"status":1,"updated_at":1})", 400},
      {"status too long", "PUT", status,
       R"({"status":")" + std::string(kMaxStatusBytes + 1, 's') + R"(","updated_at":1})", 400},
      {"updated_at as text", "PUT", status, R"({"status":"escalated","updated_at":"1"})", 400},
      {"results array", "PUT", status, R"({"status":"escalated","updated_at":1,"results":[1]})", 400},
      {"results text", "PUT", status, R"({"status":"escalated","updated_at":1,"results":"x"})", 400},
      {"conversation_length as text", "PUT", status,
       R"({"status":"escalated","updated_at":1,"results":{"conversation_length":"10"}})", 400},
      {"conversation_length negative", "PUT", status,
       R"({"status":"escalated","updated_at":1,"results":{"conversation_length":-1}})", 400},
      {"escalation_reason number", "PUT", status,
       R"({"status":"escalated","updated_at":1,"results":{"escalation_reason":5}})", 400},
      {"escalated_by object", "PUT", status,
       R"({"status":"escalated","updated_at":1,"results":{"escalated_by":{}}})", 400},
      {"status task_id text", "PUT", status, R"({"status":"escalated","updated_at":1,"task_id":"1"})", 400},
      {"status 10 MiB body", "PUT", status, ten_mib, 413},
      {"status unknown project", "PUT", "/api/vrek/projects/77/status",
       R"({"status":"escalated","updated_at":1})", 404},
      {"unknown endpoint", "GET", "/api/vrek/projects", "", 404},
  };
  httplib::Client raw("127.0.0.1", c.port());
  raw.set_read_timeout(std::chrono::seconds(10));
  raw.set_write_timeout(std::chrono::seconds(10));
  const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kKey}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    httplib::Result res = k.method == "POST"  ? raw.Post(k.path, auth, k.body, "application/json")
                          : k.method == "PUT" ? raw.Put(k.path, auth, k.body, "application/json")
                                              : raw.Get(k.path, auth);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, k.want) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto body = json::Value::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    ASSERT_TRUE(body.contains("error") && body["error"].is_string()) << res->body;
    EXPECT_FALSE(body["error"].get<std::string>().empty());
  }
  EXPECT_EQ(snapshot(c.store()), before);
  EXPECT_TRUE(c.client().ClaimTask(kBg, 3, 2, "agent-b")) << "the server still works";
}

TEST(CoordinatorApi, StoresSqlLikeTextInEveryFieldVerbatim) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  auto r = repository(3, "acme", "widgets");
  // Each of these texts would end a quoted SQL value and start a new statement if it were pasted
  // into a query. They must be stored and returned byte for byte.
  r.name = "x'); DROP TABLE repositories; --";
  r.branch = "main';--";
  ASSERT_TRUE(c.store().add_repository(r));
  const auto client = c.client();
  const std::string agent = "a' OR '1'='1'; DELETE FROM claims; --";
  const std::string status = "escalated'); DROP TABLE status_updates; --";
  // Also holds both quote marks, a backslash, printf-style conversions and a control character, so
  // it exercises the JSON escaping on the way as well as the storage.
  const std::string reason = "Robert'); DROP TABLE claims;-- \" ` \\ %s %n \x01";
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 7, agent));
  auto other = client.ClaimTask(kBg, 3, 7, "' OR 1=1 --");
  ASSERT_FALSE(other) << "the SQL-like agent's claim stands";
  // This status merely begins with "escalated", so it's stored but not counted. The next update
  // uses the exact word, which is why two updates give an escalation count of 1 at the end.
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, status, escalation(reason, 3, agent)));
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, "escalated", escalation(reason, 4, agent)));

  auto repos = client.GetActiveRepositories(kBg);
  ASSERT_TRUE(repos);
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_EQ(repos->front().Name, r.name);
  EXPECT_EQ(repos->front().Branch, r.branch);
  auto claims = c.store().standing_claims(10);
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ(claims->front().agent_id, agent);
  auto updates = c.store().status_updates();
  ASSERT_TRUE(updates);
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_EQ((*updates)[0].status, status);
  EXPECT_EQ((*updates)[0].escalation_reason, reason);
  EXPECT_EQ((*updates)[0].agent_id, agent);
  // The number is found by matching the agent's name against its claim, so it also shows that the
  // name was stored and compared unchanged.
  EXPECT_EQ((*updates)[0].task_id, 7);
  EXPECT_EQ(c.store().escalation_count().value_or(-1), 1);
}

TEST(CoordinatorPage, ShowsRecordsNewestFirstWithEveryNodeTextEscaped) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  auto r = repository(3, "acme", "widgets");
  r.name = "<b>bold</b>";
  ASSERT_TRUE(c.store().add_repository(r));
  const auto client = c.client();
  const std::string agent = "<script>alert(1)</script>";
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 7, agent));
  // Sent before the other escalation, so that the order on the page can be checked against the
  // order of arrival.
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, "escalated", escalation("older reason", 3, agent)));
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, "escalated",
                                      escalation("\"><img src=x onerror=alert(2)> & 'newer'", 10, "x")));

  httplib::Client raw("127.0.0.1", c.port());
  // No key is sent: the page, unlike the project calls, is open to readers without one.
  auto res = raw.Get("/");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& page = res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"10\">"), std::string::npos);
  // These are searched for in the whole page, so the test also requires that the page's own markup
  // has no script or image tags.
  for (const char* raw_text : {"<script", "<img", "<b>bold"}) {
    EXPECT_EQ(page.find(raw_text), std::string::npos) << raw_text;
  }
  // The expected forms also show that each character is escaped once. If the ampersand were
  // replaced after the angle brackets, "&lt;" would turn into "&amp;lt;" and the search would
  // fail.
  for (const char* escaped :
       {"&lt;script&gt;alert(1)&lt;/script&gt;",
        "&quot;&gt;&lt;img src=x onerror=alert(2)&gt; &amp; &#39;newer&#39;", "&lt;b&gt;bold&lt;/b&gt;"}) {
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
  }
  // "onerror" occurs in the newer reason alone and has no characters that need escaping, so it
  // marks that entry's position on the page.
  const auto newer = page.find("onerror");
  const auto older = page.find("older reason");
  ASSERT_NE(newer, std::string::npos);
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newer, older) << "newest escalation first";
  // Both updates count as escalations, although the second names an agent without a claim. The
  // claims section still lists the single claim on task 7.
  EXPECT_NE(page.find("Escalations (2)"), std::string::npos);
  EXPECT_NE(page.find("Current claims (1)"), std::string::npos);
}

}  // namespace
}  // namespace vrek::coordinator::test
