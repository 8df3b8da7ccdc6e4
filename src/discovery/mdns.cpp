// discovery/mdns.cpp: the found-peer hand-off, the connect loop, start-up and close.
#include "discovery/mdns.hpp"

#include "core/output.hpp"

namespace vrek::discovery {

namespace host = libp2p::host;
namespace mdns = libp2p::discovery::mdns;

bool PeerQueue::try_push(PeerAddrInfo info) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(info));
  }
  // Notifying after the lock is released spares the woken thread from blocking on mu_ straight
  // away.
  cv_.notify_one();
  return true;
}

std::optional<PeerAddrInfo> PeerQueue::pop(const core::Context& ctx) {
  // The registration wakes the wait when the context ends; taking the lock first makes sure
  // the waiter is either before its check or already waiting.
  core::CancelRegistration reg = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ctx.done() || !items_.empty(); });
  // Tested again because the wait also ends when records are present. Once the context is done,
  // records still queued are left unread.
  if (ctx.done()) return std::nullopt;
  PeerAddrInfo info = std::move(items_.front());
  items_.pop_front();
  return info;
}

std::size_t PeerQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void mdnsNotifee::HandlePeerFound(PeerAddrInfo pi) {
  if (ctx.done()) return;
  // Taken before the move, since try_push receives the record by value and it is gone even when
  // the queue is full.
  std::string id = pi.id.short_text();
  if (peersChan.try_push(std::move(pi))) return;
  core::printf("⚠️ Discovery channel full, skipping peer {}\n", id);
}

// Runs on loop_ and handles one peer at a time, so a slow connect lets the queue fill, and
// HandlePeerFound then drops further peers. It ends only when pop returns nothing.
void MDNSDiscovery::handleDiscoveredPeers() {
  for (;;) {
    auto pi = notifee->peersChan.pop(ctx);
    if (!pi) return;
    // The node can come across its own announcement; it must not dial itself.
    if (pi->id == host->id()) continue;
    if (host::blocking::connectedness(host, pi->id) == host::Connectedness::kConnected) continue;
    std::string id = pi->id.short_text();
    core::printf("🤝 Discovered peer {}, attempting connection...\n", id);
    core::CancellableContext attempt = core::WithTimeout(ctx, kConnectTimeout);
    core::Status st = host::blocking::connect(host, attempt.ctx, pi->id, std::move(pi->addrs));
    if (!st) {
      core::printf("❌ Failed to connect to peer {}: {}\n", id, st.error().text());
    } else {
      core::printf("✅ Successfully connected to peer {}\n", id);
    }
    attempt.cancel();
  }
}

core::Status MDNSDiscovery::Close() {
  // Held through the join, so a second concurrent caller returns only after the loop has ended.
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  // Must precede the join: the loop leaves pop only once ctx is done.
  cancel();
  host::blocking::call(host, [this](host::Host&) { service->close(); });
  if (loop_.joinable()) loop_.join();
  return {};
}

MDNSDiscovery::~MDNSDiscovery() {
  // Close may never have run (a start-up that failed later); the loop must not outlive us.
  cancel();
  if (loop_.joinable()) loop_.join();
}

core::Result<std::shared_ptr<MDNSDiscovery>> NewMDNSDiscovery(const core::Context& ctx,
                                                              std::shared_ptr<host::Host> host,
                                                              const std::string& serviceTag) {
  core::CancellableContext derived = core::WithCancel(ctx);
  auto notifee = std::make_shared<mdnsNotifee>(host, derived.ctx);
  std::string tag = serviceTag.empty() ? std::string(kDefaultServiceTag) : serviceTag;
  auto service = host::blocking::call(host, [&](host::Host&) {
    // The callback holds its own reference to the notifee, so late calls stay valid whatever
    // happens to the MDNSDiscovery object.
    return mdns::Service::create(host, mdns::service_name_for(tag),
                                 [notifee](PeerAddrInfo pi) { notifee->HandlePeerFound(std::move(pi)); });
  });
  auto d = std::make_shared<MDNSDiscovery>(MDNSDiscovery::Private{});
  d->host = host;
  d->service = service;
  d->notifee = notifee;
  d->ctx = derived.ctx;
  d->cancel = std::move(derived.cancel);
  d->serviceTag = tag;
  // The loop thread starts only after this succeeds, so the failure path has no thread to join.
  // Peers found in between wait in the queue.
  core::Status started = host::blocking::call(host, [&](host::Host&) { return service->start(); });
  if (!started) {
    d->cancel();
    host::blocking::call(host, [&](host::Host&) { service->close(); });
    return std::unexpected(core::Error::wrap("failed to start mDNS service", std::move(started).error()));
  }
  // A shared_ptr in the thread would keep the object alive from its own loop, and the destructor
  // could not end it. The raw pointer holds because Close and the destructor both join.
  MDNSDiscovery* raw = d.get();
  d->loop_ = std::thread([raw] { raw->handleDiscoveredPeers(); });
  core::printf("🔍 mDNS Discovery started with service tag: {}\n", tag);
  return d;
}

}  // namespace vrek::discovery
