// libp2p/protocol/ping/keepalive.cpp: the timer loop and one connection's check.
#include "libp2p/protocol/ping/keepalive.hpp"

#include "core/async.hpp"
#include "libp2p/protocol/ping/service.hpp"

namespace vrek::libp2p::protocol::ping {

std::shared_ptr<KeepAlive> KeepAlive::start(const std::shared_ptr<host::Host>& host, KeepAliveOptions options) {
  auto self = std::make_shared<KeepAlive>(host, options, Private{});
  core::spawn(host->get_executor(), "libp2p: keepalive", self->run(), self);
  return self;
}

asio::awaitable<void> KeepAlive::run() {
  auto owner = host_.lock();
  if (!owner) co_return;
  const core::Context ctx = owner->context();
  owner.reset();  // the loop holds the host only while it looks at its connections
  for (;;) {
    auto slept = co_await core::sleep_for(ctx, options_.interval);
    if (!slept) co_return;
    auto host = host_.lock();
    if (!host || host->is_closed()) co_return;
    for (auto& conn : host->connections()) {
      // The insert both tests and claims the slot. With the default 5 s interval and 8 s timeout,
      // an unanswered ping sent at 5 s is still in the set at the 10 s tick, which skips it;
      // check() removes it at about 13 s, and the 15 s tick could ping again.
      if (conn->is_closed() || !in_flight_.insert(conn->id()).second) continue;
      core::spawn(host->get_executor(), "libp2p: keepalive", check(std::move(conn)), shared_from_this());
    }
  }
}

asio::awaitable<void> KeepAlive::check(std::shared_ptr<host::Connection> conn) {
  auto host = host_.lock();
  if (!host) co_return;
  auto rtt = co_await ping_connection(host->context(), host, conn, options_.timeout);
  // Comes before the returns below, so that a connection that stays open is pinged again on a
  // later tick.
  in_flight_.erase(conn->id());
  if (rtt || rtt.error().code() != core::ErrorCode::kDeadlineExceeded) co_return;
  // Either may have closed while the ping was awaited; such a connection is not counted as dead.
  if (host->is_closed() || conn->is_closed()) co_return;
  ++closed_dead_;
  conn->close();
}

}  // namespace vrek::libp2p::protocol::ping
