// test/libp2p/multiformats/varint_fuzz_replay_test.cpp: replays the varint fuzz target.
#include <gtest/gtest.h>

#include "libp2p/multiformats/fuzz_replay.hpp"

namespace vrek::libp2p::multiformats {
namespace {

// Runs the linked fuzz target over varints at the edges of the format: one, two and nine bytes
// long, a non-minimal zero and a ten-byte encoding.
TEST(VarintFuzzReplay, SeedCorpusKeepsInvariants) {
  testing::replay_fuzz_corpus({core::from_hex("00"), core::from_hex("7f"), core::from_hex("8001"),
                               core::from_hex("ac02"), core::from_hex("ffffffffffffffff7f"),
                               core::from_hex("8000"), core::from_hex("ffffffffffffffffff01")});
}

}  // namespace
}  // namespace vrek::libp2p::multiformats
