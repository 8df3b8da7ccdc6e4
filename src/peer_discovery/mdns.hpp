// peer_discovery/mdns.hpp: local peer discovery: the host's mDNS service under the node's service
// tag, a bounded hand-off queue of found peers and the one loop that connects to them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "libp2p/discovery/mdns/service.hpp"
#include "libp2p/host/host.hpp"

namespace vrek::peer_discovery {

using PeerAddrInfo = libp2p::discovery::mdns::PeerInfo;

inline constexpr std::string_view kDefaultServiceTag = "vrek-peer-discovery";
inline constexpr std::size_t kPeerQueueCapacity = 10;
inline constexpr std::chrono::seconds kConnectTimeout{10};

// A queue of found peers with a fixed capacity: pushing never waits, popping waits until a
// record or the end of a context. Safe for any number of threads.
class PeerQueue {
 public:
  explicit PeerQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when full.
  bool try_push(PeerAddrInfo info);
  // The oldest record, or nothing once `ctx` is done (checked first).
  std::optional<PeerAddrInfo> pop(const core::Context& ctx);
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PeerAddrInfo> items_;
};

// The callback of the mDNS service; the service runs each call as a handler of its own on the
// io thread, so it must never wait.
class mdnsNotifee {
 public:
  mdnsNotifee(std::shared_ptr<libp2p::host::Host> host, core::Context context)
      : h(std::move(host)), ctx(std::move(context)), peersChan(kPeerQueueCapacity) {}

  void HandlePeerFound(PeerAddrInfo pi);

  std::shared_ptr<libp2p::host::Host> h;
  core::Context ctx;
  PeerQueue peersChan;
};

// Created and started by NewMDNSDiscovery; Close is called at shutdown from the thread that
// created it (never from the io thread), while the host's io thread runs; dropping the record
// without Close closes it the same way. The host is borrowed and outlives it.
class MDNSDiscovery {
 public:
  ~MDNSDiscovery();
  MDNSDiscovery(const MDNSDiscovery&) = delete;
  MDNSDiscovery& operator=(const MDNSDiscovery&) = delete;

  // Cancels the discovery context, withdraws the announcement and stops browsing; the connect
  // loop has ended when it returns. Always succeeds; idempotent.
  core::Status Close();

  struct Private {
    explicit Private() = default;
  };
  explicit MDNSDiscovery(Private) {}

 private:
  friend core::Result<std::shared_ptr<MDNSDiscovery>> NewMDNSDiscovery(
      const core::Context& ctx, std::shared_ptr<libp2p::host::Host> host, const std::string& serviceTag);
  void handleDiscoveredPeers();

  std::shared_ptr<libp2p::host::Host> host;
  std::shared_ptr<libp2p::discovery::mdns::Service> service;
  std::shared_ptr<mdnsNotifee> notifee;
  core::Context ctx = core::Context::Background();
  core::CancelFunc cancel;
  std::string serviceTag;
  std::thread loop_;
  std::mutex close_mu_;
  bool closed_ = false;
};

// Starts discovery under `serviceTag` (empty: "vrek-peer-discovery"), on the service name
// "<tag>.local". Error: "failed to start mDNS service: %w". Call from a thread other than the
// host's io thread.
core::Result<std::shared_ptr<MDNSDiscovery>> NewMDNSDiscovery(const core::Context& ctx,
                                                              std::shared_ptr<libp2p::host::Host> host,
                                                              const std::string& serviceTag);

}  // namespace vrek::peer_discovery
