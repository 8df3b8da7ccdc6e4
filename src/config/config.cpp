// config/config.cpp: defaults, loading order, environment, validation and the token file.
#include "config/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "config/duration.hpp"
#include "config/file.hpp"
#include "config/metrics_address.hpp"
#include "config/text.hpp"
#include "config/yaml_decode.hpp"

namespace vrek::config {
namespace {

using namespace std::chrono_literals;

// Builds one settings record in layers, where a later layer overrides an earlier one field by
// field: built-in defaults, the YAML file, environment variables, then a check of the result.
// LoadConfig runs the steps in that order and returns at the first error, each level putting its
// own prefix before the message. The steps share nothing but the record passed to them, the
// process environment and the file system. The token itself never enters the record:
// GetGitHubToken reads it from disk on each call.
core::Error invalid_config(std::string message) {
  return core::Error(core::ErrorCode::kInvalidArgument, std::move(message));
}

// `home` joined with a relative path, with one slash between them; an empty home leaves the
// path relative.
std::string join_under(std::string_view home, std::string_view relative) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty()) return std::string(relative);
  std::string out(home);
  // The root "/" is the one home that still ends in a slash here, since the loop above never
  // strips the last character. "/" with "a/b" gives "/a/b", and "/home/u//" gives "/home/u/a/b".
  if (out.back() != '/') out += '/';
  out += relative;
  return out;
}

// The value of an environment variable when it is set and not empty.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// $HOME, else the home directory of the password entry of the real user; empty when neither
// is known.
std::string home_directory() {
  if (const char* home = env_value("HOME")) return home;
  // The entry's strings live in the caller's buffer; grow it while the C library asks for
  // more (ERANGE), up to a bound.
  constexpr std::size_t kMaxPasswdBuffer = std::size_t{1} << 20;
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, hence the fallback. From 16384 the loop
  // tries seven sizes, doubling up to 1048576; a hint above the bound skips the loop and leaves
  // the home unknown.
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
  for (; size <= kMaxPasswdBuffer; size *= 2) {
    std::string buf(size, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE) continue;
    // pw_dir points into buf, so the returned string has to be copied out before buf goes. A zero
    // rc with a null found means that the user has no entry.
    if (rc == 0 && found != nullptr && found->pw_dir != nullptr) return found->pw_dir;
    // A larger buffer cures only ERANGE, so a missing entry or another error ends the search.
    break;
  }
  return {};
}

}  // namespace

Config getDefaultConfig() {
  Config c;
  c.TolmAPI.BaseURL = std::string(kDefaultTolmBaseURL);
  c.TolmAPI.APIKey = "";
  c.TolmAPI.Timeout = 30s;
  c.TolmAPI.RetryCount = 3;

  c.Agent.ID = "";
  c.Agent.Capabilities = {"general", "reasoning", "task-coordination"};
  c.Agent.PollInterval = 30s;
  c.Agent.MaxTasks = 3;
  c.Agent.Models = {"phi3", "llama3.1"};
  c.Agent.Specialization = "general_developer";

  // validateConfig wants a non-empty TokenFile to exist, so LoadConfig fails on this default where
  // the file is absent and no later layer names another.
  c.GitHub.TokenFile = join_under(home_directory(), kTokenFileUnderHome);
  c.GitHub.UserAgent = "Vrek-P2P-Agent/1.0";
  c.GitHub.Timeout = 30s;
  c.GitHub.RateLimit = true;

  c.P2P.ServiceTag = "vrek-peer-discovery";
  c.P2P.VrekTopic = "vrek/coordination/v1";
  c.P2P.CorvelleTopic = "corvelle/meta-discussion/v1";
  c.P2P.DiscoveryTimeout = 10s;
  c.P2P.EscalationWebhook = std::string(kDefaultEscalationWebhook);
  c.P2P.EscalationKeywords = {
      "stuck", "help", "human", "escalate", "clarification needed", "manual intervention"};
  c.P2P.ConversationLimit = 10;

  c.Logging.Level = "info";
  c.Logging.Format = "text";
  c.Logging.Output = "stdout";
  c.Logging.Structured = false;
  return c;
}

core::Result<Config> LoadConfig(std::string_view configPath) {
  Config config = getDefaultConfig();
  if (!configPath.empty() && fileExists(configPath)) {
    if (auto loaded = loadFromFile(config, configPath); !loaded) {
      return core::fail(std::move(loaded).error().wrap("failed to load config file"));
    }
  }
  loadFromEnv(config);
  if (auto ops = loadOperationsFromEnv(config); !ops) {
    return core::fail(std::move(ops).error().wrap("invalid configuration"));
  }
  if (auto kept = loadPersistenceFromEnv(config); !kept) {
    return core::fail(std::move(kept).error().wrap("invalid configuration"));
  }
  if (auto valid = validateConfig(config); !valid) {
    return core::fail(std::move(valid).error().wrap("invalid configuration"));
  }
  return config;
}

core::Status loadFromFile(Config& config, std::string_view path) {
  auto content = read_whole_file(path, kMaxConfigFileBytes);
  if (!content) return core::fail(std::move(content).error().wrap("failed to read config file"));
  // Decoded onto a copy, so that a failed decode leaves the caller's record as it was.
  Config decoded = config;
  if (auto parsed = decode_yaml(*content, decoded); !parsed) {
    return core::fail(std::move(parsed).error().wrap("failed to parse YAML config"));
  }
  config = std::move(decoded);
  return {};
}

void loadFromEnv(Config& config) {
  if (const char* v = env_value("VREK_TOLM_API_URL")) config.TolmAPI.BaseURL = v;
  if (const char* v = env_value("VREK_TOLM_API_KEY")) config.TolmAPI.APIKey = v;
  if (const char* v = env_value("VREK_AGENT_ID")) config.Agent.ID = v;
  if (const char* v = env_value("VREK_AGENT_CAPABILITIES")) config.Agent.Capabilities = split_all(v, ',');
  if (const char* v = env_value("VREK_AGENT_SPECIALIZATION")) config.Agent.Specialization = v;
  if (const char* v = env_value("VREK_GITHUB_TOKEN_FILE")) config.GitHub.TokenFile = v;
  if (const char* v = env_value("VREK_ESCALATION_WEBHOOK")) config.P2P.EscalationWebhook = v;
  if (const char* v = env_value("VREK_LOG_LEVEL")) config.Logging.Level = v;
  if (const char* v = env_value("VREK_METRICS_ADDR")) config.MetricsAddr = v;
  if (const char* v = env_value("VREK_BOOTSTRAP_PEERS")) config.Reach.BootstrapPeers = v;
  if (const char* v = env_value("VREK_RELAYS")) config.Reach.Relays = v;
}

namespace {
core::Status env_flag(const char* name, bool& field) {
  const char* v = env_value(name);
  if (v == nullptr) return {};
  std::string lower(v);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "1" || lower == "t" || lower == "true") {
    field = true;
  } else if (lower == "0" || lower == "f" || lower == "false") {
    field = false;
  } else {
    return core::fail(invalid_config(std::string(name) + " must be 1, true, 0 or false, not \"" + v + "\""));
  }
  return {};
}
}  // namespace

core::Status loadOperationsFromEnv(Config& config) {
  if (auto s = env_flag("VREK_DRY_RUN", config.Operations.DryRun); !s) return s;
  if (auto s = env_flag("VREK_RELAY_SERVICE", config.Reach.RelayService); !s) return s;
  return env_flag("VREK_GITHUB_PLAN_COMMENT", config.Operations.PlanComment);
}

core::Status loadPersistenceFromEnv(Config& config) {
  PersistenceConfig& p = config.Persistence;
  if (const char* v = env_value("VREK_IDENTITY_FILE")) p.IdentityFile = v;
  if (const char* v = env_value("VREK_STATE_DIR")) p.StateDir = v;
  if (auto s = env_flag("VREK_RELEASE_ON_EXIT", p.ReleaseOnExit); !s) return s;
  if (const char* v = env_value("VREK_CLAIM_RENEW_INTERVAL")) {
    auto period = parse_duration(v);
    if (!period || period->count() <= 0) {
      return core::fail(invalid_config(
          std::string("VREK_CLAIM_RENEW_INTERVAL must be a positive duration, not \"") + v + "\""));
    }
    p.ClaimRenewInterval = *period;
  }
  return {};
}

core::Status validateConfig(const Config& config) {
  if (config.TolmAPI.BaseURL.empty()) return core::fail(invalid_config("tolm_api.base_url is required"));
  if (config.Agent.Capabilities.empty()) {
    return core::fail(invalid_config("agent.capabilities cannot be empty"));
  }
  if (config.Agent.PollInterval <= std::chrono::nanoseconds::zero()) {
    return core::fail(invalid_config("agent.poll_interval must be positive"));
  }
  if (config.Agent.MaxTasks <= 0) return core::fail(invalid_config("agent.max_tasks must be positive"));
  // An empty path passes, and GetGitHubToken reports it when a token is asked for. Only existence
  // is tested here, so reading can still fail later.
  if (!config.GitHub.TokenFile.empty() && !fileExists(config.GitHub.TokenFile)) {
    return core::fail(core::ErrorCode::kNotFound,
                      "github token file does not exist: " + config.GitHub.TokenFile);
  }
  // The address is parsed even when empty, but a failure then does not count, because an empty
  // address means no endpoint.
  if (auto a = parse_metrics_address(config.MetricsAddr); !config.MetricsAddr.empty() && !a)
    return core::fail(a.error());
  return {};
}

bool fileExists(std::string_view path) {
  const std::string c_path(path);
  // stat stops at the first NUL, so "a\0b" would be answered for "a"; such a path is refused
  // instead.
  if (c_path.empty() || c_path.find('\0') != std::string::npos) return false;
  struct stat st {};
  // Any stat failure gives false, including a directory on the way that may not be searched.
  return ::stat(c_path.c_str(), &st) == 0;
}

core::Result<std::string> Config::GetGitHubToken() const {
  if (GitHub.TokenFile.empty()) {
    return core::fail(core::ErrorCode::kNotFound, "no GitHub token file configured");
  }
  auto content = read_whole_file(GitHub.TokenFile, kMaxTokenFileBytes);
  if (!content) return core::fail(std::move(content).error().wrap("failed to read GitHub token"));
  // A file holding only white space gives an empty token and no error, so callers have to check
  // for that themselves.
  return std::string(trim_space(*content));
}

namespace {
// The password of "scheme://user:password@host...", empty when the URL holds none.
std::string url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = rest.substr(0, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(userinfo.substr(colon + 1));
}
}  // namespace

std::vector<std::string> secrets_of(const Config& config) {
  std::vector<std::string> out;
  for (std::string secret : {config.TolmAPI.APIKey, url_password(config.TolmAPI.BaseURL),
                             url_password(config.P2P.EscalationWebhook)}) {
    if (!secret.empty()) out.push_back(std::move(secret));
  }
  return out;
}

}  // namespace vrek::config
