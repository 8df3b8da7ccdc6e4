// bench/noise/noise_bench.cpp: Noise handshakes per second over an in-memory pipe, one
// direction's throughput of a SecureConn pair, and the raw ChaCha20-Poly1305 seal rate of
// OpenSSL and libsodium on one core (the ceiling for the session figure). One thread.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "libp2p/crypto/key.hpp"
#include "libp2p/io/memory_pipe.hpp"
#include "libp2p/security/noise/cipher_state.hpp"
#include "libp2p/security/noise/noise.hpp"
#include "libp2p/security/noise/primitives.hpp"

namespace {

using namespace vrek;
using namespace vrek::libp2p;
using namespace asio::experimental::awaitable_operators;
using security::noise::kMaxPlaintextLen;
using security::noise::kTagLen;

// Runs `coro` to completion on `io`; a failure is printed and ends the benchmark.
template <class Awaitable>
bool run(asio::io_context& io, Awaitable coro, benchmark::State& state) {
  // Stays false unless the coroutine finishes without an exception and returns true. One that is
  // still suspended when the context runs out of work therefore counts as a failure too.
  bool ok = false;
  asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, bool result) { ok = !e && result; });
  // A run() that ended for lack of work leaves the context stopped. Without restart() the next
  // run() would return at once, and the second iteration would fail.
  io.restart();
  io.run();
  if (!ok) state.SkipWithError("coroutine failed");
  return ok;
}

// The two ends of one finished handshake: what the initiator writes, the responder reads.
struct Pair {
  std::shared_ptr<SecureConn> initiator;
  std::shared_ptr<SecureConn> responder;
};

asio::awaitable<bool> handshake(asio::any_io_executor ex, std::shared_ptr<const crypto::KeyPair> ki,
                                std::shared_ptr<const crypto::KeyPair> kr, Pair* out) {
  auto [a, b] = make_memory_pipe(ex);
  // Both sides have to run together, since each waits for the other's messages; awaiting one to
  // its end before starting the other would never finish.
  auto [ri, rr] =
      co_await (security::noise::secure_outbound(core::Context::Background(), a, ki, std::nullopt) &&
                security::noise::secure_inbound(core::Context::Background(), b, kr));
  if (!ri || !rr) co_return false;
  // A null `out` means that only the handshake matters; the connections are then dropped with the
  // coroutine.
  if (out) *out = Pair{*ri, *rr};
  co_return true;
}

void BM_Handshake(benchmark::State& state) {
  crypto::ensure_sodium();
  // The identity keys are made once and reused, so an iteration covers a new pipe and the
  // handshake, not the making of these keys.
  auto ki = std::make_shared<const crypto::KeyPair>(crypto::KeyPair::generate());
  auto kr = std::make_shared<const crypto::KeyPair>(crypto::KeyPair::generate());
  asio::io_context io{1};
  for (auto _ : state) {
    if (!run(io, handshake(io.get_executor(), ki, kr, nullptr), state)) break;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

// One X25519 DH: a handshake does three per side, plus two key generations.
void BM_X25519(benchmark::State& state) {
  crypto::ensure_sodium();
  auto a = security::noise::generate_dh_keypair();
  auto b = security::noise::generate_dh_keypair();
  for (auto _ : state) {
    auto shared = security::noise::dh(a.private_key, b.public_key);
    benchmark::DoNotOptimize(shared);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519);

// One direction: the initiator writes `len` bytes per call, the responder reads them all.
asio::awaitable<bool> transfer(Pair pair, const Bytes* data, std::size_t rounds) {
  // One buffer serves all the rounds. It may be smaller than a message, as with the 1 MiB run,
  // which the inner loop allows for.
  Bytes buf(256 * 1024);
  for (std::size_t i = 0; i < rounds; ++i) {
    // The whole message is written before the first read, so the pipe has to take up to 1 MiB (the
    // largest Arg) plus the framing with no reader active.
    if (!co_await pair.initiator->write(*data)) co_return false;
    std::size_t got = 0;
    while (got < data->size()) {
      auto n = co_await pair.responder->read_some(buf);
      // Zero bytes means the stream has ended; treated as a failure, or the loop would wait for
      // `got` to grow forever.
      if (!n || *n == 0) co_return false;
      got += *n;
    }
  }
  co_return true;
}

void BM_SessionOneDirection(benchmark::State& state) {
  crypto::ensure_sodium();
  auto ki = std::make_shared<const crypto::KeyPair>(crypto::KeyPair::generate());
  auto kr = std::make_shared<const crypto::KeyPair>(crypto::KeyPair::generate());
  asio::io_context io{1};
  Pair pair;
  // The session is set up once, untimed. On failure run() has already marked the state, so
  // returning is enough.
  if (!run(io, handshake(io.get_executor(), ki, kr, &pair), state)) return;
  Bytes data(static_cast<std::size_t>(state.range(0)), std::byte{0x5a});
  for (auto _ : state) {
    // Sixteen messages per coroutine spread the cost of spawning it and restarting the context.
    // Passing the address of `data` works because run() blocks and `data` outlives the loop.
    if (!run(io, transfer(pair, &data, 16), state)) break;
  }
  // The 16 must match the rounds passed to transfer(): at 64 KiB one iteration moves 16 * 65536 =
  // 1,048,576 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * state.range(0));
}
BENCHMARK(BM_SessionOneDirection)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

// The project's CipherState (OpenSSL underneath), one message per call.
void BM_CipherStateSeal(benchmark::State& state) {
  crypto::ensure_sodium();
  security::noise::CipherState cs;
  Bytes key(32, std::byte{1});
  cs.initialize_key(crypto::Secret(key));
  auto len = static_cast<std::size_t>(state.range(0));
  Bytes plaintext(len, std::byte{2});
  // The ciphertext is as long as the plaintext, and the tag follows it.
  Bytes out(len + kTagLen);
  for (auto _ : state) {
    if (!cs.encrypt_with_ad({}, plaintext, out)) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CipherStateSeal)->Arg(1024)->Arg(kMaxPlaintextLen);

// OpenSSL's EVP ChaCha20-Poly1305 directly: one context, the nonce changed per message.
void BM_OpenSslSeal(benchmark::State& state) {
  auto len = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> key(32, 1), plaintext(len, 2), out(len + kTagLen);
  unsigned char nonce[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  // Cipher and key are set once here. The call in the loop passes null for both, which keeps them
  // and changes only the nonce.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce);
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    // The 12-byte nonce is four zero bytes and then the counter in native byte order. The counter
    // is raised first, so the messages start at 1 and no nonce repeats within the loop.
    std::memcpy(nonce + 4, &n, 8);
    int outl = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, out.data(), &outl, plaintext.data(), static_cast<int>(len));
    // ChaCha20 is a stream cipher, so this adds no bytes; it completes the tag, which can only be
    // fetched afterwards.
    EVP_EncryptFinal_ex(ctx, out.data() + outl, &outl);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + len);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslSeal)->Arg(1024)->Arg(kMaxPlaintextLen);

void BM_SodiumSeal(benchmark::State& state) {
  crypto::ensure_sodium();
  auto len = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> key(32, 1), plaintext(len, 2), out(len + kTagLen);
  unsigned char nonce[12] = {};
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    std::memcpy(nonce + 4, &n, 8);
    unsigned long long outl = 0;
    // The combined form appends the tag itself, so 1024 bytes in give 1040 out. Unlike the OpenSSL
    // loop, the key is passed on every call; there is no additional data.
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &outl, plaintext.data(), len, nullptr, 0, nullptr,
                                              nonce, key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SodiumSeal)->Arg(1024)->Arg(kMaxPlaintextLen);

}  // namespace

BENCHMARK_MAIN();
