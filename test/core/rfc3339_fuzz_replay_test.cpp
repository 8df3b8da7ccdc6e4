// test/core/rfc3339_fuzz_replay_test.cpp: replays the RFC 3339 reader's fuzz target over its
// seeds, every truncation of them and fixed-seed byte mutations.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// libFuzzer's entry point, called here as a plain function. The C linkage and the signature must
// match the target's definition or the test won't link.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vrek::core {
namespace {

void run_one(std::string_view input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());  // NOLINT
}

TEST(Rfc3339FuzzReplay, SeedsTheirTruncationsAndMutationsReadBackTheSameInstant) {
  const std::vector<std::string> seeds = {
      "2024-01-02T03:04:05Z",      "2024-01-02T03:04:05.123456789+05:30",
      "0000-01-01T00:00:00-23:59", "9999-12-31T23:59:59.9999999999+23:59",
      "2024-02-29T00:00:00-00:00", "0001-01-01T00:00:00Z",
  };
  // The fixed seed gives the same mutations on each run, so a failure can be reproduced.
  std::mt19937_64 rng(3339);
  for (const std::string& seed : seeds) {
    SCOPED_TRACE(seed);
    // The bounds take in both the empty input and the whole seed.
    for (std::size_t n = 0; n <= seed.size(); ++n) run_one(std::string_view(seed).substr(0, n));
    for (int i = 0; i < 2000; ++i) {
      std::string mutated = seed;
      const std::size_t at = rng() % mutated.size();
      // About half the changes put in a digit, which keeps the text's shape and reaches the range
      // checks; the rest put in an arbitrary byte.
      mutated[at] = rng() % 2 == 0 ? static_cast<char>('0' + rng() % 10) : static_cast<char>(rng());
      run_one(mutated);
    }
  }
}

}  // namespace
}  // namespace vrek::core
