// test/support/run_async.hpp: runs one test coroutine to completion on an io_context, with a
// single global bound, so that a stuck test fails instead of hanging the suite; run_ok() also
// fails the test when the coroutine returns an error.
#pragma once

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vrek::testing {

inline constexpr std::chrono::seconds kMaxTestWait{30};

// `make(executor)` returns an asio::awaitable<T> (call a coroutine function there; the
// callable itself is not a coroutine and outlives the coroutine, since both end inside this
// call). The value, or empty after a failure: an exception inside, or the bound passing, fails
// the test. The caller owns `io` and keeps it alive as long as anything the coroutine returns
// (streams hold timers of the io_context).
template <class Make>
auto run_async(asio::io_context& io, Make make) {
  using Awaitable = decltype(make(std::declval<asio::any_io_executor>()));
  using T = typename Awaitable::value_type;
  std::optional<T> result;
  bool finished = false;
  asio::any_io_executor ex = io.get_executor();
  asio::co_spawn(io, make(ex), [&](std::exception_ptr e, T value) {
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
  io.restart();
  io.run_for(kMaxTestWait);
  if (!finished) ADD_FAILURE() << "test coroutine did not finish within " << kMaxTestWait.count() << " s";
  return result;
}

// As above on an io_context of its own, for results that hold nothing of the io_context.
template <class Make>
auto run_async(Make make) {
  asio::io_context io{1};
  return run_async(io, std::move(make));
}

namespace detail {
template <class R>
struct OkValue {
  using type = typename R::value_type;
};
}  // namespace detail

// Fails the test (with the error's text and `what`) unless `r` holds a value: for the
// Results and Statuses a test depends on. True when it held one.
template <class R>
bool expect_ok(const R& r, std::string_view what = {}) {
  if (r.has_value()) return true;
  ADD_FAILURE() << (what.empty() ? "" : std::string(what) + ": ") << "error: " << r.error().text();
  return false;
}

// run_async for a coroutine that returns a core::Result<T> or core::Status: the test fails
// unless the coroutine finished AND returned success (an error returned early on the path
// that matters must not pass). The value for a Result<T> (empty after a failure); for a
// Status, true on success.
template <class Make>
auto run_ok(asio::io_context& io, Make make) {
  auto r = run_async(io, std::move(make));
  using R = typename decltype(r)::value_type;
  using V = typename detail::OkValue<R>::type;
  if constexpr (std::is_void_v<V>) {
    return r.has_value() && expect_ok(*r, "test coroutine");
  } else {
    std::optional<V> value;
    if (r.has_value() && expect_ok(*r, "test coroutine")) value.emplace(std::move(**r));
    return value;
  }
}

template <class Make>
auto run_ok(Make make) {
  asio::io_context io{1};
  return run_ok(io, std::move(make));
}

}  // namespace vrek::testing
