// test/config/config_test.cpp: defaults, the loading order, environment, validation, the
// token file and file-system edge cases.
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "fixtures.hpp"

namespace vrek::config {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

// Each test starts with none of the configuration's variables set and HOME in a scratch
// directory, so that the default token file is under the test's control.
class ConfigTest : public ::testing::Test {
 protected:
  // The body runs after env_ has been built, so the scratch HOME is set while the guard is already
  // in place. HOME is among the guarded names, which is why the test of empty values has to step
  // over it.
  ConfigTest() : env_(testing::config_env_names()) { EnvGuard::set("HOME", dir_.path().string()); }

  std::string default_token_path() const { return dir_.file("AI/secrets/passwords_and_tokens/gh-token"); }
  // Puts a token file where the default configuration looks for it. Validation requires that file,
  // so a test that expects a default load to succeed calls this first or sets
  // VREK_GITHUB_TOKEN_FILE.
  void create_default_token(const std::string& content = "tok\n") const {
    dir_.write("AI/secrets/passwords_and_tokens/gh-token", content);
  }

  // Declared before env_, so it is built first and destroyed last: the directory exists when HOME
  // is pointed at it and is still there while the guard is being undone.
  TempDir dir_;

 private:
  EnvGuard env_;
};

// Compares the whole record, so fields not named here, such as MetricsAddr and Operations, are
// held to their initial values as well. The braces fill fields by position, so reordering a
// struct's members changes what these lines mean.
TEST_F(ConfigTest, DefaultRecordHoldsEveryBuiltInValue) {
  Config want;
  want.TolmAPI = {"https://tolm.example.com", "", 30s, 3};
  want.Agent = {
      "", {"general", "reasoning", "task-coordination"}, 30s, 3, {"phi3", "llama3.1"}, "general_developer"};
  want.GitHub = {default_token_path(), "Vrek-P2P-Agent/1.0", 30s, true};
  want.P2P = {"vrek-peer-discovery",
              "vrek/coordination/v1",
              "corvelle/meta-discussion/v1",
              10s,
              "https://automation.example.com/webhook-test/human-escalation",
              {"stuck", "help", "human", "escalate", "clarification needed", "manual intervention"},
              10};
  want.Logging = {"info", "text", "stdout", false};
  EXPECT_EQ(getDefaultConfig(), want);
}

// Plain concatenation would give a double slash in both cases, after "/home/op/" and after the
// root directory.
TEST_F(ConfigTest, DefaultTokenFileJoinsTheHomeDirectoryWithOneSlash) {
  EnvGuard::set("HOME", "/home/op/");
  EXPECT_EQ(getDefaultConfig().GitHub.TokenFile, "/home/op/AI/secrets/passwords_and_tokens/gh-token");
  EnvGuard::set("HOME", "/");
  EXPECT_EQ(getDefaultConfig().GitHub.TokenFile, "/AI/secrets/passwords_and_tokens/gh-token");
}

// An empty HOME has to behave like an unset one; taken literally it would put the token file
// directly under the root.
TEST_F(ConfigTest, DefaultTokenFileFallsBackToThePasswordEntryWithoutHome) {
  for (const bool set_empty : {false, true}) {
    SCOPED_TRACE(set_empty ? "HOME empty" : "HOME unset");
    if (set_empty) {
      EnvGuard::set("HOME", "");
    } else {
      ::unsetenv("HOME");
    }
    // The home directory found this way depends on the account that runs the test, so only the
    // leading slash and the fixed tail can be checked.
    const std::string path = getDefaultConfig().GitHub.TokenFile;
    EXPECT_TRUE(path.starts_with("/")) << path;
    EXPECT_TRUE(path.ends_with("/AI/secrets/passwords_and_tokens/gh-token")) << path;
  }
}

// Guards against lists shared between records: adding to one and clearing another in `a` must
// leave the built-in 3 capabilities and 6 keywords in a record built afterwards.
TEST_F(ConfigTest, EveryCallBuildsRecordsWithListsOfTheirOwn) {
  Config a = getDefaultConfig();
  a.Agent.Capabilities.push_back("extra");
  a.P2P.EscalationKeywords.clear();
  const Config b = getDefaultConfig();
  EXPECT_EQ(b.Agent.Capabilities.size(), 3u);
  EXPECT_EQ(b.P2P.EscalationKeywords.size(), 6u);
}

// The scratch HOME holds no token file, so the built-in defaults alone do not validate. The full
// text is the wrapper's message, a colon and the cause's text, and the cause can also be read by
// itself.
TEST_F(ConfigTest, WithoutTokenFileTheDefaultLoadFailsValidation) {
  auto loaded = LoadConfig("");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(),
            "invalid configuration: github token file does not exist: " + default_token_path());
  ASSERT_NE(loaded.error().cause(), nullptr);
  EXPECT_EQ(loaded.error().cause()->text(), "github token file does not exist: " + default_token_path());
}

TEST_F(ConfigTest, WithTokenFileTheDefaultLoadGivesTheDefaults) {
  create_default_token();
  auto loaded = LoadConfig("");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, getDefaultConfig());
}

// A path that names nothing is no error, and the environment is still applied after it, as the
// changed agent ID shows.
TEST_F(ConfigTest, MissingConfigFileIsPassedOver) {
  create_default_token();
  EnvGuard::set("VREK_AGENT_ID", "from-env");
  auto loaded = LoadConfig(dir_.file("absent.yaml"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  Config want = getDefaultConfig();
  want.Agent.ID = "from-env";
  EXPECT_EQ(*loaded, want);
}

// Each case states its effect as an edit to the default record. Comparing whole records then shows
// both that the variable arrived unchanged and that no other field moved.
TEST_F(ConfigTest, EnvironmentOverridesEachFieldVerbatim) {
  struct Case {
    std::string var;
    std::string value;
    std::function<void(Config&)> want;
  };
  const Case cases[] = {
      {"VREK_TOLM_API_URL", "http://127.0.0.1:9",
       [](Config& c) { c.TolmAPI.BaseURL = "http://127.0.0.1:9"; }},
      {"VREK_TOLM_API_KEY", " key ", [](Config& c) { c.TolmAPI.APIKey = " key "; }},
      {"VREK_AGENT_ID", "anvil-1", [](Config& c) { c.Agent.ID = "anvil-1"; }},
      {"VREK_AGENT_CAPABILITIES", "a,b",
       [](Config& c) {
         c.Agent.Capabilities = {"a", "b"};
       }},
      {"VREK_AGENT_CAPABILITIES", "a, b, c",
       [](Config& c) {
         // The list is split at commas and not trimmed, so the blanks stay part of the names.
         c.Agent.Capabilities = {"a", " b", " c"};
       }},
      {"VREK_AGENT_CAPABILITIES", ",",
       [](Config& c) {
         // One comma separates two empty names. The list has two entries, so it also passes the
         // check for an empty list.
         c.Agent.Capabilities = {"", ""};
       }},
      {"VREK_AGENT_CAPABILITIES", "solo", [](Config& c) { c.Agent.Capabilities = {"solo"}; }},
      {"VREK_AGENT_SPECIALIZATION", "tester", [](Config& c) { c.Agent.Specialization = "tester"; }},
      {"VREK_ESCALATION_WEBHOOK", "https://h.test/x",
       [](Config& c) { c.P2P.EscalationWebhook = "https://h.test/x"; }},
      {"VREK_LOG_LEVEL", "DEBUG", [](Config& c) { c.Logging.Level = "DEBUG"; }},
      {"VREK_LOG_LEVEL", "caf\xC3\xA9\xFF", [](Config& c) { c.Logging.Level = "caf\xC3\xA9\xFF"; }},
      {"VREK_METRICS_ADDR", "[::1]:9464", [](Config& c) { c.MetricsAddr = "[::1]:9464"; }},
  };
  create_default_token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    // Guards the variable for one round only, so its value is gone before the next case. A
    // capability list left over from one case would otherwise break the comparison in the next.
    EnvGuard scoped({c.var});
    EnvGuard::set(c.var, c.value);
    auto loaded = LoadConfig("");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    Config want = getDefaultConfig();
    c.want(want);
    EXPECT_EQ(*loaded, want);
  }
}

// Sets the variables to empty all at once and expects the plain defaults, so an empty value counts
// as unset and cannot be used to blank a field.
TEST_F(ConfigTest, EmptyEnvironmentValuesNeverClearAField) {
  create_default_token();
  for (const auto& name : testing::config_env_names()) {
    // HOME is left alone because the default token path is built from it; emptying it would lead
    // away from the token file just created.
    if (name != "HOME") EnvGuard::set(name, "");
  }
  auto loaded = LoadConfig("");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, getDefaultConfig());
  EXPECT_EQ(loaded->Agent.ID, "");
}

// The two operator switches: off by default, on and off in the usual spellings, and a
// value that is neither a fatal error naming the variable (a mistyped dry run must not
// silently claim real issues).
TEST_F(ConfigTest, OperatorSwitchesAreBooleansOrFail) {
  create_default_token();
  EXPECT_EQ(LoadConfig("")->Operations, OperationsConfig{});
  struct Case {
    std::string var;
    std::string value;
    std::optional<OperationsConfig> want;  // none: the load fails
  };
  // The two flags are the dry run and the plan comment, in that order. The failing values show
  // that nothing is trimmed (" 1") and that other words for yes are not taken.
  const Case cases[] = {
      {"VREK_DRY_RUN", "1", OperationsConfig{true, false}},
      {"VREK_DRY_RUN", "TRUE", OperationsConfig{true, false}},
      {"VREK_DRY_RUN", "0", OperationsConfig{false, false}},
      {"VREK_DRY_RUN", "false", OperationsConfig{false, false}},
      {"VREK_GITHUB_PLAN_COMMENT", "t", OperationsConfig{false, true}},
      {"VREK_GITHUB_PLAN_COMMENT", "F", OperationsConfig{false, false}},
      {"VREK_DRY_RUN", "ture", std::nullopt},
      {"VREK_DRY_RUN", " 1", std::nullopt},
      {"VREK_GITHUB_PLAN_COMMENT", "yes", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    EnvGuard scoped({c.var});
    EnvGuard::set(c.var, c.value);
    auto loaded = LoadConfig("");
    if (!c.want) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().text(),
                "invalid configuration: " + c.var + " must be 1, true, 0 or false, not \"" + c.value + "\"");
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(loaded->Operations, *c.want);
    // With the switches reset, the rest of the record must equal the defaults, so a switch changes
    // nothing but itself.
    Config rest = *loaded;
    rest.Operations = {};
    EXPECT_EQ(rest, getDefaultConfig());
  }
}

TEST_F(ConfigTest, PersistenceSettingsComeFromTheEnvironmentOrFailNamingTheVariable) {
  create_default_token();
  EXPECT_EQ(LoadConfig("")->Persistence, PersistenceConfig{});
  {
    EnvGuard scoped(
        {"VREK_IDENTITY_FILE", "VREK_STATE_DIR", "VREK_RELEASE_ON_EXIT", "VREK_CLAIM_RENEW_INTERVAL"});
    EnvGuard::set("VREK_IDENTITY_FILE", "/k/key");
    EnvGuard::set("VREK_STATE_DIR", "/k/state");
    EnvGuard::set("VREK_RELEASE_ON_EXIT", "true");
    EnvGuard::set("VREK_CLAIM_RENEW_INTERVAL", "1m30s");
    auto loaded = LoadConfig("");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(loaded->Persistence, (PersistenceConfig{"/k/key", "/k/state", true, std::chrono::seconds(90)}));
  }
  for (const std::string bad : {"0s", "-1m", "soon"}) {
    SCOPED_TRACE(bad);
    EnvGuard scoped({"VREK_CLAIM_RENEW_INTERVAL"});
    EnvGuard::set("VREK_CLAIM_RENEW_INTERVAL", bad);
    auto loaded = LoadConfig("");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(
        loaded.error().text(),
        "invalid configuration: VREK_CLAIM_RENEW_INTERVAL must be a positive duration, not \"" + bad + "\"");
  }
  // The smallest positive period is taken.
  EnvGuard scoped({"VREK_CLAIM_RENEW_INTERVAL"});
  EnvGuard::set("VREK_CLAIM_RENEW_INTERVAL", "1ns");
  EXPECT_EQ(LoadConfig("")->Persistence.ClaimRenewInterval, std::chrono::nanoseconds(1));
}

TEST(ConfigSecrets, TheKeyAndEveryURLPasswordAreSecrets) {
  Config c;
  c.TolmAPI.APIKey = "k3y";
  c.TolmAPI.BaseURL = "https://user:pa:ss@tolm.example:8443/api?x=@y";
  c.P2P.EscalationWebhook = "https://hooks.example/p@th";  // an '@' in the path is no user
  EXPECT_EQ(secrets_of(c), (std::vector<std::string>{"k3y", "pa:ss"}));
  c = Config{};
  c.TolmAPI.BaseURL = "http://onlyuser@host";
  c.P2P.EscalationWebhook = "http://u:w3bh00k@host/";
  EXPECT_EQ(secrets_of(c), (std::vector<std::string>{"w3bh00k"}));
}

// The default token file is not created here, so the second load can succeed only if the variable
// really replaced the default path.
TEST_F(ConfigTest, TokenFileVariableIsCheckedByValidation) {
  EnvGuard::set("VREK_GITHUB_TOKEN_FILE", dir_.file("elsewhere"));
  auto loaded = LoadConfig("");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(),
            "invalid configuration: github token file does not exist: " + dir_.file("elsewhere"));
  // The same path now exists and the same call passes: the check is made afresh on each load.
  dir_.write("elsewhere", "t");
  loaded = LoadConfig("");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->GitHub.TokenFile, dir_.file("elsewhere"));
}

TEST_F(ConfigTest, EnvironmentRanksAboveFileAboveDefaults) {
  create_default_token();
  // The file's empty capability list replaces the built-in one instead of being taken for a
  // missing key, so the first load fails validation although the defaults have three entries.
  const std::string path = dir_.write("c.yaml",
                                      "tolm_api:\n  base_url: https://file.test\n  api_key: file-key\n"
                                      "agent:\n  capabilities: []\n  poll_interval: 5\n");
  auto loaded = LoadConfig(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "invalid configuration: agent.capabilities cannot be empty");

  // Validation looks at the record after the environment is applied, so one variable is enough to
  // repair what the file left empty. The URL is set in both places to show that the environment
  // wins.
  EnvGuard::set("VREK_AGENT_CAPABILITIES", "x");
  EnvGuard::set("VREK_TOLM_API_URL", "https://env.test");
  loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->TolmAPI.BaseURL, "https://env.test");
  EXPECT_EQ(loaded->TolmAPI.APIKey, "file-key");
  EXPECT_EQ(loaded->Agent.Capabilities, std::vector<std::string>{"x"});
  // A bare number in the file counts nanoseconds, as a Go duration does, so 5 is 5ns and not five
  // seconds.
  EXPECT_EQ(loaded->Agent.PollInterval, 5ns);
  // Neither the file nor the environment names this field, so it keeps the built-in 3.
  EXPECT_EQ(loaded->Agent.MaxTasks, 3);
}

TEST_F(ConfigTest, FileErrorsAreWrappedTwiceWithTheCauseRetrievable) {
  create_default_token();
  const std::string bad = dir_.write("bad.yaml", "agent:\n  id: a\n  max_tasks: abc\n");
  // The length is given because the content begins with a NUL byte, where construction from a
  // plain C string would stop and leave the file empty.
  const std::string binary = dir_.write("bin.yaml", std::string("\x00\x01\x02\xFF\xFE\x7F binary\n", 13));
  const std::string syntax = dir_.write("syntax.yaml", "agent: [1,\n");
  // A directory exists, so it is not passed over like a missing file; it fails when it is read.
  const std::string dir = dir_.file("sub");
  std::filesystem::create_directory(dir);
  struct Case {
    std::string path;
    std::string want_prefix;
    std::string want_middle;
  };
  const Case cases[] = {
      {bad,
       "failed to load config file: failed to parse YAML config: yaml: unmarshal errors:\n"
       "  line 3: cannot unmarshal !!str `abc` into int64",
       "failed to parse YAML config"},
      {binary,
       "failed to load config file: failed to parse YAML config: yaml: ", "failed to parse YAML config"},
      {syntax, "failed to load config file: failed to parse YAML config: yaml: line ",
       "failed to parse YAML config"},
      {dir, "failed to load config file: failed to read config file: read " + dir + ": is a directory",
       "failed to read config file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto loaded = LoadConfig(c.path);
    ASSERT_FALSE(loaded.has_value());
    // Only the start is compared, so the cases for binary and broken syntax leave the rest of the
    // parser's wording open.
    EXPECT_TRUE(loaded.error().text().starts_with(c.want_prefix)) << loaded.error().text();
    // message() gives one layer without its cause, so these checks show the two wrappers apart:
    // the load step outside, the read or parse step within.
    EXPECT_EQ(loaded.error().message(), "failed to load config file");
    ASSERT_NE(loaded.error().cause(), nullptr);
    EXPECT_EQ(loaded.error().cause()->message(), c.want_middle);
  }
}

TEST_F(ConfigTest, OversizedConfigFileFailsWithItsBound) {
  create_default_token();
  // "# " and the line end add three bytes to a filling already at the bound, so the file is just
  // over it. It is one long comment, so size is the only thing that can fail.
  const std::string path = dir_.write("big.yaml", "# " + std::string(kMaxConfigFileBytes, 'x') + "\n");
  auto loaded = LoadConfig(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "failed to load config file: failed to read config file: read " + path +
                                       ": file larger than 1048576 bytes");
  EXPECT_TRUE(loaded.error().is(core::ErrorCode::kResourceExhausted));
}

// An ordinary open of a FIFO for reading waits until someone opens it for writing. Nobody does
// here, so a loader that opened it that way would hang the test; read as empty, it changes no
// field.
TEST_F(ConfigTest, FifoWithoutWriterReadsAsEmptyInsteadOfBlocking) {
  create_default_token();
  const std::string path = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, getDefaultConfig());
}

TEST_F(ConfigTest, UnreadableFileReportsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  create_default_token();
  const std::string path = dir_.write("locked.yaml", "agent: {}\n");
  // The file can still be seen in its directory, so it counts as existing and the failure comes
  // from opening it.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto loaded = LoadConfig(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(),
            "failed to load config file: failed to read config file: open " + path + ": permission denied");

  // Behind a directory without search permission the entry cannot be seen at all: it counts
  // as absent and the file is passed over.
  const std::string closed = dir_.file("closed");
  std::filesystem::create_directory(closed);
  // The content would fail to parse if it were read, so a successful load proves that the file was
  // not opened.
  const std::string hidden = dir_.write("closed/c.yaml", "agent: {max_tasks: abc}\n");
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  EXPECT_FALSE(fileExists(hidden));
  // The outcome is kept and asserted only after the permissions are given back, so a failed
  // assertion cannot leave behind a directory that the cleanup is unable to enter.
  loaded = LoadConfig(hidden);
  ::chmod(closed.c_str(), 0700);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
}

// The ID stands before the bad number and is valid by itself, so a loader that wrote fields as it
// met them would leave "changed" in the record.
TEST_F(ConfigTest, LoadFromFileLeavesTheRecordUnchangedOnError) {
  Config c = getDefaultConfig();
  const std::string path = dir_.write("half.yaml", "agent:\n  id: changed\n  max_tasks: abc\n");
  ASSERT_FALSE(loadFromFile(c, path).has_value());
  EXPECT_EQ(c, getDefaultConfig());
  ASSERT_FALSE(loadFromFile(c, dir_.file("absent")).has_value());
  EXPECT_EQ(c, getDefaultConfig());
}

// Unlike LoadConfig, loadFromFile reports a missing file as an error. The second path runs through
// a regular file, which the system reports differently from a missing entry.
TEST_F(ConfigTest, LoadFromFileReportsOsErrorsInGoShape) {
  Config c = getDefaultConfig();
  auto st = loadFromFile(c, dir_.file("absent"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "failed to read config file: open " + dir_.file("absent") + ": no such file or directory");
  EXPECT_TRUE(st.error().is(core::ErrorCode::kNotFound));
  const std::string file = dir_.write("plain", "x");
  st = loadFromFile(c, file + "/below");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "failed to read config file: open " + file + "/below: not a directory");
}

// The cases named "x before y" break two rules at once and expect the message of the earlier one.
// Together they fix the order: base URL, capabilities, poll interval, maximum tasks, token file.
TEST_F(ConfigTest, ValidationReportsTheFirstFailedCheckInOrder) {
  const std::string token = dir_.write("token", "t");
  const std::string token_dir = dir_.file("token-dir");
  std::filesystem::create_directory(token_dir);
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"no base url", [](Config& c) { c.TolmAPI.BaseURL.clear(); }, "tolm_api.base_url is required"},
      {"base url before capabilities",
       [](Config& c) {
         c.TolmAPI.BaseURL.clear();
         c.Agent.Capabilities.clear();
       },
       "tolm_api.base_url is required"},
      {"no capabilities", [](Config& c) { c.Agent.Capabilities.clear(); },
       "agent.capabilities cannot be empty"},
      {"one empty capability counts", [](Config& c) { c.Agent.Capabilities = {""}; }, ""},
      {"zero poll interval", [](Config& c) { c.Agent.PollInterval = 0ns; },
       "agent.poll_interval must be positive"},
      {"negative poll interval", [](Config& c) { c.Agent.PollInterval = -1ns; },
       "agent.poll_interval must be positive"},
      {"one nanosecond", [](Config& c) { c.Agent.PollInterval = 1ns; }, ""},
      {"capabilities before poll interval",
       [](Config& c) {
         c.Agent.Capabilities.clear();
         c.Agent.PollInterval = 0ns;
       },
       "agent.capabilities cannot be empty"},
      {"zero max tasks", [](Config& c) { c.Agent.MaxTasks = 0; }, "agent.max_tasks must be positive"},
      {"negative max tasks", [](Config& c) { c.Agent.MaxTasks = INT64_MIN; },
       "agent.max_tasks must be positive"},
      {"poll interval before max tasks",
       [](Config& c) {
         c.Agent.PollInterval = 0ns;
         c.Agent.MaxTasks = 0;
       },
       "agent.poll_interval must be positive"},
      {"missing token file", [&](Config& c) { c.GitHub.TokenFile = token + "-gone"; },
       "github token file does not exist: " + token + "-gone"},
      {"max tasks before token file",
       [&](Config& c) {
         c.Agent.MaxTasks = 0;
         c.GitHub.TokenFile = token + "-gone";
       },
       "agent.max_tasks must be positive"},
      {"empty token file path passes", [](Config& c) { c.GitHub.TokenFile.clear(); }, ""},
      {"token path naming a directory passes", [&](Config& c) { c.GitHub.TokenFile = token_dir; }, ""},
      {"unchecked fields may hold anything",
       [](Config& c) {
         // None of these values is looked at by validateConfig, so a negative timeout or retry
         // count passes. A check added for one of them has to change this case.
         c.TolmAPI.APIKey.clear();
         c.TolmAPI.Timeout = -1s;
         c.TolmAPI.RetryCount = -5;
         c.Agent.Models.clear();
         c.Agent.Specialization.clear();
         c.P2P = P2PConfig{};
         c.Logging = LoggingConfig{};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = getDefaultConfig();
    // Gives each case a token file that exists, so the edit is the only thing that can make
    // validation fail.
    cfg.GitHub.TokenFile = token;
    c.edit(cfg);
    auto st = validateConfig(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

// Any kind of entry counts, and links are followed: a link to a file exists, while one whose
// target is missing does not.
TEST_F(ConfigTest, FileExistsForAnyKindOfEntry) {
  const std::string file = dir_.write("f", "x");
  const std::string dangling = dir_.file("dangling");
  std::filesystem::create_symlink(dir_.file("nowhere"), dangling);
  const std::string link = dir_.file("link");
  std::filesystem::create_symlink(file, link);
  struct Case {
    std::string path;
    bool want;
  };
  // The odd paths must give false and not an error. The one with a NUL in the middle must not be
  // cut down to "f", and the overlong one is refused by the system because of its length.
  const Case cases[] = {
      {file, true},
      {dir_.path().string(), true},
      {link, true},
      {"/dev/null", true},
      {dir_.file("absent"), false},
      {dangling, false},
      {file + "/below", false},
      {"", false},
      {std::string("f\0x", 3), false},
      {"/" + std::string(5000, 'a'), false},  // longer than PATH_MAX
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileExists(c.path), c.want);
  }
}

// Trimming works on the two ends only, so the space inside "ghp abc" stays. A file that is empty
// or holds nothing but white space gives an empty token and no error.
TEST_F(ConfigTest, GitHubTokenIsTheFileTrimmedOfUnicodeWhiteSpace) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"ghp_abc", "ghp_abc"},
      {"ghp_abc\n", "ghp_abc"},
      {"\n", ""},
      {"", ""},
      {" \t\r\n ", ""},
      {"\r\n  ghp abc \r\n", "ghp abc"},
      {"\xE3\x80\x80ghp\xC2\xA0\xE2\x80\xA8", "ghp"},
      {"\xC2\x85ghp\xE2\x80\x89", "ghp"},
  };
  Config cfg = getDefaultConfig();
  // The path is set once and the file rewritten for each case, so the test also relies on the
  // token being read from disk at each call.
  cfg.GitHub.TokenFile = dir_.file("token");
  for (const auto& c : cases) {
    // Prints the content with its control and non-ASCII bytes escaped, so a failing case can be
    // told from the others in the output.
    SCOPED_TRACE(::testing::PrintToString(c.content));
    dir_.write("token", c.content);
    auto token = cfg.GetGitHubToken();
    ASSERT_TRUE(token.has_value()) << token.error().text();
    EXPECT_EQ(*token, c.want);
  }
}

// An empty path passes validation, so reading the token is where it turns into an error, with a
// message of its own that names no file.
TEST_F(ConfigTest, GitHubTokenErrors) {
  const std::string dir = dir_.file("tokdir");
  std::filesystem::create_directory(dir);
  struct Case {
    std::string token_file;
    std::string want;
  };
  const Case cases[] = {
      {"", "no GitHub token file configured"},
      {dir_.file("absent"),
       "failed to read GitHub token: open " + dir_.file("absent") + ": no such file or directory"},
      {dir, "failed to read GitHub token: read " + dir + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_file);
    Config cfg = getDefaultConfig();
    cfg.GitHub.TokenFile = c.token_file;
    auto token = cfg.GetGitHubToken();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().text(), c.want);
  }
}

// Validation asks only whether the entry exists, so a directory gets through loading. The error
// comes from the token read, and the cause says "read" because opening a directory succeeds and
// reading from it does not.
TEST_F(ConfigTest, TokenDirectoryPassesLoadingButFailsReading) {
  const std::string dir = dir_.file("tokdir");
  std::filesystem::create_directory(dir);
  EnvGuard::set("VREK_GITHUB_TOKEN_FILE", dir);
  auto loaded = LoadConfig("");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  auto token = loaded->GetGitHubToken();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "failed to read GitHub token");
  ASSERT_NE(token.error().cause(), nullptr);
  EXPECT_EQ(token.error().cause()->text(), "read " + dir + ": is a directory");
}

TEST_F(ConfigTest, OversizedTokenFileFails) {
  Config cfg = getDefaultConfig();
  // One byte over the bound, the smallest size that must fail; the test after this one covers the
  // bound itself.
  cfg.GitHub.TokenFile = dir_.write("token", std::string(kMaxTokenFileBytes + 1, 'a'));
  auto token = cfg.GetGitHubToken();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().text(),
            "failed to read GitHub token: read " + cfg.GitHub.TokenFile + ": file larger than 65536 bytes");
}

// The bounds are inclusive. With the test for oversized token files, this pins the limit to the
// byte, so a comparison that is off by one fails in one of the two.
TEST_F(ConfigTest, FileAtExactlyTheBoundIsRead) {
  Config cfg = getDefaultConfig();
  cfg.GitHub.TokenFile = dir_.write("token", std::string(kMaxTokenFileBytes, 'a'));
  auto token = cfg.GetGitHubToken();
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(token->size(), kMaxTokenFileBytes);
  // A configuration file at its bound is read too (a comment-only document).
  Config before = getDefaultConfig();
  Config loaded = before;
  // The hash sign and the line end make up the two bytes taken off, so the file is exactly 1 +
  // 1048574 + 1 = 1048576 bytes long.
  const std::string path = dir_.write("edge.yaml", "#" + std::string(kMaxConfigFileBytes - 2, 'x') + "\n");
  ASSERT_TRUE(loadFromFile(loaded, path).has_value());
  // A document of one comment sets nothing, so a load that read it completely leaves the record as
  // it was.
  EXPECT_EQ(loaded, before);
}

}  // namespace
}  // namespace vrek::config
