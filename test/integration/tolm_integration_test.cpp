// integration/tolm_integration_test.cpp: the registry, polling, claims, plans, the
// meta-discussion handler and escalation against stand-ins for Tolm, GitHub and Ollama.
#include "integration/tolm_integration.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "integration/stand_ins.hpp"
#include "libp2p/crypto/key.hpp"
#include "support/raw_server.hpp"

namespace vrek::integration {
namespace {

using core::Context;
using json = core::json::Value;
using test::RecordedRequest;
using testing::json_reply;
using testing::kToken;
using testing::repo_record;
using testing::repos_body;
using testing::World;

// libsodium must be initialised before a key pair is generated, so ensure_sodium() comes first. A
// new key is made at each call, so two calls give two different peers; a test that later compares
// short_text() has to keep the returned value.
libp2p::crypto::PeerId new_peer() {
  libp2p::crypto::ensure_sodium();
  return libp2p::crypto::PeerId::from_public_key(libp2p::crypto::KeyPair::generate().public_key());
}

// The From text is fixed and is no real peer ID. The history entries the tests expect are labelled
// from the PeerId passed to the handler beside the message, so a test picks its sender there and
// not here.
messaging::Message meta(json data) {
  messaging::Message m;
  m.Type = "meta_discussion";
  m.From = "12D3KooWsomeoneelse";
  m.Data = std::move(data);
  return m;
}

// Every test ends with the root context cancelled and the integration's threads gone, and
// checks that no line it printed carried the GitHub token.
class Integration : public ::testing::Test {
 protected:
  // Cancelling comes before waiting, because the loops run until the root context ends. Only
  // integration_ is waited for here: a test that keeps integrations in locals of its own has to
  // see to their end itself.
  void TearDown() override {
    root_.cancel();
    if (integration_) {
      EXPECT_TRUE(integration_->wait_for_tasks(testing::kWait));
    }
    // Read after the threads have ended, so that a line printed late is checked too. Lines dropped
    // by a clear() during the test are no longer there, so the check covers what was printed since
    // the last one.
    for (const auto& line : world_.lines->all()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
  }

  // The fixture owns the integration and the caller gets a reference, which is valid until
  // integration_ is assigned again. A second make() in one test therefore ends the use of the
  // first reference.
  TolmIntegration& make(IntegrationConfig c) {
    integration_ = world_.make(root_.ctx, std::move(c));
    return *integration_;
  }
  TolmIntegration& make() { return make(world_.config()); }

  void list_repositories(const std::vector<json>& records) {
    world_.active.reply(json_reply(200, repos_body(records)));
  }
  // One script answers the issue listing of all repositories, so with two registered projects both
  // would list these issues. A test that needs different lists sets a handler that looks at the
  // path.
  void list_issues(const std::vector<json>& issues) {
    world_.listing.reply(json_reply(200, json(issues).dump()));
  }

  // An integration that claimed and planned issue 8 of project 5 (o/r), and holds it.
  TolmIntegration& holding_issue_8() {
    // The order matters: a poll asks only registered repositories, so the synchronisation comes
    // before it. The plan runs apart from the poll, hence the wait before held_tasks() is read. On
    // return Tolm has received one claim for issue 8, which later counts of claims include.
    auto& in = make();
    list_repositories({repo_record(5, "o", "r")});
    in.syncRepositories();
    list_issues({testing::issue(8, "T")});
    in.pollAllRepositories();
    EXPECT_TRUE(in.wait_for_tasks(testing::kWait));
    EXPECT_EQ(in.held_tasks().size(), 1u);
    return in;
  }

  // A conversation as a plan leaves it: project 12, issue 3.
  TolmIntegration& planned(IntegrationConfig c) {
    // The plan is made by calling executeTask() directly, so no repository is registered and
    // nothing is claimed. Lines and model requests are cleared afterwards and count from zero in
    // the test, but publications are not: index 0 of published() stays the plan and the first
    // reply is index 1.
    auto& in = make(std::move(c));
    in.executeTask(listed_task(12, 3));
    EXPECT_TRUE(world_.messaging->wait_published(1));
    world_.lines->clear();
    world_.ollama.clear_requests();
    // Stands in for what Start() installs, without its loops. deliver() runs the handler on the
    // test's own thread, so the entry and the reply can be checked as soon as it returns.
    world_.messaging->SetCorvelleMessageHandler(
        [&in](const messaging::Message& m, const libp2p::crypto::PeerId& p) {
          in.handleMetaDiscussion(m, p);
        });
    return in;
  }
  TolmIntegration& planned() { return planned(world_.config()); }

  // The task type stays empty, as in listed issues, and the project and URL are set both on the
  // task and on its repository. The angle brackets and the ampersand show in the prompt tests that
  // the text reaches the model without being escaped.
  static EnhancedTask listed_task(std::int64_t project, std::int64_t number) {
    EnhancedTask t;
    t.Number = number;
    t.Title = "Fix <the> build";
    t.Description = "It & breaks";
    t.ProjectID = project;
    t.GitURL = "https://git.example/o/r";
    t.Repository.ProjectID = project;
    t.Repository.Owner = "o";
    t.Repository.Repository = "r";
    t.Repository.GitURL = t.GitURL;
    return t;
  }

  // Gives an empty text when the model has received nothing since the last clear_requests(), so a
  // comparison fails plainly instead of reading the back of an empty vector.
  std::string last_prompt() const {
    auto reqs = world_.ollama.requests();
    if (reqs.empty()) return {};
    return json::parse(reqs.back().body)["prompt"].get<std::string>();
  }

  // Members are destroyed in reverse order: the integration goes first, while the servers, the
  // messaging double and the context it uses still exist. Keep integration_ last.
  core::CancellableContext root_ = core::WithCancel(Context::Background());
  World world_;
  std::shared_ptr<TolmIntegration> integration_;
};

// ---- registry ----

TEST_F(Integration, SyncRegistersNewProjectsOnceAndKeepsTheirFirstRecord) {
  auto& in = make();
  // The access check of a repository is a GET of /repos/owner/name. Answering 404 for one path
  // makes just that registration fail while the others go through.
  world_.access.set([](const RecordedRequest& r) {
    return r.path == "/repos/o/gone" ? json_reply(404, R"({"message":"Not Found"})") : json_reply(200, "{}");
  });
  // Project 1 appears twice with different owners. The first record is registered, "gone" fails
  // its check, and the second record of project 1 is passed over because its ID is already known.
  list_repositories({repo_record(1, "o", "r"), repo_record(2, "o", "gone"), repo_record(1, "x", "dup")});
  in.syncRepositories();
  // Three records give three lines: one added, one failed and the summary. The duplicate prints
  // nothing, and the summary counts 1 because a repository that failed its check is not
  // registered.
  auto lines = world_.lines->all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "✅ Added repository: o/r (Project ID: 1)\n");
  EXPECT_TRUE(
      lines[1].starts_with("❌ Failed to create GitHub client for o/gone: failed to verify GitHub "
                           "access: cannot access repository o/gone: GET "))
      << lines[1];
  EXPECT_EQ(lines[2], "📊 Repository sync complete: 1 active repositories\n");
  EXPECT_EQ(in.registered_projects(), std::vector<std::int64_t>{1});
  // The duplicate of project 1 was not even checked.
  EXPECT_EQ(World::requests_to(world_.github, "GET", "/repos/x/dup").size(), 0u);
  // One check for o/r shows that a registration asks GitHub once, and its header shows that the
  // GitHub token went there, while the listing below carries Tolm's own key.
  const auto verify = World::requests_to(world_.github, "GET", "/repos/o/r");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].header("Authorization"), std::string("Bearer ") + kToken);
  const auto listed = World::requests_to(world_.tolm, "GET", "/api/vrek/active-repos");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].header("Authorization"), "Bearer tolm-key");
  EXPECT_EQ(listed[0].header("User-Agent"), "vrek-node/0.2.0");

  // A renamed project keeps its old client and record; the failed one is tried again.
  world_.lines->clear();
  // Records are matched by project ID and not by name. Project 1 is known, so its new owner is
  // ignored; project 2 never got into the registry and so goes through the access check once more.
  list_repositories({repo_record(1, "renamed", "r2"), repo_record(2, "o", "gone")});
  in.syncRepositories();
  EXPECT_EQ(in.repository(1)->Repository.Owner, "o");
  EXPECT_EQ(world_.lines->count("❌ Failed to create GitHub client for o/gone"), 1u);
  // Project 1 is still listed under its ID, so the new name must not look like a removal.
  EXPECT_EQ(world_.lines->count("🗑️"), 0u);

  // A coordinator failure changes nothing and prints no summary.
  world_.lines->clear();
  // A failed answer must not be taken for an empty list: that would remove project 1, as the last
  // step of this test does with a real empty list.
  world_.active.reply(json_reply(500, "boom"));
  in.syncRepositories();
  EXPECT_EQ(world_.lines->all(),
            std::vector<std::string>{
                "❌ Failed to get active repositories: API request failed with status 500: boom\n"});
  EXPECT_EQ(in.registered_projects(), std::vector<std::int64_t>{1});

  // An empty list removes everything.
  world_.lines->clear();
  // Here the answer is a valid 200 with no records, so project 1 is removed and the summary is
  // printed with a count of 0.
  list_repositories({});
  in.syncRepositories();
  EXPECT_EQ(world_.lines->all(),
            (std::vector<std::string>{"🗑️ Removed inactive repository (Project ID: 1)\n",
                                      "📊 Repository sync complete: 0 active repositories\n"}));
  EXPECT_TRUE(in.registered_projects().empty());
}

// Each body arrives with status 200, so only decoding can refuse it: an ID as text, an object in
// place of the list, a fractional ID, one far beyond 64 bits, a bare array and a text that is not
// JSON. Project 1 must outlive them all, with one line for each failure.
TEST_F(Integration, CoordinatorAnswersThatDoNotDecodeLeaveTheRegistryAlone) {
  auto& in = make();
  list_repositories({repo_record(1, "o", "r")});
  in.syncRepositories();
  const std::string bodies[] = {
      R"({"repositories":[{"project_id":"1"}]})",
      R"({"repositories":{"project_id":1}})",
      R"({"repositories":[{"project_id":1.5}]})",
      R"({"repositories":[{"project_id":1e40}]})",
      R"([1,2,3])",
      "<html>",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // Cleared for each body, so that the single expected line belongs to this body and not to an
    // earlier one.
    world_.lines->clear();
    world_.active.reply(json_reply(200, body));
    in.syncRepositories();
    const auto lines = world_.lines->all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("❌ Failed to get active repositories: failed to decode response: "))
        << lines[0];
    EXPECT_EQ(in.registered_projects(), std::vector<std::int64_t>{1});
  }
}

// Servers that echo the request's credentials into their error texts.
TEST_F(Integration, EchoedCredentialsNeverReachALine) {
  // Both servers put the Authorization header they received into their error text, GitHub inside a
  // JSON message and Tolm in a plain body, so the masking is tested on both paths into a printed
  // line.
  auto& in = make();
  world_.access.set([](const RecordedRequest& r) {
    return json_reply(401,
                      json{{"message", "Bad credentials: " + r.header("Authorization").value_or("")}}.dump());
  });
  list_repositories({repo_record(1, "o", "r")});
  in.syncRepositories();
  world_.active.set([](const RecordedRequest& r) {
    return json_reply(403, "key " + r.header("Authorization").value_or("") + " refused");
  });
  in.syncRepositories();
  const auto lines = world_.lines->all();
  // The first synchronisation prints the failed repository and its summary, the second only the
  // coordinator's failure. That makes three lines, with GitHub's echo at index 0 and Tolm's at
  // index 2.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Bad credentials: Bearer ***"), std::string::npos) << lines[0];
  EXPECT_EQ(
      lines[2],
      "❌ Failed to get active repositories: API request failed with status 403: key Bearer *** refused\n");
  // The fixture checks every line for the token; the Tolm key is masked the same way.
  for (const auto& line : lines) EXPECT_EQ(line.find("tolm-key"), std::string::npos) << line;
}

// The IDs run from 0 to 1999, so project 0 has to count as an ordinary project; were it treated as
// missing, the registry would hold 1999.
TEST_F(Integration, ThousandsOfRepositoriesAreAllRegistered) {
  auto& in = make();
  std::vector<json> records;
  for (int i = 0; i < 2000; ++i) records.push_back(repo_record(i, "o", "r" + std::to_string(i)));
  list_repositories(records);
  in.syncRepositories();
  EXPECT_EQ(in.registered_projects().size(), 2000u);
  EXPECT_EQ(world_.lines->all().back(), "📊 Repository sync complete: 2000 active repositories\n");
}

// A poll that starts while a synchronisation checks a new repository's access waits for it.
TEST_F(Integration, PollWaitsForASynchronisationThatChecksAccess) {
  auto& in = make();
  list_repositories({repo_record(1, "o", "r")});
  in.syncRepositories();
  // From here the access check is held open by the server. Project 1 is already registered and is
  // not checked again, so only project 2 runs into the hold.
  world_.access.set(world_.github.hold(json_reply(200, "{}")));
  list_repositories({repo_record(1, "o", "r"), repo_record(2, "o", "slow")});
  std::thread sync([&in] { in.syncRepositories(); });
  // Two requests are the check of project 1 from the first synchronisation and the held check of
  // project 2. Once the second has arrived the other thread is known to be inside its access
  // check, and only then does the poll start.
  ASSERT_TRUE(world_.github.wait_for_requests(2));
  std::thread poll([&in] { in.pollAllRepositories(); });
  // No listing while the write lock is held (a bounded look), then both repositories.
  const bool listed_early = world_.github.wait_for_requests(3, std::chrono::milliseconds(300));
  // The held answer has to be released before the joins: the synchronisation waits for it and the
  // poll waits for the synchronisation, so joining first would block.
  world_.github.release_held();
  sync.join();
  poll.join();
  // A third GitHub request during the hold could only have been an issue listing by the poll. The
  // line below, with its count of 2, shows that the poll then saw the finished registry.
  EXPECT_FALSE(listed_early);
  EXPECT_TRUE(world_.lines->wait_for("🔍 Polling 2 repositories for available tasks...\n"));
}

// ---- polling, claim and plan ----

TEST_F(Integration, PollClaimsTheFirstSuitableTaskPlansItAndPublishesThePlan) {
  auto& in = make();
  list_repositories({repo_record(5, "o", "r")});
  in.syncRepositories();
  // Both issues suit the agent, so the order of the listing decides and #8 is taken. The body
  // "<b>" is there to show in the prompt below that markup is passed on unchanged.
  list_issues({testing::issue(8, "Newest", "<b>"), testing::issue(7, "Older")});
  world_.lines->clear();
  // An answer that comes back at once must find the conversation.
  std::atomic<bool> stored_first{false};
  // The hook runs on the publishing thread before the publication is recorded, which is why the
  // flag is atomic. It finds the conversation only if the plan was stored before it was published;
  // in the other order a quick peer answer would meet no conversation and be ignored.
  world_.messaging->on_publish([&] { stored_first = in.conversation("5:8") != nullptr; });
  in.pollAllRepositories();
  ASSERT_TRUE(world_.messaging->wait_published(1));
  ASSERT_TRUE(in.wait_for_tasks(testing::kWait));

  // The two titles come from different places: "Title 8" is from GitHub's answers during the
  // claim, "Newest" from the listing. The whole list is compared, so an extra line or another
  // order fails as well.
  EXPECT_EQ(world_.lines->all(), (std::vector<std::string>{
                                     "🔍 Polling 1 repositories for available tasks...\n",
                                     "📋 Found 2 total available tasks across all repositories\n",
                                     "✋ Claimed task #8 from o/r: Title 8\n",
                                     "🚀 Starting execution of task #8 from o/r: Newest\n",
                                     "📝 Generated Plan for task #8:\nPLAN\n",
                                 }));
  // GitHub: the listing, the read, the edit, the branch.
  const auto edit = World::requests_to(world_.github, "PATCH", "/repos/o/r/issues/8");
  ASSERT_EQ(edit.size(), 1u);
  // The edit sends the label the issue already had together with the new one; a list with only
  // "in-progress" would drop "vrek-task". The text is compared byte for byte, its final newline
  // included.
  EXPECT_EQ(edit[0].body, "{\"labels\":[\"vrek-task\",\"in-progress\"],\"assignee\":\"agent-1\"}\n");
  const auto branch = World::requests_to(world_.github, "POST", "/repos/o/r/git/refs");
  ASSERT_EQ(branch.size(), 1u);
  EXPECT_EQ(branch[0].body, "{\"ref\":\"refs/heads/vrek/task-8-agent-1\",\"sha\":\"abc123\"}\n");
  // The issue that was not chosen is not even read: one poll starts one claim.
  EXPECT_EQ(World::requests_to(world_.github, "GET", "/repos/o/r/issues/7").size(), 0u);

  // Tolm: the claim with the listed number.
  const auto claim = World::requests_to(world_.tolm, "POST", "/api/vrek/projects/5/claim");
  ASSERT_EQ(claim.size(), 1u);
  const json claim_body = json::parse(claim[0].body);
  EXPECT_EQ(claim_body["task_id"], 8);
  EXPECT_EQ(claim_body["agent_id"], "agent-1");
  EXPECT_EQ(claim[0].header("Authorization"), "Bearer tolm-key");
  EXPECT_EQ(claim[0].header("Content-Type"), "application/json");
  EXPECT_EQ(claim[0].header("User-Agent"), "vrek-node/0.2.0");

  // Ollama: the plan prompt, byte for byte.
  const auto gen = world_.ollama.requests();
  ASSERT_EQ(gen.size(), 1u);
  EXPECT_EQ(gen[0].header("User-Agent"), "vrek-node/0.2.0");
  const json req = json::parse(gen[0].body);
  EXPECT_EQ(req["model"], "phi3");
  EXPECT_EQ(req["stream"], false);
  EXPECT_EQ(
      req["prompt"],
      "You are an expert AI developer working on a distributed task from repository o/r. Create a concise, "
      "step-by-step plan to resolve this GitHub issue. Issue Title: Newest. Issue Body: <b>. Project "
      "Context: https://git.example/o/r");

  const auto pub = world_.messaging->published();
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].type, "meta_discussion");
  EXPECT_EQ(pub[0].data, (json{{"project_id", 5},
                               {"issue_id", 8},
                               {"repository", "o/r"},
                               {"message",
                                "Here is my proposed plan for this cross-repository task. What are "
                                "your thoughts?"},
                               {"plan", "PLAN"},
                               {"git_url", "https://git.example/o/r"}}));
  // The kind of number is checked apart from its value, since 5 and 5.0 compare as equal in JSON
  // values. Peers are to receive a whole number.
  EXPECT_TRUE(pub[0].data["project_id"].is_number_integer());
  EXPECT_TRUE(stored_first.load());
  // The hook refers to stored_first, a local of this test, so it is removed before that local goes
  // away.
  world_.messaging->on_publish(nullptr);
  auto convo = in.conversation("5:8");
  ASSERT_TRUE(convo);
  // A new conversation starts with one entry, made of the agent ID, the repository and the plan
  // text. Counts of entries in the later tests include this one.
  EXPECT_EQ(convo->History, std::vector<std::string>{"Plan by agent-1 (o/r): PLAN"});
  EXPECT_EQ(convo->TaskTitle, "Newest");
  EXPECT_FALSE(convo->IsEscalated);
}

// Listed tasks carry an empty type; a typed one shows the exact match.
TEST_F(Integration, SelectionMatchesCapabilitiesExactly) {
  struct Case {
    std::vector<std::string> capabilities;
    bool any_type;     // canHandleTaskType("")
    std::size_t kept;  // of an untyped and a "testing" task
  };
  // "general" and "task-coordination" accept both tasks. An empty capability equals the empty type
  // and nothing else, so it keeps one. "testing" keeps only the typed task. The spellings with
  // another case or a space match nothing, which shows that the capabilities are neither trimmed
  // nor case-folded.
  const Case cases[] = {
      {{"general"}, true, 2},
      {{"task-coordination"}, true, 2},
      {{"code-review", "general"}, true, 2},
      {{""}, true, 1},
      {{"code-review", "testing"}, false, 1},
      {{"General"}, false, 0},
      {{" general"}, false, 0},
      {{"general "}, false, 0},
      {{}, false, 0},
  };
  // The untyped task has number 1 and the typed one number 2, so where a case keeps a single task
  // its number tells which of the two it was.
  EnhancedTask typed = listed_task(1, 2);
  typed.TaskType = "testing";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.capabilities));
    auto in = world_.make(root_.ctx, world_.config(c.capabilities));
    EXPECT_EQ(in->canHandleTaskType(""), c.any_type);
    const auto kept = in->filterSuitableTasks({listed_task(1, 1), typed});
    EXPECT_EQ(kept.size(), c.kept);
    if (c.kept == 1) {
      EXPECT_EQ(kept[0].Number, c.any_type ? 1 : 2);
    }
  }
}

// Listed issues carry no type, so neither capability matches. The check that issue 8 was never
// read shows that the poll stopped at the selection and did not begin a claim.
TEST_F(Integration, NoSuitableTaskPrintsTheCapabilitiesAndClaimsNothing) {
  auto& in = make(world_.config({"code-review", "testing"}));
  list_repositories({repo_record(5, "o", "r")});
  in.syncRepositories();
  list_issues({testing::issue(8, "A")});
  world_.lines->clear();
  in.pollAllRepositories();
  EXPECT_EQ(world_.lines->all().back(),
            "⚠️ No suitable tasks for agent capabilities: [code-review testing]\n");
  EXPECT_EQ(World::requests_to(world_.github, "GET", "/repos/o/r/issues/8").size(), 0u);
}

TEST_F(Integration, PollGoesOnPastARepositoryThatFailsAndPrintsNothingWhenEmpty) {
  auto& in = make();
  in.pollAllRepositories();  // empty registry
  EXPECT_TRUE(world_.lines->all().empty());
  EXPECT_EQ(world_.github.request_count(), 0u);

  list_repositories({repo_record(1, "o", "bad"), repo_record(2, "o", "good")});
  in.syncRepositories();
  // "bad" answers 200 with an object where a list belongs, so the failure comes from decoding and
  // not from the status. "good" must still be asked and counted.
  world_.listing.set([](const RecordedRequest& r) {
    if (r.path == "/repos/o/bad/issues") return json_reply(200, R"({"not":"a list"})");
    return json_reply(200, json({testing::issue(4, "G")}).dump());
  });
  world_.lines->clear();
  in.pollAllRepositories();
  const auto lines = world_.lines->all();
  // The number of lines is only a lower bound, because the claim and the plan of task 4 add lines
  // of their own after the first three. The claim's line is waited for at the end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(
      lines[1].starts_with("❌ Failed to get tasks from o/bad: failed to list issues: json: cannot "
                           "unmarshal object"))
      << lines[1];
  EXPECT_EQ(lines[2], "📋 Found 1 total available tasks across all repositories\n");
  EXPECT_TRUE(world_.lines->wait_for("✋ Claimed task #4 from o/good"));
}

TEST_F(Integration, ThousandsOfListedTasksStillGiveOneClaim) {
  auto& in = make();
  list_repositories({repo_record(1, "o", "r")});
  in.syncRepositories();
  std::vector<json> issues;
  // Built from 3000 down to 1, so the first listed issue is #3000 and that is the one the claim
  // must name. The count of claims at Tolm shows that the other 2999 were left alone.
  for (int i = 3000; i > 0; --i) issues.push_back(testing::issue(i, "T"));
  list_issues(issues);
  world_.lines->clear();
  in.pollAllRepositories();
  EXPECT_EQ(world_.lines->all()[1], "📋 Found 3000 total available tasks across all repositories\n");
  EXPECT_EQ(World::requests_to(world_.tolm, "POST", "/api/vrek/projects/1/claim").size(), 1u);
  EXPECT_TRUE(world_.lines->wait_for("✋ Claimed task #3000 from o/r"));
}

// Three places where a claim can end are told apart by what was sent: an unknown project ends
// before GitHub is asked, an issue with an assignee ends after the read. In both cases Tolm hears
// of no claim and the model is not asked.
TEST_F(Integration, ClaimFailuresStopWhereTheyHappen) {
  auto& in = make();
  list_repositories({repo_record(5, "o", "r")});
  in.syncRepositories();

  // The project left the registry between poll and claim.
  in.claimAndExecuteTask(listed_task(99, 1));
  EXPECT_EQ(world_.lines->all().back(), "❌ Repository client not found for project 99\n");

  // Another agent took the issue meanwhile: nothing goes to Tolm or Ollama.
  world_.read_issue.set([](const RecordedRequest&) {
    // The listing may be older than the read that opens a claim. The read now shows an assignee,
    // and this must end the claim although the task handed in looked free.
    auto taken = testing::issue(7, "T");
    taken["assignee"] = {{"login", "bob"}};
    return json_reply(200, taken.dump());
  });
  in.claimAndExecuteTask(listed_task(5, 7));
  EXPECT_EQ(world_.lines->all().back(), "❌ Failed to claim task 7 in o/r: task already assigned to bob\n");
  EXPECT_EQ(world_.tolm.request_count(), 1u);  // the sync's listing only
  EXPECT_EQ(world_.ollama.request_count(), 0u);
}

// GitHub drops an assignee who is no collaborator and answers 200: the claim has failed.
TEST_F(Integration, AClaimGitHubDidNotAssignIsNeitherReportedNorPlannedNorTriedAgainSoon) {
  auto c = world_.config();
  c.AgentID = "<peer.ID 12*AbC123>";
  std::chrono::steady_clock::time_point clock_now{};
  auto services = world_.services();
  // The hold-off is measured on this clock, so the test passes time by changing clock_now and does
  // not have to sleep.
  services.clock = [&clock_now] { return clock_now; };
  integration_ = NewTolmIntegration(root_.ctx, world_.tolm_client(), kToken, world_.messaging, c, services);
  auto& in = *integration_;
  list_repositories({repo_record(5, "o", "r")});
  in.syncRepositories();
  list_issues({testing::issue(7, "T")});
  world_.lines->clear();
  // Two polls with the clock standing still: the first tries the claim and fails, the second
  // passes over the issue. One warning and one edit are the proof; without the hold-off each poll
  // would try again and print the same line.
  in.pollAllRepositories();
  in.pollAllRepositories();
  EXPECT_EQ(
      world_.lines->count("❌ Failed to claim task 7 in o/r: failed to claim task: GitHub did not assign the "
                          "issue to \"<peer.ID 12*AbC123>\": VREK_AGENT_ID must be"),
      1u);
  EXPECT_EQ(World::requests_to(world_.github, "PATCH", "/repos/o/r/issues/7").size(), 1u);
  EXPECT_EQ(World::requests_to(world_.tolm, "POST", "/api/vrek/projects/5/claim").size(), 0u);
  EXPECT_EQ(world_.ollama.request_count(), 0u);
  // A claim that GitHub did not confirm must not count as held, or it would later be renewed and
  // released as if the agent owned it.
  EXPECT_TRUE(in.held_tasks().empty());
  // Tried again once the hold-off has passed, not a moment before.
  clock_now += kClaimRetryHoldoff - std::chrono::nanoseconds(1);
  // One nanosecond short of the hold-off nothing is sent. With the next nanosecond the time passed
  // equals the hold-off exactly and the claim is tried again, so the end of the interval is
  // already open for a new try.
  in.pollAllRepositories();
  EXPECT_EQ(World::requests_to(world_.github, "PATCH", "/repos/o/r/issues/7").size(), 1u);
  clock_now += std::chrono::nanoseconds(1);
  in.pollAllRepositories();
  EXPECT_EQ(World::requests_to(world_.github, "PATCH", "/repos/o/r/issues/7").size(), 2u);
  // Another issue of the same repository is still claimed.
  world_.collaborators.set({"<PEER.id 12*abc123>"});
  // The hold-off belongs to the issue and not to the repository. #7 has just been refused a second
  // time and stays at two edits, while #8 gets its first.
  list_issues({testing::issue(8, "U"), testing::issue(7, "T")});
  in.pollAllRepositories();
  EXPECT_EQ(World::requests_to(world_.github, "PATCH", "/repos/o/r/issues/7").size(), 2u);
  EXPECT_EQ(World::requests_to(world_.github, "PATCH", "/repos/o/r/issues/8").size(), 1u);
  ASSERT_TRUE(in.wait_for_tasks(testing::kWait));
  EXPECT_EQ(in.held_tasks().size(), 1u);
}

TEST_F(Integration, HeldClaimsAreRenewedAndReleasedAtBothEnds) {
  auto& in = holding_issue_8();
  list_issues({});
  in.pollAllRepositories();  // a held task is not claimed again
  // A renewal repeats the claim request for the held task, with the same issue number and agent.
  // That is why two claims are expected below: the first from holding_issue_8() and this one.
  in.renewClaims();
  const auto claims = World::requests_to(world_.tolm, "POST", "/api/vrek/projects/5/claim");
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(json::parse(claims[1].body)["task_id"], 8);
  EXPECT_EQ(json::parse(claims[1].body)["agent_id"], "agent-1");

  world_.lines->clear();
  // A release undoes what the claim did: the assignee and the "in-progress" label go on GitHub,
  // and Tolm is told with the same pair of task and agent. Only this agent is named in the
  // unassignment, so other assignees would stay.
  in.ReleaseHeldTasks(testing::kWait);
  const auto unassigned = World::requests_to(world_.github, "DELETE", "/repos/o/r/issues/8/assignees");
  ASSERT_EQ(unassigned.size(), 1u);
  EXPECT_EQ(unassigned[0].body, "{\"assignees\":[\"agent-1\"]}\n");
  EXPECT_EQ(World::requests_to(world_.github, "DELETE", "/repos/o/r/issues/8/labels/in-progress").size(), 1u);
  const auto released = World::requests_to(world_.tolm, "POST", "/api/vrek/projects/5/release");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(json::parse(released[0].body)["task_id"], 8);
  EXPECT_EQ(json::parse(released[0].body)["agent_id"], "agent-1");
  // One line in all: a release that Tolm accepts prints nothing of its own, so any line about Tolm
  // here would be a warning.
  EXPECT_EQ(world_.lines->all(), std::vector<std::string>{"↩️ Released task #8 in o/r on GitHub\n"});
  EXPECT_TRUE(in.held_tasks().empty());
}

TEST_F(Integration, AReleaseTheCoordinatorDoesNotOfferIsOneWarningAndAStalledOneEndsInTime) {
  auto& in = holding_issue_8();
  world_.release.reply(json_reply(405, "method not allowed"));
  world_.lines->clear();
  // Status 405 is how a coordinator without this endpoint answers. It costs one warning, and the
  // call still returns.
  in.ReleaseHeldTasks(testing::kWait);
  EXPECT_EQ(world_.lines->all().back(),
            "⚠️ Failed to release task claim at Tolm: release request failed with status 405: method not "
            "allowed\n");

  // A coordinator that never answers holds the release no longer than its limit.
  list_issues({testing::issue(9, "T")});
  // The earlier release has left nothing to release, so a new task is claimed and planned first.
  // Without it the stalled answer below would never be asked for.
  in.pollAllRepositories();
  ASSERT_TRUE(in.wait_for_tasks(testing::kWait));
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  world_.release.set([&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    // The wait has an end of its own, so the server's thread gets free even if the test stops
    // early. Two seconds is far longer than the 300 ms given to the release, so an answer cannot
    // arrive in time.
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return stop; });
    return json_reply(200, "{}");
  });
  world_.lines->clear();
  in.ReleaseHeldTasks(std::chrono::milliseconds(300));
  {
    // The flag is set under the mutex and the notification follows. A handler that is just about
    // to wait then either sees the flag or gets the notification.
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  // The text speaks of a request that could not be executed, not of a status. This tells a release
  // cut off at its limit from one that was answered.
  EXPECT_TRUE(world_.lines->all().back().starts_with(
      "⚠️ Failed to release task claim at Tolm: failed to execute request: "))
      << world_.lines->all().back();
}

// A node restarted with the same state directory and agent ID holds its task again and answers
// a peer under the same conversation, without claiming the task a second time.
TEST_F(Integration, ARestartWithTheStateDirectoryTakesTheTaskAndItsConversationUp) {
  std::string dir = (std::filesystem::temp_directory_path() / "vrek-restart-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer; from here on
  // dir holds the real name.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Cleanup {
    std::string dir;
    // A destructor does the clean-up because a failed ASSERT returns from the middle of the test.
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  auto services_with_store = [&] {
    auto s = world_.services();
    auto store = state::TaskStore::Open(dir + "/state", "agent-1");
    EXPECT_TRUE(store.has_value());
    if (store) s.store = std::move(*store);
    return s;
  };
  const auto peer = new_peer();
  {
    // The first integration lives only in this block and ends without ReleaseHeldTasks(). Its task
    // thus stays in the store, as it would after a node that simply stopped.
    auto first = NewTolmIntegration(root_.ctx, world_.tolm_client(), kToken, world_.messaging,
                                    world_.config(), services_with_store());
    list_repositories({repo_record(5, "o", "r")});
    first->syncRepositories();
    list_issues({testing::issue(8, "T")});
    first->pollAllRepositories();
    ASSERT_TRUE(world_.messaging->wait_published(1));
    ASSERT_TRUE(first->wait_for_tasks(testing::kWait));
    first->handleMetaDiscussion(meta({{"project_id", 5}, {"issue_id", 8}, {"message", "before"}}), peer);
    ASSERT_TRUE(world_.messaging->wait_published(2));
  }
  world_.lines->clear();
  world_.ollama.clear_requests();
  auto& second =
      *(integration_ = NewTolmIntegration(root_.ctx, world_.tolm_client(), kToken, world_.messaging,
                                          world_.config(), services_with_store()));
  // Called before any synchronisation, with an empty registry. The line still names o/r and the
  // title, so these come from the store. The two entries are the plan and the peer's "before"; the
  // agent's own reply is not kept as an entry.
  second.resumeHeldTasks();
  EXPECT_EQ(world_.lines->all(),
            std::vector<std::string>{"♻️ Resumed task #8 from o/r: T (2 conversation entries)\n"});
  second.syncRepositories();
  list_issues({testing::issue(8, "T")});  // even if GitHub listed it again
  second.pollAllRepositories();
  EXPECT_EQ(World::requests_to(world_.github, "PATCH", "/repos/o/r/issues/8").size(), 1u);

  second.handleMetaDiscussion(meta({{"project_id", 5}, {"issue_id", 8}, {"message", "after"}}), peer);
  // The messaging double is shared by both integrations: the plan, the reply to "before" and the
  // reply to "after" make three.
  ASSERT_TRUE(world_.messaging->wait_published(3));
  const auto history = second.conversation("5:8")->History;
  ASSERT_EQ(history.size(), 3u);
  EXPECT_TRUE(history[0].starts_with("Plan by agent-1 (o/r): PLAN"));
  EXPECT_TRUE(history[1].ends_with("(): before"));
  EXPECT_TRUE(history[2].ends_with("(): after"));
  // Finding the old message in the new prompt shows that the restored history reaches the model
  // and is not merely kept in memory.
  EXPECT_NE(last_prompt().find("before"), std::string::npos);
  EXPECT_EQ(world_.messaging->published().back().data["issue_id"], 8);
  // Released, it is forgotten: a third start holds nothing.
  second.ReleaseHeldTasks(testing::kWait);
  auto third = NewTolmIntegration(root_.ctx, world_.tolm_client(), kToken, world_.messaging, world_.config(),
                                  services_with_store());
  third->resumeHeldTasks();
  EXPECT_TRUE(third->held_tasks().empty());
}

TEST_F(Integration, UnreachableTolmStillGetsThePlanMadeAndPublished) {
  auto& in = make();
  list_repositories({repo_record(5, "o", "r")});
  in.syncRepositories();
  // Here the coordinator answers with an error. The claim on GitHub is already made at this point,
  // so the failed report is only a warning and the work goes on.
  world_.claim.reply(json_reply(500, "no"));
  in.claimAndExecuteTask(listed_task(5, 7));
  EXPECT_TRUE(
      world_.lines->wait_for("⚠️ Failed to report task claim to Tolm: claim request failed with status "
                             "500: no\n"));
  EXPECT_TRUE(world_.messaging->wait_published(1));
}

TEST_F(Integration, PlanFailuresLeaveTheRightState) {
  auto& in = make();
  // The model fails: no conversation, no publication.
  world_.generate.reply(json_reply(500, "down"));
  // executeTask() is called directly and runs on this thread, so its outcome can be checked at
  // once without waiting.
  in.executeTask(listed_task(5, 7));
  EXPECT_EQ(
      world_.lines->all().back(),
      "❌ Failed to generate execution plan for task #7: ollama api returned non-200 status: 500 - down\n");
  EXPECT_FALSE(in.conversation("5:7"));
  EXPECT_TRUE(world_.messaging->published().empty());

  // The publication fails: the conversation stays.
  world_.generate.reply(json_reply(200, R"({"response":"P"})"));
  // The double records a publication even when it reports a failure, so the check looks at the
  // conversation and not at published(). The conversation was stored before the publication, and
  // peers may still be answered under it.
  world_.messaging->fail_publications(true);
  in.executeTask(listed_task(5, 7));
  EXPECT_EQ(world_.lines->all().back(),
            "⚠️ Failed to publish plan to meta-discussion channel: topic closed\n");
  EXPECT_TRUE(in.conversation("5:7"));
}

TEST_F(Integration, OllamaAnswersTooBigOrEndlessFailThePlan) {
  const std::string huge = "{\"response\":\"" + std::string((64u << 20) + 16u, 'x') + "\"}";
  // The text alone is 16 bytes longer than 64 MiB. The answer is otherwise well-formed JSON with
  // status 200, so its size is the only thing that can make the plan fail.
  world_.generate.reply(json_reply(200, huge));
  auto& in = make();
  in.executeTask(listed_task(5, 7));
  auto last = world_.lines->all().back();
  EXPECT_TRUE(
      last.starts_with("❌ Failed to generate execution plan for task #7: failed to decode ollama "
                       "response: Post "))
      << last.substr(0, 200);
  EXPECT_NE(last.find("larger than the limit"), std::string::npos);

  // The header announces 100,000,000 bytes and only the start of a JSON text follows, so the body
  // never becomes complete. The request must end by its time limit, set to 500 ms below.
  test::RawServer endless("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n{\"response\":\"aaaa", false);
  Services s = world_.services();
  s.reasoning.base_url = endless.base_url();
  s.reasoning.timeout = std::chrono::milliseconds(500);
  // Address and time limit are given at construction, so this case needs an integration of its
  // own. It has another issue number too, which keeps its line apart from the first one.
  auto other =
      NewTolmIntegration(root_.ctx, world_.tolm_client(), kToken, world_.messaging, world_.config(), s);
  other->executeTask(listed_task(5, 8));
  last = world_.lines->all().back();
  EXPECT_TRUE(
      last.starts_with("❌ Failed to generate execution plan for task #8: failed to decode ollama "
                       "response: "))
      << last;
  EXPECT_FALSE(in.conversation("5:7"));
}

TEST_F(Integration, ANewPlanReplacesTheConversation) {
  auto& in = planned();
  // The word "human" in a reply escalates, which brings the conversation into the state that
  // normally ignores whatever follows. The new plan then has to start from a clean one: a single
  // entry and no escalation.
  world_.generate.reply(json_reply(200, R"({"response":"we need a human"})"));
  world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}, {"message", "hi"}}), new_peer());
  ASSERT_TRUE(in.conversation("12:3")->IsEscalated);
  world_.generate.reply(json_reply(200, R"({"response":"PLAN 2"})"));
  in.executeTask(listed_task(12, 3));
  auto convo = in.conversation("12:3");
  EXPECT_FALSE(convo->IsEscalated);
  EXPECT_EQ(convo->History, std::vector<std::string>{"Plan by agent-1 (o/r): PLAN 2"});
}

// ---- meta-discussion ----

TEST_F(Integration, PeerFeedbackIsAddedAnsweredAndPublished) {
  auto& in = planned();
  world_.generate.reply(json_reply(200, R"({"response":"Sounds good"})"));
  const auto peer = new_peer();
  // The fractional project 12.7 is cut to 12 and finds the conversation. The repository p/q
  // differs from the task's o/r, so the checks below show which of the two is used, and "extra"
  // shows that unknown fields are left out of the reply.
  world_.messaging->deliver(meta({{"project_id", 12.7},
                                  {"issue_id", 3},
                                  {"message", "Use <CMake>"},
                                  {"repository", "p/q"},
                                  {"extra", true}}),
                            peer);
  const std::string entry = "Response from " + peer.short_text() + " (p/q): Use <CMake>";
  EXPECT_EQ(in.conversation("12:3")->History,
            (std::vector<std::string>{"Plan by agent-1 (o/r): PLAN", entry}));
  // The prompt takes the repository from the peer's message but title and description from the
  // stored task. The entries follow one per line, the newest last, since the closing sentence
  // refers to the last message.
  EXPECT_EQ(
      last_prompt(),
      "You are an AI developer collaborating on a distributed task across multiple repositories. "
      "Repository: p/q. Task: Fix <the> build. Description: It & breaks. Conversation history:\nPlan by "
      "agent-1 (o/r): PLAN\n" +
          entry +
          "\n\nBased on the last message, provide a concise and helpful response for cross-repository "
          "coordination.");
  EXPECT_EQ(world_.lines->all(),
            (std::vector<std::string>{
                "🎯 Received peer feedback for task #3 in project 12. Generating response...\n",
                "💬 Sending response for task #3 in project 12...\n"}));
  const auto pub = world_.messaging->published();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(pub[1].type, "meta_discussion");
  // The reply names the conversation by whole numbers, 12 and not the 12.7 that came in, and
  // carries the repository label back as it was received.
  EXPECT_EQ(pub[1].data,
            (json{{"project_id", 12}, {"issue_id", 3}, {"repository", "p/q"}, {"message", "Sounds good"}}));

  // Without "message" and "repository" the texts are empty; the reply echoes the emptiness.
  world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}, {"message", 5}}), peer);
  EXPECT_EQ(in.conversation("12:3")->History.back(), "Response from " + peer.short_text() + " (): ");
  EXPECT_EQ(world_.messaging->published().back().data["repository"], "");
}

TEST_F(Integration, MessagesThatDoNotAddressAPlannedTaskAreIgnored) {
  auto& in = planned();
  // The cases fail in different ways: data that is no object, IDs missing or of the wrong type,
  // numbers that fit no 64-bit integer, and IDs that are valid but belong to no plan.
  // 9223372036854775808.0 is 2^63, one more than the largest such integer; converting it, a NaN or
  // an infinity without a check first would be undefined in C++.
  const json cases[] = {
      nullptr,
      json::array({12, 3}),
      {{"project_id", "12"}, {"issue_id", 3}},
      {{"project_id", 12}},
      {{"issue_id", 3}},
      {{"project_id", 12}, {"issue_id", nullptr}},
      {{"project_id", 1e30}, {"issue_id", 3}},
      {{"project_id", -1e300}, {"issue_id", 3}},
      {{"project_id", 9223372036854775808.0}, {"issue_id", 3}},
      {{"project_id", std::numeric_limits<double>::quiet_NaN()}, {"issue_id", 3}},
      {{"project_id", std::numeric_limits<double>::infinity()}, {"issue_id", 3}},
      {{"project_id", 12}, {"issue_id", 4}},
      {{"project_id", -12}, {"issue_id", 3}},
      {{"project_id", 12}, {"issue_id", 3.999e0 - 1.0}},  // 2.999 -> 2
  };
  for (const auto& data : cases) {
    SCOPED_TRACE(data.dump());
    world_.messaging->deliver(meta(data), new_peer());
  }
  // deliver() has run the handler to its end each time, so the silence can be checked at once: no
  // line, no question to the model and the plan as the only entry.
  EXPECT_TRUE(world_.lines->all().empty());
  EXPECT_EQ(world_.ollama.request_count(), 0u);
  EXPECT_EQ(in.conversation("12:3")->History.size(), 1u);

  // Negative and fractional numbers truncate toward zero: -2.5 addresses project -2.
  in.executeTask(listed_task(-2, 3));
  world_.lines->clear();
  world_.messaging->deliver(meta({{"project_id", -2.5}, {"issue_id", 3.2}}), new_peer());
  EXPECT_EQ(in.conversation("-2:3")->History.size(), 2u);
  EXPECT_TRUE(world_.lines->wait_for("🎯 Received peer feedback for task #3 in project -2."));
}

TEST_F(Integration, APeerMessageEntersTheHistoryCutToItsBound) {
  auto& in = planned();
  // Cut at the bound without splitting the two-byte "é" that straddles it.
  const std::string big =
      std::string(kMaxEntryMessageBytes - 1, 'm') + "\xC3\xA9" + std::string(1u << 20, 'x');
  const std::string label = std::string(kMaxEntryRepositoryBytes, 'r') + "R";
  world_.messaging->deliver(
      meta({{"project_id", 12}, {"issue_id", 3}, {"message", big}, {"repository", label}}), new_peer());
  // The first byte of "é" would be the last one inside the bound and its second byte the first one
  // outside. Both are dropped, so the kept text is one byte shorter than the bound. The repository
  // label is cut to a bound of its own and loses only its final "R".
  const std::string entry = in.conversation("12:3")->History.back();
  EXPECT_TRUE(entry.ends_with(" (" + label.substr(0, kMaxEntryRepositoryBytes) +
                              "): " + std::string(kMaxEntryMessageBytes - 1, 'm')))
      << entry.substr(entry.size() - 40);
  ASSERT_TRUE(world_.messaging->wait_published(2));
  EXPECT_LT(last_prompt().size(), 2 * kMaxEntryMessageBytes);
  // A message exactly at the bound is kept whole.
  const std::string exact(kMaxEntryMessageBytes, 'e');
  world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}, {"message", exact}}), new_peer());
  EXPECT_TRUE(in.conversation("12:3")->History.back().ends_with("(): " + exact));
}

// A flood of large messages while the model fails every reply: the model is asked a bounded
// number of times with bounded prompts, and the conversation goes to humans.
// A long plan leaves room for little talk: the entry that would pass the conversation's bound
// escalates without a model call; one that fits is answered.
TEST_F(Integration, AnEntryThatWouldPassTheConversationBoundEscalatesWithoutTheModel) {
  // One peer is used throughout, because the length of an entry includes the peer's short text and
  // the sizes below are computed from it.
  const auto peer = new_peer();
  const std::size_t entry = ("Response from " + peer.short_text() + " (): ").size() + kMaxEntryMessageBytes;
  const std::string plan_head = "Plan by agent-1 (o/r): ";
  // The plan and two full peer entries make the conversation exactly its bound.
  const std::string plan(kMaxConversationBytes - 2 * entry - plan_head.size(), 'p');
  // The long plan has to be set before planned(), which asks for it. That call also clears the
  // model's requests, so the count of 2 further down means the two replies alone.
  world_.generate.reply(json_reply(200, json{{"response", plan}}.dump()));
  auto& in = planned();
  ASSERT_EQ(in.conversation("12:3")->History.front(), plan_head + plan);
  world_.generate.reply(json_reply(200, R"({"response":"ok"})"));
  const std::string full(kMaxEntryMessageBytes, 'f');
  for (int i = 0; i < 2; ++i) {
    world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}, {"message", full}}), peer);
  }
  // Both full entries were answered, and the second one made the history exactly as long as its
  // bound: head and plan, plus two entries. Reaching the bound is thus still allowed; only passing
  // it escalates.
  EXPECT_EQ(world_.ollama.request_count(), 2u);
  EXPECT_FALSE(in.conversation("12:3")->IsEscalated);
  // One byte past it.
  world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}, {"message", "x"}}), peer);
  // The size is tested before the entry is added and before the model is asked. The count of
  // questions stays at 2, and the history keeps its three entries without the refused one.
  EXPECT_EQ(world_.ollama.request_count(), 2u);
  EXPECT_TRUE(in.conversation("12:3")->IsEscalated);
  EXPECT_EQ(in.conversation("12:3")->History.size(), 3u);
  ASSERT_TRUE(world_.lines->wait_for("✅ Task #3 in project 12 escalated"));
  const auto updates = World::requests_to(world_.tolm, "PUT", "/api/vrek/projects/12/status");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(json::parse(updates[0].body)["results"]["escalation_reason"],
            fmt::format("the conversation would pass {} bytes", kMaxConversationBytes));
}

TEST_F(Integration, AFloodWhileGenerationFailsStaysBoundedAndEscalatesOnce) {
  auto& in = planned();
  world_.generate.reply(json_reply(500, "model down"));
  const auto peer = new_peer();
  const std::string big(900u << 10, 'f');
  // Sixty messages of 900 KiB are far more than the conversation can take. Once it has escalated
  // the rest must be ignored, which the single status update and the single escalation line below
  // confirm.
  for (int i = 0; i < 60; ++i) {
    world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}, {"message", big}}), peer);
  }
  ASSERT_TRUE(world_.lines->wait_for("✅ Task #3 in project 12 escalated"));
  const auto convo = in.conversation("12:3");
  EXPECT_TRUE(convo->IsEscalated);
  std::size_t bytes = 0;
  for (const auto& e : convo->History) bytes += e.size();
  EXPECT_LE(bytes, kMaxConversationBytes);
  // Each question to the model follows a new peer entry, and the plan already fills one place in
  // the history. So there can be at most one question fewer than the limit of entries.
  EXPECT_LE(world_.ollama.request_count(), conversationHistoryLimit - 1);
  // The 4096 bytes on top leave room for the fixed sentences of the prompt, the title and
  // description and the JSON around them.
  for (const auto& r : world_.ollama.requests()) EXPECT_LE(r.body.size(), kMaxConversationBytes + 4096);
  EXPECT_EQ(world_.lines->count("🚨 Escalating task #3 in project 12 for human review."), 1u);
  const auto updates = World::requests_to(world_.tolm, "PUT", "/api/vrek/projects/12/status");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(json::parse(updates[0].body)["task_id"], 3);
}

TEST_F(Integration, AGenerationFailureKeepsTheEntryAndSkipsTheEscalationTest) {
  auto& in = planned();
  world_.generate.reply(json_reply(503, "busy"));
  world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}, {"message", "hi"}}), new_peer());
  EXPECT_EQ(world_.lines->all().back(),
            "❌ Failed to generate response for task #3: ollama api returned non-200 status: 503 - busy\n");
  // The peer's entry is stored before the model is asked, so a failure leaves it in place and the
  // next prompt will include it. With two entries the limit is far off, so nothing escalates, and
  // the one publication is the plan.
  EXPECT_EQ(in.conversation("12:3")->History.size(), 2u);
  EXPECT_FALSE(in.conversation("12:3")->IsEscalated);
  EXPECT_EQ(world_.messaging->published().size(), 1u);

  // A failed reply publication keeps the entry too.
  world_.generate.reply(json_reply(200, R"({"response":"ok"})"));
  world_.messaging->fail_publications(true);
  // The message names only its task, so its text is empty. It still makes the third entry, and the
  // entry stays although the reply could not be published.
  world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}}), new_peer());
  EXPECT_EQ(world_.lines->all().back(), "⚠️ Failed to publish response: topic closed\n");
  EXPECT_EQ(in.conversation("12:3")->History.size(), 3u);
}

// ---- escalation ----

TEST(ShouldEscalate, KeywordsIgnoreCaseAndWordBoundaries) {
  struct Case {
    std::string reply;
    std::size_t history;
    bool escalate;
  };
  // Keywords are found inside longer words, so "HELPFUL" and "humanity" escalate. "clarification
  // is needed" does not, because that keyword is a whole phrase. The last three rows use a reply
  // without a keyword and show the limit: 9 entries go on, 10 and 11 escalate.
  const Case cases[] = {
      {"All fine, proceeding.", 1, false},
      {"This is HELPFUL", 1, true},
      {"for all of humanity", 1, true},
      {"I am Stuck", 1, true},
      {"I am stuc\u212A", 1, true},           // KELVIN SIGN lower-cases to k
      {"manual \u0130ntervention", 1, true},  // DOTTED CAPITAL I lower-cases to i
      {"CLARIFICATION NEEDED", 1, true},
      {"clarification is needed", 1, false},
      {"we should ESCALATE", 1, true},
      {"h\xffuman", 1, false},  // no keyword across a broken byte
      {"All fine", 9, false},
      {"All fine", 10, true},
      {"All fine", 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply + " / " + std::to_string(c.history));
    // The entries hold only "x": it is their number that counts here, and the keywords are looked
    // for in the reply.
    EXPECT_EQ(shouldEscalate(c.reply, std::vector<std::string>(c.history, "x")), c.escalate);
  }
  // Letters are mapped one by one, whatever stands around them: the last sigma becomes "σ" and not
  // the form used at the end of a word. "ß" stays as it is, and the broken byte is passed through
  // unchanged.
  EXPECT_EQ(lower_unicode("ÀÉÎ ΣΑΣ Straße \xff"), "àéî σασ straße \xff");
}

TEST_F(Integration, AKeywordEscalatesWithTheStatusUpdateAndSilencesTheTask) {
  auto& in = planned();
  world_.generate.reply(json_reply(200, R"({"response":"We are STUCK here"})"));
  world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}, {"message", "?"}}), new_peer());
  ASSERT_TRUE(world_.lines->wait_for("✅ Task #3 in project 12 escalated for human intervention\n"));
  EXPECT_EQ(world_.lines->all(),
            (std::vector<std::string>{
                "🎯 Received peer feedback for task #3 in project 12. Generating response...\n",
                "🚨 Escalating task #3 in project 12 for human review.\n",
                "✅ Task #3 in project 12 escalated for human intervention\n"}));
  EXPECT_EQ(world_.messaging->published().size(), 1u);  // the plan only: the reply is not sent
  const auto updates = World::requests_to(world_.tolm, "PUT", "/api/vrek/projects/12/status");
  ASSERT_EQ(updates.size(), 1u);
  const json body = json::parse(updates[0].body);
  EXPECT_EQ(body["status"], "escalated");
  // The model's reply, which is not sent to the peers, becomes the reason given to Tolm. The
  // length 2 is the plan and the peer's message; the reply itself is not counted.
  EXPECT_EQ(body["results"], (json{{"escalation_reason", "We are STUCK here"},
                                   {"conversation_length", 2},
                                   {"escalated_by", "agent-1"}}));
  EXPECT_EQ(updates[0].header("Authorization"), "Bearer tolm-key");
  // Results keys sorted, after the status and the time.
  EXPECT_TRUE(updates[0].body.starts_with("{\"status\":\"escalated\",\"updated_at\":")) << updates[0].body;
  EXPECT_TRUE(
      updates[0].body.ends_with(",\"results\":{\"conversation_length\":2,\"escalated_by\":\"agent-1\","
                                "\"escalation_reason\":\"We are STUCK here\"}}"))
      << updates[0].body;

  // An escalated conversation ignores everything after.
  world_.lines->clear();
  world_.ollama.clear_requests();
  world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}, {"message", "again"}}), new_peer());
  EXPECT_TRUE(world_.lines->all().empty());
  EXPECT_EQ(world_.ollama.request_count(), 0u);
  EXPECT_EQ(in.conversation("12:3")->History.size(), 2u);
}

TEST_F(Integration, TheTenthEntryEscalatesEvenWithoutAKeyword) {
  auto& in = planned();
  world_.generate.reply(json_reply(200, R"({"response":"ok"})"));
  const auto peer = new_peer();
  // Eight messages on top of the plan make nine entries, one below the limit, so all eight are
  // answered.
  for (int i = 0; i < 8; ++i) {
    world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}}), peer);
  }
  EXPECT_EQ(in.conversation("12:3")->History.size(), 9u);
  EXPECT_EQ(world_.lines->count("💬 Sending response"), 8u);
  // The ninth peer message makes ten entries; its generation fails, and the limit holds all
  // the same: the conversation goes to humans with the failure as the reason.
  world_.generate.reply(json_reply(500, "x"));
  world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}}), peer);
  EXPECT_TRUE(in.conversation("12:3")->IsEscalated);
  ASSERT_TRUE(world_.lines->wait_for("✅ Task #3 in project 12 escalated"));
  const auto updates = World::requests_to(world_.tolm, "PUT", "/api/vrek/projects/12/status");
  ASSERT_EQ(updates.size(), 1u);
  const auto results = json::parse(updates[0].body)["results"];
  // The length includes the ninth peer message, whose reply failed: 1 + 9 = 10. With no reply to
  // quote, the reason carries the model's error instead.
  EXPECT_EQ(results["conversation_length"], 10);
  EXPECT_EQ(results["escalation_reason"],
            "no reply could be generated: ollama api returned non-200 status: 500 - x");
  EXPECT_EQ(world_.lines->count("💬 Sending response"), 8u);
}

TEST_F(Integration, AFailedStatusUpdateStillEndsWithTheFinalLine) {
  planned();
  world_.status.reply(json_reply(503, "later"));
  world_.generate.reply(json_reply(200, R"({"response":"please help"})"));
  world_.messaging->deliver(meta({{"project_id", 12}, {"issue_id", 3}}), new_peer());
  ASSERT_TRUE(world_.lines->wait_for("✅ Task #3 in project 12 escalated for human intervention\n"));
  const auto lines = world_.lines->all();
  // Received, escalating, the warning about Tolm and the final line. The escalation is complete
  // for this node even when the coordinator could not be told.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2],
            "⚠️ Failed to report escalation to Tolm: status update failed with status 503: later\n");
}

// Two nodes that planned the same issue answer each other until one escalates.
TEST_F(Integration, TwoPlannersOfOneIssueTalkUntilOneEscalates) {
  // Each node gets a world of its own, so the two have separate models, publications and lines,
  // and a message crosses only where the loop below carries it.
  World other_world;
  auto a = world_.make(root_.ctx, world_.config());
  auto b = other_world.make(root_.ctx, other_world.config());
  a->executeTask(listed_task(12, 3));
  b->executeTask(listed_task(12, 3));
  const auto peer_a = new_peer();
  const auto peer_b = new_peer();
  world_.generate.reply(json_reply(200, R"({"response":"from a"})"));
  other_world.generate.reply(json_reply(200, R"({"response":"from b"})"));
  // Relay each node's publications to the other, one at a time, as the topic would.
  std::size_t seen_a = 0;
  // The counters mark how much of each node's list has been passed on. published() returns
  // everything since the start, so without them old messages would be delivered again in each
  // round.
  std::size_t seen_b = 0;
  // In round one b gets a's plan and has 2 entries; a gets b's plan and b's first reply and has 3.
  // Each later round adds two to both, so b reaches 10 in round five. Thirty rounds are only a
  // stop for the case that nobody escalates.
  for (int round = 0;
       round < 30 && !(a->conversation("12:3")->IsEscalated || b->conversation("12:3")->IsEscalated);
       ++round) {
    const auto pa = world_.messaging->published();
    for (; seen_a < pa.size(); ++seen_a) b->handleMetaDiscussion(meta(pa[seen_a].data), peer_a);
    const auto pb = other_world.messaging->published();
    for (; seen_b < pb.size(); ++seen_b) a->handleMetaDiscussion(meta(pb[seen_b].data), peer_b);
  }
  const bool a_done = a->conversation("12:3")->IsEscalated;
  const bool b_done = b->conversation("12:3")->IsEscalated;
  EXPECT_TRUE(a_done || b_done);
  // The plan message of the other node counted as feedback, with its fixed sentence.
  EXPECT_EQ(a->conversation("12:3")->History[1],
            "Response from " + peer_b.short_text() +
                " (o/r): Here is my proposed plan for this cross-repository task. What are your thoughts?");
  // The fixture does not know these two integrations, so they are ended here, while the worlds
  // they use still exist.
  root_.cancel();
  EXPECT_TRUE(a->wait_for_tasks(testing::kWait));
  EXPECT_TRUE(b->wait_for_tasks(testing::kWait));
}

// ---- dry run and plan comments ----

// Only reads reach GitHub and Tolm: no edit, no branch, no claim report, no comment, no
// status update. Everything else runs: the plan is made, stored and published, marked; the
// lines say so; a task once planned is not planned again at the next poll.
TEST_F(Integration, DryRunWritesNothingAndMarksWhatItPublishes) {
  IntegrationConfig c = world_.config();
  c.DryRun = true;
  // Plan comments are switched on as well, to show that a dry run holds back the comment too and
  // prints what it would have posted.
  c.PlanComment = true;
  auto& in = make(c);
  list_repositories({repo_record(5, "o", "r")});
  in.syncRepositories();
  list_issues({testing::issue(8, "Newest"), testing::issue(7, "Older")});
  world_.lines->clear();
  in.pollAllRepositories();
  ASSERT_TRUE(world_.messaging->wait_published(1));
  ASSERT_TRUE(in.wait_for_tasks(testing::kWait));
  EXPECT_EQ(world_.lines->all(),
            (std::vector<std::string>{
                "[dry run] 🔍 Polling 1 repositories for available tasks...\n",
                "[dry run] 📋 Found 2 total available tasks across all repositories\n",
                "[dry run] ✋ Would claim task #8 from o/r: Title 8 (nothing written on GitHub or at Tolm)\n",
                "[dry run] 🚀 Starting execution of task #8 from o/r: Newest\n",
                "[dry run] 📝 Generated Plan for task #8:\nPLAN\n",
                "[dry run] 💬 Would post the plan as a comment on o/r#8\n",
            }));
  // The claim's read still happens, so an issue taken meanwhile is still seen as taken.
  EXPECT_EQ(World::requests_to(world_.github, "GET", "/repos/o/r/issues/8").size(), 1u);
  const auto pub = world_.messaging->published();
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].data["dry_run"], true);
  EXPECT_EQ(pub[0].data["plan"], "PLAN");
  EXPECT_TRUE(in.conversation("5:8"));

  // GitHub still lists #8 (nobody was assigned), but the next poll moves on to #7, and the
  // one after finds nothing left to plan.
  in.pollAllRepositories();
  ASSERT_TRUE(world_.messaging->wait_published(2));
  ASSERT_TRUE(in.wait_for_tasks(testing::kWait));
  // In a dry run nobody is assigned, so GitHub's listing cannot tell which tasks are done. The
  // integration has to remember #8 itself, or it would plan it again at each poll.
  EXPECT_EQ(world_.messaging->published()[1].data["issue_id"], 7);
  world_.lines->clear();
  in.pollAllRepositories();
  // Planned tasks are taken out before the count, so with both planned there is not even a "Found"
  // line, although GitHub still lists two issues.
  EXPECT_EQ(world_.lines->all(),
            std::vector<std::string>{"[dry run] 🔍 Polling 1 repositories for available tasks...\n"});

  // Replies are marked too; an escalation tells Tolm nothing.
  world_.messaging->SetCorvelleMessageHandler(
      [&in](const messaging::Message& m, const libp2p::crypto::PeerId& p) { in.handleMetaDiscussion(m, p); });
  world_.generate.reply(json_reply(200, R"({"response":"sounds good"})"));
  world_.messaging->deliver(meta({{"project_id", 5}, {"issue_id", 8}, {"message", "ok?"}}), new_peer());
  ASSERT_TRUE(world_.messaging->wait_published(3));
  EXPECT_EQ(world_.messaging->published()[2].data["dry_run"], true);
  world_.generate.reply(json_reply(200, R"({"response":"needs a human"})"));
  // This reply contains "human" and escalates. The step that would tell Tolm prints a line
  // instead, and the conversation is still marked as escalated.
  world_.messaging->deliver(meta({{"project_id", 5}, {"issue_id", 8}, {"message", "hmm"}}), new_peer());
  ASSERT_TRUE(world_.lines->wait_for("[dry run] ✅ Task #8 in project 5 escalated for human intervention\n"));
  EXPECT_EQ(world_.lines->count("[dry run] 🚨 Would report the escalation of task #8 in project 5 to Tolm\n"),
            1u);
  EXPECT_TRUE(in.conversation("5:8")->IsEscalated);

  // Neither server's requests were cleared in this test, so this covers the polls, both plans, the
  // reply and the escalation. Any method other than GET would be a write.
  for (const auto* server : {&world_.github, &world_.tolm}) {
    for (const auto& r : server->requests()) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
  }
}

// The plan goes to the claimed issue as GitHub's comment request, with the client's headers.
TEST_F(Integration, PlanCommentIsOnePostOnTheClaimedIssue) {
  IntegrationConfig c = world_.config();
  c.PlanComment = true;
  auto& in = make(c);
  list_repositories({repo_record(5, "o", "r")});
  in.syncRepositories();
  list_issues({testing::issue(8, "Newest")});
  // The comment route is added before the poll, since the plan runs soon after and its comment
  // must find an answer.
  world_.github.route("POST", "/repos/o/r/issues/8/comments",
                      test::RecordingServer::reply_with(json_reply(201, R"({"id":1})")));
  world_.generate.reply(json_reply(200, R"({"response":"1. <fix> & \"test\"\n2. ship"})"));
  in.pollAllRepositories();
  ASSERT_TRUE(world_.lines->wait_for("💬 Posted the plan as a comment on o/r#8\n"));
  ASSERT_TRUE(in.wait_for_tasks(testing::kWait));
  const auto comments = World::requests_to(world_.github, "POST", "/repos/o/r/issues/8/comments");
  ASSERT_EQ(comments.size(), 1u);
  const auto& r = comments[0];
  // The raw text shows that "<", ">" and "&" are sent as they are while quotes and line breaks are
  // escaped, and that a newline ends the body. The plan follows its heading after an empty line.
  EXPECT_EQ(r.body, "{\"body\":\"Plan by agent-1:\\n\\n1. <fix> & \\\"test\\\"\\n2. ship\"}\n");
  EXPECT_EQ(json::parse(r.body), (json{{"body", "Plan by agent-1:\n\n1. <fix> & \"test\"\n2. ship"}}));
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.header("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(r.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "vrek-node/0.2.0");
  // The comment follows the publication; the claim stands as before.
  EXPECT_EQ(world_.messaging->published().size(), 1u);
  EXPECT_EQ(World::requests_to(world_.github, "PATCH", "/repos/o/r/issues/8").size(), 1u);
  EXPECT_EQ(World::requests_to(world_.tolm, "POST", "/api/vrek/projects/5/claim").size(), 1u);
}

// A comment that fails is one warning line: the plan is published, the conversation open,
// and nothing is asked again.
TEST_F(Integration, AFailedPlanCommentIsAWarningOnly) {
  struct Case {
    const char* name;
    test::Reply reply;
    const char* cause;  // in the warning
  };
  // The status line says 201, but the connection ends after five bytes of the answer. This has to
  // count as a failure to post, in spite of the good status.
  const test::Reply cut = test::cut_after(json_reply(201, R"({"id":1,"body":"a long enough answer"})"), 5);
  const Case cases[] = {
      {"500", json_reply(500, R"({"message":"Server Error"})"), ": 500 Server Error []"},
      {"closed mid-answer", cut, "failed to post comment: "},
      {"404", json_reply(404, R"({"message":"Not Found"})"), ": 404 Not Found []"},
  };
  IntegrationConfig c = world_.config();
  c.PlanComment = true;
  auto& in = make(c);
  list_repositories({repo_record(5, "o", "r")});
  in.syncRepositories();
  testing::Script comment{test::RecordingServer::reply_with(json_reply(201, "{}"))};
  world_.github.route("POST", "/repos/o/r/issues/[0-9]+/comments", comment.handler());
  std::int64_t number = 20;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    comment.reply(k.reply);
    world_.lines->clear();
    world_.messaging->fail_publications(false);
    const std::size_t before = world_.messaging->published().size();
    // The number goes up first, so the cases use issues 21, 22 and 23. A new issue for each case
    // keeps conversations and comment requests apart, and the count of one POST below then shows
    // that a failed comment is not sent again.
    in.claimAndExecuteTask(listed_task(5, ++number));
    ASSERT_TRUE(in.wait_for_tasks(testing::kWait));
    const auto lines = world_.lines->all();
    ASSERT_FALSE(lines.empty());
    const std::string want =
        fmt::format("⚠️ Failed to post plan comment on o/r#{}: failed to post comment: ", number);
    EXPECT_TRUE(lines.back().starts_with(want)) << lines.back();
    EXPECT_NE(lines.back().find(k.cause), std::string::npos) << lines.back();
    EXPECT_EQ(world_.lines->count("✋ Claimed task #"), 1u);
    EXPECT_EQ(world_.messaging->published().size(), before + 1);
    EXPECT_TRUE(in.conversation(conversation_key(5, number)));
    EXPECT_EQ(World::requests_to(world_.github, "POST", fmt::format("/repos/o/r/issues/{}/comments", number))
                  .size(),
              1u);
  }
}

// ---- start and loops ----

TEST_F(Integration, StartInstallsTheHandlerAndRunsBothLoopsUntilTheRootContextEnds) {
  list_repositories({repo_record(5, "o", "r")});
  // The issue is listed once; later polls find nothing, so the plan is not replaced.
  auto listings = std::make_shared<std::atomic<int>>(0);
  world_.listing.set([listings](const RecordedRequest&) {
    if (listings->fetch_add(1) == 0) return json_reply(200, json({testing::issue(8, "Only")}).dump());
    return json_reply(200, "[]");
  });
  auto& in = make();
  in.Start();
  // The starting line must come before anything the two loops print, so it is the first in the
  // list even if the synchronisation has already finished.
  EXPECT_EQ(world_.lines->all().front(), "🔗 Starting Tolm-GitHub integration for agent: agent-1\n");
  EXPECT_TRUE(world_.messaging->has_handler());
  // The first sync runs at once, the first poll one interval later and claims.
  ASSERT_TRUE(world_.lines->wait_for("📊 Repository sync complete: 1 active repositories"));
  ASSERT_TRUE(world_.messaging->wait_published(1));
  // The handler that Start installed is the integration's.
  world_.generate.reply(json_reply(200, R"({"response":"ok"})"));
  // Goes through the handler that Start() installed, unlike the tests built on planned(). The
  // entry it adds to the plan makes two.
  world_.messaging->deliver(meta({{"project_id", 5}, {"issue_id", 8}}), new_peer());
  EXPECT_EQ(in.conversation("5:8")->History.size(), 2u);
  EXPECT_GE(listings->load(), 1);
  root_.cancel();
  EXPECT_TRUE(in.wait_for_tasks(testing::kWait));
  // Nothing polls once the loops have ended. (Counted by the loop's own line before each poll:
  // a listing cut short by the cancellation may still reach the stand-in after this point.)
  const auto polls = world_.lines->count("🔍 Polling ");
  EXPECT_GE(polls, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // three poll intervals
  EXPECT_EQ(world_.lines->count("🔍 Polling "), polls);
}

// The integration runs on the pool it is given, at most kIntegrationWorkers of it: its three
// loops and kTaskWorkers plans at once, a third plan waits in its queue, and the pool still
// serves others. An owner that lets go ends everything: the object is gone when the last
// reference is, and nothing of it calls out afterwards.
TEST(IntegrationWorkers, BoundedOnTheSharedPoolAndAllJoinedWhenTheOwnerLetsGo) {
  World world;
  core::CancellableContext root = core::WithCancel(core::Context::Background());
  // One worker more than the integration may use. That spare one has to run the job posted below
  // while all the others are busy.
  auto pool = std::make_shared<core::WorkerPool>(kIntegrationWorkers + 1);
  // The model's answers are held back, so plans stay under way for as long as the test needs and
  // the limit on them can be seen.
  world.generate.set(world.ollama.hold(json_reply(200, R"({"response":"PLAN"})")));
  world.active.reply(json_reply(200, repos_body({repo_record(5, "o", "r")})));
  world.listing.reply(json_reply(
      200, json({testing::issue(1, "A"), testing::issue(2, "B"), testing::issue(3, "C")}).dump()));
  IntegrationConfig c = world.config();
  // Renewals use the same request as claims. An hour puts them out of this test's reach, so the
  // count of claims means tasks and nothing else.
  c.ClaimRenewInterval = std::chrono::hours(1);
  Services services = world.services();
  services.workers = pool;
  auto in = NewTolmIntegration(root.ctx, world.tolm_client(), kToken, world.messaging, c, services);
  std::weak_ptr<TolmIntegration> watch = in;
  in->Start();

  // Three claims, one per poll; two plans ask the model, the third waits for a task worker.
  ASSERT_TRUE(world.ollama.wait_for_requests(kTaskWorkers));
  const auto claims = [&] { return World::requests_to(world.tolm, "POST", "/api/vrek/projects/5/claim").size(); };
  // Up to 100 looks, 50 ms apart, give the polls five seconds for three claims. The listing keeps
  // offering all three issues, so the third is reached only because held tasks are passed over.
  for (int i = 0; i < 100 && claims() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(claims(), 3u);
  EXPECT_FALSE(world.ollama.wait_for_requests(kTaskWorkers + 1, std::chrono::milliseconds(500)))
      << "more plans than task workers ran at once";
  // The third plan is waiting in the queue and has not asked the model yet, but it counts as being
  // planned: two running and one waiting make 3.
  EXPECT_EQ(in->activity().planning, 3u);
  std::promise<std::thread::id> other;
  ASSERT_TRUE(pool->post([&other] { other.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(other.get_future().wait_for(testing::kWait), std::future_status::ready)
      << "the integration starved the pool";

  // The root context is not cancelled here; giving up the last reference alone has to end the
  // loops and the plans. The model's answers are still held, so the end must not depend on them
  // arriving.
  in.reset();
  EXPECT_TRUE(watch.expired()) << "a loop or task still holds the integration";
  // Taken after the object is gone. The sleep that follows lasts four poll intervals, long enough
  // for a surviving loop to show itself by another request.
  const std::size_t asked = world.tolm.request_count() + world.github.request_count() + world.ollama.request_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(world.tolm.request_count() + world.github.request_count() + world.ollama.request_count(), asked)
      << "something of the integration still calls out after it is gone";
  world.ollama.release_held();
  pool->join();
}

}  // namespace
}  // namespace vrek::integration
