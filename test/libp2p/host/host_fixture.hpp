// test/libp2p/host/host_fixture.hpp: hosts on 127.0.0.1 port 0 and a one-shot event for
// coroutine tests.
#pragma once

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/transport/tcp/dialer.hpp"
#include "libp2p/transport/tcp/listener.hpp"
#include "support/run_async.hpp"
#include "support/tcp_pair.hpp"

namespace vrek::libp2p::testing {

inline std::shared_ptr<const crypto::KeyPair> new_key() {
  crypto::ensure_sodium();
  return std::make_shared<const crypto::KeyPair>(crypto::KeyPair::generate());
}

inline multiaddr::Multiaddr ma(std::string_view text) {
  auto a = multiaddr::Multiaddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(multiaddr::Multiaddr{});
}

// Lists built outside coroutine bodies: g++ 12 miscompiles braced lists inside co_await
// expressions ("array used as initializer").
template <class... T>
std::vector<std::string> ids(T... t) {
  return std::vector<std::string>{std::string(t)...};
}
template <class... T>
std::vector<multiaddr::Multiaddr> addr_list(T... t) {
  return std::vector<multiaddr::Multiaddr>{ma(t)...};
}

// A host listening on loopback (or nowhere, with `listen` empty); fails the test when it
// cannot be made.
inline std::shared_ptr<host::Host> make_host(asio::any_io_executor ex, host::HostOptions options = {},
                                             std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/0"}) {
  std::vector<multiaddr::Multiaddr> addrs;
  for (const auto& l : listen) addrs.push_back(ma(l));
  auto h = host::Host::create(ex, new_key(), addrs, std::move(options));
  EXPECT_TRUE(h.has_value()) << h.error().text();
  return h.value_or(nullptr);
}

// Set once, awaited by anyone; waits end at the test's global bound if it is never set.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const noexcept { return set_; }
  asio::awaitable<void> wait() {
    while (!set_) co_await timer_.async_wait(core::use_tuple);
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

using vrek::testing::tcp_pair;

// Polls `pred` every 5 ms until it holds or `limit` passes; whether it held.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) co_return true;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(core::use_tuple);
  }
  co_return pred();
}

// Lets the io executor run other work `turns` times: for checks that something has been
// released once nothing is left to run, without sleeping.
inline asio::awaitable<void> yield_turns(int turns) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace vrek::libp2p::testing
