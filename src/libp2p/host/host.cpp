// libp2p/host/host.cpp: the facade: accept and dial through the transports, upgrade, serve
// streams, apply the connection manager's plan, close.
#include "libp2p/host/host.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <tuple>

#include "core/async.hpp"
#include "libp2p/host/upgrader.hpp"
#include "libp2p/multistream/select.hpp"
#include "libp2p/transport/tcp/transport.hpp"

namespace vrek::libp2p::host {
namespace {

using core::ErrorCode;
using Clock = std::chrono::steady_clock;

// Addresses barred at once after a silent drop (see ResourceLimits::silent_drop_cooldown).
constexpr std::size_t kMaxBarredAddresses = 16384;

// Listens on each address with the first transport that takes it (the first transport takes
// the rest, so that its error names them). Fails only when nothing opened and something was
// asked for.
Result<std::vector<std::shared_ptr<TransportListener>>> listen_all(
    const asio::any_io_executor& executor, const std::vector<std::shared_ptr<Transport>>& transports,
    const std::vector<Multiaddr>& addrs) {
  // The caller must pass at least one transport: this line and the grouping below both index
  // transports[0]. A lone transport gets the list as it is, even when the list is empty.
  if (transports.size() == 1) return transports[0]->listen(executor, addrs);
  std::vector<std::vector<Multiaddr>> groups(transports.size());
  for (const auto& a : addrs) {
    std::size_t i = 0;
    while (i < transports.size() && !transports[i]->can_listen(a)) ++i;
    // With two transports, an address that neither can listen on leaves the loop with i == 2 and
    // lands in groups[0]; one that just the second takes has i == 1 and lands in groups[1].
    groups[i == transports.size() ? 0 : i].push_back(a);
  }
  std::vector<std::shared_ptr<TransportListener>> out;
  std::optional<core::Error> first_error;
  for (std::size_t i = 0; i < transports.size(); ++i) {
    if (groups[i].empty()) continue;
    auto opened = transports[i]->listen(executor, groups[i]);
    if (!opened) {
      // The first error is kept and later ones are dropped. If another transport opens a listener,
      // even this one goes unreported.
      if (!first_error) first_error = opened.error();
      continue;
    }
    for (auto& l : *opened) out.push_back(std::move(l));
  }
  // An empty address list leaves both out and first_error empty, so the result is a success with
  // no listeners: such a host can still dial.
  if (out.empty() && first_error) return std::unexpected(*first_error);
  return out;
}

}  // namespace

Result<std::shared_ptr<Host>> Host::create(asio::any_io_executor executor,
                                           std::shared_ptr<const crypto::KeyPair> key,
                                           const std::vector<Multiaddr>& listen_addrs, HostOptions options) {
  return create(Context::Background(), std::move(executor), std::move(key), listen_addrs, std::move(options));
}

Result<std::shared_ptr<Host>> Host::create(Context owner, asio::any_io_executor executor,
                                           std::shared_ptr<const crypto::KeyPair> key,
                                           const std::vector<Multiaddr>& listen_addrs, HostOptions options) {
  // An owner that has already ended is turned away here, before a listener is opened.
  if (auto e = owner.err()) return std::unexpected(e->wrap("host"));
  if (!key) return core::fail(ErrorCode::kInvalidArgument, "host: no identity key");
  if (options.conn_manager.low_water > options.conn_manager.high_water) {
    return core::fail(ErrorCode::kInvalidArgument, "host: connection manager low water above high water");
  }
  // This has to come before listen_all(), which needs a non-empty list. The same transport objects
  // then move into the host with the options, so those that listen also dial and count traffic.
  if (options.transports.empty())
    options.transports.push_back(std::make_shared<transport::tcp::TcpTransport>());
  // Listeners open before the host exists, so a failed listen returns its error with no host to
  // tear down. Nothing is accepted until start_listeners() has posted the loops.
  auto listeners = listen_all(executor, options.transports, listen_addrs);
  if (!listeners) return std::unexpected(std::move(listeners).error());
  auto host = std::make_shared<Host>(owner, executor, std::move(key), std::move(options), Private{});
  host->start_listeners(std::move(*listeners));
  // The callback holds a weak_ptr because the host itself stores the registration: a shared_ptr
  // would make the host keep itself alive. The executor is captured by value so that posting does
  // not need the host.
  if (!owner.never_done()) {
    // The owner's end closes the host on its own thread; the callback only posts.
    host->owner_done_ = host->life_.ctx.on_done([weak = std::weak_ptr<Host>(host), executor] {
      asio::post(executor, [weak] {
        if (auto h = weak.lock()) h->close();
      });
    });
  }
  return host;
}

// Members are initialised in the order host.hpp declares them, not the order written here. key_
// must precede id_, life_ must precede dialer_, and options_ must precede the limiter, the store
// and the connection manager. The key is dereferenced at once, so it must not be null; create()
// checks that.
Host::Host(Context owner, asio::any_io_executor executor, std::shared_ptr<const crypto::KeyPair> key,
           HostOptions options, Private)
    : executor_(executor),
      key_(std::move(key)),
      id_(PeerId::from_public_key(key_->public_key())),
      options_(std::move(options)),
      life_(core::WithCancel(owner)),
      dialer_(executor, life_.ctx),
      stream_limiter_(options_.limits),
      peer_store_(options_.max_peer_records),
      conn_manager_(options_.conn_manager, [this](const Connection& c) { return is_identified(c); }),
      buffer_budget_(std::make_shared<muxer::yamux::BufferBudget>()) {
  if (options_.transports.empty())
    options_.transports.push_back(std::make_shared<transport::tcp::TcpTransport>());
  // One budget object is shared by the yamux sessions of this host, so max_buffered_bytes bounds
  // their sum while the per-connection limit bounds each. The three assignments overwrite what the
  // caller put into these yamux fields, and must be done before the first upgrade, since upgrades
  // are handed options_.yamux.
  buffer_budget_->limit = options_.limits.max_buffered_bytes;
  options_.yamux.max_buffered_bytes = options_.limits.max_buffered_bytes_per_connection;
  options_.yamux.shared_budget = buffer_budget_;
  // Peers with a live connection stay in the store however many others pass through.
  peer_store_.set_keep_predicate([this](const PeerId& peer) { return swarm_.lists(peer); });
}

// Tasks started with spawn() hold the host, so the destructor runs when none of them is left.
// After close() this is a second close() on each listener.
Host::~Host() {
  for (auto& l : listeners_) l->close();
}

bool Host::running_in_this_thread() const noexcept {
  // target() yields null when the executor is of another type, a strand for example. The answer is
  // then false, which means "not known" rather than "on another thread".
  if (const auto* io = executor_.target<asio::io_context::executor_type>())
    return io->running_in_this_thread();
  return false;
}

void Host::spawn(asio::awaitable<void> task) {
  // The host stays alive until the task ends.
  core::spawn(executor_, "libp2p: host", std::move(task), shared_from_this());
}

// The accept loops are posted rather than started here, so they begin on the executor even when
// create() was called from a different thread. The host must already be owned by a shared_ptr,
// which is why the constructor cannot do this itself.
void Host::start_listeners(std::vector<std::shared_ptr<TransportListener>> listeners) {
  listeners_ = std::move(listeners);
  asio::post(executor_, [self = shared_from_this()] {
    // close() may have run between the post and this callback; the loops are then not started.
    if (self->closed_) return;
    for (const auto& l : self->listeners_) self->spawn(self->accept_loop(l));
  });
}

std::vector<Multiaddr> Host::listen_addresses() const {
  std::vector<Multiaddr> out;
  // The listeners stay in listeners_ after close(), so the flag, not an empty list, is what makes
  // a closed host report no addresses.
  if (closed_) return out;
  for (const auto& l : listeners_) out.push_back(l->address());
  return out;
}

std::vector<Multiaddr> Host::addresses() const {
  std::vector<Multiaddr> out;
  if (closed_) return out;
  // Each transport expands the addresses of its own listeners (listeners_ is in transport
  // order only by accident, so group by what each transport can listen on).
  std::vector<Multiaddr> bound = listen_addresses();
  for (const auto& t : options_.transports) {
    std::vector<Multiaddr> mine;
    for (const auto& a : bound) {
      if (t->can_listen(a)) mine.push_back(a);
    }
    for (auto& a : t->dialable_addresses(mine)) {
      // An address that two transports can listen on is expanded by both, so duplicates are
      // dropped here. The search is linear and keeps the first occurrence, which leaves the result
      // in transport order.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  return out;
}

void Host::add_relay_address(Multiaddr addr) {
  // Addresses are a set, not a count: adding one twice and removing it once leaves it gone.
  if (std::find(relay_addrs_.begin(), relay_addrs_.end(), addr) == relay_addrs_.end())
    relay_addrs_.push_back(std::move(addr));
}

void Host::remove_relay_address(const Multiaddr& addr) { std::erase(relay_addrs_, addr); }

// --- inbound -----------------------------------------------------------------------------

asio::awaitable<void> Host::accept_loop(std::shared_ptr<TransportListener> listener) {
  // Never waits for room: a flood of silent peers must not leave honest ones in the kernel
  // backlog. Room is made by dropping the least advanced pending upgrade instead.
  while (!closed_) {
    auto raw = co_await listener->accept();
    // close() may have run while accept() was suspended. A connection that arrived in that moment
    // is in no table yet, so it has to be closed here.
    if (closed_ || listener->is_closed()) {
      if (raw) (*raw)->close();
      break;
    }
    // A failed accept on an open listener may fail again at once; the pause keeps the loop from
    // spinning. close() does not cut the pause short: the loop condition ends the loop after it.
    if (!raw) {
      asio::steady_timer pause(executor_, kAcceptRetryDelay);
      co_await pause.async_wait(core::use_tuple);
      continue;
    }
    std::shared_ptr<RawConn> conn = std::move(*raw);
    // The remote's identity is not known before the handshake, so the peer is null and the
    // per-peer limit is skipped. upgrade_inbound_conn() checks again with the proven peer.
    if (over_connection_limit(Direction::kInbound, nullptr, conn->remote_address())) {
      conn->close();
      continue;
    }
    std::string source = address_key(conn->remote_address());
    if (auto barred = barred_.find(source); barred != barred_.end()) {
      // The comparison is strict: with a cooldown of 10 s, an address dropped at second 100 is
      // refused at 109 and admitted at 110, when its entry is erased as well.
      if (Clock::now() < barred->second) {
        conn->close();
        refused(counters_.inbound_connections_refused,
                "inbound connection from " + source +
                    " refused: a silent connection from there was just dropped");
        continue;
      }
      barred_.erase(barred);
    }
    // Room is made before the newcomer is entered, so it can never be chosen as its own victim.
    make_pending_room(source);
    // The key is a counter because one address may have several upgrades pending. The entry goes
    // in before the coroutine is spawned, which looks it up by this key. Table and coroutine both
    // hold the connection, so drop_pending() can close it while the upgrade is running.
    std::uint64_t key = next_pending_++;
    pending_inbound_.emplace(key, PendingUpgrade{conn, std::move(source), Clock::now()});
    spawn(upgrade_inbound_conn(key, std::move(conn)));
  }
}

// Makes room for one more entry, first per address and then in total: drops for the address also
// shrink the total and may spare upgrades from elsewhere. With a per-address limit of 3 and 3
// pending from `source`, one is dropped and the newcomer becomes the third. A limit of 0 counts as
// 1, since the newcomer is entered in any case.
void Host::make_pending_room(const std::string& source) {
  const auto& limits = options_.limits;
  std::size_t from_source = 0;
  for (const auto& [key, p] : pending_inbound_) from_source += p.source == source ? 1 : 0;
  while (from_source >= std::max<std::size_t>(1, limits.max_pending_inbound_per_address) &&
         drop_pending(&source))
    --from_source;
  while (pending_inbound_.size() >= std::max<std::size_t>(1, limits.max_pending_inbound_upgrades) &&
         drop_pending(nullptr)) {
  }
}

// Drops one pending upgrade, from `source` or, when that is null, from any address. Returns false
// when there is no candidate, which is what ends the loops in make_pending_room().
bool Host::drop_pending(const std::string* source) {
  auto victim = pending_inbound_.end();
  for (auto it = pending_inbound_.begin(); it != pending_inbound_.end(); ++it) {
    if (source && it->second.source != *source) continue;
    // The pair compares by stage first and by time of last progress second. Of two upgrades at
    // kAccepted, last moved at seconds 5 and 3, the one from 3 is dropped, even if a third at a
    // later stage has not moved since second 1. This relies on UpgradeStage listing its stages in
    // the order they are reached.
    if (victim == pending_inbound_.end() || std::tie(it->second.stage, it->second.progressed) <
                                                std::tie(victim->second.stage, victim->second.progressed))
      victim = it;
  }
  if (victim == pending_inbound_.end()) return false;
  // Just a victim that never got past the first stage has its address barred; one that had
  // advanced is dropped without a bar.
  if (victim->second.stage == UpgradeStage::kAccepted) {
    // Bounded: expired entries go first, and a full table bars no one new.
    if (barred_.size() >= kMaxBarredAddresses)
      std::erase_if(barred_, [now = Clock::now()](const auto& e) { return e.second <= now; });
    // While the table is full, an address already in it does not get its time extended either.
    if (barred_.size() < kMaxBarredAddresses)
      barred_[victim->second.source] = Clock::now() + options_.limits.silent_drop_cooldown;
  }
  // Its upgrade fails at once and finds its entry gone.
  victim->second.raw->close();
  // The text is copied because erase() destroys the entry that holds it, and the erase comes
  // before refused() so that the on_limit callback finds the table already updated.
  std::string from = victim->second.source;
  pending_inbound_.erase(victim);
  refused(counters_.pending_upgrades_dropped,
          "pending inbound upgrade from " + from + " dropped for a newer connection: " +
              (source ? "pending upgrades from that address" : "pending upgrades") + " at the limit");
  return true;
}

asio::awaitable<void> Host::upgrade_inbound_conn(std::uint64_t key, std::shared_ptr<RawConn> raw) {
  InboundStepLimits steps{options_.limits.security_negotiation_timeout,
                          options_.limits.security_handshake_timeout,
                          options_.limits.muxer_negotiation_timeout};
  // Each reported stage refreshes the pair that drop_pending() ranks by, so an upgrade that moves
  // on is less likely to be the victim. The entry is looked up by key each time, because it may
  // have been dropped meanwhile.
  auto on_stage = [weak = weak_from_this(), key](UpgradeStage stage) {
    auto self = weak.lock();
    if (!self) return;
    if (auto it = self->pending_inbound_.find(key); it != self->pending_inbound_.end()) {
      it->second.progressed = Clock::now();
      it->second.stage = stage;
    }
  };
  auto upgrading = upgrade_inbound(life_.ctx, Clock::now() + options_.upgrade_timeout, raw, key_,
                                   options_.yamux, steps, std::move(on_stage));
  auto upgraded = co_await std::move(upgrading);
  // This stands before each exit, so a finished upgrade stops counting against the pending limits
  // whether it succeeded or not. It does nothing when drop_pending() or close() has already
  // removed the entry.
  pending_inbound_.erase(key);
  if (!upgraded) {
    raw->close();
    co_return;
  }
  // close() closes the connections in the swarm and this one is not there yet, so an upgrade that
  // finishes after close() must shut its own muxer.
  if (closed_) {
    upgraded->muxer->close();
    co_return;
  }
  PeerId remote = upgraded->secure->remote_peer();
  // Several connections can pass the check at accept before one of them is in the swarm. With a
  // limit of 100 and 99 open, three accepted together all pass there; the first to finish becomes
  // the hundredth and the other two are refused here. No suspension lies between this check and
  // add_connection(), so the count still holds.
  if (over_connection_limit(Direction::kInbound, &remote, raw->remote_address())) {
    upgraded->muxer->close();
    co_return;
  }
  add_connection(Direction::kInbound, std::move(upgraded->secure), std::move(upgraded->muxer),
                 raw->local_address(), raw->remote_address());
}

// Tells whether one more connection would exceed a limit. A true answer also raises a refusal
// counter and calls on_limit, so ask just when the connection will really be refused. Limits are
// the number allowed: with a limit of 2, the third is refused. The first limit that is hit gives
// the reason.
bool Host::over_connection_limit(Direction direction, const PeerId* peer, const Multiaddr& remote) {
  const auto& limits = options_.limits;
  std::size_t same_direction = 0;
  std::size_t same_address = 0;
  // The per-address limit applies to inbound connections alone; for outbound ones the key stays
  // empty and is not compared.
  std::string source = direction == Direction::kInbound ? address_key(remote) : std::string();
  for (const auto& c : swarm_.connections()) {
    if (c->direction() != direction) continue;
    ++same_direction;
    if (direction == Direction::kInbound && address_key(c->remote_address()) == source) ++same_address;
  }
  const char* why = nullptr;
  std::size_t limit = 0;
  if (direction == Direction::kInbound && same_direction >= limits.max_inbound_connections) {
    why = "inbound connections";
    limit = limits.max_inbound_connections;
  } else if (direction == Direction::kInbound && same_address >= limits.max_inbound_connections_per_address) {
    why = "inbound connections from that address";
    limit = limits.max_inbound_connections_per_address;
  } else if (direction == Direction::kOutbound && same_direction >= limits.max_outbound_connections) {
    why = "outbound connections";
    limit = limits.max_outbound_connections;
  } else if (peer && swarm_.connections_to(*peer).size() >= limits.max_connections_per_peer) {
    // Unlike the counts above, this one is not filtered by direction: inbound and outbound
    // connections to the peer share the limit.
    why = "connections to that peer";
    limit = limits.max_connections_per_peer;
  }
  if (!why) return false;
  bool inbound = direction == Direction::kInbound;
  refused(inbound ? counters_.inbound_connections_refused : counters_.outbound_connections_refused,
          std::string(inbound ? "inbound connection from " : "outbound connection to ") + remote.to_string() +
              " refused: " + std::to_string(limit) + " " + why + " open");
  return true;
}

void Host::refused(std::uint64_t& counter, const std::string& reason) {
  ++counter;
  // The callback runs inside the caller, on the io executor, after the counter was raised; a slow
  // one holds up whatever was being refused.
  if (options_.on_limit) options_.on_limit(reason);
}

bool Host::is_identified(const Connection& conn) const {
  // identify stores what the peer announced once its answer checked out.
  auto record = peer_store_.get(conn.remote_peer());
  // A record alone proves nothing, since connect() creates one just by storing addresses. The test
  // is per peer, not per connection: a new connection to a peer identified earlier counts as
  // identified at once.
  return record && (!record->protocols.empty() || !record->agent_version.empty());
}

// --- the swarm -----------------------------------------------------------------------------

std::shared_ptr<Connection> Host::add_connection(Direction direction, std::shared_ptr<SecureConn> secure,
                                                 std::shared_ptr<MuxedConn> muxer, Multiaddr local,
                                                 Multiaddr remote, bool relayed) {
  auto conn = std::make_shared<Connection>(swarm_.next_connection_id(), direction, std::move(secure), muxer,
                                           std::move(local), std::move(remote), relayed);
  // The peer joins the swarm before its key is stored, so the store's keep predicate already
  // covers it. Any connection, inbound too, clears the mark of an earlier failed dial.
  swarm_.add(conn);
  failed_dials_.erase(conn->remote_peer());
  if (!conn->remote_public_key().empty())
    peer_store_.set_public_key(conn->remote_peer(), conn->remote_public_key());
  muxer->start();
  spawn(serve_connection(conn));
  swarm_.notify_connected(conn);
  // The callers check closed_ with no suspension before this point, but a subscriber told of the
  // connection may have closed the host.
  if (!closed_) conn_manager_.trim(connections());
  return conn;
}

// Accepts the remote's streams until the muxer fails, then takes the connection out of the swarm.
// Closing a connection elsewhere just closes its muxer: accept_stream() then fails here and the
// removal follows.
asio::awaitable<void> Host::serve_connection(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto stream = co_await conn->muxer().accept_stream();
    if (!stream) break;
    if (closed_) {
      (*stream)->close();
      break;
    }
    // A refused stream costs the remote that stream alone; the connection stays open. An admitted
    // one is matched by negotiated() in serve_stream().
    if (!stream_limiter_.admit(conn->id(), conn->stream_count())) {
      (*stream)->close();  // yamux: the remote sees a reset
      refused(counters_.inbound_streams_refused, "inbound stream from " + conn->remote_peer().to_base58() +
                                                     " reset: streams of its connection at the limit");
      continue;
    }
    spawn(serve_stream(conn, std::move(*stream)));
  }
  // Leaving the loop because the host closed does not mean that the muxer has closed, so it is
  // closed here; a repeated close does no harm.
  conn->close();
  remove_connection(conn);
}

asio::awaitable<void> Host::serve_stream(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> stream) {
  // This is a snapshot for the negotiation. Handlers may change while it runs, hence the fresh
  // lookup afterwards.
  std::vector<std::string> supported = protocols();
  auto chosen = co_await core::with_timeout(life_.ctx, options_.negotiation_timeout,
                                            multistream::handle(*stream, std::move(supported)));
  // Called before the outcome is examined, so a failed or timed-out negotiation also stops
  // counting as one in progress.
  stream_limiter_.negotiated(conn->id());
  if (!chosen) {
    stream->close();
    co_return;
  }
  // The copy lives in this coroutine's frame until serving ends, so what the handler captured
  // survives its removal or replacement in the table.
  auto handler = handlers_.find(*chosen);
  if (closed_ || !handler) {  // removed while we negotiated
    stream->close();
    co_return;
  }
  // `*chosen` is moved into the IncomingStream below, while the guard still needs the name to give
  // the slot back.
  std::string protocol = *chosen;
  if (!stream_limiter_.start_serving(protocol)) {
    stream->close();  // the remote sees a reset of the stream it just negotiated
    refused(counters_.inbound_streams_refused,
            "inbound stream of " + protocol + " reset: served inbound streams at the limit");
    co_return;
  }
  // Gives back the slot taken by start_serving() however the handler ends, by return, by exception
  // or by destruction of this frame.
  core::ScopeExit served([weak = weak_from_this(), protocol] {
    if (auto self = weak.lock()) self->stream_limiter_.finished_serving(protocol);
  });
  IncomingStream in{std::move(stream), std::move(*chosen), std::move(conn)};
  // A named awaitable: g++ 12 mishandles class temporaries that live across a suspension.
  asio::awaitable<void> serving = (*handler)(std::move(in));
  co_await std::move(serving);
}

void Host::remove_connection(const std::shared_ptr<Connection>& conn) {
  // The limiter's state goes first and without condition. The early return after it means that
  // subscribers hear of a connection's end just once, when it really was in the swarm.
  stream_limiter_.forget(conn->id());
  if (!swarm_.remove(conn)) return;
  if (closed_) return;
  swarm_.notify_disconnected(conn);
}

std::vector<PeerId> Host::peers() const { return swarm_.peers(); }

Connectedness Host::connectedness(const PeerId& peer) const {
  // A live connection outranks a failed dial. The failure mark does not expire with time: it stays
  // until a connection to the peer is added.
  if (swarm_.best(peer)) return Connectedness::kConnected;
  if (failed_dials_.contains(peer)) return Connectedness::kCannotConnect;
  return Connectedness::kNotConnected;
}

std::vector<std::shared_ptr<Connection>> Host::connections() const { return swarm_.connections(); }

std::vector<std::shared_ptr<Connection>> Host::connections_to(const PeerId& peer) const {
  return swarm_.connections_to(peer);
}

void Host::disconnect(const PeerId& peer) {
  // The list is a copy, so closing cannot disturb the loop. The connections leave the swarm later,
  // when their serve_connection() ends, so the peer may still be listed right after this call.
  for (const auto& c : connections_to(peer)) c->close();
}

// --- connection manager ------------------------------------------------------------------

TrafficCounts Host::traffic() const {
  TrafficCounts all;
  for (const auto& t : options_.transports) {
    const TrafficCounts one = t->traffic();
    all.bytes_sent += one.bytes_sent;
    all.bytes_received += one.bytes_received;
  }
  return all;
}

void Host::protect(const PeerId& peer, std::string tag) { conn_manager_.protect(peer, std::move(tag)); }

void Host::unprotect(const PeerId& peer, const std::string& tag) { conn_manager_.unprotect(peer, tag); }

// --- dialing -------------------------------------------------------------------------------

std::shared_ptr<Transport> Host::transport_for_dial(const Multiaddr& addr) const {
  // The first match wins, so the order of options_.transports sets the preference, as it does for
  // listening.
  for (const auto& t : options_.transports) {
    if (t->can_dial(addr)) return t;
  }
  return nullptr;
}

asio::awaitable<Status> Host::connect(Context ctx, PeerId peer, std::vector<Multiaddr> addrs) {
  // Keeps the host alive across the suspensions below, even if the caller lets go of it.
  auto self = shared_from_this();
  if (closed_) co_return core::fail(ErrorCode::kCancelled, "host: closed");
  // The addresses are stored after this check, so the host does not record itself as a peer, but
  // before the check for a live connection, so they are kept even when no dial is needed.
  if (peer == id_) co_return core::fail(ErrorCode::kInvalidArgument, "dial to self attempted");
  peer_store_.add_addresses(peer, addrs);
  // A relayed connection does not stop a direct dial; a direct one does.
  auto existing = swarm_.best(peer);
  if (existing && !existing->relayed()) co_return Status{};
  std::vector<Multiaddr> dialable;
  // The dial uses what the store holds for the peer, not just the addresses passed in; that is why
  // new_stream() can pass none.
  for (auto& a : peer_store_.addresses(peer)) {
    if (transport_for_dial(a)) dialable.push_back(std::move(a));
  }
  Dialer::Attempt attempt = [self, peer](Context c, Multiaddr addr) {
    // The attempt holds the host because a losing attempt may still be finishing after connect()
    // has returned.
    return self->dial_address(c, peer, addr);
  };
  // When a dial to this peer is already running, that one is joined and the list and attempt given
  // here go unused; the addresses remain in the store for a later dial.
  Status result = co_await dialer_.dial(ctx, peer, std::move(dialable), std::move(attempt));
  // Reachable through a relay is still connected: the direct dial was only an improvement.
  if (!result && !result.error().is(ErrorCode::kCancelled) && swarm_.best(peer)) result = Status{};
  // A cancelled dial says nothing about whether the peer can be reached, so it does not mark it as
  // kCannotConnect.
  if (!result && !result.error().is(ErrorCode::kCancelled)) failed_dials_.insert(peer);
  co_return result;
}

asio::awaitable<Status> Host::dial_address(Context ctx, PeerId peer, Multiaddr addr) {
  // `ctx` is the dial race's, which the host's close() cancels too.
  // The peer store keeps a relay circuit without its trailing /p2p/<peer>: the circuit's
  // transport needs it back.
  if (!addr.empty() && addr.components().back().code == multiaddr::kP2pCircuit) {
    // So <relay>/p2p-circuit becomes <relay>/p2p-circuit/p2p/<peer>. An address that already ends
    // in a peer ID has a different last component and is left alone.
    addr = addr.encapsulate(Multiaddr::parse("/p2p/" + peer.to_base58()).value_or(Multiaddr{}));
  }
  // An address that names no peer passes; the upgrade is given `peer` as the identity to expect.
  if (auto p2p = addr.peer_id(); p2p && *p2p != peer) {
    co_return core::fail(ErrorCode::kInvalidArgument, "address names another peer");
  }
  auto transport = transport_for_dial(addr);
  if (!transport) co_return core::fail(ErrorCode::kInvalidArgument, "no transport for " + addr.to_string());
  if (over_connection_limit(Direction::kOutbound, &peer, addr))
    co_return core::fail(ErrorCode::kResourceExhausted, "outbound connection limit reached");
  auto raw = co_await transport->dial(ctx, addr);
  if (!raw) co_return std::unexpected(std::move(raw).error());
  auto upgraded = co_await upgrade_outbound(ctx, Clock::now() + options_.upgrade_timeout, *raw, key_, peer,
                                            options_.yamux);
  if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
  if (closed_) {
    upgraded->muxer->close();
    co_return core::fail(ErrorCode::kCancelled, "host: closed");
  }
  // A transport that carries the connection through a relay names it by a circuit address.
  bool relayed = (*raw)->remote_address().has(multiaddr::kP2pCircuit);
  // An attempt that gets this far registers its connection even if another has won the race, so
  // one dial can leave more than one connection to the peer.
  add_connection(Direction::kOutbound, std::move(upgraded->secure), std::move(upgraded->muxer),
                 (*raw)->local_address(), (*raw)->remote_address(), relayed);
  co_return Status{};
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Host::add_relayed_connection(
    Context ctx, std::shared_ptr<Stream> raw, Direction direction, PeerId remote, Multiaddr local_address,
    Multiaddr remote_address) {
  auto self = shared_from_this();
  // The stream belongs to this function from the call on, so refusals before the upgrade have to
  // close it.
  if (closed_) {
    raw->close();
    co_return core::fail(ErrorCode::kCancelled, "host: closed");
  }
  // Relayed connections count against the same bounds as direct ones; those of one relay
  // share its per-address bound (see address_key).
  if (over_connection_limit(direction, &remote, remote_address)) {
    raw->close();
    co_return core::fail(ErrorCode::kResourceExhausted, "relayed connection limit reached");
  }
  // Bound by the caller's context and by the host's life, whichever ends first.
  core::CancellableContext bound = core::WithCancel(ctx);
  // The callback refers to the local `bound`. The registration is declared after it and so
  // destroyed first; keep that order.
  core::CancelRegistration on_close = life_.ctx.on_done([&bound] { bound.cancel(); });
  auto deadline = Clock::now() + options_.upgrade_timeout;
  // A Result must hold something before the branches assign it; both of them overwrite this error.
  Result<UpgradedConn> upgraded = core::fail(ErrorCode::kInternal, "host: no upgrade");
  if (direction == Direction::kOutbound) {
    upgraded = co_await upgrade_outbound(bound.ctx, deadline, raw, key_, remote, options_.yamux);
  } else {
    // Without step limits or a stage callback: a relayed upgrade is not in pending_inbound_, so it
    // is never dropped to make room and is bounded by the deadline and the context.
    upgraded = co_await upgrade_inbound(bound.ctx, deadline, raw, key_, options_.yamux);
  }
  if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
  // The inbound upgrade is not told whom to expect, so the identity proven by the handshake is
  // compared here with the one the caller named.
  if (upgraded->secure->remote_peer() != remote) {
    upgraded->muxer->close();
    co_return core::fail(
        ErrorCode::kUnauthenticated,
        "relayed peer " + upgraded->secure->remote_peer().to_base58() + " is not " + remote.to_base58());
  }
  if (closed_) {
    upgraded->muxer->close();
    co_return core::fail(ErrorCode::kCancelled, "host: closed");
  }
  // Others may have been added during the upgrade.
  if (over_connection_limit(direction, &remote, remote_address)) {
    upgraded->muxer->close();
    co_return core::fail(ErrorCode::kResourceExhausted, "relayed connection limit reached");
  }
  // The final argument marks the connection as relayed, which lets a later connect() still try for
  // a direct one.
  co_return add_connection(direction, std::move(upgraded->secure), std::move(upgraded->muxer),
                           std::move(local_address), std::move(remote_address), true);
}

// --- streams -----------------------------------------------------------------------------

asio::awaitable<Result<NegotiatedStream>> Host::new_stream(Context ctx, PeerId peer,
                                                           std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto conn = swarm_.best(peer);
  if (!conn) {
    auto connected = co_await connect(ctx, peer, {});
    if (!connected) co_return std::unexpected(std::move(connected).error());
    // The new connection may have closed again before this coroutine resumed, so a successful
    // connect() does not guarantee one here.
    conn = swarm_.best(peer);
    if (!conn) co_return core::fail(ErrorCode::kUnavailable, "new stream: connection closed");
  }
  co_return co_await new_stream_on(ctx, std::move(conn), std::move(protocols));
}

asio::awaitable<Result<NegotiatedStream>> Host::new_stream_on(Context ctx, std::shared_ptr<Connection> conn,
                                                              std::vector<std::string> protocols) {
  auto self = shared_from_this();
  if (closed_) co_return core::fail(ErrorCode::kCancelled, "new stream: host closed");
  // A closed connection stays in the swarm until serve_connection() removes it, so the one picked
  // by the caller may already be dead.
  if (conn->is_closed()) co_return core::fail(ErrorCode::kUnavailable, "new stream: connection closed");
  auto stream = co_await core::with_context(ctx, conn->muxer().open_stream());
  if (!stream) co_return std::unexpected(std::move(stream).error().wrap("new stream"));
  // The negotiation has its own time-out on top of ctx, so a remote that accepts the stream and
  // then stays silent cannot hold the caller beyond it.
  auto chosen = co_await core::with_timeout(ctx, options_.negotiation_timeout,
                                            multistream::select_one(**stream, std::move(protocols)));
  if (!chosen) {
    (*stream)->close();
    co_return std::unexpected(std::move(chosen).error().wrap("new stream: negotiate protocol"));
  }
  co_return NegotiatedStream{std::move(*stream), std::move(*chosen), std::move(conn)};
}

void Host::set_stream_handler(std::string protocol, StreamHandler handler) {
  // close() empties the table to break reference cycles; a handler added later would bring such a
  // cycle back.
  if (closed_) return;
  handlers_.set(std::move(protocol), std::move(handler));
  swarm_.notify_protocols_changed();
}

void Host::remove_stream_handler(const std::string& protocol) {
  // Subscribers are told just when a handler was really there. Streams already being served go on
  // with their own copy.
  if (handlers_.remove(protocol)) swarm_.notify_protocols_changed();
}

std::vector<std::string> Host::protocols() const { return handlers_.protocols(); }

SubscriptionId Host::subscribe(Notifiee notifiee) {
  // A closed host stores no subscription and answers 0.
  if (closed_) return 0;
  return swarm_.subscribe(std::move(notifiee));
}

void Host::unsubscribe(SubscriptionId id) { swarm_.unsubscribe(id); }

// --- close ---------------------------------------------------------------------------------

void Host::close() {
  if (closed_) return;
  // Set before anything is closed, because coroutines and callbacks woken by the steps below test
  // this flag to decide whether to stop.
  closed_ = true;
  owner_done_.drop();  // it may be this very callback's post that runs
  // Ends what waits on life_.ctx: dial races, upgrades and the negotiation of inbound streams.
  life_.cancel();
  for (const auto& l : listeners_) l->close();
  // The connections are closed before their entries go; the upgrades then fail, and their own
  // erase by key finds nothing.
  for (const auto& [key, p] : pending_inbound_) p.raw->close();
  pending_inbound_.clear();
  for (const auto& c : connections()) c->close();
  // Wakes callers that joined another caller's dial; with no result set yet, they get kCancelled.
  dialer_.close();
  // Handlers and callbacks often hold their service, which holds the host: drop them so the
  // cycle ends here.
  handlers_.clear();
  swarm_.clear_subscriptions();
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

Status close(const std::shared_ptr<Host>& host, std::chrono::steady_clock::duration limit) {
  return run(
      host, [](Host& h) { h.close(); }, limit);
}

namespace {
// The connect's own outcome as a value, apart from the bridge's errors.
asio::awaitable<Result<Status>> connect_once(std::shared_ptr<Host> host, Context ctx, PeerId peer,
                                             std::vector<Multiaddr> addrs) {
  // The explicit wrap makes a failed connect an outer success that carries an error as its value,
  // so connect() below can tell it from a failure of the bridge.
  co_return Result<Status>(co_await host->connect(std::move(ctx), peer, addrs));
}
}  // namespace

// The lambda copies its arguments because the wait can end with ctx while the connect is still
// winding down on the executor.
Status connect(const std::shared_ptr<Host>& host, Context ctx, const PeerId& peer,
               std::vector<Multiaddr> addrs) {
  // Bounded by ctx alone: the connect sees it too and ends soon after.
  auto connected = core::blocking::await(
      host->get_executor(),
      [host, ctx, peer, addrs = std::move(addrs)] { return connect_once(host, ctx, peer, addrs); }, ctx,
      core::blocking::kNoLimit);
  // An outer error means that no outcome of the connect arrived. If ctx ended, its error is
  // returned unchanged; otherwise the error is prefixed with "host".
  if (!connected) {
    if (ctx.err()) return std::unexpected(std::move(connected).error());
    return std::unexpected(std::move(connected).error().wrap("host"));
  }
  return std::move(*connected);
}

void close(const std::shared_ptr<Host>& host) {
  call(host, [](Host& h) { h.close(); });
}

}  // namespace blocking

}  // namespace vrek::libp2p::host
