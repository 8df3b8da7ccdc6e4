// libp2p/protocol/relay/client.cpp: the stop handler, hop CONNECT and hop RESERVE.
#include "libp2p/protocol/relay/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/async.hpp"
#include "libp2p/protocol/relay/limited_stream.hpp"

namespace vrek::libp2p::protocol::relay {
namespace {

using core::ErrorCode;
using crypto::PeerId;
using multiaddr::Multiaddr;

// After our last message and FIN, wait (briefly) for the remote's FIN before freeing the
// stream, so that a reset does not overtake what the remote has not read yet.
inline constexpr std::chrono::seconds kLingerTimeout{5};

asio::awaitable<void> finish(core::Context ctx, std::shared_ptr<Stream> stream) {
  auto finished = co_await stream->close_write();
  // Only after our FIN went out is there a reason to wait for the remote's; if it could not be
  // sent, the stream is closed at once.
  if (finished) {
    auto draining = drain(*stream);
    auto drained = co_await core::with_timeout(ctx, kLingerTimeout, std::move(draining));
    (void)drained;
  }
  stream->close();
}

asio::awaitable<Status> answer_stop(Stream& stream, StatusCode code) {
  StopMessage reply;
  reply.type = StopMessage::Type::kStatus;
  reply.status = code;
  co_return co_await write_message(stream, reply);
}

ErrorCode refusal_code(StatusCode status) {
  switch (status) {
    case StatusCode::kPermissionDenied: return ErrorCode::kUnauthenticated;
    case StatusCode::kResourceLimitExceeded:
    case StatusCode::kReservationRefused: return ErrorCode::kResourceExhausted;
    // Takes in NO_RESERVATION as well as the kUnused that expect_ok() puts in for a missing
    // status.
    default: return ErrorCode::kUnavailable;
  }
}

// The relay's answer to a hop request: a STATUS, and OK.
Result<HopMessage> expect_ok(Result<Bytes> body) {
  // Takes the read's Result as it is, so that a failed read, an undecodable body and a refusal all
  // reach hop_exchange() as one kind of failure.
  if (!body) return std::unexpected(std::move(body).error().wrap("read relay answer"));
  auto answer = decode_hop(*body);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (answer->type != HopMessage::Type::kStatus) {
    return core::fail(ErrorCode::kProtocolViolation, "relay answered with a message that is not a status");
  }
  // A STATUS without a code must not pass for success: it becomes kUnused, which differs from kOk
  // and so ends as an Unavailable error.
  StatusCode status = answer->status.value_or(StatusCode::kUnused);
  if (status != StatusCode::kOk)
    return core::fail(refusal_code(status), "relay answered " + status_name(status));
  return answer;
}

}  // namespace

asio::awaitable<Result<Bytes>> read_message_body(Stream& stream) {
  auto body = co_await read_delimited(stream, kMaxMessageSize);
  if (!body) co_return std::unexpected(std::move(body).error());
  // Two layers are checked: the outer one is a read error, the inner one is empty when the stream
  // ended before a message began.
  if (!*body) co_return core::fail(ErrorCode::kProtocolViolation, "relay: stream ended before a message");
  co_return std::move(**body);
}

asio::awaitable<Status> write_message(Stream& stream, const HopMessage& message) {
  Bytes body = encode(message);
  co_return co_await write_delimited(stream, body);
}

asio::awaitable<Status> write_message(Stream& stream, const StopMessage& message) {
  Bytes body = encode(message);
  co_return co_await write_delimited(stream, body);
}

Result<CircuitTarget> parse_circuit_address(const Multiaddr& addr) {
  const auto& parts = addr.components();
  auto bad = [&addr](std::string_view why) {
    return core::fail(ErrorCode::kInvalidArgument,
                      fmt::format("not a relay circuit address {}: {}", addr.to_string(), why));
  };
  // parts.size() stands for "none found yet", since no index can equal it; the loop uses that to
  // notice a second /p2p-circuit.
  std::size_t circuit = parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].code != multiaddr::kP2pCircuit) continue;
    if (circuit != parts.size()) return bad("more than one /p2p-circuit");
    circuit = i;
  }
  if (circuit == parts.size()) return bad("no /p2p-circuit");
  // The test for 0 has to come first: circuit is unsigned, and circuit - 1 would wrap round to a
  // huge index.
  if (circuit == 0 || parts[circuit - 1].code != multiaddr::kP2p)
    return bad("no /p2p/<relay> before /p2p-circuit");
  // For /ip4/A/tcp/P/p2p/R/p2p-circuit/p2p/T there are 5 components and circuit is 3, so 3 + 2
  // matches. The size test also makes index circuit + 1 valid before it is read.
  if (circuit + 2 != parts.size() || parts[circuit + 1].code != multiaddr::kP2p) {
    return bad("no /p2p/<target> alone after /p2p-circuit");
  }
  auto relay = PeerId::from_bytes(parts[circuit - 1].value);
  auto target = PeerId::from_bytes(parts[circuit + 1].value);
  if (!relay || !target) return bad("invalid peer id");
  // Takes the components before /p2p/<relay>: with circuit at 3 these are the first two, ip4 and
  // tcp. For /p2p/R/p2p-circuit/p2p/T circuit is 1, the range is empty and so is relay_address.
  std::vector<multiaddr::Component> transport(parts.begin(),
                                              parts.begin() + static_cast<std::ptrdiff_t>(circuit - 1));
  return CircuitTarget{Multiaddr::from_components(std::move(transport)), *relay, *target};
}

Multiaddr circuit_address(const host::Connection& relay_conn, const std::optional<PeerId>& peer) {
  std::string text = "/p2p/" + relay_conn.remote_peer().to_base58() + "/p2p-circuit";
  if (peer) text += "/p2p/" + peer->to_base58();
  auto tail = Multiaddr::parse(text);
  return relay_conn.remote_address().encapsulate(tail.value_or(Multiaddr{}));
}

std::shared_ptr<Client> Client::install(const std::shared_ptr<host::Host>& host, ClientOptions options) {
  auto client = std::make_shared<Client>(host, options, Private{});
  // The transport keeps only a weak reference, while the client's options hold the transport
  // strongly, so the two do not keep each other alive. The strong reference that lasts is the copy
  // in the stop handler below.
  if (options.transport) options.transport->attach(client);
  host->set_stream_handler(std::string(kStopProtocolId),
                           [client](host::IncomingStream in) { return client->serve_stop(std::move(in)); });
  return client;
}

Client::Client(std::weak_ptr<host::Host> host, ClientOptions options, Private)
    : host_(std::move(host)), options_(options) {}

// Works in stages: claim one of the relay's stream slots, read the CONNECT under a time limit,
// choose a refusal or accept, answer, then wrap the stream and give it to the host for the
// upgrade. Two counters bound the work, and each is given back by a ScopeExit, so that every way
// out, including a failed read or upgrade, releases it.
asio::awaitable<void> Client::serve_stop(host::IncomingStream in) {
  std::shared_ptr<Stream> stream = std::move(in.stream);
  std::shared_ptr<host::Connection> relay_conn = std::move(in.connection);
  auto host = host_.lock();
  if (!host) {
    stream->close();
    co_return;
  }
  const PeerId relay = relay_conn->remote_peer();
  // Indexing adds a zero entry for a relay not seen before. Each path from here either raises it
  // or erases it, which keeps the map free of zeros.
  std::size_t& open = stop_streams_[relay];
  if (open >= options_.max_stop_streams_per_relay) {
    // The entry can be zero here only when the configured maximum is itself 0; without the erase,
    // each refused relay would leave an entry behind.
    if (open == 0) stop_streams_.erase(relay);
    stream->close();  // the relay sees a reset
    co_return;
  }
  ++open;
  // Holds the client as well as the key, so that the map still exists when the guard runs. With
  // two streams open from one relay, the first to end takes the count to 1 and the second removes
  // the entry.
  core::ScopeExit counted([self = shared_from_this(), relay] {
    auto it = self->stop_streams_.find(relay);
    if (it != self->stop_streams_.end() && --it->second == 0) self->stop_streams_.erase(it);
  });
  core::Context life = host->context();  // the host's close ends all of this
  auto reading = read_message_body(*stream);
  auto body = co_await core::with_timeout(life, kExchangeTimeout, std::move(reading));
  if (!body) {
    stream->close();
    co_return;
  }
  auto request = decode_stop(*body);
  std::optional<PeerId> initiator;
  StatusCode refusal = StatusCode::kOk;
  if (!request) {
    refusal = StatusCode::kMalformedMessage;
  } else if (request->type != StopMessage::Type::kConnect) {
    refusal = StatusCode::kUnexpectedMessage;
  } else if (relay_conn->relayed()) {
    refusal = StatusCode::kPermissionDenied;  // no circuit over a circuit
  } else if (request->peer && request->peer->id) {
    // An id that does not parse leaves initiator empty, just as a missing peer does; both are
    // turned into MALFORMED_MESSAGE below.
    auto id = PeerId::from_bytes(*request->peer->id);
    if (id) initiator = *id;
  }
  if (refusal == StatusCode::kOk && !initiator) refusal = StatusCode::kMalformedMessage;
  // Nothing suspends between this test and the increment below when the request is accepted, so on
  // the io executor two streams cannot both take the last slot.
  if (refusal == StatusCode::kOk && pending_inbound_ >= options_.max_pending_inbound) {
    refusal = StatusCode::kResourceLimitExceeded;
  }
  if (refusal == StatusCode::kOk && host->is_closed()) refusal = StatusCode::kConnectionFailed;
  if (refusal != StatusCode::kOk) {
    auto answered = co_await answer_stop(*stream, refusal);
    if (answered) co_await finish(life, stream);
    stream->close();
    co_return;
  }
  ++pending_inbound_;
  // Covers the answer and the upgrade. The slot is free again when this coroutine ends, not when
  // the relayed connection closes.
  core::ScopeExit pending([self = shared_from_this()] { --self->pending_inbound_; });
  // The OK has to be written before the stream is wrapped and upgraded, because everything after
  // it on this stream belongs to the relayed connection.
  auto answered = co_await answer_stop(*stream, StatusCode::kOk);
  if (!answered) {
    stream->close();
    co_return;
  }
  std::optional<Limit> limit = request->limit;
  // Both addresses are built while the relay connection is at hand. The local one ends at
  // /p2p-circuit; the remote one also names the initiator, which is the peer id given to the host
  // below.
  Multiaddr local = circuit_address(*relay_conn, std::nullopt);
  Multiaddr remote = circuit_address(*relay_conn, *initiator);
  std::shared_ptr<Stream> raw = LimitedStream::make(std::move(stream), limit, local, remote);
  auto conn = co_await host->add_relayed_connection(life, std::move(raw), host::Direction::kInbound,
                                                    *initiator, std::move(local), std::move(remote));
  (void)conn;  // a failed upgrade has closed the stream; the relay resets the other side
}

asio::awaitable<Result<Client::HopExchange>> Client::hop_exchange(core::Context ctx, PeerId relay,
                                                                  std::vector<Multiaddr> addrs,
                                                                  HopMessage request) {
  auto host = host_.lock();
  if (!host) co_return core::fail(ErrorCode::kCancelled, "relay: host closed");
  auto connected = co_await host->connect(ctx, relay, std::move(addrs));
  if (!connected) co_return std::unexpected(std::move(connected).error().wrap("connect to relay"));
  // A circuit is never built over another circuit.
  std::shared_ptr<host::Connection> direct;
  for (const auto& c : host->connections_to(relay)) {
    // There is no break, so with several direct connections the last one listed is used. The
    // result of connect() is checked only for failure, since a relayed connection to this peer
    // would not do.
    if (!c->relayed()) direct = c;
  }
  if (!direct) co_return core::fail(ErrorCode::kUnavailable, "no direct connection to the relay");
  std::vector<std::string> ids{std::string(kHopProtocolId)};
  auto opened = co_await host->new_stream_on(ctx, direct, std::move(ids));
  host.reset();  // not held across the exchange
  if (!opened) co_return std::unexpected(std::move(opened).error().wrap("open hop stream"));
  std::shared_ptr<Stream> stream = opened->stream;
  bool keep = false;
  core::ScopeExit release([&] {  // also when the caller's race cuts this coroutine
    if (!keep) stream->close();
  });
  auto sent = co_await write_message(*stream, request);
  if (!sent) co_return std::unexpected(std::move(sent).error().wrap("send request"));
  auto body = co_await read_message_body(*stream);
  auto answer = expect_ok(std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // Set only once the relay's OK is in hand. From then on the caller owns the open stream and has
  // to close it or pass it on; before that, the guard closes it on any exit.
  keep = true;
  co_return HopExchange{std::move(*opened), std::move(*answer)};
}

asio::awaitable<Result<std::shared_ptr<RawConn>>> Client::open_circuit(core::Context ctx, Multiaddr circuit) {
  // Keeps the client alive across the suspensions below, whatever the caller does with its own
  // reference.
  auto self = shared_from_this();
  auto parsed = parse_circuit_address(circuit);
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  std::string prefix = fmt::format("failed to dial {} through relay {}", parsed->target.to_base58(),
                                   parsed->relay.to_base58());
  auto host = host_.lock();
  if (!host) co_return core::fail(ErrorCode::kCancelled, prefix + ": host closed");
  // Refused before anything is sent: neither a circuit to ourselves nor one whose relay is also
  // its target makes sense, and both would otherwise cost a connection and a hop stream.
  if (parsed->target == host->id())
    co_return core::fail(ErrorCode::kInvalidArgument, prefix + ": dial to self attempted");
  if (parsed->relay == parsed->target) {
    co_return core::fail(ErrorCode::kInvalidArgument, prefix + ": the relay is the target");
  }
  // The host was needed only for its id. hop_exchange() locks it again, so that a host that closed
  // in between gives an error.
  host.reset();
  std::vector<Multiaddr> relay_addrs;
  // When the circuit address has no transport part the list stays empty, and the host has to reach
  // the relay by its peer id alone.
  if (!parsed->relay_address.empty()) relay_addrs.push_back(parsed->relay_address);
  HopMessage request;
  request.type = HopMessage::Type::kConnect;
  request.peer = Peer{parsed->target.bytes(), {}};
  auto exchange = hop_exchange(ctx, parsed->relay, std::move(relay_addrs), std::move(request));
  auto hop = co_await core::with_timeout(ctx, kExchangeTimeout, std::move(exchange));
  if (!hop) co_return std::unexpected(std::move(hop).error().wrap(prefix));
  // Named after the connection that was really used, which may differ from the relay address in
  // the circuit that was asked for.
  Multiaddr local = circuit_address(*hop->stream.connection, std::nullopt);
  Multiaddr remote = circuit_address(*hop->stream.connection, parsed->target);
  // The limit is the one in the relay's answer, and it applies from the first byte of the upgrade.
  co_return LimitedStream::make(hop->stream.stream, hop->answer.limit, std::move(local), std::move(remote));
}

asio::awaitable<Result<std::shared_ptr<host::Connection>>> Client::dial(core::Context ctx,
                                                                        Multiaddr circuit) {
  auto self = shared_from_this();
  auto raw = co_await open_circuit(ctx, circuit);
  if (!raw) co_return std::unexpected(std::move(raw).error());
  auto host = host_.lock();
  auto target = circuit.peer_id();
  // The stream is open and nobody else has taken it over yet, so this exit must close it.
  if (!host || !target) {
    (*raw)->close();
    co_return core::fail(ErrorCode::kCancelled, "relay: host closed");
  }
  // Read out before the call below, which moves *raw away; the order in which arguments are
  // evaluated is not fixed.
  Multiaddr local = (*raw)->local_address();
  Multiaddr remote = (*raw)->remote_address();
  auto conn = co_await host->add_relayed_connection(ctx, std::move(*raw), host::Direction::kOutbound, *target,
                                                    std::move(local), std::move(remote));
  if (!conn) {
    co_return std::unexpected(
        std::move(conn).error().wrap(fmt::format("failed to dial {} through relay", target->to_base58())));
  }
  co_return conn;
}

asio::awaitable<Result<ReservationInfo>> Client::reserve(core::Context ctx, PeerId relay,
                                                         std::vector<Multiaddr> relay_addrs) {
  auto self = shared_from_this();
  std::string prefix = "failed to reserve a slot at relay " + relay.to_base58();
  HopMessage request;
  request.type = HopMessage::Type::kReserve;
  auto exchange = hop_exchange(ctx, relay, std::move(relay_addrs), std::move(request));
  auto hop = co_await core::with_timeout(ctx, kExchangeTimeout, std::move(exchange));
  if (!hop) co_return std::unexpected(std::move(hop).error().wrap(prefix));
  hop->stream.stream->close();  // the reservation lasts as long as the connection, not the stream
  ReservationInfo info;
  info.limit = hop->answer.limit;
  // An OK without reservation details still counts as success; expire and relay_addrs are then
  // empty, and the caller has no end time to go by.
  if (hop->answer.reservation) {
    info.expire = hop->answer.reservation->expire;
    for (const Bytes& raw : hop->answer.reservation->addrs) {
      auto addr = Multiaddr::from_bytes(raw);
      if (addr) info.relay_addrs.push_back(std::move(*addr));  // an address we cannot read is of no use
    }
  }
  co_return info;
}

bool CircuitTransport::can_dial(const Multiaddr& addr) const {
  if (parse_circuit_address(addr)) return true;
  // The host's dialer also offers a circuit without its target, as the peer store keeps it,
  // and puts the target back before it dials.
  const auto& parts = addr.components();
  // For /ip4/A/tcp/P/p2p/R/p2p-circuit the last component is the circuit and the one before it
  // names the relay, so it passes. /ip4/A/tcp/P/p2p-circuit fails the last test, because no relay
  // is named.
  if (parts.size() < 2 || parts.back().code != multiaddr::kP2pCircuit) return false;
  auto circuits = std::count_if(parts.begin(), parts.end(), [](const multiaddr::Component& c) {
    return c.code == multiaddr::kP2pCircuit;
  });
  return circuits == 1 && parts[parts.size() - 2].code == multiaddr::kP2p;
}

asio::awaitable<Result<std::shared_ptr<RawConn>>> CircuitTransport::dial(core::Context ctx, Multiaddr addr) {
  // The local strong reference keeps the client alive until the circuit is open; the transport
  // itself holds it only weakly.
  auto client = client_.lock();
  if (!client) co_return core::fail(ErrorCode::kUnavailable, "relay: no relay client on this host");
  co_return co_await client->open_circuit(std::move(ctx), std::move(addr));
}

Result<std::vector<std::shared_ptr<TransportListener>>> CircuitTransport::listen(
    asio::any_io_executor, const std::vector<Multiaddr>& addrs) {
  // An empty list succeeds with no listeners, so that only a real request to listen on a circuit
  // address is an error.
  if (!addrs.empty())
    return core::fail(ErrorCode::kInvalidArgument, "relay: circuit addresses are not listened on");
  return std::vector<std::shared_ptr<TransportListener>>{};
}

}  // namespace vrek::libp2p::protocol::relay
