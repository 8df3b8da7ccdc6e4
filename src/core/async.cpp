// core/async.cpp: the logged spawn.
#include "core/async.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace vrek::core {

void report_task_exception(std::string_view who, const std::exception_ptr& e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fmt::print(stderr, "{}: task ended by exception: {}\n", who, ex.what());
  } catch (...) {
    fmt::print(stderr, "{}: task ended by unknown exception\n", who);
  }
}

void spawn(const asio::any_io_executor& executor, std::string who, asio::awaitable<void> task,
           std::shared_ptr<const void> keep_alive) {
  asio::co_spawn(
      executor,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps it alive
      [keep = std::move(keep_alive), t = std::move(task)]() mutable -> asio::awaitable<void> {
        co_await std::move(t);
      },
      [who = std::move(who)](const std::exception_ptr& e) { report_task_exception(who, e); });
}

}  // namespace vrek::core
