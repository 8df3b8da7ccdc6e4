// test/hostile/memory_peer_store_test.cpp: identities that announce as much as identify lets
// them (512 protocol IDs of 1 KiB each) and leave. The node's peer store keeps a bounded part
// of each record, a bounded total, and lets what departed peers announced go a short while
// after they left, so the attack leaves the node's memory where it was.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>

#include "core/async.hpp"
#include "libp2p/multiformats/varint.hpp"
#include "libp2p/protocol/identify/handler.hpp"
#include "memory_fixture.hpp"

namespace vrek::hostile {
namespace {

using core::Bytes;
using core::Result;
using libp2p::Stream;
using namespace libp2p::protocol::identify;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kIdentities = 100;  // the sanitizers' pace; the bounds checked are the same
#else
constexpr int kIdentities = 400;
#endif
constexpr int kAtOnce = 20;
constexpr std::size_t kProtocols = 512;
constexpr std::size_t kProtocolSize = 1024;
constexpr std::size_t kPerMessage = 57;  // 57 x 1027 bytes stays under the 64 KiB message bound

// The identify answer of every attacker: 512 protocol IDs of 1 KiB in as many messages as it
// takes, each one within the bound a message may have.
Bytes hostile_answer() {
  Bytes wire;
  for (std::size_t first = 0; first < kProtocols; first += kPerMessage) {
    Message m;
    for (std::size_t i = first; i < std::min(kProtocols, first + kPerMessage); ++i) {
      std::string id = "/junk/" + std::to_string(i) + "/";
      id.resize(kProtocolSize, 'x');
      m.protocols.push_back(std::move(id));
    }
    Bytes body = encode(m);
    libp2p::multiformats::append_uvarint(wire, body.size());
    core::append(wire, body);
  }
  return wire;
}

asio::awaitable<void> answer_with(std::shared_ptr<Stream> stream, std::shared_ptr<const Bytes> wire) {
  auto written = co_await stream->write(*wire);
  if (written) {
    auto finished = co_await stream->close_write();
    (void)finished;
    auto drained = co_await core::with_timeout(core::Context::Background(), 2s, libp2p::drain(*stream));
    (void)drained;
  }
  stream->close();
}

// One identity: connects, is asked who it is, answers with the whole junk list, and leaves
// once the node has stored it.
asio::awaitable<void> one_identity(std::shared_ptr<Host> node, std::shared_ptr<const Bytes> wire,
                                   std::shared_ptr<int> stored, std::shared_ptr<int> finished) {
  auto ex = co_await asio::this_coro::executor;
  auto attacker = make_attacker(ex);
  attacker->set_stream_handler(std::string(kProtocolId), [wire](libp2p::host::IncomingStream in) {
    return answer_with(std::move(in.stream), wire);
  });
  auto connected = co_await attacker->connect(core::Context::Background(), node->id(), node->addresses());
  if (connected) {
    for (int i = 0; i < 2000; ++i) {  // bounded: 10 s
      if (!node->peer_store().protocols(attacker->id()).empty()) {
        ++*stored;
        break;
      }
      auto slept = co_await core::sleep_for(core::Context::Background(), 5ms);
      (void)slept;
    }
  }
  attacker->close();
  ++*finished;
}

struct Outcome {
  long after_attack_kib = 0;  // held right after the last identity left
  long after_ttl_kib = 0;     // held once the departed peers' time ran out
  int stored = 0;             // identities whose announcement the node took
  std::size_t max_store_bytes = 0;
  std::size_t max_record_bytes = 0;
  std::size_t records_left = 0;
};

TEST(HostilePeerStore, DepartedIdentitiesLeaveNoMemoryBehind) {
  asio::io_context io{1};
  const std::size_t bound = libp2p::host::kMaxPeerStoreBytes;
  auto outcome = vrek::testing::run_ok(io, [](asio::any_io_executor ex) -> asio::awaitable<Result<Outcome>> {
    Outcome out;
    auto node = make_node(ex);
    libp2p::host::PeerStoreLimits limits;
    limits.disconnected_ttl = 1s;  // two minutes in the node; the test has no time for that
    node->peer_store().set_limits(limits);
    auto wire = std::make_shared<const Bytes>(hostile_answer());
    const long before = held_kib();
    auto stored = std::make_shared<int>(0);
    auto finished = std::make_shared<int>(0);
    for (int started = 0; started < kIdentities; started += kAtOnce) {
      for (int i = 0; i < kAtOnce; ++i)
        asio::co_spawn(ex, one_identity(node, wire, stored, finished), asio::detached);
      while (*finished < started + kAtOnce) {
        auto slept = co_await core::sleep_for(core::Context::Background(), 5ms);
        (void)slept;
        out.max_store_bytes = std::max(out.max_store_bytes, node->peer_store().total_bytes());
      }
      for (const auto& peer : node->peer_store().peers()) {
        if (auto record = node->peer_store().get(peer))
          out.max_record_bytes = std::max(out.max_record_bytes, libp2p::host::record_bytes(*record));
      }
    }
    out.stored = *stored;
    out.after_attack_kib = held_kib() - before;
    for (int i = 0; i < 60 && node->peer_store().size() > 0; ++i) {
      auto slept = co_await core::sleep_for(core::Context::Background(), 50ms);
      (void)slept;
    }
    out.records_left = node->peer_store().size();
    out.after_ttl_kib = held_kib() - before;
    node->close();
    co_return out;
  });
  ASSERT_TRUE(outcome.has_value());
  std::printf(
      "%d identities stored; store at most %zu bytes (bound %zu), largest record %zu bytes; resident memory "
      "held +%ld KiB after the attack, +%ld KiB once the departed expired (%zu records left)\n",
      outcome->stored, outcome->max_store_bytes, bound, outcome->max_record_bytes, outcome->after_attack_kib,
      outcome->after_ttl_kib, outcome->records_left);
  EXPECT_EQ(outcome->stored, kIdentities);
  EXPECT_LE(outcome->max_store_bytes, bound);
  EXPECT_LE(outcome->max_record_bytes, libp2p::host::kMaxPeerRecordBytes);
  EXPECT_EQ(outcome->records_left, 0u);
  if (kResidentMemoryMeaningful) {
    // Unbounded, 400 identities hold 400 x 512 KiB = 200 MiB.
    EXPECT_LT(outcome->after_attack_kib, 24 * 1024);
    EXPECT_LT(outcome->after_ttl_kib, 8 * 1024);
  }
}

}  // namespace
}  // namespace vrek::hostile
