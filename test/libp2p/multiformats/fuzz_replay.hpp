// test/libp2p/multiformats/fuzz_replay.hpp: runs the fuzz target linked into this test binary
// over a seed corpus, every truncation of each seed, and fixed-seed mutations of them, so the
// g++ build exercises the libFuzzer targets. A broken invariant traps and fails the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vrek::libp2p::testing {

inline void run_fuzz_input(const core::Bytes& input) {
  // A non-null pointer even for empty input, as libFuzzer passes.
  static const std::uint8_t kEmpty = 0;
  const auto* p = input.empty() ? &kEmpty : reinterpret_cast<const std::uint8_t*>(input.data());  // NOLINT
  LLVMFuzzerTestOneInput(p, input.size());
}

inline void replay_fuzz_corpus(const std::vector<core::Bytes>& seeds, int mutations_per_seed = 300) {
  std::mt19937 rng(20240601);
  run_fuzz_input({});
  for (const auto& seed : seeds) {
    for (std::size_t n = 0; n <= seed.size(); ++n)
      run_fuzz_input(core::Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
    for (int i = 0; i < mutations_per_seed; ++i) {
      core::Bytes m = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const auto pos = m.empty() ? 0 : rng() % m.size();
        switch (rng() % 4) {
          case 0:
            if (!m.empty()) m[pos] ^= static_cast<std::byte>(1u << (rng() % 8));
            break;
          case 1:
            if (!m.empty()) m[pos] = static_cast<std::byte>(rng());
            break;
          case 2:
            m.insert(m.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::byte>(rng()));
            break;
          default:
            if (!m.empty()) m.erase(m.begin() + static_cast<std::ptrdiff_t>(pos));
            break;
        }
      }
      run_fuzz_input(m);
    }
  }
}

}  // namespace vrek::libp2p::testing
