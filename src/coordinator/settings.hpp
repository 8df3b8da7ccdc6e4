// coordinator/settings.hpp: the coordinator's settings from its environment and command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vrek::coordinator {

// Looks up an environment variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(std::string_view)>;
Environment process_environment();

// $XDG_DATA_HOME/vrek/coordinator.db, else $HOME/.local/share/vrek/coordinator.db; an error
// when neither variable is set to an absolute path.
core::Result<std::filesystem::path> default_database_path(const Environment& env);

// VREK_COORDINATOR_DB, else the default path.
core::Result<std::filesystem::path> database_path(const Environment& env);

struct ListenAddress {
  std::string host;
  int port = 0;
};
// "HOST:PORT" or "[IPv6]:PORT"; port 0..65535.
core::Result<ListenAddress> parse_listen_address(std::string_view text);

struct ServeSettings {
  ListenAddress listen{"127.0.0.1", 8080};
  std::string api_key;
  std::size_t max_body_bytes = 0;
  int refresh_seconds = 0;
  std::int64_t claim_stale_seconds = 0;   // 0: never shown stale
  std::int64_t claim_expire_seconds = 0;  // 0: claims never expire
};

// The longest stale or expiry time accepted: a year.
inline constexpr std::int64_t kMaxClaimSeconds = 366 * 86400;

// VREK_COORDINATOR_LISTEN, VREK_COORDINATOR_API_KEY_FILE or VREK_COORDINATOR_API_KEY (one of
// the two, required), VREK_COORDINATOR_MAX_BODY_BYTES, VREK_COORDINATOR_REFRESH_SECONDS,
// VREK_COORDINATOR_CLAIM_STALE_SECONDS, VREK_COORDINATOR_CLAIM_EXPIRE_SECONDS.
// A key file is read whole; white space around the key is dropped.
core::Result<ServeSettings> load_serve_settings(const Environment& env);

}  // namespace vrek::coordinator
