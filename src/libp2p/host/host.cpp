// libp2p/host/host.cpp: the swarm: accept and dial, upgrade, serve streams, trim.
#include "libp2p/host/host.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/async.hpp"
#include "libp2p/host/upgrader.hpp"
#include "libp2p/multistream/select.hpp"
#include "libp2p/transport/tcp/address.hpp"
#include "libp2p/transport/tcp/dialer.hpp"

namespace vrek::libp2p::host {
namespace {

using core::ErrorCode;
using Clock = std::chrono::steady_clock;

}  // namespace

struct Host::PendingDial {
  explicit PendingDial(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled when the dial has finished
  std::optional<Status> result;
};

Result<std::shared_ptr<Host>> Host::create(asio::any_io_executor executor,
                                           std::shared_ptr<const crypto::KeyPair> key,
                                           const std::vector<Multiaddr>& listen_addrs, HostOptions options) {
  if (!key) return core::fail(ErrorCode::kInvalidArgument, "host: no identity key");
  if (options.conn_manager.low_water > options.conn_manager.high_water) {
    return core::fail(ErrorCode::kInvalidArgument, "host: connection manager low water above high water");
  }
  auto listeners = transport::tcp::listen_all(executor, listen_addrs);
  if (!listeners) return std::unexpected(std::move(listeners).error());
  auto host = std::make_shared<Host>(executor, std::move(key), std::move(options), Private{});
  host->start_listeners(std::move(*listeners));
  return host;
}

Host::Host(asio::any_io_executor executor, std::shared_ptr<const crypto::KeyPair> key, HostOptions options,
           Private)
    : executor_(executor),
      key_(std::move(key)),
      id_(PeerId::from_public_key(key_->public_key())),
      options_(std::move(options)),
      life_(core::WithCancel(Context::Background())),
      upgrade_slot_freed_(executor, asio::steady_timer::time_point::max()),
      peer_store_(options_.max_peer_records),
      trim_timer_(executor) {
  // Peers with a live connection stay in the store however many others pass through.
  peer_store_.set_keep_predicate([this](const PeerId& peer) { return conns_.contains(peer); });
}

Host::~Host() {
  for (auto& l : listeners_) l->close();
}

bool Host::running_in_this_thread() const noexcept {
  if (const auto* io = executor_.target<asio::io_context::executor_type>())
    return io->running_in_this_thread();
  return false;
}

void Host::spawn(asio::awaitable<void> task) {
  // The host stays alive until the task ends.
  core::spawn(executor_, "libp2p: host", std::move(task), shared_from_this());
}

void Host::start_listeners(std::vector<std::shared_ptr<transport::tcp::Listener>> listeners) {
  listeners_ = std::move(listeners);
  asio::post(executor_, [self = shared_from_this()] {
    if (self->closed_) return;
    for (const auto& l : self->listeners_) self->spawn(self->accept_loop(l));
  });
}

std::vector<Multiaddr> Host::listen_addresses() const {
  std::vector<Multiaddr> out;
  if (closed_) return out;
  for (const auto& l : listeners_) out.push_back(l->address());
  return out;
}

std::vector<Multiaddr> Host::addresses() const {
  return transport::tcp::expand_wildcards(listen_addresses());
}

// --- inbound -----------------------------------------------------------------------------

asio::awaitable<void> Host::accept_loop(std::shared_ptr<transport::tcp::Listener> listener) {
  while (!closed_) {
    // Bound the handshakes in flight: a flood of silent peers waits in the kernel backlog.
    while (!closed_ && pending_inbound_.size() >= options_.limits.max_pending_inbound_upgrades) {
      co_await upgrade_slot_freed_.async_wait(core::use_tuple);
    }
    if (closed_) break;
    auto raw = co_await listener->accept();
    if (closed_ || listener->is_closed()) {
      if (raw) (*raw)->close();
      break;
    }
    if (!raw) {
      asio::steady_timer pause(executor_, kAcceptRetryDelay);
      co_await pause.async_wait(core::use_tuple);
      continue;
    }
    pending_inbound_.insert(*raw);
    spawn(upgrade_inbound_conn(std::move(*raw)));
  }
}

asio::awaitable<void> Host::upgrade_inbound_conn(std::shared_ptr<transport::tcp::TcpStream> raw) {
  auto upgraded =
      co_await upgrade_inbound(life_.ctx, Clock::now() + options_.upgrade_timeout, raw, key_, options_.yamux);
  pending_inbound_.erase(raw);
  upgrade_slot_freed_.cancel();  // wakes accept loops waiting for a slot; the expiry stays at max
  if (!upgraded) {
    raw->close();
    co_return;
  }
  if (closed_) {
    upgraded->muxer->close();
    co_return;
  }
  add_connection(Direction::kInbound, std::move(upgraded->secure), std::move(upgraded->muxer),
                 transport::tcp::to_multiaddr(raw->local_endpoint()),
                 transport::tcp::to_multiaddr(raw->remote_endpoint()));
}

// --- the swarm -----------------------------------------------------------------------------

std::shared_ptr<Connection> Host::add_connection(Direction direction, std::shared_ptr<SecureConn> secure,
                                                 std::shared_ptr<MuxedConn> muxer, Multiaddr local,
                                                 Multiaddr remote) {
  auto conn = std::make_shared<Connection>(next_conn_id_++, direction, std::move(secure), muxer,
                                           std::move(local), std::move(remote));
  conns_[conn->remote_peer()].push_back(conn);
  failed_dials_.erase(conn->remote_peer());
  if (!conn->remote_public_key().empty())
    peer_store_.set_public_key(conn->remote_peer(), conn->remote_public_key());
  muxer->start();
  spawn(serve_connection(conn));
  // Copy first: a callback may subscribe or unsubscribe.
  std::vector<Notifiee> targets;
  for (const auto& [id, n] : notifiees_) targets.push_back(n);
  for (const auto& n : targets) {
    if (n.connected) n.connected(conn);
  }
  trim_connections();
  return conn;
}

asio::awaitable<void> Host::serve_connection(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto stream = co_await conn->muxer().accept_stream();
    if (!stream) break;
    if (closed_) {
      (*stream)->close();
      break;
    }
    std::size_t& negotiating = negotiating_[conn->id()];
    if (conn->stream_count() > options_.limits.max_streams_per_connection ||
        negotiating >= options_.limits.max_negotiating_streams_per_connection) {
      (*stream)->close();  // yamux: the remote sees a reset
      continue;
    }
    ++negotiating;
    spawn(serve_stream(conn, std::move(*stream)));
  }
  conn->close();
  remove_connection(conn);
}

asio::awaitable<void> Host::serve_stream(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> stream) {
  std::vector<std::string> supported = protocols();
  auto chosen = co_await core::with_timeout(life_.ctx, options_.negotiation_timeout,
                                            multistream::handle(*stream, std::move(supported)));
  if (auto it = negotiating_.find(conn->id()); it != negotiating_.end() && it->second > 0) --it->second;
  if (!chosen) {
    stream->close();
    co_return;
  }
  auto it = handlers_.find(*chosen);
  if (closed_ || it == handlers_.end()) {  // removed while we negotiated
    stream->close();
    co_return;
  }
  StreamHandler handler = it->second;  // a copy: the table may change while the handler runs
  IncomingStream in{std::move(stream), std::move(*chosen), std::move(conn)};
  // A named awaitable: g++ 12 mishandles class temporaries that live across a suspension.
  asio::awaitable<void> serving = handler(std::move(in));
  co_await std::move(serving);
}

void Host::remove_connection(const std::shared_ptr<Connection>& conn) {
  negotiating_.erase(conn->id());
  auto it = conns_.find(conn->remote_peer());
  if (it == conns_.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), conn);
  if (pos == list.end()) return;
  list.erase(pos);
  if (list.empty()) conns_.erase(it);
  if (closed_) return;
  std::vector<Notifiee> targets;
  for (const auto& [id, n] : notifiees_) targets.push_back(n);
  for (const auto& n : targets) {
    if (n.disconnected) n.disconnected(conn);
  }
}

std::shared_ptr<Connection> Host::best_connection(const PeerId& peer) const {
  auto it = conns_.find(peer);
  if (it == conns_.end()) return nullptr;
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
    if (!(*c)->is_closed()) return *c;
  }
  return nullptr;
}

std::vector<PeerId> Host::peers() const {
  std::vector<PeerId> out;
  for (const auto& [peer, list] : conns_) {
    if (std::any_of(list.begin(), list.end(), [](const auto& c) { return !c->is_closed(); }))
      out.push_back(peer);
  }
  return out;
}

Connectedness Host::connectedness(const PeerId& peer) const {
  if (best_connection(peer)) return Connectedness::kConnected;
  if (failed_dials_.contains(peer)) return Connectedness::kCannotConnect;
  return Connectedness::kNotConnected;
}

std::vector<std::shared_ptr<Connection>> Host::connections() const {
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& [peer, list] : conns_) {
    for (const auto& c : list) {
      if (!c->is_closed()) out.push_back(c);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
  return out;
}

std::vector<std::shared_ptr<Connection>> Host::connections_to(const PeerId& peer) const {
  std::vector<std::shared_ptr<Connection>> out;
  if (auto it = conns_.find(peer); it != conns_.end()) {
    for (const auto& c : it->second) {
      if (!c->is_closed()) out.push_back(c);
    }
  }
  return out;
}

void Host::disconnect(const PeerId& peer) {
  for (const auto& c : connections_to(peer)) c->close();
}

// --- connection manager ------------------------------------------------------------------

void Host::trim_connections() {
  if (closed_) return;
  auto live = connections();
  const ConnManagerConfig& cm = options_.conn_manager;
  if (live.size() <= cm.high_water) return;
  auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> candidates;
  std::optional<Clock::time_point> next_ripe;
  for (const auto& c : live) {
    if (now - c->opened_at() >= cm.grace_period) {
      candidates.push_back(c);
    } else {
      auto ripe = c->opened_at() + cm.grace_period;
      if (!next_ripe || ripe < *next_ripe) next_ripe = ripe;
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a->stream_count() != b->stream_count()) return a->stream_count() < b->stream_count();
    return a->opened_at() < b->opened_at();
  });
  std::size_t excess = live.size() - cm.low_water;
  std::size_t closing = std::min(excess, candidates.size());
  for (std::size_t i = 0; i < closing; ++i) candidates[i]->close();
  if (closing < excess && next_ripe) schedule_trim(*next_ripe);
}

void Host::schedule_trim(Clock::time_point at) {
  if (trim_scheduled_) return;
  trim_scheduled_ = true;
  trim_timer_.expires_at(at);
  trim_timer_.async_wait([weak = weak_from_this()](const std::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    self->trim_scheduled_ = false;
    self->trim_connections();
  });
}

// --- dialing -------------------------------------------------------------------------------

asio::awaitable<Status> Host::connect(Context ctx, PeerId peer, std::vector<Multiaddr> addrs) {
  auto self = shared_from_this();
  if (closed_) co_return core::fail(ErrorCode::kCancelled, "host: closed");
  if (peer == id_) co_return core::fail(ErrorCode::kInvalidArgument, "dial to self attempted");
  peer_store_.add_addresses(peer, addrs);
  if (best_connection(peer)) co_return Status{};
  if (auto it = dials_.find(peer); it != dials_.end()) {
    std::shared_ptr<PendingDial> pending = it->second;
    auto wait = [](std::shared_ptr<PendingDial> p) -> asio::awaitable<Status> {
      co_await p->done.async_wait(core::use_tuple);
      if (p->result) co_return *p->result;
      co_return core::fail(ErrorCode::kCancelled, "host: dial abandoned");
    };
    co_return co_await core::with_context(ctx, wait(pending));
  }
  auto pending = std::make_shared<PendingDial>(executor_);
  dials_[peer] = pending;
  // Also when this coroutine is cut by its caller's race(): waiters must not wait forever.
  core::ScopeExit finish([this, peer, pending] {
    if (auto it = dials_.find(peer); it != dials_.end() && it->second == pending) dials_.erase(it);
    pending->done.cancel();
  });
  Status result = co_await dial_peer(ctx, peer);
  if (!result && !result.error().is(ErrorCode::kCancelled)) failed_dials_.insert(peer);
  pending->result = result;
  co_return result;
}

struct Host::DialRace {
  DialRace(asio::any_io_executor ex, Context parent)
      : done(ex, asio::steady_timer::time_point::max()), attempts(core::WithCancel(parent)) {}
  asio::steady_timer done;            // cancelled whenever an attempt ends
  core::CancellableContext attempts;  // cancelled once one attempt won
  std::size_t running = 0;
  bool won = false;
  std::string errors;
  std::optional<ErrorCode> last_code;
};

asio::awaitable<Status> Host::dial_peer(Context ctx, PeerId peer) {
  std::vector<Multiaddr> addrs;
  for (auto& a : peer_store_.addresses(peer)) {
    if (transport::tcp::is_dialable(a)) addrs.push_back(std::move(a));
  }
  std::string prefix = "failed to dial " + peer.to_base58();
  if (addrs.empty()) co_return core::fail(ErrorCode::kNotFound, prefix + ": no addresses");
  auto race = std::make_shared<DialRace>(executor_, ctx);
  // Bound by the host's life as well as the caller's context.
  core::CancelRegistration on_close = life_.ctx.on_done([race] { race->attempts.cancel(); });
  // The losers stop (a connection one of them already made stays), also when this coroutine
  // is cut by its caller.
  core::ScopeExit stop_attempts([race] { race->attempts.cancel(); });
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    ++race->running;
    spawn(dial_attempt(race, peer, addrs[i], kDialStagger * static_cast<int>(i)));
  }
  while (!race->won && race->running > 0) co_await race->done.async_wait(core::use_tuple);
  race->attempts.cancel();
  if (race->won) co_return Status{};
  if (closed_) co_return core::fail(ErrorCode::kCancelled, prefix + ": host closed");
  if (auto e = ctx.err()) co_return std::unexpected(e->wrap(prefix));
  co_return core::fail(race->last_code.value_or(ErrorCode::kUnavailable),
                       prefix + ": all dials failed: [" + race->errors + "]");
}

asio::awaitable<void> Host::dial_attempt(std::shared_ptr<DialRace> race, PeerId peer, Multiaddr addr,
                                         std::chrono::steady_clock::duration delay) {
  if (delay > std::chrono::steady_clock::duration::zero()) {
    // Wait out the stagger, unless the race is decided first.
    auto slept = co_await core::sleep_for(race->attempts.ctx, delay);
    (void)slept;
  }
  if (!race->won && !race->attempts.ctx.done()) {
    auto conn = co_await dial_address(race->attempts.ctx, peer, addr);
    if (conn) {
      race->won = true;
    } else if (!race->won) {
      if (!race->errors.empty()) race->errors += "; ";
      race->errors += addr.to_string() + ": " + conn.error().text();
      race->last_code = conn.error().code();
    }
  }
  --race->running;
  race->done.cancel();
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Host::dial_address(Context ctx, PeerId peer,
                                                                        Multiaddr addr) {
  // `ctx` is the dial race's, which the host's close() cancels too.
  if (auto p2p = addr.peer_id(); p2p && *p2p != peer) {
    co_return core::fail(ErrorCode::kInvalidArgument, "address names another peer");
  }
  auto raw = co_await transport::tcp::dial(ctx, addr);
  if (!raw) co_return std::unexpected(std::move(raw).error());
  auto upgraded = co_await upgrade_outbound(ctx, Clock::now() + options_.upgrade_timeout, *raw, key_, peer,
                                            options_.yamux);
  if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
  if (closed_) {
    upgraded->muxer->close();
    co_return core::fail(ErrorCode::kCancelled, "host: closed");
  }
  co_return add_connection(Direction::kOutbound, std::move(upgraded->secure), std::move(upgraded->muxer),
                           transport::tcp::to_multiaddr((*raw)->local_endpoint()),
                           transport::tcp::to_multiaddr((*raw)->remote_endpoint()));
}

// --- streams -----------------------------------------------------------------------------

asio::awaitable<Result<NegotiatedStream>> Host::new_stream(Context ctx, PeerId peer,
                                                           std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto conn = best_connection(peer);
  if (!conn) {
    auto connected = co_await connect(ctx, peer, {});
    if (!connected) co_return std::unexpected(std::move(connected).error());
    conn = best_connection(peer);
    if (!conn) co_return core::fail(ErrorCode::kUnavailable, "new stream: connection closed");
  }
  co_return co_await new_stream_on(ctx, std::move(conn), std::move(protocols));
}

asio::awaitable<Result<NegotiatedStream>> Host::new_stream_on(Context ctx, std::shared_ptr<Connection> conn,
                                                              std::vector<std::string> protocols) {
  auto self = shared_from_this();
  if (closed_) co_return core::fail(ErrorCode::kCancelled, "new stream: host closed");
  if (conn->is_closed()) co_return core::fail(ErrorCode::kUnavailable, "new stream: connection closed");
  auto stream = co_await core::with_context(ctx, conn->muxer().open_stream());
  if (!stream) co_return std::unexpected(std::move(stream).error().wrap("new stream"));
  auto chosen = co_await core::with_timeout(ctx, options_.negotiation_timeout,
                                            multistream::select_one(**stream, std::move(protocols)));
  if (!chosen) {
    (*stream)->close();
    co_return std::unexpected(std::move(chosen).error().wrap("new stream: negotiate protocol"));
  }
  co_return NegotiatedStream{std::move(*stream), std::move(*chosen), std::move(conn)};
}

void Host::set_stream_handler(std::string protocol, StreamHandler handler) {
  if (closed_) return;
  handlers_.insert_or_assign(std::move(protocol), std::move(handler));
  notify_protocols_changed();
}

void Host::remove_stream_handler(const std::string& protocol) {
  if (handlers_.erase(protocol) > 0) notify_protocols_changed();
}

std::vector<std::string> Host::protocols() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

void Host::notify_protocols_changed() {
  std::vector<Notifiee> targets;
  for (const auto& [id, n] : notifiees_) targets.push_back(n);
  for (const auto& n : targets) {
    if (n.protocols_changed) n.protocols_changed();
  }
}

SubscriptionId Host::subscribe(Notifiee notifiee) {
  SubscriptionId id = next_subscription_++;
  if (!closed_) notifiees_.emplace(id, std::move(notifiee));
  return id;
}

void Host::unsubscribe(SubscriptionId id) { notifiees_.erase(id); }

// --- close ---------------------------------------------------------------------------------

void Host::close() {
  if (closed_) return;
  closed_ = true;
  life_.cancel();
  for (const auto& l : listeners_) l->close();
  for (const auto& raw : pending_inbound_) raw->close();
  for (const auto& c : connections()) c->close();
  for (const auto& [peer, dial] : dials_) dial->done.cancel();
  upgrade_slot_freed_.cancel();
  trim_timer_.cancel();
  // Handlers and callbacks often hold their service, which holds the host: drop them so the
  // cycle ends here.
  handlers_.clear();
  notifiees_.clear();
}

// --- blocking ------------------------------------------------------------------------------

namespace blocking {

std::vector<Multiaddr> addresses(const std::shared_ptr<Host>& host) {
  return call(host, [](Host& h) { return h.addresses(); });
}

std::vector<PeerId> peers(const std::shared_ptr<Host>& host) {
  return call(host, [](Host& h) { return h.peers(); });
}

Connectedness connectedness(const std::shared_ptr<Host>& host, const PeerId& peer) {
  return call(host, [&peer](Host& h) { return h.connectedness(peer); });
}

Status connect(const std::shared_ptr<Host>& host, Context ctx, const PeerId& peer,
               std::vector<Multiaddr> addrs) {
  if (host->running_in_this_thread()) {
    return core::fail(ErrorCode::kInternal, "host: blocking connect called on the io thread");
  }
  auto promise = std::make_shared<std::promise<Status>>();
  std::future<Status> result = promise->get_future();
  asio::co_spawn(
      host->get_executor(),
      [host, ctx, peer, addrs = std::move(addrs)]() -> asio::awaitable<Status> {
        co_return co_await host->connect(ctx, peer, addrs);
      },
      [promise](std::exception_ptr e, Status status) {
        if (e) {
          core::report_task_exception("libp2p: host", e);
          promise->set_value(core::fail(ErrorCode::kInternal, "host: connect failed by exception"));
          return;
        }
        promise->set_value(std::move(status));
      });
  return result.get();
}

void close(const std::shared_ptr<Host>& host) {
  call(host, [](Host& h) { h.close(); });
}

}  // namespace blocking

}  // namespace vrek::libp2p::host
