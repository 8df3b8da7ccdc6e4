// libp2p/protocol/relay/hop.cpp: RESERVE and CONNECT, and the byte pump of a circuit.
#include "libp2p/protocol/relay/hop.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>

#include "core/async.hpp"
#include "libp2p/protocol/relay/client.hpp"
#include "libp2p/protocol/relay/limited_stream.hpp"

namespace vrek::libp2p::protocol::relay {
namespace {

using crypto::PeerId;
using multiaddr::Multiaddr;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
// One read of the pump.
constexpr std::size_t kPumpChunk = 16 * 1024;
// After the last answer and FIN, how long the remote's FIN is waited for.
constexpr std::chrono::seconds kLinger{5};

asio::awaitable<Status> answer(Stream& stream, StatusCode code, std::optional<Limit> limit = {},
                               std::optional<Reservation> reservation = {}) {
  HopMessage m;
  m.type = HopMessage::Type::kStatus;
  m.status = code;
  m.limit = std::move(limit);
  m.reservation = std::move(reservation);
  co_return co_await write_message(stream, m);
}

asio::awaitable<void> finish(std::shared_ptr<Stream> stream) {
  auto closed = co_await stream->close_write();
  if (closed) {
    auto draining = drain(*stream);
    // Runs under the background context, so the wait does not depend on a host; kLinger alone
    // bounds it.
    auto drained = co_await core::with_timeout(core::Context::Background(), kLinger, std::move(draining));
    (void)drained;
  }
  stream->close();
}

// Copies `from` into `to` until EOF (then half-closes `to`). When `from` fails (reset, or its
// limit reached) `to` is half-closed too, so that what was relayed before arrives, and closed
// after kLinger at the latest; a failed write closes both at once.
asio::awaitable<void> pump(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) {
  std::vector<std::byte> buf(kPumpChunk);
  for (;;) {
    auto n = co_await from->read_some(buf);
    if (!n || *n == 0) {
      auto f = co_await to->close_write();
      // A clean EOF that was passed on ends only this direction. Neither stream is closed, because
      // the other pump may still be carrying bytes the opposite way.
      if (n && f) co_return;
      from->close();
      if (f) {
        // Reached after a failed read whose half-close worked: the bytes already relayed get this
        // long to arrive before the full close.
        asio::steady_timer linger(co_await asio::this_coro::executor, kLinger);
        co_await linger.async_wait(core::use_tuple);
      }
      to->close();
      co_return;
    }
    auto w = co_await to->write(std::span<const std::byte>(buf.data(), *n));
    if (!w) {
      from->close();
      to->close();
      co_return;
    }
  }
}

}  // namespace

HopLimits HopLimits::scaled(const host::MachineResources& machine) {
  // Whole GiB, rounded down, and at least 1, so that a machine with less memory than that still
  // gets the lowest figures.
  const std::uint64_t mem_gib = std::max<std::uint64_t>(1, machine.memory_bytes / kGiB);
  auto connections = host::ResourceLimits::scaled(machine);
  HopLimits l;
  // Each circuit holds two streams (and their windows) and counts twice against nothing
  // else, so it is kept to a fraction of the inbound connection bound.
  l.max_circuits = static_cast<std::size_t>(std::clamp<std::uint64_t>(16 * mem_gib, 16, 1024));
  // The cap is a quarter of the inbound bound but not below 8. With 64 from memory and an inbound
  // bound of 128, the cap of 32 wins and max_reservations becomes 64; with a bound of 20, a
  // quarter would be 5, so 8 is used.
  l.max_circuits = std::min(l.max_circuits, std::max<std::size_t>(8, connections.max_inbound_connections / 4));
  l.max_reservations = 2 * l.max_circuits;
  return l;
}

std::shared_ptr<HopService> HopService::install(const std::shared_ptr<host::Host>& host, HopLimits limits) {
  auto service = std::make_shared<HopService>(host, limits, Private{});
  // The handler's copy keeps the service alive. The service holds the host only weakly, so host
  // and service do not keep each other alive.
  host->set_stream_handler(std::string(kHopProtocolId),
                           [service](host::IncomingStream in) { return service->serve(std::move(in)); });
  return service;
}

HopService::HopService(std::weak_ptr<host::Host> host, HopLimits limits, Private)
    : host_(std::move(host)), limits_(limits) {}

// Expiry is checked when asked, not by a timer: an entry whose time has come, even to the exact
// tick, is removed here and reported as absent.
bool HopService::holds_reservation(const PeerId& peer) {
  auto it = reservations_.find(peer);
  if (it == reservations_.end()) return false;
  if (it->second.expires <= Clock::now()) {
    reservations_.erase(it);
    return false;
  }
  return true;
}

asio::awaitable<void> HopService::serve(host::IncomingStream in) {
  auto self = shared_from_this();
  std::shared_ptr<Stream> stream = std::move(in.stream);
  auto host = host_.lock();
  if (!host) {
    stream->close();
    co_return;
  }
  auto reading = read_message_body(*stream);
  auto body = co_await core::with_timeout(host->context(), kExchangeTimeout, std::move(reading));
  if (!body) {
    stream->close();
    co_return;
  }
  auto request = decode_hop(*body);
  StatusCode refusal = StatusCode::kOk;
  if (!request || !request->type) {
    refusal = StatusCode::kMalformedMessage;
  } else if (*request->type == HopMessage::Type::kStatus) {
    refusal = StatusCode::kUnexpectedMessage;
  } else if (in.connection->relayed()) {
    refusal = StatusCode::kPermissionDenied;  // no circuit over a circuit
  }
  // CONNECT leaves this path because its stream goes on to carry the circuit; connect() sends its
  // own answers and ends the stream itself, so finish() below must not run for it.
  if (refusal == StatusCode::kOk && *request->type == HopMessage::Type::kConnect) {
    co_await connect(std::move(host), std::move(stream), std::move(in.connection), std::move(*request));
    co_return;
  }
  // reserve() has already sent the OK with its details when it returns kOk, so only a refusal is
  // answered here and the peer does not get two statuses.
  if (refusal == StatusCode::kOk) refusal = co_await reserve(*host, *stream, *in.connection);
  if (refusal != StatusCode::kOk) {
    auto sent = co_await answer(*stream, refusal);
    (void)sent;
  }
  co_await finish(std::move(stream));
}

asio::awaitable<StatusCode> HopService::reserve(host::Host& host, Stream& stream, const host::Connection& conn) {
  const PeerId peer = conn.remote_peer();
  const std::string source = host::address_key(conn.remote_address());
  auto now = Clock::now();
  // A peer that already has an entry skips the limits, since renewing replaces that entry and does
  // not make the table grow. For a new peer the expired entries go first, so that they do not
  // count against it.
  if (!reservations_.contains(peer)) {
    std::erase_if(reservations_, [now](const auto& r) { return r.second.expires <= now; });
    // Counted by source key as well as in total, so that many peer ids behind one source cannot
    // take up the whole table.
    auto from_source = std::count_if(reservations_.begin(), reservations_.end(),
                                     [&](const auto& r) { return r.second.source == source; });
    if (reservations_.size() >= limits_.max_reservations ||
        static_cast<std::size_t>(from_source) >= limits_.max_reservations_per_address) {
      ++counters_.reservations_refused;
      co_return StatusCode::kReservationRefused;
    }
  }
  reservations_[peer] = Held{now + limits_.reservation_ttl, source};
  Reservation granted;
  auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The peer is told the end in Unix seconds, while the entry above runs on the steady clock, so a
  // change of the system time does not lengthen or shorten what is held here.
  granted.expire = static_cast<std::uint64_t>((unix_now + limits_.reservation_ttl).count());
  auto self_part = Multiaddr::parse("/p2p/" + host.id().to_base58());
  for (const auto& a : host.addresses()) granted.addrs.push_back(a.encapsulate(self_part.value_or(Multiaddr{})).bytes());
  auto sent = co_await answer(stream, StatusCode::kOk, Limit{limits_.circuit_duration, limits_.circuit_data},
                              std::move(granted));
  (void)sent;
  co_return StatusCode::kOk;
}

// Checks the request and the limits, counts the circuit, gets the target's consent over a stop
// stream, and only then answers OK to the initiator and pumps bytes until both directions have
// ended. The coroutine lives as long as the circuit, which is why the counts can be tied to its
// scope.
asio::awaitable<void> HopService::connect(std::shared_ptr<host::Host> host, std::shared_ptr<Stream> hop,
                                          std::shared_ptr<host::Connection> conn, HopMessage request) {
  auto self = shared_from_this();
  const PeerId initiator = conn->remote_peer();
  std::optional<PeerId> target;
  if (request.peer && request.peer->id) {
    if (auto id = PeerId::from_bytes(*request.peer->id)) target = *id;
  }
  std::shared_ptr<host::Connection> to_target;
  if (target) {
    for (const auto& c : host->connections_to(*target)) {
      if (!c->relayed() && !c->is_closed()) to_target = c;
    }
  }
  // Looks up with find() because indexing would leave a zero entry for each peer merely asked
  // about.
  auto count = [this](const PeerId& p) {
    auto it = circuits_by_peer_.find(p);
    return it == circuits_by_peer_.end() ? std::size_t{0} : it->second;
  };
  StatusCode refusal = StatusCode::kOk;
  if (!target) {
    refusal = StatusCode::kMalformedMessage;
  } else if (!holds_reservation(*target) || !to_target) {
    refusal = StatusCode::kNoReservation;
  } else if (circuits_ >= limits_.max_circuits || count(initiator) >= limits_.max_circuits_per_peer ||
             count(*target) >= limits_.max_circuits_per_peer) {
    refusal = StatusCode::kResourceLimitExceeded;
    ++counters_.circuits_refused;
  }
  if (refusal != StatusCode::kOk) {
    auto sent = co_await answer(*hop, refusal);
    if (sent) co_await finish(hop);
    hop->close();
    co_return;
  }
  // Counted from here until the circuit ends.
  ++circuits_;
  // Both ends are counted, whichever role they play. Nothing suspends between the limit test and
  // these lines, so circuits being set up at the same time see each other. A peer that names
  // itself as target is counted twice, and the guard below takes both counts back.
  ++circuits_by_peer_[initiator];
  ++circuits_by_peer_[*target];
  core::ScopeExit uncount([this, self, initiator, t = *target] {
    --circuits_;
    for (const PeerId& p : {initiator, t}) {
      auto it = circuits_by_peer_.find(p);
      if (it != circuits_by_peer_.end() && --it->second == 0) circuits_by_peer_.erase(it);
    }
  });
  const Limit limit{limits_.circuit_duration, limits_.circuit_data};
  auto ids = std::vector<std::string>{std::string(kStopProtocolId)};
  auto opening = host->new_stream_on(host->context(), to_target, std::move(ids));
  auto opened = co_await core::with_timeout(host->context(), kExchangeTimeout, std::move(opening));
  std::shared_ptr<Stream> stop;
  // Stays a failure unless the target says OK, so a stop stream that did not open, a timeout and a
  // refusal all reach the initiator as CONNECTION_FAILED.
  StatusCode outcome = StatusCode::kConnectionFailed;
  if (opened) {
    stop = opened->stream;
    StopMessage connect_msg;
    connect_msg.type = StopMessage::Type::kConnect;
    connect_msg.peer = Peer{initiator.bytes(), {}};
    connect_msg.limit = limit;
    // Stream and message are parameters, not captures: parameters are kept in the coroutine's
    // frame, whereas captures would vanish with the temporary lambda before the coroutine is
    // awaited.
    auto exchange = [](std::shared_ptr<Stream> s, StopMessage m) -> asio::awaitable<Result<StatusCode>> {
      auto sent = co_await write_message(*s, m);
      if (!sent) co_return std::unexpected(sent.error());
      auto body = co_await read_message_body(*s);
      if (!body) co_return std::unexpected(body.error());
      auto reply = decode_stop(*body);
      if (!reply) co_return std::unexpected(reply.error());
      if (reply->type != StopMessage::Type::kStatus) co_return StatusCode::kUnexpectedMessage;
      co_return reply->status.value_or(StatusCode::kUnused);
    }(stop, std::move(connect_msg));
    auto status = co_await core::with_timeout(host->context(), kExchangeTimeout, std::move(exchange));
    if (status && *status == StatusCode::kOk) outcome = StatusCode::kOk;
  }
  if (outcome != StatusCode::kOk) {
    if (stop) stop->close();
    auto sent = co_await answer(*hop, StatusCode::kConnectionFailed);
    if (sent) co_await finish(hop);
    hop->close();
    co_return;
  }
  // Sent only after the target agreed, because the initiator may start its upgrade as soon as it
  // reads this; from here on the hop stream carries relayed bytes.
  auto ok = co_await answer(*hop, StatusCode::kOk, limit);
  if (!ok) {
    stop->close();
    hop->close();
    co_return;
  }
  ++counters_.circuits_relayed;
  host.reset();  // the circuit does not keep the host
  // The initiator's side carries the limit: bytes each way and the duration; at the limit
  // both streams are closed, which resets the circuit at both ends.
  std::shared_ptr<Stream> limited = LimitedStream::make(hop, limit);
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions, so that one side can finish sending and still receive the rest of
  // the other's data. Both pumps go through the limited stream, which therefore sees the traffic
  // each way.
  co_await (pump(limited, stop) && pump(stop, limited));
  limited->close();
  stop->close();
}

}  // namespace vrek::libp2p::protocol::relay
