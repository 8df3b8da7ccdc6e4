// test/libp2p/security/noise/run_async.hpp: runs one coroutine on a fresh io_context with a
// single global bound, so a hung test fails instead of hanging.
#pragma once

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace vrek::libp2p::security::noise::testing {

inline constexpr std::chrono::seconds kMaxTestWait{20};

// `make` is called with the io_context's executor and returns an awaitable<T>. The caller
// owns `io`, and must keep it alive as long as anything the coroutine returns (streams hold
// timers of the io_context).
template <class Make>
auto run_async(asio::io_context& io, Make make) {
  using Awaitable = decltype(make(io.get_executor()));
  using T = typename Awaitable::value_type;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  io.run_for(kMaxTestWait);
  if (error) std::rethrow_exception(error);
  if (!result) ADD_FAILURE() << "coroutine did not finish within the test bound";
  return result;
}

}  // namespace vrek::libp2p::security::noise::testing
