// test/libp2p/protocol/ping/keepalive_test.cpp: connections through a TCP relay that goes
// silent without a FIN (a peer that vanished): both ends drop them within interval + timeout;
// a live connection, and a peer that refuses ping but answers, are kept.
#include "libp2p/protocol/ping/keepalive.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "libp2p/host/host_fixture.hpp"
#include "libp2p/protocol/ping/service.hpp"
#include "libp2p/transport/tcp/address.hpp"

namespace vrek::libp2p::protocol::ping {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::make_host;
using vrek::testing::run_ok;

// Forwards TCP between its listening port and `target` until silence(): from then on it
// reads and writes nothing but keeps every socket open, as a machine that froze or lost its
// link would (no FIN, no reset).
class SilentRelay : public std::enable_shared_from_this<SilentRelay> {
 public:
  SilentRelay(asio::any_io_executor ex, asio::ip::tcp::endpoint target)
      : acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), target_(target) {}

  void start() { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }
  void silence() { silent_ = true; }
  void close() {
    std::error_code ec;
    acceptor_.close(ec);
    for (auto& s : sockets_) s->close(ec);
  }
  multiaddr::Multiaddr address() const {
    return testing::ma("/ip4/127.0.0.1/tcp/" + std::to_string(acceptor_.local_endpoint().port()));
  }

 private:
  using Socket = std::shared_ptr<asio::ip::tcp::socket>;

  static asio::awaitable<void> accept_loop(std::shared_ptr<SilentRelay> self) {
    for (;;) {
      auto [ec, in] = co_await self->acceptor_.async_accept(core::use_tuple);
      if (ec) co_return;
      auto a = std::make_shared<asio::ip::tcp::socket>(std::move(in));
      auto b = std::make_shared<asio::ip::tcp::socket>(self->acceptor_.get_executor());
      auto [cec] = co_await b->async_connect(self->target_, core::use_tuple);
      if (cec) co_return;
      self->sockets_.push_back(a);
      self->sockets_.push_back(b);
      asio::co_spawn(self->acceptor_.get_executor(), pump(self, a, b), asio::detached);
      asio::co_spawn(self->acceptor_.get_executor(), pump(self, b, a), asio::detached);
    }
  }

  static asio::awaitable<void> pump(std::shared_ptr<SilentRelay> self, Socket from, Socket to) {
    std::array<std::byte, 16 * 1024> buf{};
    while (!self->silent_) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), core::use_tuple);
      if (ec || self->silent_) co_return;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), core::use_tuple);
      if (wec) co_return;
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint target_;
  std::vector<Socket> sockets_;
  bool silent_ = false;
};

constexpr KeepAliveOptions kQuick{.interval = 200ms, .timeout = 400ms};

TEST(KeepAlive, APeerThatGoesSilentIsDroppedAtBothEndsAndALiveOneStays) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    auto steady = make_host(ex);  // answers pings directly, all along
    for (auto& h : {a, b, steady}) install(*h);
    auto a_alive = KeepAlive::start(a, kQuick);
    auto b_alive = KeepAlive::start(b, kQuick);
    auto relay = std::make_shared<SilentRelay>(ex, *transport::tcp::listen_endpoint(b->listen_addresses()[0]));
    relay->start();
    std::vector<multiaddr::Multiaddr> via_relay{relay->address()};
    auto st = co_await a->connect(core::Context::Background(), b->id(), via_relay);
    if (!st) co_return st;
    st = co_await a->connect(core::Context::Background(), steady->id(), steady->listen_addresses());
    if (!st) co_return st;
    // Several rounds of pings pass while everyone answers.
    co_await core::sleep_for(core::Context::Background(), 5 * kQuick.interval);
    EXPECT_EQ(a->connections().size(), 2u);
    EXPECT_EQ(b->connections().size(), 1u);

    relay->silence();
    const bool a_dropped = co_await eventually([&] { return a->connections_to(b->id()).empty(); }, 5s);
    const bool b_dropped = co_await eventually([&] { return b->connections().empty(); }, 5s);
    EXPECT_TRUE(a_dropped);
    EXPECT_TRUE(b_dropped);
    EXPECT_EQ(a_alive->closed_dead(), 1u);
    EXPECT_EQ(b_alive->closed_dead(), 1u);
    EXPECT_EQ(a->connections_to(steady->id()).size(), 1u);
    relay->close();
    for (auto& h : {a, b, steady}) h->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

// A peer that answers, even with a refusal of the ping protocol, is alive.
TEST(KeepAlive, APeerWithoutPingThatAnswersIsKept) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto mute = make_host(ex);  // no ping responder
    auto a_alive = KeepAlive::start(a, kQuick);
    auto st = co_await a->connect(core::Context::Background(), mute->id(), mute->listen_addresses());
    if (!st) co_return st;
    co_await core::sleep_for(core::Context::Background(), 5 * (kQuick.interval + kQuick.timeout));
    EXPECT_EQ(a->connections_to(mute->id()).size(), 1u);
    EXPECT_EQ(a_alive->closed_dead(), 0u);
    a->close();
    mute->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

}  // namespace
}  // namespace vrek::libp2p::protocol::ping
