// fuzz/libp2p/multistream_stream_fuzz.cpp: multistream-select read from a stream. The input is
// what the peer sends, over an in-memory pipe. Messages read from the stream one by one are
// the ones the buffer decoder finds, in order; the responder and the initiator finish on any
// input (the pipe ends in EOF) and agree only on a protocol they offered.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz_target.hpp"
#include "libp2p/io/memory_pipe.hpp"
#include "libp2p/multistream/select.hpp"
#include "libp2p/multistream/wire.hpp"

namespace vrek::fuzz {
namespace {

namespace ms = libp2p::multistream;
using core::Result;
constexpr std::string_view kTarget = "multistream_stream";

// Runs `body(local)` with `input` arriving on `local` from the peer's end, which then closes
// for writing. Empty when the coroutine did not finish (it waits for bytes that never come)
// or threw.
template <class T, class Body>
std::optional<T> run_against(Input input, Body body) {
  asio::io_context io{1};
  auto [local, remote] = libp2p::make_memory_pipe(io.get_executor());
  std::optional<T> result;
  bool threw = false;
  auto feed = [](std::shared_ptr<libp2p::Stream> peer, core::Bytes bytes) -> asio::awaitable<void> {
    if (!bytes.empty()) (void)co_await peer->write(bytes);
    (void)co_await peer->close_write();
  };
  asio::co_spawn(io, feed(remote, core::Bytes(input.begin(), input.end())), [](std::exception_ptr) {});
  asio::co_spawn(io, body(local), [&](std::exception_ptr e, T value) {
    if (e) {
      threw = true;
      return;
    }
    result.emplace(std::move(value));
  });
  io.run();
  check(!threw, kTarget, "a coroutine threw");
  return result;
}

// Every message the buffer decoder finds at the start of `in`, one after another.
std::vector<std::string> decode_all(Input in) {
  std::vector<std::string> texts;
  for (;;) {
    auto m = ms::decode_message(in);
    if (!m || !m->has_value()) return texts;
    texts.push_back((*m)->text);
    in = in.subspan((*m)->size);
  }
}

}  // namespace

int multistream_stream(Input in) {
  using Texts = std::vector<std::string>;
  auto read = run_against<Texts>(in, [](std::shared_ptr<libp2p::Stream> s) -> asio::awaitable<Texts> {
    Texts texts;
    for (;;) {
      auto m = co_await ms::read_message(*s);
      if (!m) co_return texts;
      texts.push_back(std::move(*m));
    }
  });
  check(read.has_value(), kTarget, "read_message did not finish on a closed stream");
  check(*read == decode_all(in), kTarget, "the stream reader and the buffer decoder read different messages");

  const std::vector<std::string> supported = {"/noise", "/yamux/1.0.0"};
  auto handled = run_against<Result<std::string>>(
      in, [&](std::shared_ptr<libp2p::Stream> s) { return ms::handle(*s, supported); });
  check(handled.has_value(), kTarget, "handle did not finish on a closed stream");
  if (*handled)
    check(std::find(supported.begin(), supported.end(), **handled) != supported.end(), kTarget,
          "handle agreed on a protocol it does not support");

  const std::vector<std::string> proposals = {"/tls/1.0.0", "/noise"};
  auto selected = run_against<Result<std::string>>(
      in, [&](std::shared_ptr<libp2p::Stream> s) { return ms::select_one(*s, proposals); });
  check(selected.has_value(), kTarget, "select_one did not finish on a closed stream");
  if (*selected)
    check(std::find(proposals.begin(), proposals.end(), **selected) != proposals.end(), kTarget,
          "select_one agreed on a protocol it did not propose");
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(multistream_stream)
