// config/config.hpp: the node's settings record, its built-in defaults, the YAML file, the
// environment overrides, validation and the GitHub token file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vrek::config {

// Field names are the record's public vocabulary (cfg.Agent.PollInterval and so on), shared
// with the YAML keys and environment variables documented beside each section. A value-built
// record holds the zero value of every field (empty text, empty list, 0, false); the defaults
// come from getDefaultConfig().

// The coordinator service. YAML section `tolm_api`.
struct TolmAPIConfig {
  std::string BaseURL;                  // base_url; VREK_TOLM_API_URL
  std::string APIKey;                   // api_key; VREK_TOLM_API_KEY
  std::chrono::nanoseconds Timeout{0};  // timeout (held, not applied)
  std::int64_t RetryCount = 0;          // retry_count (held, not applied)

  friend bool operator==(const TolmAPIConfig&, const TolmAPIConfig&) = default;
};

// The agent identity and task settings. YAML section `agent`.
struct AgentConfig {
  std::string ID;                            // id; VREK_AGENT_ID
  std::vector<std::string> Capabilities;     // capabilities; VREK_AGENT_CAPABILITIES
  std::chrono::nanoseconds PollInterval{0};  // poll_interval
  std::int64_t MaxTasks = 0;                 // max_tasks
  std::vector<std::string> Models;           // models (held, not applied)
  std::string Specialization;                // specialization; VREK_AGENT_SPECIALIZATION

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// GitHub access. YAML section `github`.
struct GitHubConfig {
  std::string TokenFile;                // token_file; VREK_GITHUB_TOKEN_FILE
  std::string UserAgent;                // user_agent (held, not applied)
  std::chrono::nanoseconds Timeout{0};  // timeout (held, not applied)
  bool RateLimit = false;               // rate_limit (held, not applied)

  friend bool operator==(const GitHubConfig&, const GitHubConfig&) = default;
};

// The mesh and the meta-discussion. YAML section `p2p`. Every field is held, none applied:
// the node uses fixed values of its own for these.
struct P2PConfig {
  std::string ServiceTag;                        // service_tag
  std::string VrekTopic;                         // vrek_topic
  std::string CorvelleTopic;                     // corvelle_topic
  std::chrono::nanoseconds DiscoveryTimeout{0};  // discovery_timeout
  std::string EscalationWebhook;                 // escalation_webhook; VREK_ESCALATION_WEBHOOK
  std::vector<std::string> EscalationKeywords;   // escalation_keywords
  std::int64_t ConversationLimit = 0;            // conversation_limit

  friend bool operator==(const P2PConfig&, const P2PConfig&) = default;
};

// Log output. YAML section `logging`. Held, not applied: lines always go to standard output.
struct LoggingConfig {
  std::string Level;        // level; VREK_LOG_LEVEL
  std::string Format;       // format
  std::string Output;       // output
  bool Structured = false;  // structured

  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// Opt-in operator settings, from the environment only (no YAML keys). Both off by default,
// and with both off the node behaves as it always did.
struct OperationsConfig {
  bool DryRun = false;       // VREK_DRY_RUN: plan and publish, claim and report nothing
  bool PlanComment = false;  // VREK_GITHUB_PLAN_COMMENT: post each plan on its issue

  friend bool operator==(const OperationsConfig&, const OperationsConfig&) = default;
};

// Opt-in settings for running against a real repository across restarts, from the
// environment only. Unset, the node keeps nothing between runs and leaves its claims in place.
struct PersistenceConfig {
  std::string IdentityFile;                        // VREK_IDENTITY_FILE: the node's key, kept
  std::string StateDir;                            // VREK_STATE_DIR: held tasks and conversations
  bool ReleaseOnExit = false;                      // VREK_RELEASE_ON_EXIT: give held tasks up at exit
  std::chrono::nanoseconds ClaimRenewInterval{0};  // VREK_CLAIM_RENEW_INTERVAL: claim again at this period

  friend bool operator==(const PersistenceConfig&, const PersistenceConfig&) = default;
};

// Reaching peers beyond the local link, from the environment only (no YAML keys). Empty: the
// node finds its peers by mDNS alone.
struct ReachConfig {
  // VREK_BOOTSTRAP_PEERS: multiaddresses ending in /p2p/<peer id>, separated by commas
  // (checked when the node starts).
  std::string BootstrapPeers;
  // VREK_RELAY_SERVICE: also serve circuit relay v2 hop, so that peers behind NAT can be
  // reached through this node (1, t, true, 0, f, false).
  bool RelayService = false;
  // VREK_RELAYS: relays to hold a reservation at, as for BootstrapPeers; the node announces
  // its /p2p-circuit address at each in identify while the reservation stands.
  std::string Relays;

  friend bool operator==(const ReachConfig&, const ReachConfig&) = default;
};

// The whole record. A plain value: copies share nothing. It is filled on one thread and read
// afterwards without locking, so every write (loading, identity fill-in, presets) must happen
// before other threads see it.
struct Config {
  TolmAPIConfig TolmAPI;
  AgentConfig Agent;
  GitHubConfig GitHub;
  P2PConfig P2P;
  LoggingConfig Logging;
  OperationsConfig Operations;
  PersistenceConfig Persistence;
  ReachConfig Reach;
  std::string MetricsAddr;  // VREK_METRICS_ADDR: the metrics endpoint's address; none when empty

  // The token in GitHub.TokenFile with surrounding Unicode white space removed. Errors:
  // "no GitHub token file configured", "failed to read GitHub token: <os error>".
  core::Result<std::string> GetGitHubToken() const;

  // Sets Agent.Capabilities to the named preset's list and Agent.Specialization to the name
  // (exact, case-sensitive lookup). On "unknown capability preset: <name>" nothing changes.
  // Defined with the presets in defaults.cpp.
  core::Status ApplyCapabilityPreset(std::string_view presetName);

  friend bool operator==(const Config&, const Config&) = default;
};

// Built-in default of the coordinator base URL: HTTPS, scheme and host only.
inline constexpr std::string_view kDefaultTolmBaseURL = "https://tolm.example.com";
// Built-in default of the escalation webhook.
inline constexpr std::string_view kDefaultEscalationWebhook =
    "https://automation.example.com/webhook-test/human-escalation";
// The default token file, relative to the operator's home directory.
inline constexpr std::string_view kTokenFileUnderHome = "AI/secrets/passwords_and_tokens/gh-token";
// Upper bounds on the files read; larger files (or endless devices) fail to read instead of
// exhausting memory. A YAML document costs the parser about 250 times its size in memory, so
// the configuration bound stays far below what memory could hold.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxTokenFileBytes = std::size_t{64} << 10;

// Defaults, then the file at `configPath` (when not empty and present), then the environment
// (loadFromEnv, then loadOperationsFromEnv), then validation. Errors: "failed to load config file: %w",
// "invalid configuration: %w".
core::Result<Config> LoadConfig(std::string_view configPath);

// A new record holding every built-in default.
Config getDefaultConfig();

// Reads the YAML file at `path` and applies it onto `config`. On error `config` is unchanged.
// Errors: "failed to read config file: %w", "failed to parse YAML config: %w".
core::Status loadFromFile(Config& config, std::string_view path);

// Applies the VREK_* environment variables; unset or empty variables change nothing.
void loadFromEnv(Config& config);

// The operator switches VREK_DRY_RUN, VREK_RELAY_SERVICE and VREK_GITHUB_PLAN_COMMENT: 1, t, true, 0, f, false
// (any letter case); unset or empty changes nothing. Anything else fails, naming the
// variable, rather than guessing what the operator meant.
core::Status loadOperationsFromEnv(Config& config);

// VREK_IDENTITY_FILE, VREK_STATE_DIR, VREK_RELEASE_ON_EXIT (as the operator switches) and
// VREK_CLAIM_RENEW_INTERVAL (a positive duration such as "5m"); unset or empty changes
// nothing, anything malformed fails naming the variable.
core::Status loadPersistenceFromEnv(Config& config);

// The first failed check, in a fixed order (base URL, capabilities, poll interval, max tasks,
// token file, metrics address).
core::Status validateConfig(const Config& config);

// The secrets the record holds, for masking in lines: the coordinator key and the password
// of every URL setting that carries one ("scheme://user:password@host"), as written.
std::vector<std::string> secrets_of(const Config& config);

// True when the file system reports attributes for `path` (following symbolic links),
// whatever kind of entry it names.
bool fileExists(std::string_view path);

}  // namespace vrek::config
