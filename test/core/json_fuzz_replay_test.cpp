// test/core/json_fuzz_replay_test.cpp: replays the JSON reader's fuzz target over its seeds,
// every truncation of them and fixed-seed byte mutations.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Drives a libFuzzer entry point from an ordinary test. Each seed is sent as every prefix, from
// empty to whole, and then as 500 copies with one byte overwritten. Nothing is asserted here, so
// the target has to signal a failure itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vrek::core::json {
namespace {

void run_one(std::string_view input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());  // NOLINT
}

TEST(JsonFuzzReplay, SeedsTheirTruncationsAndMutationsKeepTheFixedPoint) {
  const std::vector<std::string> seeds = {
      R"({"type":"meta_discussion","from":"12D3KooW","timestamp":"2024-01-02T03:04:05.5+01:00",)"
      R"("data":{"project_id":7,"issue_id":42,"message":"a <b> & c","tags":["x",null,true,1.5e-7]}})",
      R"([{"id":1,"number":2,"labels":[{"name":"vrek-task"}],"assignee":null,"body":"\u2028\ud83d\ude00"}])",
      "\"\xff\xe2\x82\xed\xa0\x80\\ud83d\\u0041\"",
      "[-0, 1e400, 18446744073709551616, 9223372036854775807, 0.000001, 1e21]",
      R"({"a":1,"A":2,"a":3})",
      std::string(64, '[') + std::string(64, ']'),
  };
  // The constant seed fixes the sequence of mutations, so an input that fails once comes up again
  // on the next run.
  std::mt19937_64 rng(1221);
  for (const std::string& seed : seeds) {
    SCOPED_TRACE(seed);
    for (std::size_t n = 0; n <= seed.size(); ++n) run_one(std::string_view(seed).substr(0, n));
    for (int i = 0; i < 500; ++i) {
      std::string mutated = seed;
      // The modulo needs a non-empty string, so an empty seed must not be added to the list.
      mutated[rng() % mutated.size()] = static_cast<char>(rng());
      run_one(mutated);
    }
  }
}

}  // namespace
}  // namespace vrek::core::json
