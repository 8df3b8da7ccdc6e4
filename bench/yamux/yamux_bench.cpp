// bench/yamux/yamux_bench.cpp: yamux throughput over an in-memory pipe, one stream and many
// streams in parallel. Prints figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "libp2p/io/memory_pipe.hpp"
#include "libp2p/muxer/yamux/session.hpp"

namespace {

using vrek::core::Bytes;
using vrek::libp2p::make_memory_pipe;
namespace yamux = vrek::libp2p::muxer::yamux;
using StreamPtr = std::shared_ptr<vrek::libp2p::Stream>;

// A failure in the benchmark's own coroutines is a bug: let it end the run loudly.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

asio::awaitable<void> send(StreamPtr stream, std::shared_ptr<const Bytes> data, std::size_t rounds) {
  for (std::size_t i = 0; i < rounds; ++i) {
    if (!co_await stream->write(*data)) co_return;
  }
  (void)co_await stream->close_write();
}

struct Progress {
  std::size_t streams_done = 0;
  std::size_t bytes = 0;
};

asio::awaitable<void> drain(StreamPtr stream, std::shared_ptr<Progress> progress) {
  Bytes buf(256 * 1024);
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) break;
    progress->bytes += *n;
  }
  ++progress->streams_done;
}

// Moves `rounds` writes of `chunk` bytes on each of `streams` streams, client to server.
void transfer(benchmark::State& state, std::size_t streams, std::size_t chunk, std::size_t rounds) {
  asio::io_context io{1};
  auto [a, b] = make_memory_pipe(io.get_executor());
  auto client = yamux::Session::create(a, true);
  auto server = yamux::Session::create(b, false);
  client->start();
  server->start();
  auto data = std::make_shared<const Bytes>(chunk, std::byte{0x5a});
  std::size_t received = 0;
  for (auto _ : state) {
    auto progress = std::make_shared<Progress>();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < streams; ++i) {
            auto out = co_await client->open_stream();
            auto in = co_await server->accept_stream();
            if (!out || !in) co_return;
            asio::co_spawn(io, send(*out, data, rounds), rethrow);
            asio::co_spawn(io, drain(*in, progress), rethrow);
          }
        },
        rethrow);
    while (progress->streams_done < streams) io.run_one();
    received += progress->bytes;
  }
  // Counted at the receiving end: what actually arrived.
  state.SetBytesProcessed(static_cast<std::int64_t>(received));
  client->close();
  server->close();
  io.poll();
}

void BM_OneStream(benchmark::State& state) { transfer(state, 1, 1024 * 1024, 16); }
void BM_ManyStreams(benchmark::State& state) {
  transfer(state, static_cast<std::size_t>(state.range(0)), 256 * 1024, 4);
}

BENCHMARK(BM_OneStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyStreams)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
