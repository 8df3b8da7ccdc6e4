// libp2p/protocol/relay/reservations.cpp: the reserve-renew loop of each relay.
#include "libp2p/protocol/relay/reservations.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/async.hpp"

namespace vrek::libp2p::protocol::relay {
namespace {

using crypto::PeerId;
using multiaddr::Multiaddr;

// <relay address>/p2p/<relay>/p2p-circuit for each address the relay gave (or we knew).
std::vector<Multiaddr> circuit_addresses(const PeerId& relay, const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> out;
  // The suffix is the same for every address, so it is built once.
  auto tail = Multiaddr::parse("/p2p/" + relay.to_base58() + "/p2p-circuit");
  for (Multiaddr a : addrs) {
    if (a.has(multiaddr::kP2pCircuit)) continue;
    // The suffix names the relay again, so a trailing /p2p part is removed first; otherwise the ID
    // would appear twice. An address that was nothing but that part becomes empty and is dropped
    // below.
    if (!a.empty() && a.components().back().code == multiaddr::kP2p) a = a.decapsulate_code(multiaddr::kP2p);
    if (a.empty()) continue;
    Multiaddr c = a.encapsulate(tail.value_or(Multiaddr{}));
    // Two inputs that differ only in the trailing /p2p part give the same result, so duplicates
    // are looked for after the rewrite.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::shared_ptr<Reservations> Reservations::start(const std::shared_ptr<host::Host>& host,
                                                  std::shared_ptr<Client> client, std::vector<RelayTarget> relays,
                                                  ReservationOptions options) {
  auto self = std::make_shared<Reservations>(host, std::move(client), std::move(options), Private{});
  for (const auto& r : relays) {
    // The host cannot be its own relay: its ID gets no watch, and the second pass over relays then
    // skips it.
    if (r.id == host->id() || self->watches_.contains(r.id)) continue;
    host->protect(r.id, std::string(kReservationTag));
    self->watches_.emplace(r.id, std::make_shared<Watch>(host->get_executor()));
  }
  host::Notifiee notifiee;
  notifiee.disconnected = [weak = std::weak_ptr<Reservations>(self)](const std::shared_ptr<host::Connection>& c) {
    auto me = weak.lock();
    // A circuit to the relay through some other relay carries no reservation, so only the loss of
    // a direct connection wakes the loop.
    if (!me || c->relayed()) return;
    if (auto it = me->watches_.find(c->remote_peer()); it != me->watches_.end()) it->second->wake.cancel();
  };
  self->subscription_ = host->subscribe(std::move(notifiee));
  self->ended_ = self->life_.ctx.on_done([weak = std::weak_ptr<Reservations>(self), ex = host->get_executor()] {
    // Posted so that the timers are touched on the host's executor, wherever the cancellation came
    // from.
    asio::post(ex, [weak] {
      if (auto me = weak.lock())
        for (auto& [id, w] : me->watches_) w->wake.cancel();
    });
  });
  for (auto& r : relays) {
    auto it = self->watches_.find(r.id);
    if (it == self->watches_.end()) continue;
    core::spawn(host->get_executor(), "relay: reservations", self->keep(std::move(r), it->second), self);
  }
  return self;
}

Reservations::Reservations(const std::shared_ptr<host::Host>& host, std::shared_ptr<Client> client,
                           ReservationOptions options, Private)
    : host_(host), client_(std::move(client)), options_(std::move(options)), life_(core::WithCancel(host->context())) {}

void Reservations::close() {
  if (closed_) return;
  closed_ = true;
  ended_.drop();
  // Cancelled before the timers, so a loop woken below finds its context done and leaves instead
  // of reserving again.
  life_.cancel();
  auto host = host_.lock();
  for (auto& [id, w] : watches_) {
    w->wake.cancel();
    withdraw(*w);
    if (host) host->unprotect(id, std::string(kReservationTag));
  }
  if (host) host->unsubscribe(subscription_);
}

// Removes only what this watch announced, leaving other relays' addresses alone. Clearing the list
// makes a repeated call harmless.
void Reservations::withdraw(Watch& watch) {
  if (auto host = host_.lock())
    for (const auto& a : watch.announced) host->remove_relay_address(a);
  watch.announced.clear();
}

void Reservations::say(std::string line) const {
  if (options_.print) options_.print(std::move(line));
}

asio::awaitable<void> Reservations::keep(RelayTarget relay, std::shared_ptr<Watch> watch) {
  auto self = shared_from_this();
  const core::Context ctx = life_.ctx;
  const std::string id = relay.id.short_text();
  auto retry = options_.retry;
  bool held = false;
  while (!ctx.done()) {
    auto info = co_await client_->reserve(ctx, relay.id, relay.addrs);
    // close() may have run during the request and already withdrawn everything; going on would
    // announce addresses that nobody removes.
    if (ctx.done()) co_return;
    auto host = host_.lock();
    if (!host || host->is_closed()) co_return;
    watch->wake.expires_at(asio::steady_timer::time_point::max());
    if (!info) {
      withdraw(*watch);
      held = false;
      // The line shows the delay about to be used, before it doubles. With the defaults the delays
      // run 1, 2, 4, 8, 16, 32 and then 60 s.
      say(fmt::format("❌ Failed to reserve a slot at relay {}: {} (next attempt in {:g} s)\n", id, info.error().text(),
                      static_cast<double>(retry.count()) / 1000));
      watch->wake.expires_after(retry);
      retry = std::min(retry * 2, options_.max_retry);
      // The strong reference is dropped before sleeping, so a waiting loop does not keep the host
      // alive.
      host.reset();
      // The outcome is ignored: expiry, a disconnect and close() all lead back to the loop
      // condition.
      co_await watch->wake.async_wait(core::use_tuple);
      continue;
    }
    retry = options_.retry;
    ++granted_;
    // The relay's own list wins, then the configured addresses. If neither gives a usable one, the
    // address of a live direct connection is used.
    auto addrs = circuit_addresses(relay.id, info->relay_addrs.empty() ? relay.addrs : info->relay_addrs);
    if (addrs.empty()) {
      for (const auto& c : host->connections_to(relay.id))
        if (!c->relayed()) addrs = circuit_addresses(relay.id, {c->remote_address()});
    }
    // Old addresses go first, so one the relay no longer lists at renewal does not linger.
    withdraw(*watch);
    for (const auto& a : addrs) host->add_relay_address(a);
    watch->announced = addrs;
    // Renewals leave held set and stay silent; the line appears only for a first reservation or
    // one regained after a loss or failure.
    if (!held && !addrs.empty()) {
      // The line names an address others can use: loopback ones only when there is no other.
      auto shown = std::find_if(addrs.begin(), addrs.end(), [](const Multiaddr& a) {
        auto ip = a.components().front();
        return !(ip.code == multiaddr::kIp4 && ip.text.starts_with("127.")) &&
               !(ip.code == multiaddr::kIp6 && ip.text == "::1");
      });
      if (shown == addrs.end()) shown = addrs.begin();
      say(fmt::format("📌 Reserved a slot at relay {}: reachable at {}/p2p/{}\n", id, shown->to_string(),
                      host->id().to_base58()));
    }
    held = true;
    // Renew before it expires: `renew_margin` early, and at half its life at the latest.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto left = std::chrono::seconds(static_cast<std::int64_t>(info->expire.value_or(0))) - now;
    // With 3600 s left and a 60 s margin this waits min(3540, 1800) = 1800 s; with 100 s left,
    // min(40, 50) = 40 s. An absent or past expiry gives a negative value, which the 1 s floor
    // keeps from becoming a busy loop.
    auto wait = std::max(std::chrono::seconds(1), std::min(left - options_.renew_margin, left / 2));
    watch->wake.expires_after(wait);
    bool connected = false;
    // A disconnect before the wait begins has no waiter to cancel and would go unnoticed until
    // renewal, so the connection is checked first. Nothing suspends between this check and the
    // wait.
    for (const auto& c : host->connections_to(relay.id)) connected = connected || !c->relayed();
    host.reset();
    if (connected) {
      auto [ec] = co_await watch->wake.async_wait(core::use_tuple);
      // A wait that ran its full time has no error. An error with the context still live means the
      // disconnect handler cancelled it, and the code below treats the reservation as lost.
      if (!ec || ctx.done()) continue;  // time to renew, or closing
    }
    // The connection to the relay closed: the reservation went with it.
    withdraw(*watch);
    // Makes the next success announce itself again. The loop then reserves at once, and the retry
    // delay applies only if that attempt fails.
    held = false;
    say(fmt::format("⚠️ Lost the reservation at relay {}, reserving again...\n", id));
  }
}

}  // namespace vrek::libp2p::protocol::relay
