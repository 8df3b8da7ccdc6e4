// test/libp2p/host/run_async.hpp: runs one coroutine test body on a fresh io_context, with a
// single global bound on how long a test may take.
#pragma once

#include <gtest/gtest.h>
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace vrek::libp2p::testing {

// A test that has not finished by then is stuck: it fails instead of hanging the suite.
inline constexpr std::chrono::seconds kMaxTestWait{30};

// Runs `body(executor)` (a callable returning asio::awaitable<T>) to completion and returns
// its value; an exception inside becomes a test failure, and so does the bound.
template <class F>
auto run_async(F body) {
  using Awaitable = decltype(body(std::declval<asio::any_io_executor>()));
  using T = typename Awaitable::value_type;
  asio::io_context io{1};
  std::optional<T> result;
  bool finished = false;
  asio::any_io_executor ex = io.get_executor();
  // `body` outlives the coroutine it makes: both end inside this call.
  asio::co_spawn(io, body(ex), [&](std::exception_ptr e, T value) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& what) {
        ADD_FAILURE() << "test coroutine threw: " << what.what();
      } catch (...) {
        ADD_FAILURE() << "test coroutine threw";
      }
    } else {
      result.emplace(std::move(value));
    }
    io.stop();
  });
  io.run_for(kMaxTestWait);
  if (!finished) ADD_FAILURE() << "test coroutine did not finish within " << kMaxTestWait.count() << " s";
  return result;
}

}  // namespace vrek::libp2p::testing
