// test/libp2p/multistream/run_async.hpp: drives one test coroutine on its own io_context,
// failing the test at a single time bound instead of hanging.
#pragma once

#include <gtest/gtest.h>
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>

namespace vrek::libp2p::multistream::testing {

inline constexpr std::chrono::seconds kMaxTestWaitTime{10};

// `start` takes the executor and returns an asio::awaitable<T> (call a coroutine function
// there; the lambda itself is not a coroutine). Empty when the coroutine did not finish.
template <class Start>
auto run_async(Start start) {
  asio::io_context io{1};
  using T = typename decltype(start(io.get_executor()))::value_type;
  std::optional<T> result;
  std::exception_ptr thrown;
  asio::co_spawn(io, start(io.get_executor()), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run_for(kMaxTestWaitTime);
  if (thrown) std::rethrow_exception(thrown);
  EXPECT_TRUE(result.has_value()) << "test coroutine did not finish within " << kMaxTestWaitTime.count()
                                  << " s";
  return result;
}

}  // namespace vrek::libp2p::multistream::testing
