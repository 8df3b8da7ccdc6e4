// test/interop/mdns_js_peer.hpp: a js-libp2p peer with @libp2p/mdns (mdns_peer.mjs) inside a
// namespace of a test lab, and the JSON events it prints.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../e2e/process.hpp"
#include "libp2p/crypto/key.hpp"

namespace vrek::testing {

using namespace std::chrono_literals;

class JsPeer {
 public:
  // `dir` holds mdns_peer.mjs and its node_modules.
  JsPeer(const std::string& dir, const std::string& ns, const std::string& service, const std::string& mode,
         std::vector<std::string> env = {})
      : proc_({"ip", "netns", "exec", ns, VREK_INTEROP_NODE, "mdns_peer.mjs", service, mode}, std::move(env), false,
              dir) {}
  ~JsPeer() {
    proc_.close_stdin();
    proc_.wait(5000ms);
  }

  // The first event of `name` (and peer, if given), already seen or within `limit`.
  std::optional<nlohmann::json> event(const std::string& name, const std::string& peer,
                                      std::chrono::milliseconds limit) {
    auto match = [&](const std::string& line) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      return !j.is_discarded() && j.is_object() && j.value("event", "") == name &&
             (peer.empty() || j.value("peer", "") == peer);
    };
    for (const auto& l : proc_.out_lines()) {
      if (match(l)) return nlohmann::json::parse(l);
    }
    auto line = proc_.wait_line(match, limit);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
  }
  std::optional<libp2p::crypto::PeerId> id() {
    auto started = event("started", "", 30s);
    if (!started) return std::nullopt;
    auto id = libp2p::crypto::PeerId::parse(started->value("peerId", ""));
    if (!id) return std::nullopt;
    return *id;
  }
  // The peers named by `name` events so far, after reading output for up to `limit`.
  std::set<std::string> peers_in(const std::string& name, std::chrono::milliseconds limit) {
    proc_.wait_line([](const std::string&) { return false; }, limit);
    std::set<std::string> out;
    for (const auto& l : proc_.out_lines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.is_object() && j.value("event", "") == name) out.insert(j.value("peer", ""));
    }
    return out;
  }
  std::string output() const { return proc_.out() + proc_.err(); }

 private:
  vrek::test::Process proc_;
};

}  // namespace vrek::testing
