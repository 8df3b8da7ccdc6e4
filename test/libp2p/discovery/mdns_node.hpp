// test/libp2p/discovery/mdns_node.hpp: an mDNS service on a host inside a lab namespace, with
// the peers it reports collected for the test.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libp2p/discovery/mdns/service.hpp"
#include "libp2p/discovery/netns_lab.hpp"

namespace vrek::testing {

namespace mdns = libp2p::discovery::mdns;

// Thread-safe list of reports.
class FoundPeers {
 public:
  void add(mdns::PeerInfo p) {
    std::lock_guard lock(mu_);
    peers_.push_back(std::move(p));
    cv_.notify_all();
  }
  std::size_t count(const libp2p::crypto::PeerId& id) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& p : peers_) n += p.id == id ? 1 : 0;
    return n;
  }
  std::vector<mdns::PeerInfo> all() const {
    std::lock_guard lock(mu_);
    return peers_;
  }
  // Waits until `id` was reported at least `times` times.
  bool wait_for(const libp2p::crypto::PeerId& id, std::chrono::milliseconds limit,
                std::size_t times = 1) const {
    // The predicate counts the stored list, so reports made before this call are included, and
    // repeats of one peer count separately. The result is false if the limit passes with fewer
    // than `times`.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& p : peers_) n += p.id == id ? 1 : 0;
      return n >= times;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<mdns::PeerInfo> peers_;
};

class MdnsNode {
 public:
  explicit MdnsNode(const std::string& ns, std::string service = "vrek-peer-discovery.local",
                    mdns::ServiceOptions options = {},
                    std::vector<std::string> listen = {"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"})
      : host_(ns, std::move(listen)), found_(std::make_shared<FoundPeers>()) {
    if (!host_.ok()) return;
    // The callback shares ownership of the list instead of pointing at the node, so a report that
    // arrives during teardown still has a live list to go to.
    auto found = found_;
    auto h = host_.host();
    service_ = host_.run([&] {
      return mdns::Service::create(
          h, service, [found](mdns::PeerInfo p) { found->add(std::move(p)); }, options);
    });
  }
  ~MdnsNode() { close(); }

  // Call it only when ok() is true, since service_ is null otherwise.
  core::Status start() {
    return host_.run([&] { return service_->start(); });
  }
  void close() {
    // Can run twice, as the destructor calls it again after an explicit close. It needs the io
    // thread, so it has to come before host_ is destroyed.
    if (service_ && host_.ok()) host_.run([&] { service_->close(); });
  }
  mdns::ServiceCounters counters() {
    return host_.run([&] { return service_->counters(); });
  }
  bool ok() const { return host_.ok() && service_ != nullptr; }
  const libp2p::crypto::PeerId& id() const { return host_.host()->id(); }
  std::shared_ptr<libp2p::host::Host> host() const { return host_.host(); }
  NetnsHost& netns_host() { return host_; }
  mdns::Service& service() { return *service_; }
  const FoundPeers& found() const { return *found_; }

 private:
  // Declared first and so destroyed last: service_ and found_ are released while the host still
  // exists.
  NetnsHost host_;
  std::shared_ptr<FoundPeers> found_;
  std::shared_ptr<mdns::Service> service_;
};

}  // namespace vrek::testing
