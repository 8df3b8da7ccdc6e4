// reach/bootstrap.cpp: the setting's parser and the keep-connected loop of each peer.
#include "reach/bootstrap.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>

#include <algorithm>

#include "core/async.hpp"

namespace vrek::reach {
namespace {

using core::ErrorCode;
namespace host = libp2p::host;

// The result is a view into the caller's text, so it is valid only as long as that text.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Each round cuts one entry off the front of text: "A, ,B" gives A, then a blank that is skipped,
// then B. The first bad entry fails the whole setting, and an empty text gives an empty list.
core::Result<std::vector<BootstrapPeer>> parse_bootstrap_peers(std::string_view text) {
  std::vector<BootstrapPeer> peers;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    auto addr = Multiaddr::parse(entry);
    if (!addr) {
      return core::fail(ErrorCode::kInvalidArgument,
                        fmt::format("bootstrap peer \"{}\": {}", entry, addr.error().text()));
    }
    auto id = addr->peer_id();
    // Having an id is not enough, it must come last: an address that stops at /p2p-circuit names a
    // relay but no peer behind it, and is refused.
    if (!id || addr->components().back().code != libp2p::multiaddr::kP2p) {
      return core::fail(ErrorCode::kInvalidArgument,
                        fmt::format("bootstrap peer \"{}\": the address must end in /p2p/<peer id>", entry));
    }
    // Merges by id in order of first appearance: X at a, Y at b, X at c, X at a gives X with a and
    // c, then Y with b.
    auto same = std::find_if(peers.begin(), peers.end(), [&](const BootstrapPeer& p) { return p.id == *id; });
    if (same == peers.end()) {
      peers.push_back(BootstrapPeer{*id, {std::move(*addr)}});
    } else if (std::find(same->addrs.begin(), same->addrs.end(), *addr) == same->addrs.end()) {
      same->addrs.push_back(std::move(*addr));
    }
  }
  return peers;
}

// The order matters: the watches exist before the subscription that looks them up, and the loops
// are spawned last. Each id should appear once in peers, as the parser ensures, since two records
// of one id would share a Watch and its timers.
std::shared_ptr<Bootstrap> Bootstrap::start(const std::shared_ptr<host::Host>& host,
                                            std::vector<BootstrapPeer> peers, BootstrapOptions options) {
  auto self = std::make_shared<Bootstrap>(host, std::move(options), Private{});
  for (const auto& p : peers) {
    if (p.id == host->id()) continue;  // a shared list may name this node itself
    host->protect(p.id, std::string(kProtectTag));
    self->watches_.emplace(p.id, std::make_shared<Watch>(host->get_executor()));
  }
  host::Notifiee notifiee;
  notifiee.disconnected = [weak = std::weak_ptr<Bootstrap>(self)](const std::shared_ptr<host::Connection>& c) {
    auto me = weak.lock();
    if (!me) return;
    auto it = me->watches_.find(c->remote_peer());
    // Fires for each closed connection, not just the last; keep() checks again whether the peer is
    // still connected.
    if (it != me->watches_.end()) it->second->wake.cancel();
  };
  self->subscription_ = host->subscribe(std::move(notifiee));
  // The host's close ends the life context on whatever thread closes it: post the wake-up.
  self->ended_ = self->life_.ctx.on_done([weak = std::weak_ptr<Bootstrap>(self), ex = host->get_executor()] {
    asio::post(ex, [weak] {
      if (auto me = weak.lock()) me->wake_all();
    });
  });
  for (auto& p : peers) {
    auto it = self->watches_.find(p.id);
    if (it == self->watches_.end()) continue;
    core::spawn(host->get_executor(), "reach: bootstrap", self->keep(std::move(p), it->second), self);
  }
  return self;
}

Bootstrap::Bootstrap(const std::shared_ptr<host::Host>& host, BootstrapOptions options, Private)
    : host_(host), options_(std::move(options)), life_(core::WithCancel(host->context())) {}

// Cancelling only completes waits already pending. The loops then stop because they find the life
// context done, so that must have ended first.
void Bootstrap::wake_all() {
  for (auto& [id, watch] : watches_) {
    watch->wake.cancel();
    watch->retry.cancel();
  }
}

// The registration is dropped before the cancel, as wake_all is called directly here. If the host
// is already gone, there is nothing left to unprotect or unsubscribe.
void Bootstrap::close() {
  if (closed_) return;
  closed_ = true;
  ended_.drop();
  life_.cancel();
  wake_all();
  auto host = host_.lock();
  if (!host) return;
  for (const auto& [id, watch] : watches_) host->unprotect(id, std::string(kProtectTag));
  host->unsubscribe(subscription_);
}

void Bootstrap::say(std::string line) const {
  if (options_.print) options_.print(std::move(line));
}

// Alternates between dialling until the peer is connected and sleeping until a connection closes.
// self keeps the object alive while the coroutine is suspended; a peer found already connected is
// watched without a line.
asio::awaitable<void> Bootstrap::keep(BootstrapPeer peer, std::shared_ptr<Watch> watch) {
  auto self = shared_from_this();
  const core::Context ctx = life_.ctx;
  const std::string id = peer.id.short_text();
  auto backoff = options_.min_backoff;
  bool reached_before = false;
  while (!ctx.done()) {
    auto host = host_.lock();
    if (!host || host->is_closed()) co_return;
    if (host->connectedness(peer.id) != host::Connectedness::kConnected) {
      auto connecting = host->connect(ctx, peer.id, peer.addrs);
      auto connected = co_await core::with_timeout(ctx, options_.connect_timeout, std::move(connecting));
      // Checked before the result, so that an attempt cut short by closing prints no failure.
      if (ctx.done()) co_return;
      if (!connected) {
        say(fmt::format("❌ Failed to connect to bootstrap peer {}: {} (next attempt in {:g} s)\n", id,
                        connected.error().text(), static_cast<double>(backoff.count()) / 1000));
        // Released so that the backoff wait does not prolong the host's life.
        host.reset();
        watch->retry.expires_after(backoff);
        co_await watch->retry.async_wait(core::use_tuple);
        // With the defaults the waits run 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is capped.
        backoff = std::min(backoff * 2, options_.max_backoff);
        continue;
      }
      say(reached_before ? fmt::format("🔁 Bootstrap peer {} is back\n", id)
                         : fmt::format("🌍 Connected to bootstrap peer {}\n", id));
      reached_before = true;
      backoff = options_.min_backoff;
    }
    host.reset();
    // Until the peer's last connection closes (or we are closed).
    watch->wake.expires_at(asio::steady_timer::time_point::max());
    // The expiry never comes, so only a cancel ends this wait. A cancel that came before the wait
    // began would be lost, hence the check of the connection right before it.
    if (auto h = host_.lock(); h && h->connectedness(peer.id) == host::Connectedness::kConnected)
      co_await watch->wake.async_wait(core::use_tuple);
    if (ctx.done()) co_return;
    host = host_.lock();
    if (!host || host->is_closed()) co_return;
    if (host->connectedness(peer.id) == host::Connectedness::kConnected) continue;  // another one remains
    // The next round dials at once; a wait comes only after a failed attempt.
    say(fmt::format("⚠️ Lost connection to bootstrap peer {}, reconnecting...\n", id));
  }
}

}  // namespace vrek::reach
