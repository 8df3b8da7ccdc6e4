// test/e2e/node_env.hpp: the environment of a vrek-node started by a test: nothing it reads
// comes from the machine's own settings, and the coordinator URL points at loopback, where
// nothing listens.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace vrek::test {

// `dir` holds the GitHub token file "gh-token" and serves as HOME; `extra` entries come last
// (NAME=value sets, a bare NAME unsets).
inline std::vector<std::string> node_env(const std::filesystem::path& dir,
                                         std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {"VREK_GITHUB_TOKEN_FILE=" + (dir / "gh-token").string(),
                                  "VREK_TOLM_API_URL=http://127.0.0.1:9",
                                  "VREK_AGENT_ID",
                                  "VREK_AGENT_CAPABILITIES",
                                  "VREK_AGENT_SPECIALIZATION",
                                  "VREK_TOLM_API_KEY",
                                  "HOME=" + dir.string()};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A node's scratch directory under /tmp with an empty "gh-token" (no repository work), removed
// with the object; path() is empty when it could not be made.
class NodeDir {
 public:
  explicit NodeDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    path_ = tmpl;
    std::ofstream(path_ / "gh-token") << "\n";
  }
  ~NodeDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  NodeDir(const NodeDir&) = delete;
  NodeDir& operator=(const NodeDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vrek::test
