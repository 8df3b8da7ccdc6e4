// test/interop/js_gossip.hpp: a js-libp2p gossipsub peer (gossip_peer.mjs) as a child
// process, and our node (host, identify, router) on an io thread, for interop tests and benches.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../e2e/process.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/pubsub/gossipsub.hpp"
#include "libp2p/pubsub/pubsub_fixture.hpp"

namespace vrek::test {

using libp2p::crypto::PeerId;

inline constexpr auto kJsWait = std::chrono::seconds(30);

class JsGossip {
 public:
  // `mode`: "peer" or "bad" (see gossip_peer.mjs).
  explicit JsGossip(const std::string& mode, std::vector<std::string> env = {})
      : proc_({VREK_INTEROP_NODE, "gossip_peer.mjs", mode}, std::move(env), false, VREK_INTEROP_DIR) {
    nlohmann::json started =
        wait_for([](const nlohmann::json& j) { return j.value("event", "") == "started"; });
    if (started.is_null()) throw std::runtime_error("js peer did not start: " + proc_.err());
    auto id = PeerId::parse(started["peerId"].get<std::string>());
    if (!id) throw std::runtime_error("js peer id");
    id_ = *id;
    addr_ = started["addrs"][0].get<std::string>();
  }
  ~JsGossip() {
    proc_.close_stdin();
    proc_.wait(std::chrono::seconds(10));
  }

  const PeerId& id() const { return id_; }
  // The listen address without the /p2p part.
  libp2p::multiaddr::Multiaddr address() const {
    auto a = libp2p::multiaddr::Multiaddr::parse(addr_.substr(0, addr_.find("/p2p/")));
    return a.value_or(libp2p::multiaddr::Multiaddr{});
  }
  void command(const nlohmann::json& cmd) { proc_.write_stdin(cmd.dump() + "\n"); }

  // The first output object (already printed or printed within `limit`) for which `pred` holds;
  // null when none comes.
  nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                          std::chrono::milliseconds limit = kJsWait) {
    auto match = [&](const std::string& line) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      return !j.is_discarded() && j.is_object() && pred(j);
    };
    for (const auto& l : proc_.out_lines())
      if (match(l)) return nlohmann::json::parse(l);
    auto line = proc_.wait_line(match, limit);
    if (!line) return nlohmann::json();
    return nlohmann::json::parse(*line);
  }
  // How many printed objects satisfy `pred`.
  std::size_t count(const std::function<bool(const nlohmann::json&)>& pred) const {
    std::size_t n = 0;
    for (const auto& l : proc_.out_lines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.is_object() && pred(j)) ++n;
    }
    return n;
  }
  std::string output() const { return proc_.out() + proc_.err(); }

 private:
  Process proc_;
  PeerId id_;
  std::string addr_;
};

// Our node: a host with identify (js learns our protocols from it) and a router.
class OurGossipNode {
 public:
  explicit OurGossipNode(libp2p::pubsub::testing::IoThread& io,
                         libp2p::pubsub::GossipSubConfig config = libp2p::pubsub::GossipSubConfig{}) {
    node_.host = libp2p::testing::make_host(io.executor());
    libp2p::host::blocking::call(node_.host, [](libp2p::host::Host& h) {
      libp2p::protocol::identify::Service::install(h.shared_from_this());
      return 0;
    });
    auto r = libp2p::pubsub::GossipSub::create(core::Context::Background(), node_.host, config);
    if (!r) throw std::runtime_error(r.error().text());
    node_.router = *r;
  }
  const std::shared_ptr<libp2p::host::Host>& host() const { return node_.host; }
  libp2p::pubsub::GossipSub& router() { return *node_.router; }
  PeerId id() const { return node_.id(); }
  std::string dial_address() const {
    return libp2p::host::blocking::addresses(node_.host).at(0).to_string() + "/p2p/" + id().to_base58();
  }
  core::Status connect(const JsGossip& js) {
    std::vector<libp2p::multiaddr::Multiaddr> addrs{js.address()};
    return libp2p::host::blocking::connect(node_.host, core::Context::Background(), js.id(), addrs);
  }

 private:
  libp2p::pubsub::testing::Node node_;
};

}  // namespace vrek::test
