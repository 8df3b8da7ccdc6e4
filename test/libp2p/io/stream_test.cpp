// test/libp2p/io/stream_test.cpp: the helpers over Stream (drain, length-prefixed messages),
// driven as a hostile peer would.
#include "libp2p/io/stream.hpp"

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "libp2p/io/memory_pipe.hpp"
#include "support/run_async.hpp"

namespace vrek::libp2p {
namespace {

using vrek::testing::run_async;

TEST(Drain, ReadsToEofButGivesUpOnAPeerThatNeverStops) {
  asio::io_context io{1};
  auto r = run_async(io, [](asio::any_io_executor ex) -> asio::awaitable<std::pair<Status, Status>> {
    auto [a, b] = make_memory_pipe(ex);
    Bytes some(3000, std::byte{1});
    (void)co_await a->write(some);
    (void)co_await a->close_write();
    Status clean = co_await drain(*b);
    auto [c, d] = make_memory_pipe(ex);
    Bytes flood(kDrainLimit + 1, std::byte{2});
    (void)co_await c->write(flood);  // and no EOF
    Status flooded = co_await drain(*d);
    co_return std::pair{clean, flooded};
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first) << r->first.error().text();
  ASSERT_FALSE(r->second);
  EXPECT_EQ(r->second.error().code(), core::ErrorCode::kResourceExhausted);
}

TEST(Delimited, RoundTripAndHostileFrames) {
  struct Case {
    const char* name;
    Bytes wire;
    std::optional<core::ErrorCode> want;  // none: a message of 3 bytes, then a clean EOF
  };
  Bytes ok{std::byte{3}, std::byte{'a'}, std::byte{'b'}, std::byte{'c'}};
  std::vector<Case> cases = {
      {"whole", ok, std::nullopt},
      {"over_bound", {std::byte{0x81}, std::byte{0x08}}, core::ErrorCode::kProtocolViolation},  // 1025
      {"huge_claim",
       {std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff},
        std::byte{0xff}, std::byte{0xff}, std::byte{0x7f}},
       core::ErrorCode::kProtocolViolation},
      {"non_minimal", {std::byte{0x83}, std::byte{0x00}}, core::ErrorCode::kProtocolViolation},
      {"cut_body", {std::byte{5}, std::byte{'a'}}, core::ErrorCode::kProtocolViolation},
      {"cut_prefix", {std::byte{0x80}}, core::ErrorCode::kProtocolViolation},
  };
  for (auto& c : cases) {
    asio::io_context io{1};
    auto r = run_async(io, [&](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
      auto [a, b] = make_memory_pipe(ex);
      (void)co_await a->write(c.wire);
      (void)co_await a->close_write();
      auto m = co_await read_delimited(*b, 1024);
      if (!m) co_return std::unexpected(m.error());
      if (!*m) co_return std::string("eof");
      auto end = co_await read_delimited(*b, 1024);
      if (!end || *end) co_return core::fail(core::ErrorCode::kInternal, "no clean EOF after the message");
      co_return core::to_string(**m);
    });
    ASSERT_TRUE(r) << c.name;
    if (!c.want) {
      ASSERT_TRUE(*r) << c.name << ": " << r->error().text();
      EXPECT_EQ(**r, "abc");
    } else {
      ASSERT_FALSE(*r) << c.name;
      EXPECT_EQ(r->error().code(), *c.want) << c.name << ": " << r->error().text();
    }
  }
  // What write_delimited writes, read_delimited reads.
  auto back = vrek::testing::run_ok([](asio::any_io_executor ex) -> asio::awaitable<Result<std::string>> {
    auto [a, b] = make_memory_pipe(ex);
    Bytes body(300, std::byte{'x'});
    if (auto st = co_await write_delimited(*a, body); !st) co_return std::unexpected(st.error());
    auto m = co_await read_delimited(*b, 300);
    if (!m) co_return std::unexpected(m.error());
    if (!*m) co_return core::fail(core::ErrorCode::kInternal, "eof");
    co_return core::to_string(**m);
  });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string(300, 'x'));
}

}  // namespace
}  // namespace vrek::libp2p
