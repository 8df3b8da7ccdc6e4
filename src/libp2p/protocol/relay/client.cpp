// libp2p/protocol/relay/client.cpp: the stop handler, hop CONNECT and hop RESERVE.
#include "libp2p/protocol/relay/client.hpp"

#include <fmt/format.h>

#include "core/async.hpp"
#include "libp2p/multiformats/varint.hpp"
#include "libp2p/protocol/identify/handler.hpp"
#include "libp2p/protocol/relay/limited_stream.hpp"

namespace vrek::libp2p::protocol::relay {
namespace {

using core::ErrorCode;
using crypto::PeerId;
using multiaddr::Multiaddr;

template <class M>
asio::awaitable<Status> write_framed(Stream& stream, const M& message) {
  Bytes body = encode(message);
  Bytes framed = multiformats::encode_uvarint(body.size());
  core::append(framed, body);
  co_return co_await stream.write(framed);
}

// After our last message and FIN, wait (briefly) for the remote's FIN before freeing the
// stream, so that a reset does not overtake what the remote has not read yet.
inline constexpr std::chrono::seconds kLingerTimeout{5};

asio::awaitable<Status> drain(Stream& stream) {
  std::array<std::byte, 256> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return Status{};
  }
}

asio::awaitable<void> finish(std::shared_ptr<Stream> stream) {
  auto finished = co_await stream->close_write();
  if (finished) {
    auto drained = co_await core::with_timeout(core::Context::Background(), kLingerTimeout, drain(*stream));
    (void)drained;
  }
  stream->close();
}

asio::awaitable<Status> answer_stop(Stream& stream, StatusCode code) {
  StopMessage reply;
  reply.type = StopMessage::Type::kStatus;
  reply.status = code;
  co_return co_await write_framed(stream, reply);
}

ErrorCode refusal_code(StatusCode status) {
  switch (status) {
    case StatusCode::kPermissionDenied: return ErrorCode::kUnauthenticated;
    case StatusCode::kResourceLimitExceeded:
    case StatusCode::kReservationRefused: return ErrorCode::kResourceExhausted;
    default: return ErrorCode::kUnavailable;
  }
}

// The relay's answer to a hop request: a STATUS, and OK.
Result<HopMessage> expect_ok(Result<Bytes> body) {
  if (!body) return std::unexpected(std::move(body).error().wrap("read relay answer"));
  auto answer = decode_hop(*body);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (answer->type != HopMessage::Type::kStatus) {
    return core::fail(ErrorCode::kProtocolViolation, "relay answered with a message that is not a status");
  }
  StatusCode status = answer->status.value_or(StatusCode::kUnused);
  if (status != StatusCode::kOk)
    return core::fail(refusal_code(status), "relay answered " + status_name(status));
  return answer;
}

}  // namespace

asio::awaitable<Result<Bytes>> read_message_body(Stream& stream) {
  auto body = co_await identify::read_delimited(stream, kMaxMessageSize);
  if (!body) co_return std::unexpected(std::move(body).error());
  if (!*body) co_return core::fail(ErrorCode::kProtocolViolation, "relay: stream ended before a message");
  co_return std::move(**body);
}

asio::awaitable<Status> write_message(Stream& stream, const HopMessage& message) {
  co_return co_await write_framed(stream, message);
}

asio::awaitable<Status> write_message(Stream& stream, const StopMessage& message) {
  co_return co_await write_framed(stream, message);
}

Result<CircuitTarget> parse_circuit_address(const Multiaddr& addr) {
  const auto& parts = addr.components();
  auto bad = [&addr](std::string_view why) {
    return core::fail(ErrorCode::kInvalidArgument,
                      fmt::format("not a relay circuit address {}: {}", addr.to_string(), why));
  };
  std::size_t circuit = parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].code != multiaddr::kP2pCircuit) continue;
    if (circuit != parts.size()) return bad("more than one /p2p-circuit");
    circuit = i;
  }
  if (circuit == parts.size()) return bad("no /p2p-circuit");
  if (circuit == 0 || parts[circuit - 1].code != multiaddr::kP2p)
    return bad("no /p2p/<relay> before /p2p-circuit");
  if (circuit + 2 != parts.size() || parts[circuit + 1].code != multiaddr::kP2p) {
    return bad("no /p2p/<target> alone after /p2p-circuit");
  }
  auto relay = PeerId::from_bytes(parts[circuit - 1].value);
  auto target = PeerId::from_bytes(parts[circuit + 1].value);
  if (!relay || !target) return bad("invalid peer id");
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

std::shared_ptr<Client> Client::install(const std::shared_ptr<host::Host>& host) {
  auto client = std::make_shared<Client>(host, Private{});
  host->set_stream_handler(std::string(kStopProtocolId),
                           [client](host::IncomingStream in) { return client->serve_stop(std::move(in)); });
  return client;
}

Client::Client(std::weak_ptr<host::Host> host, Private) : host_(std::move(host)) {}

asio::awaitable<void> Client::serve_stop(host::IncomingStream in) {
  std::shared_ptr<Stream> stream = std::move(in.stream);
  std::shared_ptr<host::Connection> relay_conn = std::move(in.connection);
  auto body =
      co_await core::with_timeout(core::Context::Background(), kExchangeTimeout, read_message_body(*stream));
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
    auto id = PeerId::from_bytes(*request->peer->id);
    if (id) initiator = *id;
  }
  if (refusal == StatusCode::kOk && !initiator) refusal = StatusCode::kMalformedMessage;
  auto host = host_.lock();
  if (refusal == StatusCode::kOk && (!host || host->is_closed())) refusal = StatusCode::kConnectionFailed;
  if (refusal != StatusCode::kOk) {
    auto answered = co_await answer_stop(*stream, refusal);
    if (answered) co_await finish(stream);
    stream->close();
    co_return;
  }
  auto answered = co_await answer_stop(*stream, StatusCode::kOk);
  if (!answered) {
    stream->close();
    co_return;
  }
  std::optional<Limit> limit = request->limit;
  std::shared_ptr<Stream> raw = LimitedStream::make(std::move(stream), limit);
  Multiaddr local = circuit_address(*relay_conn, std::nullopt);
  Multiaddr remote = circuit_address(*relay_conn, *initiator);
  auto conn = co_await host->add_relayed_connection(core::Context::Background(), std::move(raw),
                                                    host::Direction::kInbound, *initiator, std::move(local),
                                                    std::move(remote));
  (void)conn;  // a failed upgrade has closed the stream; the relay resets the other side
}

asio::awaitable<Result<host::NegotiatedStream>> Client::open_hop(core::Context ctx, const PeerId& relay,
                                                                 std::vector<Multiaddr> addrs) {
  auto host = host_.lock();
  if (!host) co_return core::fail(ErrorCode::kCancelled, "relay: host closed");
  auto connected = co_await host->connect(ctx, relay, std::move(addrs));
  if (!connected) co_return std::unexpected(std::move(connected).error().wrap("connect to relay"));
  std::shared_ptr<host::Connection> direct;
  for (const auto& c : host->connections_to(relay)) {
    if (!c->relayed()) direct = c;
  }
  if (!direct) co_return core::fail(ErrorCode::kUnavailable, "no direct connection to the relay");
  std::vector<std::string> ids{std::string(kHopProtocolId)};
  auto opened = co_await host->new_stream_on(ctx, direct, std::move(ids));
  if (!opened) co_return std::unexpected(std::move(opened).error().wrap("open hop stream"));
  co_return opened;
}

asio::awaitable<Result<std::shared_ptr<host::Connection>>> Client::dial(core::Context ctx,
                                                                        Multiaddr circuit) {
  auto self = shared_from_this();
  auto parsed = parse_circuit_address(circuit);
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  std::string prefix = fmt::format("failed to dial {} through relay {}", parsed->target.to_base58(),
                                   parsed->relay.to_base58());
  auto host = host_.lock();
  if (!host) co_return core::fail(ErrorCode::kCancelled, prefix + ": host closed");
  if (parsed->target == host->id())
    co_return core::fail(ErrorCode::kInvalidArgument, prefix + ": dial to self attempted");
  if (parsed->relay == parsed->target) {
    co_return core::fail(ErrorCode::kInvalidArgument, prefix + ": the relay is the target");
  }
  std::vector<Multiaddr> relay_addrs;
  if (!parsed->relay_address.empty()) relay_addrs.push_back(parsed->relay_address);
  core::CancellableContext bound = core::WithTimeout(ctx, kExchangeTimeout);
  auto hop = co_await open_hop(bound.ctx, parsed->relay, std::move(relay_addrs));
  if (!hop) co_return std::unexpected(std::move(hop).error().wrap(prefix));
  std::shared_ptr<Stream> stream = hop->stream;
  HopMessage request;
  request.type = HopMessage::Type::kConnect;
  request.peer = Peer{parsed->target.bytes(), {}};
  auto sent = co_await core::with_context(bound.ctx, write_framed(*stream, request));
  if (!sent) {
    stream->close();
    co_return std::unexpected(std::move(sent).error().wrap(prefix + ": send CONNECT"));
  }
  auto body = co_await core::with_context(bound.ctx, read_message_body(*stream));
  auto answer = expect_ok(std::move(body));
  if (!answer) {
    stream->close();
    co_return std::unexpected(std::move(answer).error().wrap(prefix));
  }
  std::shared_ptr<Stream> raw = LimitedStream::make(std::move(stream), answer->limit);
  Multiaddr local = circuit_address(*hop->connection, std::nullopt);
  Multiaddr remote = circuit_address(*hop->connection, parsed->target);
  auto conn = co_await host->add_relayed_connection(ctx, std::move(raw), host::Direction::kOutbound,
                                                    parsed->target, std::move(local), std::move(remote));
  if (!conn) co_return std::unexpected(std::move(conn).error().wrap(prefix));
  co_return conn;
}

asio::awaitable<Result<ReservationInfo>> Client::reserve(core::Context ctx, PeerId relay,
                                                         std::vector<Multiaddr> relay_addrs) {
  auto self = shared_from_this();
  std::string prefix = "failed to reserve a slot at relay " + relay.to_base58();
  core::CancellableContext bound = core::WithTimeout(ctx, kExchangeTimeout);
  auto hop = co_await open_hop(bound.ctx, relay, std::move(relay_addrs));
  if (!hop) co_return std::unexpected(std::move(hop).error().wrap(prefix));
  std::shared_ptr<Stream> stream = hop->stream;
  HopMessage request;
  request.type = HopMessage::Type::kReserve;
  auto sent = co_await core::with_context(bound.ctx, write_framed(*stream, request));
  Result<Bytes> body = core::fail(ErrorCode::kInternal, "relay: nothing read");
  if (sent) body = co_await core::with_context(bound.ctx, read_message_body(*stream));
  stream->close();
  if (!sent) co_return std::unexpected(std::move(sent).error().wrap(prefix + ": send RESERVE"));
  auto answer = expect_ok(std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer).error().wrap(prefix));
  ReservationInfo info;
  info.limit = answer->limit;
  if (answer->reservation) {
    info.expire = answer->reservation->expire;
    for (const Bytes& raw : answer->reservation->addrs) {
      auto addr = Multiaddr::from_bytes(raw);
      if (addr) info.relay_addrs.push_back(std::move(*addr));  // an address we cannot read is of no use
    }
  }
  co_return info;
}

}  // namespace vrek::libp2p::protocol::relay
