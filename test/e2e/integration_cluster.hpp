// test/e2e/integration_cluster.hpp: vrek-node binaries on a LAN of network namespaces, each
// with its own recording stand-ins for Tolm, GitHub and Ollama on its own loopback (Ollama at
// its default 127.0.0.1:11434), an optional js-libp2p peer on the same bridge, and the check
// that every request a stand-in saw is one the node may send, with its headers and body.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/stand_ins.hpp"
#include "libp2p/discovery/netns_lab.hpp"
#include "process.hpp"

namespace vrek::test {

using namespace std::chrono_literals;

inline constexpr const char* kGitHubToken = "ghp_e2eTOKEN0123456789abcdefXYZ";
inline constexpr const char* kTolmKey = "tolm-e2e-key-42";
inline constexpr auto kLineWait = 20s;

// What one node is started with.
struct NodeSettings {
  std::string agent_id;             // empty: the node's short peer ID
  std::string capabilities;         // empty: the defaults
  std::string tolm_key = kTolmKey;  // empty: no key
  // The token file's content; none: the file is a directory (unreadable as a token).
  std::optional<std::string> token = std::string(kGitHubToken) + "\n";
  std::string poll_interval = "300ms";
  std::string sync_interval;     // empty: the default 5 min
  std::vector<std::string> env;  // further NAME=value entries
};

struct ClusterNode {
  int index = 0;
  NodeSettings settings;
  integration::testing::World* world = nullptr;  // in the node's namespace
  std::unique_ptr<Process> process;
  std::string short_id;
  std::string full_id;
  std::string agent_id;  // as the node printed it
  std::chrono::system_clock::time_point started;

  // The complete lines so far, read on first.
  std::vector<std::string> lines();
  // True once a line for which `pred` holds was printed (those read already count).
  bool wait_line(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds limit = kLineWait);
  bool wait_prefix(const std::string& prefix, std::chrono::milliseconds limit = kLineWait);
  std::size_t count_prefix(const std::string& prefix);
  // Index of the first line equal to `line`, or -1.
  long index_of(const std::string& line);
};

// The js-libp2p node of test/interop/mesh_peer.mjs in a namespace of the lab.
class JsPeer {
 public:
  JsPeer(const std::string& ns);
  ~JsPeer();
  bool ok() const { return !id_.empty(); }
  const std::string& id() const { return id_; }
  std::string short_id() const;
  // Publishes `envelope` (as text) on `topic`.
  void publish(const std::string& topic, const std::string& envelope);
  // Waits for a received message for which `pred` holds; messages read before count too.
  std::optional<nlohmann::json> wait_message(const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::milliseconds limit = kLineWait);
  std::vector<nlohmann::json> messages();
  // Waits until `peer` has told its subscription to `topic` (so it is connected, and ours
  // cross at the same time).
  bool wait_subscribed(const std::string& peer, const std::string& topic,
                       std::chrono::milliseconds limit = kLineWait);
  Process& process() { return *process_; }

 private:
  void read_events(std::chrono::milliseconds limit, const std::function<bool()>& done);
  std::unique_ptr<Process> process_;
  std::string id_;
  std::vector<nlohmann::json> events_;
};

// Index of the first of `lines` equal to `line`, or -1.
long index_in(const std::vector<std::string>& lines, const std::string& line);

// Polls `cond` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kLineWait);

// A meta-discussion envelope as a peer writes it.
std::string meta_envelope(const std::string& from, const nlohmann::json& data);

class NodeCluster : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The lab with `hosts` namespaces on one bridge.
  void make_lab(int hosts);
  // The stand-ins of namespace `i`; Tolm lists `repos` (records of stand_ins.hpp).
  integration::testing::World& world_in(int i, std::vector<core::json::Value> repos = {});
  // Starts the node in namespace `i` (its world made first) and reads who it is.
  ClusterNode& start_node(int i, NodeSettings settings = {});
  JsPeer& start_js(int i);
  // Makes GitHub list `issues` of `owner`/`repo` in `world` until one is assigned by an edit
  // (then it is left out and read with the assignee), as GitHub does.
  static void offer_issues(integration::testing::World& world, const std::string& owner,
                           const std::string& repo, std::vector<core::json::Value> issues);
  // Both nodes are connected (either printed its connection to the other), and a moment has
  // passed for their subscriptions to cross.
  static bool wait_connected(ClusterNode& a, ClusterNode& b);

  // Requests of one stand-in of `node` with that method and path.
  static std::vector<RecordedRequest> requests(const RecordingServer& server, const std::string& method,
                                               const std::string& path);
  static std::vector<std::string> prompts(const ClusterNode& node);

  // Every request every stand-in of `node` saw is one the node may send, with its headers
  // and body; no line carries the token or the key. Run by TearDown for every node.
  void expect_requests_as_sent(const ClusterNode& node);

  std::filesystem::path dir_;
  std::unique_ptr<testing::NetnsLab> lab_;
  std::map<int, std::unique_ptr<integration::testing::World>> worlds_;
  std::deque<ClusterNode> nodes_;  // references to its elements stay valid as nodes are added
  std::deque<JsPeer> js_;
};

}  // namespace vrek::test
