// test/e2e/node_env.hpp: the environment of a vrek-node started by a test: nothing it reads
// comes from the machine's own settings, and the coordinator URL points at loopback, where
// nothing listens.
#pragma once

#include <filesystem>
#include <string>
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

}  // namespace vrek::test
