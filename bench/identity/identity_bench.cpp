// bench/identity/identity_bench.cpp: Ed25519 key generation, signing and verification, and
// peer ID text encoding and parsing, as operations per second.
#include <benchmark/benchmark.h>

#include <string>

#include "core/bytes.hpp"
#include "libp2p/crypto/key.hpp"

namespace {

using vrek::core::Bytes;
using vrek::libp2p::crypto::KeyPair;
using vrek::libp2p::crypto::PeerId;

void BM_KeyGeneration(benchmark::State& state) {
  // Set up before the loop, so that no timed iteration pays for the library's start-up.
  vrek::libp2p::crypto::ensure_sodium();
  for (auto _ : state) {
    KeyPair kp = KeyPair::generate();
    // Without this use the optimiser could drop the unused key pair, and with it work that should
    // be timed.
    benchmark::DoNotOptimize(kp.public_key().data.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyGeneration);

void BM_Sign(benchmark::State& state) {
  const KeyPair kp = KeyPair::generate();
  // The Arg value is the message length, 64 or 1024 bytes; the buffer is filled once, outside the
  // timing.
  const Bytes message(static_cast<std::size_t>(state.range(0)), std::byte{0x5a});
  for (auto _ : state) {
    auto sig = kp.sign(message);
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Counts message bytes only, not the signature: 10 iterations at Arg 1024 report 10240 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sign)->Arg(64)->Arg(1024);

void BM_Verify(benchmark::State& state) {
  const KeyPair kp = KeyPair::generate();
  const Bytes message(static_cast<std::size_t>(state.range(0)), std::byte{0x5a});
  // Signed once before the loop, so that only verification is timed, on the same message and
  // signature each time.
  const auto sig = kp.sign(message);
  for (auto _ : state) {
    bool ok = kp.public_key().verify(message, sig);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Verify)->Arg(64)->Arg(1024);

void BM_PeerIdFromPublicKey(benchmark::State& state) {
  const KeyPair kp = KeyPair::generate();
  for (auto _ : state) {
    PeerId id = PeerId::from_public_key(kp.public_key());
    benchmark::DoNotOptimize(id.bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerIdFromPublicKey);

void BM_PeerIdToBase58(benchmark::State& state) {
  // Key generation and the derivation of the ID happen here, which leaves only the text encoding
  // in the loop.
  const PeerId id = PeerId::from_public_key(KeyPair::generate().public_key());
  for (auto _ : state) {
    std::string text = id.to_base58();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerIdToBase58);

void BM_PeerIdShortText(benchmark::State& state) {
  const PeerId id = PeerId::from_public_key(KeyPair::generate().public_key());
  for (auto _ : state) {
    std::string text = id.short_text();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerIdShortText);

void BM_PeerIdParse(benchmark::State& state) {
  // The input comes from to_base58, so the loop measures parsing of the base58 form, on
  // well-formed text.
  const std::string text = PeerId::from_public_key(KeyPair::generate().public_key()).to_base58();
  for (auto _ : state) {
    auto id = PeerId::parse(text);
    // Reading the outcome is enough to keep the parse from being optimised away.
    benchmark::DoNotOptimize(id.has_value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerIdParse);

}  // namespace

BENCHMARK_MAIN();
