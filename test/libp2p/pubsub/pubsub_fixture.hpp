// test/libp2p/pubsub/pubsub_fixture.hpp: routers on loopback hosts driven from the test
// thread, and a raw peer that speaks the wire protocol by hand (to play a hostile node).
#pragma once

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "core/context.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/host/host_fixture.hpp"
#include "libp2p/multiformats/varint.hpp"
#include "libp2p/pubsub/gossipsub.hpp"
#include "libp2p/pubsub/wire.hpp"
#include "support/sanitizers.hpp"

namespace vrek::libp2p::pubsub::testing {

using namespace std::chrono_literals;
using crypto::PeerId;
using libp2p::testing::make_host;

// Bound of every wait below.
inline constexpr std::chrono::seconds kWait{15 * vrek::testing::kSlowdown};

// One io thread for all hosts of a test.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { stop(); }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the coroutine made by `make()` on the io thread and returns its value; fails the
  // test (and returns std::nullopt) when it does not finish within kWait.
  template <class Make>
  auto run(Make make) -> std::optional<typename decltype(make())::value_type> {
    using T = typename decltype(make())::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    asio::co_spawn(io_, make(), [promise](std::exception_ptr e, T value) {
      if (e)
        promise->set_exception(e);
      else
        promise->set_value(std::move(value));
    });
    if (result.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "io coroutine did not finish in time";
      // It may still refer to `make` and the caller's locals: nothing may run once this returns.
      stop();
      return std::nullopt;
    }
    return result.get();
  }

 private:
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Polls `pred` (on the test thread) until it holds or kWait passes.
inline bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A host with a router; both are closed when the Node goes.
struct Node {
  Node() = default;
  Node(Node&& o) noexcept : host(std::move(o.host)), router(std::move(o.router)) {}
  Node& operator=(Node&& o) noexcept {
    close();
    host = std::move(o.host);
    router = std::move(o.router);
    return *this;
  }
  ~Node() { close(); }
  void close() {
    router.reset();
    if (host) host::blocking::close(host);
    host.reset();
  }
  std::shared_ptr<host::Host> host;
  std::shared_ptr<GossipSub> router;
  PeerId id() const { return host->id(); }
};

inline GossipSubConfig fast_config() {
  GossipSubConfig c;
  c.heartbeat_interval = 100ms;
  c.heartbeat_initial_delay = 10ms;
  return c;
}

inline Node make_node(IoThread& io, GossipSubConfig config = fast_config()) {
  Node n;
  n.host = make_host(io.executor());
  auto r = GossipSub::create(core::Context::Background(), n.host, config);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  n.router = r.value_or(nullptr);
  return n;
}

inline void connect(const std::shared_ptr<host::Host>& from, const std::shared_ptr<host::Host>& to) {
  auto st =
      host::blocking::connect(from, core::Context::Background(), to->id(), host::blocking::addresses(to));
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

inline bool contains(const std::vector<PeerId>& v, const PeerId& p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

// Next message within `limit`, or the error.
inline Result<ReceivedMessage> next_within(Subscription& sub, std::chrono::milliseconds limit) {
  core::CancellableContext c = core::WithTimeout(core::Context::Background(), limit);
  return sub.next(c.ctx);
}

inline std::string text(const Bytes& b) { return core::to_string(b); }

// A signed message of `key`'s identity (or a broken one when `break_signature`).
inline Message signed_message(const crypto::KeyPair& key, const std::string& topic, std::string_view data,
                              std::uint64_t seqno, bool break_signature = false) {
  Message m;
  m.from = PeerId::from_public_key(key.public_key()).bytes();
  m.data = core::to_bytes(data);
  m.topic = topic;
  m.seqno.resize(8);
  for (int i = 7; i >= 0; --i) {
    m.seqno[static_cast<std::size_t>(i)] = static_cast<std::byte>(seqno & 0xff);
    seqno >>= 8;
  }
  auto sig = key.sign(signing_input(m));
  m.signature.assign(sig.begin(), sig.end());
  if (break_signature) m.signature[0] ^= std::byte{1};
  return m;
}

// A host without a router that talks the pubsub wire protocol by hand: it accepts the
// router's stream and records the RPCs it is sent, and writes whatever frames a test gives.
class RawPeer {
 public:
  // `floodsub_only`: the peer speaks "/floodsub/1.0.0" alone.
  explicit RawPeer(IoThread& io, bool floodsub_only = false)
      : io_(io), host_(make_host(io.executor())), floodsub_only_(floodsub_only) {
    auto state = state_;
    std::vector<std::string_view> protocols{kFloodsub};
    if (!floodsub_only) protocols = {kMeshsubV12, kMeshsubV11, kMeshsubV10, kFloodsub};
    host::blocking::call(host_, [state, protocols](host::Host& h) {
      for (std::string_view p : protocols)
        h.set_stream_handler(std::string(p),
                             [state](host::IncomingStream in) { return record(state, std::move(in)); });
      return 0;
    });
  }
  ~RawPeer() { host::blocking::close(host_); }

  const std::shared_ptr<host::Host>& host() const { return host_; }
  PeerId id() const { return host_->id(); }

  // Opens our stream to `target` (after connecting to it).
  bool open(const Node& target) {
    connect(host_, target.host);
    auto s = io_.run([this, peer = target.id()]() -> asio::awaitable<bool> {
      std::vector<std::string> protos{std::string(floodsub_only_ ? kFloodsub : kMeshsubV11)};
      auto n = co_await host_->new_stream(core::Context::Background(), peer, protos);
      if (!n) co_return false;
      out_ = n->stream;
      co_return true;
    });
    return s.value_or(false);
  }

  // Writes raw bytes; false once the stream failed (the router reset it).
  bool write(Bytes bytes) {
    auto r = io_.run([this, bytes = std::move(bytes)]() -> asio::awaitable<bool> {
      Status s = co_await out_->write(bytes);
      co_return s.has_value();
    });
    return r.value_or(false);
  }
  bool send(const Rpc& rpc) { return write(frame_rpc(encode_rpc(rpc))); }
  // Subscribes to `topic` and asks into its mesh, in one RPC.
  bool graft(const std::string& topic) {
    Rpc hello;
    hello.subscriptions.push_back(SubOpts{true, topic});
    hello.control.graft.push_back(ControlGraft{topic});
    return send(hello);
  }

  // True once the router ended our stream (reset or closed it): a read sees EOF or an error.
  bool stream_ended() {
    auto r = io_.run([this]() -> asio::awaitable<bool> {
      std::array<std::byte, 64> buf{};
      core::CancellableContext c = core::WithTimeout(core::Context::Background(), 3s);
      auto n = co_await core::with_context(c.ctx, out_->read_some(buf));
      if (n) co_return *n == 0;
      co_return n.error().code() != core::ErrorCode::kDeadlineExceeded;
    });
    return r.value_or(false);
  }

  // The RPCs received so far (a copy, taken on the io thread).
  std::vector<Rpc> received() {
    auto state = state_;
    return host::blocking::call(host_, [state](host::Host&) { return state->rpcs; });
  }

 private:
  struct State {
    std::vector<Rpc> rpcs;
  };
  static asio::awaitable<void> record(std::shared_ptr<State> state, host::IncomingStream in) {
    Bytes buf;
    std::array<std::byte, 65536> chunk{};
    for (;;) {
      auto n = co_await in.stream->read_some(chunk);
      if (!n || *n == 0) co_return;
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      for (;;) {
        auto len = multiformats::decode_uvarint_prefix(buf);
        if (!len || !*len || buf.size() < (*len)->size + (*len)->value) break;
        auto rpc = decode_rpc(ByteSpan(buf).subspan((*len)->size, static_cast<std::size_t>((*len)->value)));
        if (rpc) state->rpcs.push_back(std::move(*rpc));
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*len)->size + (*len)->value));
      }
    }
  }

  IoThread& io_;
  std::shared_ptr<host::Host> host_;
  bool floodsub_only_ = false;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<Stream> out_;
};

}  // namespace vrek::libp2p::pubsub::testing
