// peer_discovery/mdns.cpp: the found-peer hand-off, the connect loop, start-up and close.
#include "peer_discovery/mdns.hpp"

#include "core/output.hpp"

namespace vrek::peer_discovery {

namespace host = libp2p::host;
namespace mdns = libp2p::discovery::mdns;

bool PeerQueue::try_push(PeerAddrInfo info) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(info));
  }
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
  std::string id = pi.id.short_text();
  if (peersChan.try_push(std::move(pi))) return;
  core::printf("⚠️ Discovery channel full, skipping peer {}\n", id);
}

void MDNSDiscovery::handleDiscoveredPeers() {
  for (;;) {
    auto pi = notifee->peersChan.pop(ctx);
    if (!pi) return;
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
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  cancel();
  // The service lives on the io thread: closed and released there. (An io thread that no
  // longer runs has stopped the service's work already.)
  (void)host::blocking::run(host, [this](host::Host&) {
    service->close();
    service.reset();
  });
  if (loop_.joinable()) loop_.join();
  return {};
}

MDNSDiscovery::~MDNSDiscovery() {
  // Dropped without Close (a start-up that failed further on): close now, while the io
  // thread still runs, so that neither the loop nor the service outlives the record.
  if (service) (void)Close();
  cancel();
  if (loop_.joinable()) loop_.join();
}

core::Result<std::shared_ptr<MDNSDiscovery>> NewMDNSDiscovery(const core::Context& ctx,
                                                              std::shared_ptr<host::Host> host,
                                                              const std::string& serviceTag) {
  core::CancellableContext derived = core::WithCancel(ctx);
  auto notifee = std::make_shared<mdnsNotifee>(host, derived.ctx);
  std::string tag = serviceTag.empty() ? std::string(kDefaultServiceTag) : serviceTag;
  auto created = host::blocking::run(host, [&](host::Host&) {
    return mdns::Service::create(host, mdns::service_name_for(tag),
                                 [notifee](PeerAddrInfo pi) { notifee->HandlePeerFound(std::move(pi)); });
  });
  if (!created) {
    derived.cancel();
    return std::unexpected(core::Error::wrap("failed to start mDNS service", std::move(created).error()));
  }
  auto d = std::make_shared<MDNSDiscovery>(MDNSDiscovery::Private{});
  d->host = host;
  d->service = std::move(*created);
  d->notifee = notifee;
  d->ctx = derived.ctx;
  d->cancel = std::move(derived.cancel);
  d->serviceTag = tag;
  // A call that could not reach the io thread is a start-up failure as well.
  auto started = host::blocking::run(host, [&](host::Host&) { return d->service->start(); });
  core::Status status =
      started ? std::move(*started) : core::Status(std::unexpected(std::move(started).error()));
  if (!status) {
    d->cancel();
    (void)host::blocking::run(host, [&](host::Host&) {
      d->service->close();
      d->service.reset();
    });
    return std::unexpected(core::Error::wrap("failed to start mDNS service", std::move(status).error()));
  }
  MDNSDiscovery* raw = d.get();
  d->loop_ = std::thread([raw] { raw->handleDiscoveredPeers(); });
  core::printf("🔍 mDNS Discovery started with service tag: {}\n", tag);
  return d;
}

}  // namespace vrek::peer_discovery
