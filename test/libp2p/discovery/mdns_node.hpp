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
    auto found = found_;
    auto h = host_.host();
    service_ = host_.run([&] {
      return mdns::Service::create(
          h, service, [found](mdns::PeerInfo p) { found->add(std::move(p)); }, options);
    });
  }
  ~MdnsNode() { close(); }

  core::Status start() {
    return host_.run([&] { return service_->start(); });
  }
  // A new service (new instance name) for the same host, started.
  core::Status restart(std::string service = "vrek-peer-discovery.local") {
    close();
    auto found = found_;
    auto h = host_.host();
    service_ = host_.run([&] {
      return mdns::Service::create(h, service, [found](mdns::PeerInfo p) { found->add(std::move(p)); });
    });
    return start();
  }
  void close() {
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
  NetnsHost host_;
  std::shared_ptr<FoundPeers> found_;
  std::shared_ptr<mdns::Service> service_;
};

}  // namespace vrek::testing

namespace vrek::testing {

// A bare UDP socket on port 5353 inside a namespace, joined to the IPv4 (or IPv6) group on
// eth0: a scripted or hostile peer that sends whatever the test builds and counts what the
// link carries.
class RawMdns {
 public:
  explicit RawMdns(const std::string& ns, bool ip6 = false);
  ~RawMdns();
  RawMdns(const RawMdns&) = delete;
  RawMdns& operator=(const RawMdns&) = delete;

  bool ok() const noexcept { return fd_ >= 0; }
  bool send_bytes(core::ByteSpan packet);
  bool send(const mdns::Message& m);
  // Sends from an ephemeral port (a one-shot querier), to the group.
  bool send_from_other_port(const mdns::Message& m);

  struct Received {
    std::size_t packets = 0;
    std::size_t bytes = 0;
    std::vector<mdns::Message> messages;  // those that decode
  };
  // Everything that arrives during `d` (on the ephemeral port's socket with `other_port`).
  Received receive_for(std::chrono::milliseconds d, bool other_port = false);

 private:
  bool ip6_;
  int fd_ = -1;
  int other_fd_ = -1;
  unsigned ifindex_ = 0;
};

}  // namespace vrek::testing

namespace vrek::testing {

// A response as a libp2p peer would send it: PTR <service> -> <label>.<service> and a TXT
// record of "dnsaddr=<addr>/p2p/<id>" strings.
mdns::Message fake_announcement(const std::string& service, const std::string& label,
                                const libp2p::crypto::PeerId& id, const std::vector<std::string>& addrs,
                                std::uint32_t ttl = 120);
libp2p::crypto::PeerId random_peer_id();

}  // namespace vrek::testing
