// libp2p/protocol/identify/service.cpp: the identify exchanges and their peer-store updates.
#include "libp2p/protocol/identify/service.hpp"

#include <asio/post.hpp>

#include <algorithm>

#include "core/async.hpp"
#include "libp2p/protocol/identify/handler.hpp"

namespace vrek::libp2p::protocol::identify {
namespace {

using core::ErrorCode;

// After our FIN, wait (briefly) for the remote's before freeing the stream, so that a reset
// never overtakes data the remote has not read yet.
inline constexpr std::chrono::seconds kLingerTimeout{5};
// The least time between two sweeps of the peer store for departed peers.
inline constexpr std::chrono::seconds kSweepSpacing{1};

}  // namespace

// The handlers and the subscription each capture a shared pointer to the service, which is what
// keeps it alive once the caller drops the returned one. The service holds the host only weakly in
// return, so the two do not form an ownership cycle.
std::shared_ptr<Service> Service::install(const std::shared_ptr<host::Host>& host, ServiceOptions options) {
  auto service = std::make_shared<Service>(host, std::move(options), Private{});
  host->set_stream_handler(std::string(kProtocolId),
                           [service](host::IncomingStream in) { return service->answer(std::move(in)); });
  host->set_stream_handler(std::string(kPushProtocolId), [service](host::IncomingStream in) {
    return service->receive_push(std::move(in));
  });
  host::Notifiee notifiee;
  notifiee.connected = [service](const std::shared_ptr<host::Connection>& conn) {
    service->spawn(service->identify_new(conn));
  };
  notifiee.disconnected = [service](const std::shared_ptr<host::Connection>& conn) {
    service->peer_left(*conn);
  };
  notifiee.protocols_changed = [service] { service->schedule_push(); };
  // Subscribing after both stream handlers are set keeps their registration from reaching
  // protocols_changed here and scheduling a push. Nothing suspends between this call and the loop
  // below, so on the io executor no connection can slip in between the two.
  host->subscribe(std::move(notifiee));
  // Connections made before the service existed are asked too.
  for (const auto& conn : host->connections()) service->spawn(service->identify_new(conn));
  return service;
}

Service::Service(std::weak_ptr<host::Host> host, ServiceOptions options, Private)
    : host_(std::move(host)), options_(std::move(options)) {}

// The tasks are member coroutines that carry a raw `this`, so a shared pointer to the service goes
// along with each one. With the host gone there is no executor to run on, and the task is
// destroyed without having started.
void Service::spawn(asio::awaitable<void> task) {
  auto host = host_.lock();
  if (!host) return;
  core::spawn(host->get_executor(), "libp2p: identify", std::move(task), shared_from_this());
}

// Built afresh for each send, so it reflects the host's addresses and protocols at that moment. If
// the host is gone, only the versions and the observed address are filled in.
Message Service::local_message(const host::Connection& conn) const {
  Message m;
  m.protocol_version = options_.protocol_version;
  m.agent_version = options_.agent_version;
  if (auto host = host_.lock()) {
    m.public_key = host->key().public_key().marshal();
    for (const auto& addr : host->addresses()) m.listen_addrs.push_back(addr.bytes());
    for (const auto& addr : host->relay_addresses()) m.listen_addrs.push_back(addr.bytes());
    m.protocols = host->protocols();
  }
  m.observed_addr = conn.remote_address().bytes();
  return m;
}

// The key check comes before the first write to the store, so a message with a malformed or
// foreign key changes nothing there. A message without a key skips the check; its fields are filed
// under the peer id the connection already has.
Status Service::consume(const host::Connection& conn, const Message& message, bool is_push) {
  auto host = host_.lock();
  if (!host) return core::fail(ErrorCode::kCancelled, "identify: host closed");
  const crypto::PeerId& peer = conn.remote_peer();
  if (message.public_key) {
    auto key = crypto::unmarshal_public_key(*message.public_key);
    if (!key) return std::unexpected(std::move(key).error().wrap("identify: public key"));
    if (crypto::PeerId::from_public_key(*key) != peer) {
      return core::fail(ErrorCode::kProtocolViolation, "identify: public key does not match the peer id");
    }
  }
  host::PeerStore& store = host->peer_store();
  if (message.public_key) store.set_public_key(peer, *message.public_key);
  // A repeated field has no presence on the wire, so an empty list in a push cannot be told from
  // an omitted one and leaves the stored protocols alone. In a full identify answer an empty list
  // does replace them.
  if (!is_push || !message.protocols.empty()) store.set_protocols(peer, message.protocols);
  if (message.agent_version) store.set_agent_version(peer, *message.agent_version);
  if (message.protocol_version) store.set_protocol_version(peer, *message.protocol_version);
  std::vector<multiaddr::Multiaddr> addrs;
  for (const Bytes& raw : message.listen_addrs) {
    auto addr = multiaddr::Multiaddr::from_bytes(raw);
    if (addr) addrs.push_back(std::move(*addr));  // an address we cannot read is of no use to us
  }
  store.add_addresses(peer, addrs);
  return Status{};
}

asio::awaitable<Status> Service::identify(core::Context ctx, std::shared_ptr<host::Connection> conn) {
  // Keeps the service alive across the suspension below, as `exchange` and `consume` both use its
  // members.
  auto self = shared_from_this();
  auto op = exchange(ctx, conn);
  auto message = co_await core::with_timeout(ctx, options_.timeout, std::move(op));
  if (!message) {
    if (message.error().cause() == nullptr)
      co_return std::unexpected(std::move(message).error().wrap("identify"));
    co_return std::unexpected(std::move(message).error());
  }
  co_return consume(*conn, *message, false);
}

// Opens a stream on this very connection, reads the answer and closes the stream whether or not
// the read worked. It sets no time limit itself; `identify` wraps it in one.
asio::awaitable<Result<Message>> Service::exchange(core::Context ctx,
                                                   std::shared_ptr<host::Connection> conn) {
  auto host = host_.lock();
  if (!host) co_return core::fail(ErrorCode::kCancelled, "identify: host closed");
  std::vector<std::string> ids{std::string(kProtocolId)};
  auto opened = co_await host->new_stream_on(ctx, conn, std::move(ids));
  host.reset();  // do not hold the host across the exchange
  if (!opened) co_return std::unexpected(std::move(opened).error().wrap("identify"));
  std::shared_ptr<Stream> stream = opened->stream;
  auto message = co_await read_message(*stream);
  if (message) {
    // The answer is already in hand, so a failure to finish our side does not turn the exchange
    // into an error.
    auto finished = co_await stream->close_write();
    (void)finished;
  }
  stream->close();
  co_return message;
}

asio::awaitable<void> Service::identify_new(std::shared_ptr<host::Connection> conn) {
  auto host = host_.lock();
  if (!host) co_return;
  core::Context ctx = host->context();  // ends with the host
  host.reset();
  auto done = co_await identify(ctx, conn);
  if (!done) {
    // A peer that cannot say who it is, or lies about its key, is not worth the connection
    // when the lie is provable; transient failures leave the connection alone.
    if (done.error().code() == ErrorCode::kProtocolViolation) conn->close();
    co_return;
  }
  // Reached only after `consume` has accepted and stored the answer, so the callback can rely on
  // the peer store.
  if (options_.on_identified) options_.on_identified(conn);
}

asio::awaitable<void> Service::answer(host::IncomingStream in) {
  std::shared_ptr<Stream> stream = std::move(in.stream);
  Message message = local_message(*in.connection);
  auto written = co_await write_message(*stream, message);
  // Only a completed write is worth lingering for; after a failed one the stream is closed at
  // once.
  if (written) {
    auto drained = co_await core::with_timeout(core::Context::Background(), kLingerTimeout, drain(*stream));
    (void)drained;
  }
  stream->close();
}

asio::awaitable<void> Service::receive_push(host::IncomingStream in) {
  std::shared_ptr<Stream> stream = std::move(in.stream);
  const std::uint64_t conn_id = in.connection->id();
  // Looking up an unknown id inserts a zero count. With the limit at 2, a third push arriving
  // while two are being read is turned away. Nothing suspends between this test and the increment,
  // so pushes on one connection cannot pass it together.
  if (pushes_[conn_id] >= kMaxPushesPerConnection) {
    stream->close();  // yamux: the remote sees a reset
    co_return;
  }
  ++pushes_[conn_id];
  auto message =
      co_await core::with_timeout(core::Context::Background(), options_.push_timeout, read_message(*stream));
  if (message) {
    auto finished = co_await stream->close_write();
    (void)finished;
    auto consumed = consume(*in.connection, *message, true);
    if (!consumed && consumed.error().code() == ErrorCode::kProtocolViolation) in.connection->close();
  }
  stream->close();
  // Balances the increment above on failed and timed-out reads too. Dropping the entry at zero
  // keeps the map down to connections with a push in progress.
  if (--pushes_[conn_id] == 0) pushes_.erase(conn_id);
}

void Service::peer_left(const host::Connection& conn) {
  auto host = host_.lock();
  if (!host || host->is_closed()) return;
  // A peer with another connection still open has not left. This relies on the host having removed
  // `conn` from its list before it notifies.
  if (!host->connections_to(conn.remote_peer()).empty()) return;
  host->peer_store().disconnected(conn.remote_peer(), host::PeerStore::Clock::now());
  if (sweeping_) return;
  // Set before the task starts, so further departures join the running sweep instead of starting a
  // second one.
  sweeping_ = true;
  spawn(sweep_peer_store());
}

asio::awaitable<void> Service::sweep_peer_store() {
  // Runs while records of departed peers wait for their time; one at most.
  for (;;) {
    auto host = host_.lock();
    if (!host || host->is_closed()) break;
    auto next = host->peer_store().expire(host::PeerStore::Clock::now());
    // No record is waiting, so the loop ends. There is no suspension between here and clearing
    // `sweeping_`, so a later departure finds the flag down and starts a new sweep.
    if (!next) break;
    core::Context ctx = host->context();
    host.reset();  // not held across the pause
    // A sweep walks the whole store: under churn, departures are taken a second's worth at a time.
    const auto pause =
        std::max<std::chrono::steady_clock::duration>(*next - host::PeerStore::Clock::now(), kSweepSpacing);
    auto slept = co_await core::sleep_for(ctx, pause);
    if (!slept) break;
  }
  sweeping_ = false;
}

void Service::schedule_push() {
  if (push_scheduled_) return;
  auto host = host_.lock();
  if (!host) return;
  push_scheduled_ = true;
  // Several handlers registered in one go make one push.
  asio::post(host->get_executor(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the peers are visited, so a protocol change from here on posts a new round.
    self->push_scheduled_ = false;
    auto h = self->host_.lock();
    if (!h || h->is_closed()) return;
    for (const auto& peer : h->peers()) {
      // Relies on the protocols stored by `consume`: a peer that has not announced the push
      // protocol is passed over.
      if (!h->peer_store().supports(peer, kPushProtocolId)) continue;
      auto conns = h->connections_to(peer);
      // One connection per peer is enough, since the peer store is keyed by peer and not by
      // connection.
      if (!conns.empty()) self->spawn(self->push(conns.back()));
    }
  });
}

asio::awaitable<void> Service::push(std::shared_ptr<host::Connection> conn) {
  auto host = host_.lock();
  if (!host) co_return;
  core::Context ctx = host->context();
  host.reset();
  auto op = send_push(conn);
  // This one timeout covers opening the stream, writing and draining, because `send_push` itself
  // runs on a background context.
  auto pushed = co_await core::with_timeout(ctx, options_.timeout, std::move(op));
  (void)pushed;  // a peer that misses a push asks again on its next identify
}

asio::awaitable<Status> Service::send_push(std::shared_ptr<host::Connection> conn) {
  auto host = host_.lock();
  if (!host) co_return core::fail(ErrorCode::kCancelled, "identify: host closed");
  std::vector<std::string> ids{std::string(kPushProtocolId)};
  auto opened = co_await host->new_stream_on(core::Context::Background(), conn, std::move(ids));
  host.reset();
  if (!opened) co_return std::unexpected(std::move(opened).error());
  std::shared_ptr<Stream> stream = opened->stream;
  // The message is built after the stream is open, so it includes protocol changes made while that
  // was pending.
  auto written = co_await write_message(*stream, local_message(*conn));
  if (written) {
    auto drained = co_await drain(*stream);
    (void)drained;
  }
  stream->close();
  // Reports the outcome of the write alone; a failed drain does not count as a failed push.
  co_return written;
}

}  // namespace vrek::libp2p::protocol::identify
