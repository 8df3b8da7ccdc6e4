// coordinator/binary_test.cpp: the vrek-coordinator binary across stops, crashes and
// restarts, its start-up errors, and its page in headless Chromium.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/fixture.hpp"
#include "core/context.hpp"
#include "core/json.hpp"
#include "e2e/process.hpp"

namespace vrek::coordinator::test {
namespace {

using namespace std::chrono_literals;
using core::Context;
using vrek::test::Process;
namespace json = core::json;

// Shared by the client calls in the test bodies. It is the background context, so no call is
// cancelled or cut short from the test's side.
const Context kBg = Context::Background();
// Upper bound for each wait on a coordinator process, so a hung server fails a test instead of
// blocking the run. The Chromium runs below set longer limits of their own.
constexpr auto kLimit = 20s;

// The database and key of one coordinator, and its binary started on them.
class Installation {
 public:
  // Port 0 lets the kernel pick a free port for each start, which is why start() has to read the
  // real one from the output. The last entry has no '=': such an entry takes the variable out of
  // the child's environment, so a key set in the developer's shell cannot stand in for the key
  // file. The start-up error cases use the same form.
  Installation() {
    std::ofstream(dir_.path() / "key") << kKey << "\n";
    env_ = {"VREK_COORDINATOR_DB=" + db().string(),
            "VREK_COORDINATOR_API_KEY_FILE=" + (dir_.path() / "key").string(),
            "VREK_COORDINATOR_LISTEN=127.0.0.1:0", "VREK_COORDINATOR_API_KEY"};
  }
  std::filesystem::path db() const { return dir_.path() / "c.db"; }
  const std::vector<std::string>& env() const { return env_; }

  // Runs one command to its end and returns its exit status. The standard error is kept for
  // failure messages, and each call overwrites that of the call before.
  int command(std::vector<std::string> args) {
    args.insert(args.begin(), VREK_COORDINATOR_BINARY);
    Process p(args, env_);
    const int status = p.wait(kLimit);
    last_err_ = p.err();
    return status;
  }
  const std::string& last_err() const { return last_err_; }

  // Starts the server and waits for its listening line; the port is taken from it.
  std::unique_ptr<Process> start(int& port) {
    auto p = std::make_unique<Process>(std::vector<std::string>{VREK_COORDINATOR_BINARY}, env_);
    auto line = p->wait_line(
        [](const std::string& l) { return l.find("listening on http://") != std::string::npos; }, kLimit);
    // A server that never reports its address adds a failure but does not end the test: port keeps
    // its old value and the process is still returned, so the caller never holds a null pointer.
    if (!line) {
      ADD_FAILURE() << "no listening line; stderr: " << p->err();
      return p;
    }
    const auto colon = line->rfind(':', line->find(" (database"));
    port = std::stoi(line->substr(colon + 1));
    return p;
  }
  // A database with one repository, `project`, served.
  std::unique_ptr<Process> start_with_repository(int project, int& port) {
    // The repository is added before the server starts. EXPECT is used because gtest's ASSERT
    // macros need a function returning void.
    EXPECT_EQ(command({"repo", "add", std::to_string(project), "acme", "widgets", "--ready-to-claim"}), 0)
        << last_err_;
    return start(port);
  }

 private:
  // Holds the key file and the database that the started processes use. The tests declare the
  // Installation before its processes, so it is destroyed after them.
  TempDir dir_;
  std::vector<std::string> env_;
  std::string last_err_;
};

// A client is tied to one port. Every start gets a new port, so a test that restarts the server
// must make a new client too.
tolm::TolmClient client_for(int port) {
  return tolm::NewTolmClient("http://127.0.0.1:" + std::to_string(port), kKey);
}

// Three servers run in turn on one database. The first ends by SIGTERM and the second by SIGKILL,
// and each successor must still know what the one before it had answered.
TEST(CoordinatorBinary, KeepsEveryRecordAcrossStopsAndCrashes) {
  Installation inst;
  ASSERT_EQ(inst.command({"repo", "add", "3", "acme", "widgets", "--ready-to-claim"}), 0) << inst.last_err();
  // Added as disabled, so the repository becomes active only through the enable command further
  // down, which runs while the second server is up.
  ASSERT_EQ(inst.command({"repo", "add", "4", "acme", "gadgets", "--disabled", "--ready-to-claim"}), 0)
      << inst.last_err();

  int port = 0;
  auto first = inst.start(port);
  auto client = client_for(port);
  auto before = client.GetActiveRepositories(kBg);
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-a"));
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, "escalated", escalation("needs a human", 10, "agent-a")));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(kLimit), 0) << first->err();
  EXPECT_NE(first->out().find("👋 vrek-coordinator stopped"), std::string::npos) << first->out();

  // The command line changes the database beside a running server, too.
  auto second = inst.start(port);
  // The server is not restarted between this command and the query below, so the second repository
  // can appear in the answer only if the server sees what another process wrote to the database.
  ASSERT_EQ(inst.command({"repo", "enable", "4"}), 0) << inst.last_err();
  client = client_for(port);
  auto after = client.GetActiveRepositories(kBg);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ(after->front(), before->front());
  // Task 7 belongs to agent-a since the first server's life. Another agent gets a 409, while the
  // owner may claim the same task again and succeeds.
  auto refused = client.ClaimTask(kBg, 3, 7, "agent-b");
  ASSERT_FALSE(refused) << "the claim from before the restart stands";
  EXPECT_NE(refused.error().text().find("status 409"), std::string::npos);
  EXPECT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-a"));
  ASSERT_TRUE(client.ClaimTask(kBg, 4, 8, "agent-c"));
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 4, 8, "escalated", escalation("second", 3, "agent-c")));
  second->signal(SIGKILL);  // a crash: no shutdown runs
  // A death by signal is reported in the shell's manner, 128 plus the signal number: 128 + 9 = 137
  // here.
  EXPECT_EQ(second->wait(kLimit), 128 + SIGKILL);

  auto third = inst.start(port);
  client = client_for(port);
  auto lost = client.ClaimTask(kBg, 4, 8, "agent-d");
  ASSERT_FALSE(lost) << "the claim answered just before the crash was kept";
  // The page is HTML and not part of the client's API, so it is fetched with a plain HTTP client.
  // It must show one escalation from before the clean stop and one from before the crash, which
  // makes the count of 2.
  httplib::Client raw("127.0.0.1", port);
  auto page = raw.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("needs a human"), std::string::npos);
  EXPECT_NE(page->body.find("second"), std::string::npos);
  EXPECT_NE(page->body.find("Escalations (2)"), std::string::npos);
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(kLimit), 0);
}

// Eight agents claim without pause while the server is told to stop. The promise under test is
// that a claim answered with success is in the database afterwards, however close to the stop it
// came.
TEST(CoordinatorBinary, AnswersOrRefusesEveryRequestWhenStoppedUnderLoad) {
  Installation inst;
  int port = 0;
  auto server = inst.start_with_repository(3, port);
  const auto client = client_for(port);
  // One counter for all agents, so no two of them ask for the same task and no claim is refused
  // because another agent holds it.
  std::atomic<std::int64_t> next_task{1};
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::vector<std::int64_t> acknowledged;
  std::vector<std::thread> agents;
  for (int i = 0; i < 8; ++i) {
    agents.emplace_back([&, i] {
      for (int n = 0; n < 10'000; ++n) {
        const std::int64_t task = next_task++;
        // Ends the thread at the first failed call, without recording the task. Such a claim may
        // still have been stored before its answer was lost, so the test below asks only that
        // acknowledged tasks are stored, not that the two sets are equal.
        if (!client.ClaimTask(kBg, 3, task, "agent-" + std::to_string(i))) return;  // the server has gone
        std::lock_guard lock(mutex);
        acknowledged.push_back(task);
        ++answered;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // Reading the server's lines meanwhile keeps its output pipe from filling.
  while (answered < 100 && std::chrono::steady_clock::now() < deadline) {
    // The predicate accepts no line, so the call reads what has arrived and gives up after a
    // millisecond. That also paces this loop.
    server->wait_line([](const std::string&) { return false; }, 1ms);
  }
  ASSERT_GE(answered.load(), 100);
  // Sent while the agents are still claiming, once at least 100 claims have been answered, so the
  // shutdown meets requests in flight.
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(kLimit), 0) << server->err();
  // The agents stop by themselves once the server is gone. After the joins, the acknowledged list
  // can be read without the mutex.
  for (auto& t : agents) t.join();

  auto store = Store::Open(inst.db());
  ASSERT_TRUE(store);
  // The limit must exceed every claim that could exist: 8 agents with 10,000 attempts each make at
  // most 80,000. A smaller limit could cut the list and make stored claims look lost.
  auto claims = (*store)->standing_claims(1'000'000);
  ASSERT_TRUE(claims);
  std::set<std::int64_t> stored;
  for (const auto& c : *claims) stored.insert(c.task_id);
  for (const std::int64_t task : acknowledged)
    EXPECT_TRUE(stored.contains(task)) << "acknowledged claim lost: " << task;
}

// Two writers share the database here: the server, busy with claims from eight threads, and a
// series of short command-line processes. Neither may fail because the other holds the database.
TEST(CoordinatorBinary, ServesClaimsWhileTheCommandLineWritesTheSameDatabase) {
  Installation inst;
  int port = 0;
  auto server = inst.start_with_repository(1, port);
  const auto client = client_for(port);
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> next_task{1};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> agents;
  for (int i = 0; i < 8; ++i) {
    agents.emplace_back([&, i] {
      while (!done) {
        // Each task number is used once, so a refusal cannot come from a competing claim. Any
        // error recorded here counts as a failure of the server under shared writing.
        auto r = client.ClaimTask(kBg, 1, next_task++, "agent-" + std::to_string(i));
        if (!r) {
          std::lock_guard lock(mutex);
          failures.push_back(r.error().text());
        }
      }
    });
  }
  for (int project = 2; project <= 21; ++project) {
    EXPECT_EQ(inst.command({"repo", "add", std::to_string(project), "acme", "r" + std::to_string(project)}),
              0)
        << inst.last_err();
    // The server writes a line per claim: read them, or its pipe fills and it waits on it.
    server->wait_line([](const std::string&) { return false; }, 1ms);
  }
  // Set only after the last command has finished, so the claims overlap all twenty of them.
  // Joining next makes the failures list readable without the lock.
  done = true;
  for (auto& t : agents) t.join();
  ASSERT_TRUE(failures.empty()) << failures.size() << " claims failed, first: " << failures.front();
  // The counter starts at 1 and grows by one per attempt, so a value above 8 means at least eight
  // claims were tried, for instance one per agent giving 9.
  EXPECT_GT(next_task.load(), 8) << "claims ran beside the commands";
  auto repos = client.GetActiveRepositories(kBg);
  ASSERT_TRUE(repos);
  // Project 1 from the setup plus projects 2 to 21 from the loop.
  EXPECT_EQ(repos->size(), 21u);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(kLimit), 0);
}

// The first server stays up throughout: it holds the port that the "port taken" case asks for, and
// it must still stop cleanly after the others have failed beside it.
TEST(CoordinatorBinary, RefusesToStartWithAClearError) {
  Installation inst;
  int port = 0;
  auto running = inst.start(port);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string err;
  };
  // Each case changes the working environment in one respect. Entries without '=' remove
  // variables: the last case takes away the database path and both variables a default directory
  // could come from. /proc/self is used because no file can be created there, even by root.
  const std::vector<Case> cases = {
      {"no key", {"VREK_COORDINATOR_API_KEY_FILE"}, "an API key is required"},
      {"bad listen address",
       {"VREK_COORDINATOR_LISTEN=localhost"},
       "VREK_COORDINATOR_LISTEN: listen address must be"},
      {"port taken",
       {"VREK_COORDINATOR_LISTEN=127.0.0.1:" + std::to_string(port)},
       "cannot listen on 127.0.0.1:"},
      {"database not writable", {"VREK_COORDINATOR_DB=/proc/self/c.db"}, "open database /proc/self/c.db"},
      {"no data directory", {"VREK_COORDINATOR_DB", "XDG_DATA_HOME", "HOME"}, "no data directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto env = inst.env();
    // Appended after the installation's own entries, so that for a name given twice the case's
    // entry takes effect.
    env.insert(env.end(), k.env.begin(), k.env.end());
    Process p({VREK_COORDINATOR_BINARY}, env);
    EXPECT_EQ(p.wait(kLimit), 1);
    EXPECT_NE(p.err().find("vrek-coordinator: " + k.err), std::string::npos) << p.err();
  }
  // Exit status 2 marks a command line that was not understood, as distinct from 1 for a valid
  // start that failed.
  Process usage({VREK_COORDINATOR_BINARY, "repo", "frobnicate"}, inst.env());
  EXPECT_EQ(usage.wait(kLimit), 2);
  EXPECT_NE(usage.err().find("usage:"), std::string::npos);
  running->signal(SIGTERM);
  EXPECT_EQ(running->wait(kLimit), 0);
}

TEST(CoordinatorBinary, CommandLineReadsOptionsAnywhereAndListsNeverCreateADatabase) {
  Installation inst;
  // The directory exists and only the file does not, so a command that opened the path in creating
  // mode would succeed and leave a file for the check in the loop to find.
  const std::string missing = (inst.db().parent_path() / "mistyped.db").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want;
    std::string out_has;  // in standard output, or empty
    std::string err_has;  // in standard error, or empty
  };
  // The order matters, as the cases share one database: the add of project 3 creates it, the list
  // then finds that project, and project 4 is added before it is removed.
  const std::vector<Case> cases = {
      {"a list at a mistyped path", {"--db", missing, "repo", "list"}, 1, "", "no database at " + missing},
      {"a claim list at a mistyped path", {"claim", "list", "--db=" + missing}, 1, "", "no database at"},
      {"an add makes the database", {"repo", "add", "3", "acme", "widgets", "--ready-to-claim"}, 0,
       "added project 3", ""},
      {"--db after the command", {"repo", "list", "--db", inst.db().string()}, 0, "acme/widgets", ""},
      {"an option before the positionals", {"repo", "add", "--branch", "dev", "4", "acme", "tools"}, 0, "added", ""},
      {"help of one command", {"repo", "--help"}, 0, "repo remove PROJECT_ID", ""},
      {"remove of an unknown project", {"repo", "remove", "9"}, 1, "", "no repository with project ID 9"},
      {"remove of one without history", {"repo", "remove", "4"}, 0, "removed project 4", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = k.args;
    args.insert(args.begin(), VREK_COORDINATOR_BINARY);
    Process p(args, inst.env());
    EXPECT_EQ(p.wait(kLimit), k.want) << p.err();
    if (!k.out_has.empty()) {
      EXPECT_NE(p.out().find(k.out_has), std::string::npos) << p.out();
    }
    if (!k.err_has.empty()) {
      EXPECT_NE(p.err().find(k.err_has), std::string::npos) << p.err();
    }
    // Checked after every case, not just the two that name this path, so the file may not turn up
    // at any point.
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a list made a database";
  }
  Process help({VREK_COORDINATOR_BINARY, "help", "claim"}, inst.env());
  ASSERT_EQ(help.wait(kLimit), 0);
  EXPECT_EQ(help.out().find("repo add"), std::string::npos) << "only the claim commands: " << help.out();
  // A project with a claim on record keeps its history: remove is refused.
  auto store = Store::Open(inst.db());
  ASSERT_TRUE(store);
  // Written directly through the store, since no server runs in this test. It makes project 3
  // differ from project 4, whose removal succeeded above because it had no claim.
  ASSERT_TRUE((*store)->claim(ClaimRecord{3, 7, "agent-a", 1, 2}));
  EXPECT_EQ(inst.command({"repo", "remove", "3"}), 1);
  EXPECT_NE(inst.last_err().find("disable it instead"), std::string::npos) << inst.last_err();
}

// --- the page in a real browser ---

std::vector<std::string> chromium_args(const std::filesystem::path& profile) {
  // Each caller passes a profile directory of its own. Chromium started on a profile that is
  // already in use hands over to the running instance, so sharing one could mix up the runs.
  std::vector<std::string> args = {"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string()};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium's sandbox refuses to run as root
  return args;
}

// Chromium writes its caches and settings below these; they stay inside the test's directory.
std::vector<std::string> browser_env(const std::filesystem::path& dir) {
  return {"HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
          "XDG_CACHE_HOME=" + (dir / "cache").string()};
}

// Width and height from a PNG's IHDR chunk, or nothing when the file is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& bytes) {
  // A PNG opens with an 8-byte signature, then the first chunk's 4-byte length and its type at
  // offset 12. Width is at 16 and height at 20, so 24 bytes are needed. The size is tested first,
  // which keeps the later compare and the reads within the string.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  // Reads four bytes, most significant first: 00 00 05 00 becomes 5, then 5 * 256 + 0 = 1280. The
  // cast to unsigned char matters where char is signed, since a byte of 0x80 or more would
  // otherwise be sign-extended and set all the higher bits.
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return std::pair{be32(16), be32(20)};
}

// A file that cannot be opened yields an empty string, which png_size then reports as no PNG, so a
// screenshot that was not written fails at the size check.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CoordinatorPageInChromium, RendersSeededRecordsAsText) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  const auto client = c.client();
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-alpha"));
  // An agent name that is itself markup. If the page inserted it as HTML, the broken image would
  // run its handler and change the title, which the list of expected texts also checks.
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 9, "<img src=x onerror=document.title='owned'>"));
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, "escalated",
                                      escalation("The build is stuck on <b>CI</b>", 10, "agent-alpha")));

  const std::string url = c.base_url() + "/";
  auto dump_args = chromium_args(dir.path() / "profile-dom");
  dump_args.insert(dump_args.end(), {"--dump-dom", url});
  Process dump(dump_args, browser_env(dir.path()));
  ASSERT_EQ(dump.wait(60s), 0) << dump.err();
  const std::string& dom = dump.out();
  // The dump is the DOM written back as HTML, where a '<' inside text appears as &lt;. Finding the
  // escaped forms therefore shows that the browser held these values as text and not as elements.
  for (const char* text : {"<title>Vrek coordinator</title>", "Current claims (2)", "Escalations (1)",
                           "agent-alpha", "#7", "acme/widgets", "The build is stuck on &lt;b&gt;CI&lt;/b&gt;",
                           "&lt;img src=x onerror=document.title='owned'&gt;"}) {
    EXPECT_NE(dom.find(text), std::string::npos) << text << "\n" << dom;
  }
  EXPECT_EQ(dom.find("<img"), std::string::npos) << "node text became markup";
  EXPECT_EQ(dom.find("<b>CI"), std::string::npos) << "node text became markup";

  // Takes one picture with a fresh profile and returns the file's bytes. A failed run is recorded
  // without ending the test, and the assertions on the image size then stop it.
  auto screenshot = [&](const std::string& what, const std::string& name) {
    const auto png = dir.path() / name;
    auto args = chromium_args(dir.path() / ("profile-" + name));
    args.insert(args.end(),
                {"--window-size=1280,900", "--hide-scrollbars", "--screenshot=" + png.string(), what});
    Process shot(args, browser_env(dir.path()));
    EXPECT_EQ(shot.wait(60s), 0) << shot.err();
    return read_file(png);
  };
  const std::string page_png = screenshot(url, "page.png");
  const std::string blank_png = screenshot("about:blank", "blank.png");
  ASSERT_EQ(png_size(page_png), (std::pair<std::uint32_t, std::uint32_t>{1280, 900}));
  ASSERT_TRUE(png_size(blank_png));
  // A page of tables and text compresses far worse than an empty white one.
  EXPECT_GT(page_png.size(), 3 * blank_png.size()) << page_png.size() << " vs blank " << blank_png.size();
}

// Follows the page's actions from click to database: a Node.js script drives Chromium and prints
// what it saw as JSON, and the test compares that with the records in the store.
TEST(CoordinatorPageInChromium, ATeamLeadReleasesAcknowledgesAndResolvesFromThePage) {
  if (!std::filesystem::exists(VREK_INTEROP_NODE)) GTEST_SKIP() << "no Node.js at " << VREK_INTEROP_NODE;
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  const auto client = c.client();
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-alpha"));
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, "escalated", escalation("The build is stuck", 10, "agent-alpha")));

  // The script receives the directory for its screenshots, the page's address and then the
  // complete browser command line, so the browser runs with the same flags as in the test above.
  std::vector<std::string> args = {VREK_INTEROP_NODE, VREK_PAGE_ACTIONS_SCRIPT, dir.path().string(),
                                   c.base_url() + "/"};
  const auto browser = chromium_args(dir.path() / "profile-actions");
  args.insert(args.end(), browser.begin(), browser.end());
  Process run(args, browser_env(dir.path()));
  ASSERT_EQ(run.wait(120s), 0) << run.out() << run.err();
  // With these arguments the parser returns a discarded value for bad input instead of throwing,
  // so the next assertion can print the raw output.
  const auto seen = json::Value::parse(run.out(), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << run.out();

  // Before: the claim's and the escalation's rows and their three buttons are drawn on screen,
  // and the task links to its issue.
  int rows = 0;
  std::set<std::string> buttons;
  for (const auto& box : seen["before"]["boxes"]) {
    EXPECT_GT(box["w"].get<double>(), 0) << box.dump();
    EXPECT_GT(box["h"].get<double>(), 0) << box.dump();
    // Only the top edge is compared with the screenshot's height of 1000, so a box may begin near
    // the bottom and extend past it.
    EXPECT_LT(box["top"].get<double>(), 1000) << "within the screenshot: " << box.dump();
    if (box["tag"] == "TR") ++rows;
    if (box["tag"] == "A") buttons.insert(box["text"].get<std::string>());
  }
  EXPECT_EQ(rows, 4) << "a heading and a row in each table";
  EXPECT_EQ(buttons, (std::set<std::string>{"Release", "Acknowledge", "Resolve"}));
  EXPECT_EQ(seen["Release"], "Release the claim of task #7 in project 3? Another agent may then claim it.");
  const std::string before_png = read_file(dir.path() / "before.png");
  ASSERT_EQ(png_size(before_png), (std::pair<std::uint32_t, std::uint32_t>{1400, 1000}));

  // After: each confirmed action reached the database, with who did it.
  auto claims = c.store().standing_claims(10);
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->empty()) << "released";
  auto escalations = c.store().escalations(10);
  ASSERT_TRUE(escalations);
  ASSERT_EQ(escalations->size(), 1u);
  // A time of 0 stands for not done yet, so any other value shows that the action was recorded.
  EXPECT_NE(escalations->front().acknowledged_at, 0);
  EXPECT_NE(escalations->front().resolved_at, 0);
  EXPECT_EQ(escalations->front().resolved_by, "page from 127.0.0.1");
  const std::string after = seen["after"]["text"].get<std::string>();
  EXPECT_NE(after.find("resolved by page from 127.0.0.1"), std::string::npos) << after;
  EXPECT_NE(after.find("No task is claimed."), std::string::npos) << after;
  // With the claim released and the escalation resolved, nothing is left to act on, so the page
  // must offer no button.
  EXPECT_TRUE(seen["after"]["buttons"].empty()) << seen["after"]["buttons"].dump();
}

// Opens the confirmation page as a browser would, takes the token out of its form, and posts that
// form with different tokens and Origin headers.
TEST(CoordinatorPageActions, AFormWithoutTheTokenOrFromAnotherSiteIsRefused) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  ASSERT_TRUE(c.client().ClaimTask(kBg, 3, 7, "agent-alpha"));
  httplib::Client page("127.0.0.1", c.port());
  auto confirm = page.Get("/confirm?action=release&project=3&task=7");
  ASSERT_TRUE(confirm);
  ASSERT_EQ(confirm->status, 200);
  const std::string marker = "name=\"csrf\" value=\"";
  const auto at = confirm->body.find(marker);
  ASSERT_NE(at, std::string::npos) << confirm->body;
  // The token is the 64 characters after the marker. The wrong token in the cases has the same
  // length, so it has to be refused for its content.
  const std::string token = confirm->body.substr(at + marker.size(), 64);
  const std::string form = "action=release&project=3&task=7&csrf=";
  struct Case {
    const char* name;
    std::string body;
    httplib::Headers headers;
    int want;
  };
  const std::string host = "127.0.0.1:" + std::to_string(c.port());
  // The accepted case must come last, because it releases the only claim and the refused ones
  // check that the claim still stands. It sends the same token as the two refused origins before
  // it, so a refusal does not use the token up.
  const std::vector<Case> cases = {
      {"no token", "action=release&project=3&task=7", {}, 403},
      {"a wrong token", form + std::string(64, 'a'), {}, 403},
      {"another site's origin", form + token, {{"Origin", "http://attacker.example"}}, 403},
      {"an opaque origin", form + token, {{"Origin", "null"}}, 403},
      {"the token from this origin", form + token, {{"Origin", "http://" + host}}, 303},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = page.Post("/action", k.headers, k.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.want);
    auto claims = c.store().standing_claims(10);
    ASSERT_TRUE(claims);
    // Ties the status to its effect: the claim is gone exactly when the answer is the 303
    // redirect, and a 403 leaves it in place.
    EXPECT_EQ(claims->empty(), k.want == 303);
  }
}

}  // namespace
}  // namespace vrek::coordinator::test
