// libp2p/muxer/yamux/session_test.cpp: yamux sessions over an in-memory pipe, against each
// other and against a hand-driven raw peer.
#include "libp2p/muxer/yamux/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <chrono>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/context.hpp"
#include "libp2p/io/bulk.hpp"
#include "libp2p/io/memory_pipe.hpp"
#include "libp2p/muxer/yamux/frame.hpp"
#include "libp2p/muxer/yamux/stream.hpp"

namespace vrek::libp2p::muxer::yamux {
namespace {

using core::ErrorCode;
using StreamPtr = std::shared_ptr<libp2p::Stream>;

// Every in-memory exchange settles in far fewer handlers; more means a livelock.
constexpr std::size_t kMaxHandlers = 20'000'000;

// Records what the session writes, so tests can check the frames it sent even after the
// pipe was closed.
class RecordingStream final : public libp2p::Stream {
 public:
  explicit RecordingStream(StreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    return inner_->read_some(buf);
  }
  asio::awaitable<Status> write(ByteSpan data) override {
    core::append(written, data);
    return inner_->write(data);
  }
  asio::awaitable<Status> close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  Bytes written;

 private:
  StreamPtr inner_;
};

// A connection with a bulk side whose write_pieces() holds the pieces while its gate is
// shut and copies them only once it opens, as the Noise session does while it seals a batch
// on its sealing thread. Lets tests act while the writer holds lent buffers.
class GatedConn final : public libp2p::Stream, public BulkConn {
 public:
  explicit GatedConn(StreamPtr inner)
      : inner_(std::move(inner)), gate_(inner_->get_executor(), asio::steady_timer::time_point::max()) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    return inner_->read_some(buf);
  }
  asio::awaitable<Status> write(ByteSpan data) override { return inner_->write(data); }
  asio::awaitable<Status> close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  asio::awaitable<Result<ByteSpan>> read_view() override {
    in_.resize(64 * 1024);
    auto n = co_await inner_->read_some(in_);
    if (!n) co_return std::unexpected(n.error());
    co_return ByteSpan(in_).first(*n);
  }
  asio::awaitable<Status> write_pieces(std::span<const ByteSpan> pieces) override {
    ++held;
    while (shut) co_await gate_.async_wait(core::use_tuple);
    --held;
    Bytes out;
    for (ByteSpan p : pieces) core::append(out, p);
    co_return co_await inner_->write(out);
  }
  asio::awaitable<Status> ready() override { co_return Status{}; }
  asio::awaitable<Status> flush() override { co_return Status{}; }
  std::size_t batch_limit() const noexcept override { return 1 << 20; }

  void open_gate() {
    shut = false;
    gate_.cancel();
  }

  bool shut = true;
  int held = 0;  // write_pieces() calls waiting at the gate

 private:
  StreamPtr inner_;
  asio::steady_timer gate_;
  Bytes in_;
};

std::vector<FrameHeader> frames_of(const Bytes& wire) {
  std::vector<FrameHeader> frames;
  ByteSpan rest(wire);
  for (;;) {
    auto frame = decode_frame(rest, kMaxWindow);
    if (!frame || !*frame) break;
    frames.push_back((*frame)->header);
    rest = rest.subspan((*frame)->size);
  }
  return frames;
}

bool has_go_away(const std::vector<FrameHeader>& frames, GoAwayCode code) {
  for (const auto& f : frames) {
    if (f.type == FrameType::kGoAway && f.length == static_cast<std::uint32_t>(code)) return true;
  }
  return false;
}

Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::byte>(x);
  }
  return out;
}

Bytes frame_bytes(FrameHeader header, ByteSpan body = {}) {
  Bytes out;
  append_header(out, header);
  core::append(out, body);
  return out;
}

asio::awaitable<Result<Bytes>> read_all(StreamPtr stream) {
  Bytes out;
  Bytes buf(16 * 1024);
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<Status> write_and_finish(StreamPtr stream, Bytes data) {
  auto st = co_await stream->write(data);
  if (!st) co_return st;
  co_return co_await stream->close_write();
}

// Both directions of one stream at once: send `out` and finish, read everything.
asio::awaitable<Result<Bytes>> exchange(StreamPtr stream, Bytes out) {
  using namespace asio::experimental::awaitable_operators;
  auto [sent, got] = co_await (write_and_finish(stream, std::move(out)) && read_all(stream));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return got;
}

// Reads from `s` until `n` bytes arrived (or an error / EOF).
asio::awaitable<Result<Bytes>> read_n(StreamPtr s, std::size_t n) {
  Bytes out;
  Bytes buf(64 * 1024);
  while (out.size() < n) {
    auto got = co_await s->read_some(std::span(buf).first(std::min(buf.size(), n - out.size())));
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  co_return out;
}

// A write under `ctx` from a buffer of its own, which is overwritten the moment the write
// returns (as a caller reusing or freeing it would): any byte sealed later shows up wrong.
asio::awaitable<Status> write_then_scribble(core::Context ctx, StreamPtr s, Bytes data) {
  auto buf = std::make_shared<Bytes>(std::move(data));
  auto st = co_await core::with_context(ctx, s->write(*buf));
  std::fill(buf->begin(), buf->end(), std::byte{0xee});
  co_return st;
}

class YamuxSession : public ::testing::Test {
 protected:
  ~YamuxSession() override {
    if (client) client->close();
    if (server) server->close();
    client.reset();
    server.reset();
    settle();
  }

  void connect(SessionConfig client_config = {}, SessionConfig server_config = {}) {
    auto [a, b] = make_memory_pipe(io.get_executor());
    client = Session::create(a, true, client_config);
    server = Session::create(b, false, server_config);
    client->start();
    server->start();
    settle();
  }

  // A server session whose peer is the test itself, writing frames by hand on `raw`.
  void connect_raw(SessionConfig server_config = {}) {
    auto [a, b] = make_memory_pipe(io.get_executor());
    raw = a;
    recorder = std::make_shared<RecordingStream>(b);
    server = Session::create(recorder, false, server_config);
    server->start();
    settle();
  }

  // Runs ready handlers until nothing is ready: every in-memory exchange has happened.
  void settle() {
    for (std::size_t i = 0; i < kMaxHandlers; ++i) {
      if (io.poll_one() == 0) return;
    }
    ADD_FAILURE() << "the io context never settled";
  }

  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(op), [out](std::exception_ptr e, T value) {
      if (e) {
        ADD_FAILURE() << "coroutine threw";
        return;
      }
      out->emplace(std::move(value));
    });
    return out;
  }

  // Spawns `op` and settles; the operation must have finished.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto out = spawn(std::move(op));
    settle();
    if (!out->has_value()) throw std::runtime_error("operation did not complete");
    return std::move(**out);
  }

  // A client whose connection is a GatedConn, open for now.
  void connect_gated() {
    auto [a, b] = make_memory_pipe(io.get_executor());
    gated = std::make_shared<GatedConn>(a);
    client = Session::create(gated, true, SessionConfig{.measure_rtt = false});
    server = Session::create(b, false);
    client->start();
    server->start();
    gated->open_gate();
    settle();
  }

  // Starts a write of `data` on `c` (see write_then_scribble) and, once it waits, cuts it by
  // resetting the stream or by cancelling it.
  std::shared_ptr<std::optional<Status>> start_and_cut(const StreamPtr& c, Bytes data, bool reset) {
    auto cut = core::WithCancel(core::Context::Background());
    auto write = spawn(write_then_scribble(cut.ctx, c, std::move(data)));
    settle();
    EXPECT_FALSE(write->has_value()) << "the write did not wait";
    if (reset) {
      c->close();
    } else {
      cut.cancel();
    }
    settle();
    kept_cancels.push_back(std::move(cut.cancel));  // destroying it would cancel too
    return write;
  }

  StreamPtr open(Session& session) {
    auto s = run(session.open_stream());
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }
  StreamPtr accept(Session& session) {
    auto s = run(session.accept_stream());
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }
  void send_raw(const Bytes& bytes) {
    auto st = run(raw->write(bytes));
    ASSERT_TRUE(st.has_value());
  }

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
  StreamPtr raw;
  std::shared_ptr<RecordingStream> recorder;
  std::shared_ptr<GatedConn> gated;
  std::vector<core::CancelFunc> kept_cancels;
};

yamux::Stream& as_yamux(const StreamPtr& s) { return dynamic_cast<yamux::Stream&>(*s); }

TEST_F(YamuxSession, OpensStreamsWithOddAndEvenIdsAndCarriesDataBothWays) {
  connect();
  auto c1 = open(*client);
  auto c2 = open(*client);
  auto s_open = open(*server);
  EXPECT_EQ(as_yamux(c1).id(), 1u);
  EXPECT_EQ(as_yamux(c2).id(), 3u);
  EXPECT_EQ(as_yamux(s_open).id(), 2u);

  // The SYNs arrive in order, before any data.
  auto s1 = accept(*server);
  auto s2 = accept(*server);
  auto cs = accept(*client);
  EXPECT_EQ(as_yamux(s1).id(), 1u);
  EXPECT_EQ(as_yamux(s2).id(), 3u);
  EXPECT_EQ(as_yamux(cs).id(), 2u);

  auto from_client = spawn(exchange(c1, core::to_bytes("ping from client")));
  auto from_server = spawn(exchange(s1, core::to_bytes("pong from server")));
  settle();
  ASSERT_TRUE(from_client->has_value() && from_server->has_value());
  ASSERT_TRUE(**from_client) << (**from_client).error().text();
  ASSERT_TRUE(**from_server) << (**from_server).error().text();
  EXPECT_EQ(core::to_string(***from_client), "pong from server");
  EXPECT_EQ(core::to_string(***from_server), "ping from client");
  // Finished both ways: gone from both sessions' tables; c2, s2 and cs remain.
  EXPECT_EQ(client->stream_count(), 2u);
  EXPECT_EQ(server->stream_count(), 2u);
}

TEST_F(YamuxSession, HalfCloseEndsOneDirectionOnly) {
  connect();
  auto c = open(*client);
  auto s = accept(*server);
  ASSERT_TRUE(run(write_and_finish(c, core::to_bytes("request"))));
  auto got = run(read_all(s));
  ASSERT_TRUE(got);
  EXPECT_EQ(core::to_string(*got), "request");

  // Writing after our FIN is refused; the other direction still works.
  auto late = run(c->write(core::as_bytes("late")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::kInvalidArgument);
  ASSERT_TRUE(run(s->write(core::as_bytes("response"))));
  Bytes buf(64);
  auto n = run(c->read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(core::to_string(ByteSpan(buf).first(*n)), "response");
  EXPECT_EQ(as_yamux(c).state(), StreamState::kLocalClosed);
  EXPECT_EQ(as_yamux(s).state(), StreamState::kRemoteClosed);
  EXPECT_EQ(server->stream_count(), 1u);

  ASSERT_TRUE(run(s->close_write()));
  auto eof = run(c->read_some(buf));
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
  EXPECT_EQ(as_yamux(c).state(), StreamState::kClosed);
  EXPECT_EQ(client->stream_count(), 0u);
  EXPECT_EQ(server->stream_count(), 0u);
}

TEST_F(YamuxSession, CloseResetsAnUnfinishedStreamOnBothSides) {
  connect();
  auto c = open(*client);
  auto s = accept(*server);
  Bytes buf(64);
  auto pending_read = spawn(s->read_some(buf));
  settle();
  EXPECT_FALSE(pending_read->has_value());

  c->close();
  settle();
  ASSERT_TRUE(pending_read->has_value());
  ASSERT_FALSE(**pending_read);
  EXPECT_EQ((**pending_read).error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ((**pending_read).error().text(), "yamux: stream reset by remote");
  auto write = run(s->write(core::as_bytes("too late")));
  ASSERT_FALSE(write);
  EXPECT_EQ(as_yamux(s).state(), StreamState::kReset);
  EXPECT_EQ(client->stream_count(), 0u);
  EXPECT_EQ(server->stream_count(), 0u);
  // Our own closed stream fails too, and the session goes on.
  EXPECT_FALSE(run(c->read_some(buf)));
  EXPECT_FALSE(client->is_closed());
  EXPECT_TRUE(run(client->open_stream()));
}

TEST_F(YamuxSession, DroppingAStreamResetsIt) {
  connect();
  auto c = open(*client);
  auto s = accept(*server);
  c.reset();
  settle();
  EXPECT_EQ(as_yamux(s).state(), StreamState::kReset);
  EXPECT_EQ(client->stream_count(), 0u);
}

TEST_F(YamuxSession, WriterWaitsForWindowUntilTheReaderReads) {
  connect();
  auto c = open(*client);
  auto s = accept(*server);
  Bytes data = pattern(1024 * 1024, 7);
  auto write = spawn(c->write(data));
  settle();
  // The receiver holds exactly one window and grants nothing while it is not read.
  EXPECT_FALSE(write->has_value());
  EXPECT_EQ(as_yamux(s).buffered(), kInitialWindow);
  EXPECT_EQ(as_yamux(c).send_window(), 0u);

  Bytes got;
  Bytes buf(100 * 1000);
  while (got.size() < data.size()) {
    auto n = run(s->read_some(buf));
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    EXPECT_LE(as_yamux(s).buffered() + got.size(), data.size());
    EXPECT_LE(as_yamux(s).buffered(), as_yamux(s).receive_window());
  }
  ASSERT_TRUE(write->has_value());
  EXPECT_TRUE(**write);
  EXPECT_EQ(got, data);
}

TEST_F(YamuxSession, LargerInitialWindowIsAnnouncedWithSynAndAck) {
  SessionConfig big;
  big.initial_window = 1024 * 1024;
  connect(big, big);
  auto c = open(*client);
  auto s = accept(*server);
  EXPECT_EQ(as_yamux(c).send_window(), big.initial_window);
  EXPECT_EQ(as_yamux(s).send_window(), big.initial_window);
  Bytes data = pattern(big.initial_window, 3);
  auto write = spawn(c->write(data));
  settle();
  ASSERT_TRUE(write->has_value());  // all of it fits without a read
  EXPECT_EQ(as_yamux(s).buffered(), big.initial_window);
}

TEST_F(YamuxSession, ReceiveWindowStaysWithinItsMaximum) {
  SessionConfig config;
  config.max_window = 512 * 1024;
  connect(config, config);
  auto c = open(*client);
  auto s = accept(*server);
  Bytes data = pattern(8 * 1024 * 1024, 5);
  auto got = spawn(read_all(s));
  auto sent = spawn(write_and_finish(c, data));
  settle();
  ASSERT_TRUE(got->has_value() && sent->has_value());
  ASSERT_TRUE(**got);
  EXPECT_EQ(***got, data);
  EXPECT_GE(as_yamux(s).receive_window(), kInitialWindow);
  EXPECT_LE(as_yamux(s).receive_window(), config.max_window);
}

TEST_F(YamuxSession, ManyConcurrentStreamsCarryOneMebibyteEachWayIntact) {
  constexpr std::size_t kStreams = 24;
  constexpr std::size_t kSize = 1024 * 1024;
  connect();
  std::vector<std::shared_ptr<std::optional<Result<Bytes>>>> client_side;
  std::vector<std::shared_ptr<std::optional<Result<Bytes>>>> server_side;
  std::vector<StreamPtr> keep;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    auto c = open(*client);
    keep.push_back(c);
    client_side.push_back(spawn(exchange(c, pattern(kSize, 2 * i))));
  }
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    auto s = accept(*server);
    keep.push_back(s);
    server_side.push_back(spawn(exchange(s, pattern(kSize, 2 * i + 1))));
  }
  settle();
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client_side[i]->has_value() && server_side[i]->has_value());
    ASSERT_TRUE(**client_side[i]) << (**client_side[i]).error().text();
    ASSERT_TRUE(**server_side[i]) << (**server_side[i]).error().text();
    EXPECT_TRUE(***client_side[i] == pattern(kSize, 2 * i + 1));
    EXPECT_TRUE(***server_side[i] == pattern(kSize, 2 * i));
  }
  EXPECT_EQ(client->stream_count(), 0u);
  EXPECT_EQ(server->stream_count(), 0u);
}

TEST_F(YamuxSession, GoAwayStopsNewStreamsAndLetsExistingOnesFinish) {
  connect();
  auto c = open(*client);
  auto s = accept(*server);
  client->go_away();
  settle();
  EXPECT_EQ(server->remote_go_away(), GoAwayCode::kNormal);

  auto refused_open = run(server->open_stream());
  ASSERT_FALSE(refused_open);
  EXPECT_EQ(refused_open.error().code(), ErrorCode::kUnavailable);
  EXPECT_FALSE(run(client->open_stream()));
  // Nothing new comes from the remote, yet accepting only ends with the session.
  auto pending_accept = spawn(server->accept_stream());

  auto from_client = spawn(exchange(c, core::to_bytes("still here")));
  auto from_server = spawn(exchange(s, core::to_bytes("me too")));
  settle();
  ASSERT_TRUE(from_client->has_value() && **from_client);
  ASSERT_TRUE(from_server->has_value() && **from_server);
  EXPECT_EQ(core::to_string(***from_client), "me too");
  EXPECT_EQ(core::to_string(***from_server), "still here");
  EXPECT_FALSE(client->is_closed());
  EXPECT_FALSE(server->is_closed());
  EXPECT_FALSE(pending_accept->has_value());
  client->close();
  settle();
  ASSERT_TRUE(pending_accept->has_value());
  EXPECT_FALSE(**pending_accept);
}

TEST_F(YamuxSession, CloseFailsPendingOperationsAndEndsThePeer) {
  connect();
  auto c_reading = open(*client);
  auto c_writing = open(*client);
  auto s1 = accept(*server);
  auto s2 = accept(*server);
  Bytes buf(64);
  auto read = spawn(c_reading->read_some(buf));
  Bytes data = pattern(2 * kInitialWindow, 1);
  auto write = spawn(c_writing->write(data));  // blocks on the window
  auto client_accept = spawn(client->accept_stream());
  auto server_accept = spawn(server->accept_stream());
  settle();
  EXPECT_FALSE(read->has_value() || write->has_value() || client_accept->has_value());

  client->close();
  settle();
  ASSERT_TRUE(read->has_value() && write->has_value() && client_accept->has_value());
  EXPECT_FALSE(**read);
  EXPECT_FALSE(**write);
  EXPECT_FALSE(**client_accept);
  EXPECT_TRUE(client->is_closed());
  EXPECT_EQ(client->stream_count(), 0u);
  EXPECT_FALSE(run(client->open_stream()));

  // The peer saw GoAway and EOF: its session and streams end too.
  ASSERT_TRUE(server_accept->has_value());
  EXPECT_FALSE(**server_accept);
  EXPECT_TRUE(server->is_closed());
  EXPECT_FALSE(run(s1->write(core::as_bytes("x"))));
  // Data that arrived before the end can still be read.
  EXPECT_EQ(as_yamux(s2).buffered(), kInitialWindow);
  auto n = run(s2->read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, buf.size());
}

TEST_F(YamuxSession, DroppingTheLastHandleClosesTheSession) {
  connect();
  auto c = open(*client);
  auto s = accept(*server);
  client.reset();
  settle();
  EXPECT_TRUE(server->is_closed());
  EXPECT_FALSE(run(c->write(core::as_bytes("x"))));
  Bytes buf(8);
  EXPECT_FALSE(run(s->read_some(buf)));
}

TEST_F(YamuxSession, PingMeasuresRoundTrip) {
  connect();
  auto rtt = run(client->ping(core::Context::Background()));
  ASSERT_TRUE(rtt) << rtt.error().text();
  EXPECT_GE(rtt->count(), 0);
  EXPECT_TRUE(client->rtt().has_value());
}

TEST_F(YamuxSession, PingFailsWhenTheSessionCloses) {
  connect_raw();
  auto ping = spawn(server->ping(core::Context::Background()));
  settle();
  EXPECT_FALSE(ping->has_value());  // the raw peer never answers
  server->close();
  settle();
  ASSERT_TRUE(ping->has_value());
  EXPECT_FALSE(**ping);
}

TEST_F(YamuxSession, AnswersPingWithTheSameOpaqueValue) {
  connect_raw();
  send_raw(frame_bytes({FrameType::kPing, kFlagSyn, 0, 0xdeadbeef}));
  auto frames = frames_of(recorder->written);
  bool answered = false;
  for (const auto& f : frames) {
    answered |= f.type == FrameType::kPing && f.flags == kFlagAck && f.length == 0xdeadbeef;
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(server->is_closed());
}

TEST_F(YamuxSession, RefusesInboundStreamsBeyondTheLimitWithRst) {
  struct Case {
    std::string_view name;
    std::size_t max_streams;
    std::size_t backlog;
    std::size_t accept_first;  // streams the server accepts before the last SYN
  };
  const Case cases[] = {
      {"stream limit", 2, 64, 2},
      {"accept backlog", 64, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig config;
    config.max_streams = c.max_streams;
    config.accept_backlog = c.backlog;
    connect_raw(config);
    send_raw(frame_bytes({FrameType::kWindowUpdate, kFlagSyn, 1, 0}));
    send_raw(frame_bytes({FrameType::kWindowUpdate, kFlagSyn, 3, 0}));
    std::vector<StreamPtr> accepted;
    for (std::size_t i = 0; i < c.accept_first; ++i) accepted.push_back(accept(*server));
    // The refused stream's early data is dropped without harm to the session.
    send_raw(frame_bytes({FrameType::kData, kFlagSyn, 5, 4}, core::as_bytes("data")));
    auto frames = frames_of(recorder->written);
    bool reset = false;
    for (const auto& f : frames) reset |= f.stream_id == 5 && f.has(kFlagRst);
    EXPECT_TRUE(reset);
    EXPECT_EQ(server->stream_count(), 2u);
    EXPECT_FALSE(server->is_closed());
    server->close();
    server.reset();
    settle();
  }
}

TEST_F(YamuxSession, ProtocolViolationsEndTheSessionWithGoAwayProtocolError) {
  auto syn1 = frame_bytes({FrameType::kWindowUpdate, kFlagSyn, 1, 0});
  auto over_window = syn1;
  core::append(over_window, frame_bytes({FrameType::kData, 0, 1, kInitialWindow + 1}));
  auto twice = syn1;
  core::append(twice, syn1);
  auto overflow = syn1;
  core::append(overflow, frame_bytes({FrameType::kWindowUpdate, 0, 1, 0xffffffffu - kInitialWindow + 1}));
  auto after_fin = syn1;
  core::append(after_fin, frame_bytes({FrameType::kWindowUpdate, kFlagFin, 1, 0}));
  core::append(after_fin, frame_bytes({FrameType::kData, 0, 1, 1}, core::as_bytes("x")));
  auto unknown_too_big = frame_bytes({FrameType::kData, 0, 9, kMaxWindow + 1});
  struct Case {
    std::string_view name;
    Bytes wire;
  };
  const Case cases[] = {
      {"data beyond the window", over_window},
      {"stream opened twice", twice},
      {"stream ID of our parity", frame_bytes({FrameType::kWindowUpdate, kFlagSyn, 2, 0})},
      {"bad version", core::from_hex("010000000000000100000000")},
      {"unknown type", core::from_hex("000700000000000000000000")},
      {"send window overflow", overflow},
      {"data after FIN", after_fin},
      {"oversized frame for an unknown stream", unknown_too_big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect_raw();
    Bytes buf(8);
    auto pending_accept = spawn(server->accept_stream());
    send_raw(c.wire);
    EXPECT_TRUE(server->is_closed());
    ASSERT_TRUE(server->close_error().has_value());
    EXPECT_EQ(server->close_error()->code(), ErrorCode::kProtocolViolation) << server->close_error()->text();
    EXPECT_TRUE(has_go_away(frames_of(recorder->written), GoAwayCode::kProtocolError));
    // Nothing was buffered beyond the window.
    EXPECT_EQ(server->stream_count(), 0u);
    server.reset();
    settle();
  }
}

TEST_F(YamuxSession, GoAwayWithAnErrorEndsTheSession) {
  connect_raw();
  send_raw(frame_bytes({FrameType::kData, kFlagSyn, 1, 3}, core::as_bytes("abc")));
  auto s = accept(*server);
  send_raw(frame_bytes({FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::kInternalError)}));
  EXPECT_TRUE(server->is_closed());
  EXPECT_EQ(server->remote_go_away(), GoAwayCode::kInternalError);
  EXPECT_FALSE(run(s->write(core::as_bytes("x"))));
  EXPECT_TRUE(has_go_away(frames_of(recorder->written), GoAwayCode::kNormal));
}

TEST_F(YamuxSession, DataForAResetStreamIsDropped) {
  connect_raw();
  send_raw(frame_bytes({FrameType::kData, kFlagSyn, 1, 3}, core::as_bytes("abc")));
  auto s = accept(*server);
  s->close();
  settle();
  send_raw(frame_bytes({FrameType::kData, 0, 1, 5}, core::as_bytes("hello")));
  send_raw(frame_bytes({FrameType::kData, kFlagSyn, 3, 2}, core::as_bytes("hi")));
  EXPECT_FALSE(server->is_closed());
  auto next = accept(*server);
  Bytes buf(8);
  auto n = run(next->read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(core::to_string(ByteSpan(buf).first(*n)), "hi");
}

// A read waiting with nothing buffered takes a data frame's body straight into its buffer.
// Cancelled after part of a frame went in, it fails and gives those bytes back to the
// stream; a body larger than the buffer leaves the rest buffered; everything reads back in
// order.
TEST_F(YamuxSession, ReadWaitingForDataGetsItDirectlyAndKeepsItWhenCancelled) {
  connect_raw();
  send_raw(frame_bytes({FrameType::kData, kFlagSyn, 1, 2}, core::as_bytes("ab")));
  auto s = accept(*server);
  Bytes buf(10);
  ASSERT_EQ(run(s->read_some(buf)).value_or(0), 2u);

  auto cut = core::WithCancel(core::Context::Background());
  auto read = spawn(core::with_context(cut.ctx, s->read_some(buf)));
  settle();
  Bytes body = core::to_bytes("0123456789abcdefghijklmnopqrst");  // 30 bytes
  Bytes head = frame_bytes({FrameType::kData, 0, 1, 30});
  head.insert(head.end(), body.begin(), body.begin() + 6);
  send_raw(head);  // the header and 6 bytes of the body: the frame is not complete
  EXPECT_FALSE(read->has_value());
  cut.cancel();
  settle();
  ASSERT_TRUE(read->has_value());
  ASSERT_FALSE(**read);
  EXPECT_EQ((**read).error().code(), ErrorCode::kCancelled);

  // The rest of the frame, then a second frame for a waiting read with a smaller buffer.
  send_raw(Bytes(body.begin() + 6, body.end()));
  auto waiting = spawn(s->read_some(buf));
  settle();
  Bytes second = core::to_bytes("ABCDEFGHIJKLMNOP");  // 16 bytes
  std::string want = core::to_string(body) + core::to_string(second);
  send_raw(frame_bytes({FrameType::kData, 0, 1, 16}, second));
  ASSERT_TRUE(waiting->has_value() && **waiting);
  std::string got = core::to_string(ByteSpan(buf).first(***waiting));
  while (got.size() < want.size()) {
    auto n = run(s->read_some(buf));
    ASSERT_TRUE(n && *n > 0);
    got += core::to_string(ByteSpan(buf).first(*n));
  }
  EXPECT_EQ(got, want);
  // Straight into an empty stream's waiting read: 10 of 16 bytes, 6 left buffered.
  auto direct = spawn(s->read_some(buf));
  settle();
  send_raw(frame_bytes({FrameType::kData, 0, 1, 16}, second));
  ASSERT_TRUE(direct->has_value() && **direct);
  EXPECT_EQ(core::to_string(ByteSpan(buf).first(***direct)), "ABCDEFGHIJ");
  EXPECT_EQ(as_yamux(s).buffered(), 6u);
  EXPECT_FALSE(server->is_closed());
}

TEST_F(YamuxSession, AcceptsWhatItAcksAndSendsNoMoreThanTheWindow) {
  connect_raw();
  send_raw(frame_bytes({FrameType::kWindowUpdate, kFlagSyn, 1, 0}));
  auto s = accept(*server);
  Bytes data = pattern(kInitialWindow + 10, 9);
  auto write = spawn(s->write(data));
  settle();
  EXPECT_FALSE(write->has_value());
  std::uint64_t data_bytes = 0;
  bool acked = false;
  for (const auto& f : frames_of(recorder->written)) {
    if (f.stream_id != 1) continue;
    acked |= f.has(kFlagAck);
    if (f.type == FrameType::kData) {
      EXPECT_LE(f.length, kMaxDataFrameBody);
      data_bytes += f.length;
    }
  }
  EXPECT_TRUE(acked);
  EXPECT_EQ(data_bytes, kInitialWindow);
  send_raw(frame_bytes({FrameType::kWindowUpdate, 0, 1, 10}));
  ASSERT_TRUE(write->has_value());
  EXPECT_TRUE(**write);
}

TEST_F(YamuxSession, RemoteEofEndsTheSessionAndItsStreams) {
  connect_raw();
  send_raw(frame_bytes({FrameType::kData, kFlagSyn, 1, 3}, core::as_bytes("abc")));
  auto s = accept(*server);
  Bytes buf(8);
  ASSERT_TRUE(run(s->read_some(buf)));
  auto pending = spawn(s->read_some(buf));
  ASSERT_TRUE(run(raw->close_write()));
  ASSERT_TRUE(pending->has_value());
  ASSERT_FALSE(**pending);
  EXPECT_EQ((**pending).error().code(), ErrorCode::kUnavailable);
  EXPECT_TRUE(server->is_closed());
}

TEST_F(YamuxSession, TruncatedFrameEndsTheSession) {
  connect_raw();
  auto frame = frame_bytes({FrameType::kData, kFlagSyn, 1, 10}, core::as_bytes("abc"));
  send_raw(frame);
  EXPECT_FALSE(server->is_closed());
  ASSERT_TRUE(run(raw->close_write()));
  EXPECT_TRUE(server->is_closed());
}

TEST_F(YamuxSession, CancelledOperationsReturnAndLeaveStreamsUsable) {
  connect();
  auto c = open(*client);
  auto s = accept(*server);
  Bytes buf(64);

  // A read cut by a time limit.
  auto raced = spawn([](StreamPtr stream, Bytes* b) -> asio::awaitable<bool> {
    auto r = co_await core::with_timeout(core::Context::Background(), std::chrono::milliseconds(1),
                                         stream->read_some(*b));
    co_return !r && r.error().code() == ErrorCode::kDeadlineExceeded;
  }(s, &buf));
  settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the limit passes
  settle();
  ASSERT_TRUE(raced->has_value());
  EXPECT_TRUE(**raced);

  // Operations bound to a Context that is cancelled while they wait.
  auto cancel_reads = core::WithCancel(core::Context::Background());
  auto read = spawn(core::with_context(cancel_reads.ctx, s->read_some(buf)));
  auto accepted = spawn(core::with_context(cancel_reads.ctx, server->accept_stream()));
  settle();
  EXPECT_FALSE(read->has_value() || accepted->has_value());
  cancel_reads.cancel();
  settle();
  ASSERT_TRUE(read->has_value() && accepted->has_value());
  ASSERT_FALSE(**read);
  EXPECT_EQ((**read).error().code(), ErrorCode::kCancelled);
  ASSERT_FALSE(**accepted);
  EXPECT_EQ((**accepted).error().code(), ErrorCode::kCancelled);

  auto cancel_write = core::WithCancel(core::Context::Background());
  Bytes big = pattern(kInitialWindow + 1, 4);
  auto write = spawn(core::with_context(cancel_write.ctx, c->write(big)));
  settle();
  EXPECT_FALSE(write->has_value());  // one byte over the window
  cancel_write.cancel();
  settle();
  ASSERT_TRUE(write->has_value());
  ASSERT_FALSE(**write);
  EXPECT_EQ((**write).error().code(), ErrorCode::kCancelled);

  // The window-sized part of the cancelled write arrived; the stream and session go on.
  Bytes got;
  Bytes chunk(64 * 1024);
  while (got.size() < kInitialWindow) {
    auto n = run(s->read_some(chunk));
    ASSERT_TRUE(n && *n > 0);
    got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
  ASSERT_TRUE(run(c->write(core::as_bytes("after"))));
  auto n = run(s->read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(core::to_string(ByteSpan(buf).first(*n)), "after");
  auto next = spawn(server->accept_stream());
  auto c2 = open(*client);
  settle();
  ASSERT_TRUE(next->has_value() && **next);
  EXPECT_EQ(as_yamux(***next).id(), as_yamux(c2).id());
}

// A lent write that is cancelled, or whose stream is reset, while the writer holds its frames
// for sealing does not return until the sealing is done, and what was sealed is its own data.
TEST_F(YamuxSession, LentWriteCutWhileItsFramesAreSealedWaitsForThem) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "stream reset" : "cancelled");
    connect_gated();
    auto c = open(*client);
    auto s = accept(*server);
    gated->shut = true;
    const Bytes data = pattern(100 * 1024, 7);  // two lent frames, one batch
    auto write = start_and_cut(c, data, reset);
    ASSERT_EQ(gated->held, 1);
    EXPECT_FALSE(write->has_value()) << "returned while its frames were still being sealed";
    gated->open_gate();
    settle();
    ASSERT_TRUE(write->has_value());
    // Reset after all its frames were taken, the write completes as written; cancelled, it
    // reports the cancellation. Either way the bytes sealed are the write's own.
    EXPECT_EQ(bool(**write), reset);
    auto got = run(read_n(s, data.size()));
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == data);
    if (reset) {
      EXPECT_FALSE(run(read_n(s, 1)));  // then the RST
    } else {
      // The stream goes on after a cancelled write.
      ASSERT_TRUE(run(c->write(core::as_bytes("after"))));
      auto more = run(read_n(s, 5));
      ASSERT_TRUE(more);
      EXPECT_EQ(core::to_string(*more), "after");
    }
    client->close();
    server->close();
    settle();
  }
}

// While the writer is busy, a lent write that is cancelled or reset takes back the frames the
// writer has not taken and returns at once; nothing of them is sent, and the stream's bytes
// stay a prefix of what was written.
TEST_F(YamuxSession, CutLentWriteTakesBackItsQueuedFramesAtOnce) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "stream reset" : "cancelled");
    connect_gated();
    auto busy = open(*client);
    auto c = open(*client);
    auto busy_in = accept(*server);
    auto s = accept(*server);
    gated->shut = true;
    const Bytes first = pattern(64 * 1024, 1);
    auto holding = spawn(write_then_scribble(core::Context::Background(), busy, first));
    settle();
    ASSERT_EQ(gated->held, 1);  // the writer is held with `busy`'s frame
    auto write = start_and_cut(c, pattern(200 * 1024, 2), reset);
    ASSERT_TRUE(write->has_value()) << "waited for frames the writer had not taken";
    EXPECT_FALSE(**write);
    EXPECT_FALSE(holding->has_value());
    gated->open_gate();
    settle();
    ASSERT_TRUE(holding->has_value() && **holding);
    auto got = run(read_n(busy_in, first.size()));
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == first);
    if (!reset) {
      // None of the cut write went out: the next bytes on the stream are the next write's.
      ASSERT_TRUE(run(c->write(core::as_bytes("next"))));
      auto more = run(read_n(s, 4));
      ASSERT_TRUE(more);
      EXPECT_EQ(core::to_string(*more), "next");
    } else {
      auto rest = run(read_n(s, 1));
      EXPECT_FALSE(rest);  // reset, and no data before it
    }
    client->close();
    server->close();
    settle();
  }
}

// Write sizes on both sides of the lending threshold.
constexpr std::size_t kMixedSizes[] = {100, kLendMinBytes - 1, kLendMinBytes, 70000, 5, 300000, 64 * 1024};

// Many streams write at once, in sizes on both sides of the lending threshold, while the
// writer is held now and then; some writes are cancelled at random points. Each stream's
// bytes arrive in order: all of every write that succeeded, and of a cancelled write a
// prefix, after which that stream's writing stops.
TEST_F(YamuxSession, ConcurrentWritersKeepEachStreamInOrderThroughCancellations) {
  constexpr std::uint32_t kStreams = 16;
  connect_gated();
  struct Writer {
    StreamPtr out, in;
    Bytes sent;            // what was written, the cancelled write whole
    std::size_t must = 0;  // bytes that must arrive (up to the cancelled write)
    std::shared_ptr<std::optional<Result<Bytes>>> got;
  };
  std::vector<Writer> ws(kStreams);
  std::vector<core::CancelFunc> cuts;
  auto writer = [](StreamPtr s, Writer* w, core::Context ctx, std::uint32_t seed) -> asio::awaitable<Status> {
    for (std::size_t round = 0; round < 3; ++round) {
      for (std::size_t n : kMixedSizes) {
        Bytes data = pattern(n, seed++);
        core::append(w->sent, data);
        auto st = co_await write_then_scribble(ctx, s, std::move(data));
        if (!st) break;
        w->must = w->sent.size();
      }
      if (w->must < w->sent.size()) break;
    }
    co_return co_await s->close_write();
  };
  std::vector<std::shared_ptr<std::optional<Status>>> done;
  for (auto& w : ws) {
    w.out = open(*client);
    w.in = accept(*server);
  }
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    auto cut = core::WithCancel(core::Context::Background());
    cuts.push_back(std::move(cut.cancel));
    ws[i].got = spawn(read_all(ws[i].in));
    done.push_back(spawn(writer(ws[i].out, &ws[i], cut.ctx, 100 * i)));
  }
  // Hold and release the writer; each time it is held, cancel the next odd stream's writer.
  std::uint32_t next_cut = 1;
  for (std::uint32_t step = 0; step < 4000; ++step) {
    if (io.poll_one() == 0 && gated->held == 0) break;
    if (step % 7 == 0) {
      gated->shut = !gated->shut;
      if (!gated->shut) gated->open_gate();
      if (gated->shut && step >= 70 && next_cut < kStreams) {
        cuts[next_cut]();
        next_cut += 2;
      }
    }
  }
  gated->open_gate();
  settle();
  int cancelled = 0;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(done[i]->has_value());
    ASSERT_TRUE(ws[i].got->has_value());
    ASSERT_TRUE(**ws[i].got) << (**ws[i].got).error().text();
    const Bytes& got = ***ws[i].got;
    ASSERT_GE(got.size(), ws[i].must);
    ASSERT_LE(got.size(), ws[i].sent.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ws[i].sent.begin()))
        << "bytes out of order or not the writer's";
    if (ws[i].must < ws[i].sent.size()) ++cancelled;
  }
  EXPECT_EQ(cancelled, static_cast<int>(kStreams / 2));
}

TEST_F(YamuxSession, PingUnansweredEndsWithItsContext) {
  connect_raw();
  auto cancellable = core::WithCancel(core::Context::Background());
  auto ping = spawn(server->ping(cancellable.ctx));
  settle();
  EXPECT_FALSE(ping->has_value());
  cancellable.cancel();
  settle();
  ASSERT_TRUE(ping->has_value());
  ASSERT_FALSE(**ping);
  EXPECT_EQ((**ping).error().code(), ErrorCode::kCancelled);
  EXPECT_FALSE(server->is_closed());
}

}  // namespace
}  // namespace vrek::libp2p::muxer::yamux
