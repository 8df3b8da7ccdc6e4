// test/interop/our_peer.hpp: one of our hosts on its own io thread for the js interop tests,
// with identify, ping and echo (and whatever `extra` installs), listening on loopback.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "libp2p/host/host.hpp"
#include "libp2p/protocol/echo/echo.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/protocol/ping/service.hpp"

namespace vrek::test {

// Puts a host on an io_context that one thread runs, so the test thread can stay synchronous. The
// constructor installs the protocols and then starts the thread; run() posts a coroutine to it and
// blocks for the result. Calling run() from the io thread itself would therefore deadlock.
// Teardown closes the host while that thread still runs.
class OurPeer {
 public:
  // A coroutine given to run() that is still running after this aborts the test run.
  static constexpr std::chrono::seconds kRunLimit{60};

  explicit OurPeer(const std::function<void(const std::shared_ptr<libp2p::host::Host>&)>& extra = {})
      : work_(asio::make_work_guard(io_)) {
    auto key = std::make_shared<const libp2p::crypto::KeyPair>(libp2p::crypto::KeyPair::generate());
    // Port 0 lets the system pick a free port, so peers can coexist; dial_address() reads the port
    // actually bound.
    auto listen = libp2p::multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
    auto h = libp2p::host::Host::create(io_.get_executor(), key, {*listen});
    if (!h) throw std::runtime_error(h.error().text());
    host_ = *h;
    libp2p::protocol::identify::Service::install(host_);
    libp2p::protocol::ping::install(*host_);
    libp2p::protocol::echo::install(*host_);
    if (extra) extra(host_);
    // Started last: the handlers are in place before anything runs, and a throw above leaves no
    // joinable thread behind.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OurPeer() {
    // Must come before stop(), as closing needs the io thread to do the work.
    libp2p::host::blocking::close(host_);
    work_.reset();
    io_.stop();
    thread_.join();
  }
  OurPeer(const OurPeer&) = delete;
  OurPeer& operator=(const OurPeer&) = delete;

  template <class T>
  T run(asio::awaitable<T> coro) {
    auto fut = asio::co_spawn(io_, std::move(coro), asio::use_future);
    if (fut.wait_for(kRunLimit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    // Rethrows an exception that escaped the coroutine.
    return fut.get();
  }

  std::shared_ptr<libp2p::host::Host> host() const { return host_; }
  const libp2p::crypto::PeerId& id() const { return host_->id(); }

  std::string dial_address() const {
    auto addrs = libp2p::host::blocking::addresses(host_);
    return addrs.at(0).to_string() + "/p2p/" + host_->id().to_base58();
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<libp2p::host::Host> host_;
  std::thread thread_;
};

}  // namespace vrek::test
