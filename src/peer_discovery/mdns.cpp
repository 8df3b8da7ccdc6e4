// peer_discovery/mdns.cpp: the found-peer hand-off, the connect loop, start-up and close.
#include "peer_discovery/mdns.hpp"

#include "core/output.hpp"

namespace vrek::peer_discovery {

namespace host = libp2p::host;
namespace mdns = libp2p::discovery::mdns;

// A full queue refuses the new record and leaves the waiting ones as they are, so the io thread,
// which gets here through HandlePeerFound, is not held up by the connect loop.
bool PeerQueue::try_push(PeerAddrInfo info) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(info));
  }
  cv_.notify_one();
  return true;
}

// The end of ctx wins over a waiting record, so what is still queued at shutdown is left there and
// not dialled.
std::optional<PeerAddrInfo> PeerQueue::pop(const core::Context& ctx) {
  // The registration wakes the wait when the context ends; taking the lock first makes sure
  // the waiter is either before its check or already waiting.
  core::CancelRegistration reg = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  // Locked only after the registration, whose callback takes mu_ itself. Being declared later, the
  // lock is also released before the registration is destroyed.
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

namespace {

std::vector<std::string> addresses_of(const PeerAddrInfo& pi) {
  std::vector<std::string> out;
  out.reserve(pi.addrs.size());
  for (const auto& a : pi.addrs) out.push_back(a.to_string());
  return out;
}

}  // namespace

// Either ground is enough: the peer's own wait, or a wait on every address it gives. One address
// that is unknown or has served its wait lets the peer through, and a record without addresses is
// judged by the peer's entry alone.
bool ConnectBackoff::waiting(const PeerAddrInfo& pi, Clock::time_point now) const {
  if (auto it = peers_.find(pi.id.to_base58()); it != peers_.end() && it->second.until > now) return true;
  const auto addresses = addresses_of(pi);
  if (addresses.empty()) return false;
  for (const auto& a : addresses) {
    auto it = addresses_.find(a);
    if (it == addresses_.end() || it->second.until <= now) return false;
  }
  return true;
}

// Entries stay after their wait is over, so the failure count keeps growing until a success erases
// the entry or a full table evicts it.
void ConnectBackoff::add_failure(std::unordered_map<std::string, Entry>& table, const std::string& key,
                                 Clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end()) {
    if (table.size() >= kMaxEntries) {
      // Linear scan for the wait that ends first, run only when a new key meets a full table. The
      // evicted key starts again at kFirst if it fails later.
      auto first_free = table.begin();
      for (auto e = table.begin(); e != table.end(); ++e) {
        if (e->second.until < first_free->second.until) first_free = e;
      }
      table.erase(first_free);
    }
    it = table.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  Clock::duration wait = kFirst;
  // Doubles once per earlier failure: none gives 30 s, one 60 s, four 480 s, and five 960 s, which
  // the min below cuts to 600 s. Stopping at kMax keeps the product from overflowing however large
  // the count grows.
  for (unsigned i = 0; i < e.failures && wait < kMax; ++i) wait *= 2;
  e.failures += 1;
  e.until = now + std::min(wait, kMax);
}

// A quick failure counts against the identity alone, so another peer at the same address is still
// tried; only a stall marks the addresses.
void ConnectBackoff::failed(const PeerAddrInfo& pi, bool stalled, Clock::time_point now) {
  add_failure(peers_, pi.id.to_base58(), now);
  if (!stalled) return;
  for (const auto& a : addresses_of(pi)) add_failure(addresses_, a, now);
}

// Clearing the addresses also frees other peers that share them.
void ConnectBackoff::succeeded(const PeerAddrInfo& pi) {
  peers_.erase(pi.id.to_base58());
  for (const auto& a : addresses_of(pi)) addresses_.erase(a);
}

void mdnsNotifee::HandlePeerFound(PeerAddrInfo pi) {
  if (ctx.done()) return;
  std::string id = pi.id.short_text();
  libp2p::crypto::PeerId peer = pi.id;
  if (peersChan.try_push(std::move(pi))) return;
  core::printf("⚠️ Discovery channel full, skipping peer {}\n", id);
  if (report_again) report_again(peer);
}

void MDNSDiscovery::handleDiscoveredPeers() {
  for (;;) {
    auto pi = notifee->peersChan.pop(ctx);
    if (!pi) return;
    if (pi->id == host->id()) continue;
    // The peer may have connected while its record sat in the queue.
    if (host::blocking::connectedness(host, pi->id) == host::Connectedness::kConnected) continue;
    if (backoff_.waiting(*pi, std::chrono::steady_clock::now())) {
      // Without a line: it comes back at its next answer, and is tried once its wait is over.
      ask_again(pi->id);
      continue;
    }
    std::string id = pi->id.short_text();
    core::printf("🤝 Discovered peer {}, attempting connection...\n", id);
    core::CancellableContext attempt = core::WithTimeout(ctx, kConnectTimeout);
    core::Status st = host::blocking::connect(host, attempt.ctx, pi->id, pi->addrs);
    if (!st) {
      core::printf("❌ Failed to connect to peer {}: {}\n", id, st.error().text());
      // Ran into the time limit (not the end of discovery): the address accepted and stalled.
      const bool stalled = attempt.ctx.done() && !ctx.done();
      backoff_.failed(*pi, stalled, std::chrono::steady_clock::now());
      ask_again(pi->id);
    } else {
      core::printf("✅ Successfully connected to peer {}\n", id);
      backoff_.succeeded(*pi);
    }
    // Cancelled only after stalled was read: an earlier cancel would make attempt.ctx look done
    // and turn quick failures into stalls.
    attempt.cancel();
  }
}

void MDNSDiscovery::ask_again(const libp2p::crypto::PeerId& peer) {
  (void)host::blocking::run(host, [&](host::Host&) {
    if (notifee->report_again) notifee->report_again(peer);
  });
}

// close_mu_ is held to the end, so a second caller returns only once the first has finished. The
// context is cancelled first to bring the loop out of pop or its current attempt; the join comes
// last.
core::Status MDNSDiscovery::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  cancel();
  // The service lives on the io thread: closed and released there. (An io thread that no
  // longer runs has stopped the service's work already.)
  (void)host::blocking::run(host, [this](host::Host& h) {
    if (lost_subscription_ != 0) h.unsubscribe(lost_subscription_);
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
    auto service = mdns::Service::create(host, mdns::service_name_for(tag), [notifee](PeerAddrInfo pi) {
      notifee->HandlePeerFound(std::move(pi));
    });
    // The service's callback owns the notifee, so a strong pointer back to the service would form
    // a cycle and neither would be freed.
    notifee->report_again = [weak = std::weak_ptr<mdns::Service>(service)](const libp2p::crypto::PeerId& peer) {
      if (auto s = weak.lock()) s->report_again(peer);
    };
    return service;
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
  auto started = host::blocking::run(host, [&](host::Host& h) {
    host::Notifiee lost;
    lost.disconnected = [weak = std::weak_ptr<mdns::Service>(d->service),
                         &h](const std::shared_ptr<host::Connection>& c) {
      auto s = weak.lock();
      // A peer may have several connections; only the loss of the last one calls for a new report.
      if (!s || h.connectedness(c->remote_peer()) == host::Connectedness::kConnected) return;
      s->report_again(c->remote_peer());
    };
    d->lost_subscription_ = h.subscribe(std::move(lost));
    return d->service->start();
  });
  core::Status status =
      started ? std::move(*started) : core::Status(std::unexpected(std::move(started).error()));
  if (!status) {
    // Undoes the start on the io thread. Resetting service also keeps the destructor from running
    // Close again.
    d->cancel();
    (void)host::blocking::run(host, [&](host::Host& h) {
      if (d->lost_subscription_ != 0) h.unsubscribe(d->lost_subscription_);
      d->service->close();
      d->service.reset();
    });
    return std::unexpected(core::Error::wrap("failed to start mDNS service", std::move(status).error()));
  }
  MDNSDiscovery* raw = d.get();
  // Started last, so the error returns above have no thread to join. The pointer is raw because a
  // shared one would let the loop keep its own record alive; the destructor joins before the
  // members go.
  d->loop_ = std::thread([raw] { raw->handleDiscoveredPeers(); });
  core::printf("🔍 mDNS Discovery started with service tag: {}\n", tag);
  return d;
}

}  // namespace vrek::peer_discovery
