// test/config/fixtures.hpp: scratch directories and environment guards for config tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vrek::config::testing {

// A fresh directory from mkdtemp, removed with its content on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vrek-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Restore permissions that a test took away, so that removal can descend.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Writes `content` to `name` under the directory (creating parents) and returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    const std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// Saves the named environment variables, unsets them, and restores them on destruction.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* v = ::getenv(name.c_str());
      saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  static void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every variable the configuration reads, and HOME, which places the default token file.
inline std::vector<std::string> config_env_names() {
  return {"VREK_TOLM_API_URL",
          "VREK_TOLM_API_KEY",
          "VREK_AGENT_ID",
          "VREK_AGENT_CAPABILITIES",
          "VREK_AGENT_SPECIALIZATION",
          "VREK_GITHUB_TOKEN_FILE",
          "VREK_ESCALATION_WEBHOOK",
          "VREK_LOG_LEVEL",
          "VREK_DRY_RUN",
          "VREK_GITHUB_PLAN_COMMENT",
          "VREK_METRICS_ADDR",
          "VREK_IDENTITY_FILE",
          "VREK_STATE_DIR",
          "VREK_RELEASE_ON_EXIT",
          "VREK_CLAIM_RENEW_INTERVAL",
          "HOME"};
}

}  // namespace vrek::config::testing
