// test/hostile/inbound_attackers.hpp: raw attackers on a thread of their own: floods of TCP
// connections that go silent (after nothing or after a multistream line), or reconnect as
// they are dropped, from many loopback source addresses; and fresh Noise+yamux sessions made
// with the stack's own pieces.
#pragma once

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/async.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/host/host_fixture.hpp"
#include "libp2p/multistream/select.hpp"
#include "libp2p/security/noise/noise.hpp"
#include "libp2p/transport/tcp/tcp_stream.hpp"

namespace vrek::libp2p::hostile {

// Raises the soft descriptor limit to the hard one (a flood and its target share this
// process) and returns how many attacker sockets fit beside the target's: each attacker
// may hold one descriptor here and one in the target, and 256 stay for everything else.
inline std::size_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  if (r.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return r.rlim_cur > 512 ? static_cast<std::size_t>((r.rlim_cur - 256) / 2) : 128;
}

// 127.0.<1 + i / 250>.<1 + i % 250>: a loopback source address per index, none of them
// 127.0.0.1 (the honest peers' address).
inline asio::ip::address_v4 attacker_address(std::size_t i) {
  return asio::ip::address_v4(static_cast<asio::ip::address_v4::uint_type>(
      (127u << 24) | ((1u + static_cast<unsigned>(i / 250)) << 8) | (1u + static_cast<unsigned>(i % 250))));
}

enum class FloodKind {
  kSilent,                 // connect, then nothing
  kMultistreamThenSilent,  // the multistream header and "/noise", then nothing
  kReconnecting,           // silent, and opened again each time the target drops it
};

// `connections` attackers against `target`, spread over `sources` source addresses, on a
// thread of their own until stop() (or destruction). Each connect is bounded by the kernel.
class Flood {
 public:
  Flood(asio::ip::tcp::endpoint target, FloodKind kind, std::size_t connections, std::size_t sources)
      : target_(target), kind_(kind), connections_(connections), sources_(sources) {}
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void start() {
    for (std::size_t i = 0; i < connections_; ++i) asio::co_spawn(io_, attacker(i), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    stopping_ = true;
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Connections the target took from the kernel's point of view (connect succeeded).
  std::size_t connected() const { return connected_.load(); }
  // Connections the target closed.
  std::size_t dropped() const { return dropped_.load(); }

 private:
  asio::awaitable<void> attacker(std::size_t i) {
    static constexpr char kHello[] = "\x13/multistream/1.0.0\n\x07/noise\n";
    do {
      asio::ip::tcp::socket s(io_);
      std::error_code ec;
      s.open(asio::ip::tcp::v4(), ec);
      s.set_option(asio::socket_base::reuse_address(true), ec);
      s.bind(asio::ip::tcp::endpoint(attacker_address(i % sources_), 0), ec);
      if (ec) co_return;
      auto [cerr] = co_await s.async_connect(target_, core::use_tuple);
      if (cerr) co_return;
      ++connected_;
      if (kind_ == FloodKind::kMultistreamThenSilent) {
        auto [werr, n] =
            co_await asio::async_write(s, asio::buffer(kHello, sizeof kHello - 1), core::use_tuple);
        (void)n;
        if (werr) co_return;
      }
      // Read (and ignore) whatever comes until the target closes the connection.
      std::array<char, 512> buf{};
      for (;;) {
        auto [rerr, got] = co_await s.async_read_some(asio::buffer(buf), core::use_tuple);
        (void)got;
        if (rerr) break;
      }
      ++dropped_;
    } while (kind_ == FloodKind::kReconnecting && !stopping_);
  }

  asio::io_context io_{1};
  std::thread thread_;
  asio::ip::tcp::endpoint target_;
  FloodKind kind_;
  std::size_t connections_;
  std::size_t sources_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connected_{0};
  std::atomic<std::size_t> dropped_{0};
};

// The loopback endpoint of a host's first listener.
inline asio::ip::tcp::endpoint endpoint_of(const host::Host& h) {
  auto addr = h.listen_addresses().at(0);
  auto port = addr.value_for(multiaddr::kTcp).value_or("0");
  return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<asio::ip::port_type>(std::stoi(port)));
}

// One fresh session as an attacker makes it with the stack's own pieces: TCP from `source`,
// "/noise" with a new identity, "/yamux/1.0.0", and a started yamux session that never
// accepts a stream (so it never answers identify). Runs on `ex`.
inline asio::awaitable<Result<std::shared_ptr<MuxedConn>>> fresh_session(asio::any_io_executor ex,
                                                                         asio::ip::tcp::endpoint target,
                                                                         asio::ip::address_v4 source) {
  asio::ip::tcp::socket s(ex);
  std::error_code ec;
  s.open(asio::ip::tcp::v4(), ec);
  s.bind(asio::ip::tcp::endpoint(source, 0), ec);
  if (ec) co_return core::fail(core::ErrorCode::kUnavailable, "bind: " + ec.message());
  auto [cerr] = co_await s.async_connect(target, core::use_tuple);
  if (cerr) co_return core::fail(core::ErrorCode::kUnavailable, "connect: " + cerr.message());
  std::shared_ptr<Stream> raw = std::make_shared<transport::tcp::TcpStream>(std::move(s));
  std::vector<std::string> security{std::string(security::noise::kProtocolId)};
  auto sec = co_await multistream::select_one(*raw, std::move(security));
  if (!sec) co_return std::unexpected(sec.error());
  crypto::ensure_sodium();
  auto key = std::make_shared<const crypto::KeyPair>(crypto::KeyPair::generate());
  auto handshaking = security::noise::handshake(raw, key, true, std::nullopt);
  auto secure = co_await std::move(handshaking);
  if (!secure) co_return std::unexpected(secure.error());
  std::vector<std::string> muxers{std::string(muxer::yamux::kProtocolId)};
  auto mux = co_await multistream::select_one(**secure, std::move(muxers));
  if (!mux) co_return std::unexpected(mux.error());
  std::shared_ptr<Stream> conn = *secure;
  auto session = muxer::yamux::make_session(conn, true);
  session->start();
  co_return session;
}

using testing::eventually;

}  // namespace vrek::libp2p::hostile
