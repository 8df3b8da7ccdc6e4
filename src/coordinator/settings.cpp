// coordinator/settings.cpp: settings parsing and the defaults of the data directory.
#include "coordinator/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "coordinator/server.hpp"

namespace vrek::coordinator {
namespace {

using core::ErrorCode;

// Both bounds are inclusive, so 4096 itself passes. The upper one is 64 * 1048576 = 67108864
// bytes.
constexpr std::size_t kMinBodyBytes = 4096;
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// Strict whole-string parse through std::from_chars, which ignores the locale and takes neither
// leading white space nor a plus sign. "80x" stops before the end and is refused, and a value too
// large for T comes back as an error instead of wrapping. A signed T still accepts "-5", so
// callers check the range themselves.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// For " key\n" first is 1 and last is 3, so substr(1, 3) gives "key". Text of white space alone
// returns empty, which callers treat as no key.
std::string trim(std::string text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

core::Error bad_setting(std::string_view name, std::string_view message) {
  return core::Error(ErrorCode::kInvalidArgument, std::string(name) + ": " + std::string(message));
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not end in a null byte, as getenv requires. A
    // variable set to nothing yields an empty string, not nullopt, hence the separate empty checks
    // in the callers.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

core::Result<std::filesystem::path> default_database_path(const Environment& env) {
  // A relative value is passed over without an error and HOME is tried next, so the default never
  // depends on the working directory.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "vrek" / "coordinator.db";
  }
  if (auto home = env("HOME"); home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home) / ".local" / "share" / "vrek" / "coordinator.db";
  }
  return core::fail(ErrorCode::kInvalidArgument,
                    "no data directory: set VREK_COORDINATOR_DB, XDG_DATA_HOME or HOME to an absolute path");
}

core::Result<std::filesystem::path> database_path(const Environment& env) {
  // Unlike the defaults, an explicit path is taken as it stands, relative or not.
  if (auto db = env("VREK_COORDINATOR_DB"); db && !db->empty()) return std::filesystem::path(*db);
  return default_database_path(env);
}

core::Result<ListenAddress> parse_listen_address(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits at index 5 into "[::1]" and "8080", and the host then loses its brackets. Refusing a
  // colon at index 0 also keeps host.front() valid below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return core::fail(ErrorCode::kInvalidArgument,
                      "listen address must be HOST:PORT, not \"" + std::string(text) + "\"");
  }
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      return core::fail(ErrorCode::kInvalidArgument,
                        "listen address has an unclosed [: \"" + std::string(text) + "\"");
    }
    host = host.substr(1, host.size() - 2);
  }
  auto port = parse_number<int>(text.substr(colon + 1));
  // Port 0 is accepted and leaves the choice to the system. An empty port, as in "localhost:",
  // fails in parse_number.
  if (!port || *port < 0 || *port > 65535) {
    return core::fail(ErrorCode::kInvalidArgument,
                      "listen port must be 0 to 65535, not \"" + std::string(text.substr(colon + 1)) + "\"");
  }
  return ListenAddress{std::string(host), *port};
}

// A variable that is set but empty counts as unset throughout, and the first bad value ends the
// load.
core::Result<ServeSettings> load_serve_settings(const Environment& env) {
  ServeSettings s;
  s.max_body_bytes = ServerOptions::kDefaultMaxBodyBytes;
  s.refresh_seconds = 10;
  if (auto v = env("VREK_COORDINATOR_LISTEN"); v && !v->empty()) {
    auto listen = parse_listen_address(*v);
    if (!listen) return core::fail(std::move(listen).error().wrap("VREK_COORDINATOR_LISTEN"));
    s.listen = std::move(*listen);
  }
  auto file = env("VREK_COORDINATOR_API_KEY_FILE");
  auto key = env("VREK_COORDINATOR_API_KEY");
  if (file && !file->empty() && key && !key->empty()) {
    return core::fail(ErrorCode::kInvalidArgument,
                      "set only one of VREK_COORDINATOR_API_KEY_FILE and VREK_COORDINATOR_API_KEY");
  }
  if (file && !file->empty()) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) return core::fail(bad_setting("VREK_COORDINATOR_API_KEY_FILE", "cannot read " + *file));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    s.api_key = trim(std::move(text));
    if (s.api_key.empty())
      return core::fail(bad_setting("VREK_COORDINATOR_API_KEY_FILE", *file + " holds no key"));
  } else if (key && !key->empty()) {
    // A value of white space alone trims to empty and is caught by the check that follows.
    s.api_key = trim(*key);
  }
  if (s.api_key.empty()) {
    return core::fail(
        ErrorCode::kInvalidArgument,
        "an API key is required: set VREK_COORDINATOR_API_KEY_FILE (or VREK_COORDINATOR_API_KEY)");
  }
  if (auto v = env("VREK_COORDINATOR_MAX_BODY_BYTES"); v && !v->empty()) {
    auto n = parse_number<std::size_t>(*v);
    if (!n || *n < kMinBodyBytes || *n > kMaxBodyBytes) {
      return core::fail(bad_setting("VREK_COORDINATOR_MAX_BODY_BYTES",
                                    "must be " + std::to_string(kMinBodyBytes) + " to " +
                                        std::to_string(kMaxBodyBytes) + ", not \"" + *v + "\""));
    }
    s.max_body_bytes = *n;
  }
  if (auto v = env("VREK_COORDINATOR_REFRESH_SECONDS"); v && !v->empty()) {
    auto n = parse_number<int>(*v);
    if (!n || *n < 1 || *n > 3600) {
      return core::fail(
          bad_setting("VREK_COORDINATOR_REFRESH_SECONDS", "must be 1 to 3600, not \"" + *v + "\""));
    }
    s.refresh_seconds = *n;
  }
  // Pairs each variable with the field it fills, so both share one range check. A field keeps its
  // 0 (off) when its variable is unset.
  for (auto [name, into] : {std::pair{"VREK_COORDINATOR_CLAIM_STALE_SECONDS", &s.claim_stale_seconds},
                            std::pair{"VREK_COORDINATOR_CLAIM_EXPIRE_SECONDS", &s.claim_expire_seconds}}) {
    if (auto v = env(name); v && !v->empty()) {
      auto n = parse_number<std::int64_t>(*v);
      if (!n || *n < 0 || *n > kMaxClaimSeconds) {
        return core::fail(bad_setting(name, "must be 0 (off) to " + std::to_string(kMaxClaimSeconds) +
                                                " seconds, not \"" + *v + "\""));
      }
      *into = *n;
    }
  }
  return s;
}

}  // namespace vrek::coordinator
