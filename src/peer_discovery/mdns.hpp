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
#include <unordered_map>
#include <functional>

#include "core/context.hpp"
#include "core/error.hpp"
#include "libp2p/discovery/mdns/service.hpp"
#include "libp2p/host/host.hpp"

namespace vrek::peer_discovery {

using PeerAddrInfo = libp2p::discovery::mdns::PeerInfo;

inline constexpr std::string_view kDefaultServiceTag = "vrek-peer-discovery";
inline constexpr std::size_t kPeerQueueCapacity = 10;
inline constexpr std::chrono::seconds kConnectTimeout{10};

// Spaces the attempts to peers that do not answer: after a failed attempt the peer waits 30 s,
// doubling with each further failure up to 10 minutes; an attempt that ran into the time limit
// (an address that accepts and then stalls) sets the same wait on each of its addresses, and a
// peer all of whose addresses wait is not tried either, so that a spoofer's many identities on
// the same stalling addresses cost one attempt, not one each. Pure bookkeeping, on the connect
// loop's thread; at most kMaxEntries peers and as many addresses are remembered (the entry that
// frees first goes when full).
class ConnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFirst = std::chrono::seconds(30);
  static constexpr Clock::duration kMax = std::chrono::minutes(10);
  static constexpr std::size_t kMaxEntries = 1024;

  // True while the peer, or every one of its addresses, waits.
  bool waiting(const PeerAddrInfo& pi, Clock::time_point now) const;
  void failed(const PeerAddrInfo& pi, bool stalled, Clock::time_point now);
  void succeeded(const PeerAddrInfo& pi);

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point until;
  };
  static void add_failure(std::unordered_map<std::string, Entry>& table, const std::string& key,
                          Clock::time_point now);
  std::unordered_map<std::string, Entry> peers_;  // by base58 identity
  std::unordered_map<std::string, Entry> addresses_;  // by address text
};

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
  // Asks the mDNS service to report a peer again at its next answer (a peer dropped at the
  // queue-full line, or one waiting out its backoff). Set and called on the io thread.
  std::function<void(const libp2p::crypto::PeerId&)> report_again;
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
  // From the connect loop: the service reports `peer` again at its next answer.
  void ask_again(const libp2p::crypto::PeerId& peer);

  std::shared_ptr<libp2p::host::Host> host;
  std::shared_ptr<libp2p::discovery::mdns::Service> service;
  std::shared_ptr<mdnsNotifee> notifee;
  core::Context ctx = core::Context::Background();
  core::CancelFunc cancel;
  std::string serviceTag;
  ConnectBackoff backoff_;  // the connect loop's own
  // The host's disconnect notices: a peer whose last connection closed is reported again at
  // its next answer, so that discovery dials it again (its record alone would not say so).
  libp2p::host::SubscriptionId lost_subscription_ = 0;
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
