// test/fuzz/fuzz_replay_test.cpp: runs every fuzz target without libFuzzer, so that the g++
// build exercises them: each seed of fuzz/corpus/<target>/ and all its truncations, then a
// fixed-seed stream of random inputs, mutated seeds and seeds spliced together. A broken
// property fails the test with the input in hex; a crash or sanitizer report fails the binary.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.hpp"

namespace vrek::fuzz {

// Feeds byte inputs to the fuzz targets declared here and turns broken properties into gtest
// failures. The target table drives two parameterized tests, which load a target's seed files and
// pass inputs to a Runner. While a Runner lives, the shared failure_handler throws, and
// Runner::run catches that exception and reports the input. Generator derives its inputs from the
// target's name and the sorted seeds, so a failing input comes up again on the next run.
int json(Input in);
int rfc3339(Input in);
int yaml(Input in);
int duration(Input in);
int varint(Input in);
int key_protobuf(Input in);
int peer_id_text(Input in);
int multiaddr(Input in);
int multistream(Input in);
int multistream_stream(Input in);
int noise_handshake(Input in);
int yamux_frame(Input in);
int identify_wire(Input in);
int relay_wire(Input in);
int pubsub_rpc(Input in);
int mdns_wire(Input in);
int http_response(Input in);
int envelope(Input in);
int tolm_answer(Input in);
int github_answer(Input in);
int ollama_answer(Input in);

namespace {

using Bytes = std::vector<std::byte>;

struct Target {
  // The name does three jobs: it picks the corpus directory, seeds the generator and ends the
  // gtest test name. It must therefore be unique and hold only letters, digits and underscores.
  std::string_view name;
  int (*run)(Input);
  int generated_cases;  // random and mutated inputs after the corpus
};

// Case counts keep the whole binary within a few seconds; the handshake target does several
// X25519 operations per input, so it gets fewer.
const Target kTargets[] = {
    {"json", json, 20000},
    {"rfc3339", rfc3339, 20000},
    {"yaml", yaml, 10000},
    {"duration", duration, 20000},
    {"varint", varint, 20000},
    {"key_protobuf", key_protobuf, 20000},
    {"peer_id_text", peer_id_text, 20000},
    {"multiaddr", multiaddr, 20000},
    {"multistream", multistream, 20000},
    {"multistream_stream", multistream_stream, 10000},
    {"noise_handshake", noise_handshake, 3000},
    {"yamux_frame", yamux_frame, 20000},
    {"identify_wire", identify_wire, 20000},
    {"relay_wire", relay_wire, 20000},
    {"pubsub_rpc", pubsub_rpc, 20000},
    {"mdns_wire", mdns_wire, 20000},
    {"http_response", http_response, 20000},
    {"envelope", envelope, 20000},
    {"tolm_answer", tolm_answer, 20000},
    {"github_answer", github_answer, 20000},
    {"ollama_answer", ollama_answer, 20000},
};

void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

struct PropertyBroken {
  std::string target;
  std::string property;
};

[[noreturn]] void throw_broken(std::string_view target, std::string_view property) {
  throw PropertyBroken{std::string(target), std::string(property)};
}

std::string hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::byte x : b) {
    out += kDigits[std::to_integer<unsigned>(x) >> 4];
    out += kDigits[std::to_integer<unsigned>(x) & 0xf];
  }
  return out;
}

// Runs one input; a broken property becomes a test failure that names the input.
class Runner {
 public:
  // failure_handler is shared and the destructor clears it, so two runners must not overlap: the
  // first to go would disarm the other. The Target is held by reference and must outlive the
  // runner.
  explicit Runner(const Target& target) : target_(target) { failure_handler = throw_broken; }
  ~Runner() { failure_handler = nullptr; }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void run(const Bytes& input) {
    ++runs_;
    try {
      target_.run(Input(input));
    } catch (const PropertyBroken& broken) {
      // After five reports further failures are just counted, so that one broken property does not
      // flood the log with hex dumps. The remaining inputs still run.
      if (++failures_ <= 5)
        ADD_FAILURE() << broken.target << ": " << broken.property << "\n  input (hex): " << hex(input);
    }
  }
  int runs() const noexcept { return runs_; }

 private:
  const Target& target_;
  int runs_ = 0;
  int failures_ = 0;
};

std::vector<Bytes> load_corpus(std::string_view name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  const fs::path dir = fs::path(VREK_FUZZ_CORPUS_DIR) / std::string(name);
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty loop instead of an exception;
  // SeedsAndTheirTruncations then fails on the empty result.
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());  // a fixed order, whatever the file system's
  std::vector<Bytes> seeds;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes b(text.size());
    std::transform(text.begin(), text.end(), b.begin(), [](char c) { return static_cast<std::byte>(c); });
    seeds.push_back(std::move(b));
  }
  return seeds;
}

// Bytes that decoders treat specially: varint continuation, separators, quotes, digits, units.
constexpr std::string_view kInteresting = "\x00\x01\x7f\x80\xff/\n:.-+\"\\[]{}0123456789eEsmhZT ";

class Generator {
 public:
  Generator(std::string_view name, const std::vector<Bytes>& seeds) : seeds_(seeds) {
    // The seed depends on the target's name only, so every run draws the same inputs.
    std::uint64_t s = 1469598103934665603ULL;
    // The cast to unsigned char keeps the hash the same whether plain char is signed or not.
    for (char c : name) s = (s ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    rng_.seed(s);
  }

  Bytes next() {
    switch (below(8)) {
      case 0: return random_bytes();
      case 1: return random_text();
      case 2: return splice();
      // Draws 3 to 7 land here, so five in eight mutate a seed; with no seeds, a random input is
      // mutated instead.
      default: return mutate(seeds_.empty() ? random_bytes() : seeds_[below(seeds_.size())]);
    }
  }

 private:
  // The plain remainder keeps the draws the same on every standard library, which
  // std::uniform_int_distribution does not promise. The result for 0 lets mutate draw a position
  // in an empty input without dividing by zero.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  std::byte any_byte() { return static_cast<std::byte>(rng_() & 0xff); }
  std::byte interesting() { return static_cast<std::byte>(kInteresting[below(kInteresting.size())]); }

  Bytes random_bytes() {
    Bytes b(below(65));
    for (auto& x : b) x = any_byte();
    return b;
  }
  Bytes random_text() {
    Bytes b(below(65));
    for (auto& x : b) x = below(2) == 0 ? interesting() : static_cast<std::byte>(0x20 + below(95));
    return b;
  }
  Bytes splice() {
    if (seeds_.empty()) return random_bytes();
    const Bytes& a = seeds_[below(seeds_.size())];
    const Bytes& b = seeds_[below(seeds_.size())];
    // Joins the head of one seed to the tail of another, possibly the same one. The + 1 lets a cut
    // fall at the very end: {1,2,3} cut at 2 and {4,5,6} cut at 1 give {1,2,5,6}.
    Bytes out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(below(a.size() + 1)));
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), b.end());
    return out;
  }
  Bytes mutate(Bytes m) {
    const std::size_t edits = 1 + below(4);
    for (std::size_t e = 0; e < edits; ++e) {
      // pos is below the size unless m is empty, when it is 0: an insert still works then, while
      // edits that need an existing byte check for empty first.
      const std::size_t pos = below(m.size());
      switch (below(7)) {
        case 0:
          if (!m.empty()) m[pos] ^= static_cast<std::byte>(1u << below(8));
          break;
        case 1:
          if (!m.empty()) m[pos] = any_byte();
          break;
        case 2:
          if (!m.empty()) m[pos] = interesting();
          break;
        case 3:
          m.insert(m.begin() + static_cast<std::ptrdiff_t>(pos), below(2) == 0 ? any_byte() : interesting());
          break;
        case 4:
          if (!m.empty()) m.erase(m.begin() + static_cast<std::ptrdiff_t>(pos));
          break;
        case 5: {  // repeat a chunk
          if (m.empty() || m.size() > 4096) break;
          // The length stops at the end of the input: with 10 bytes and pos 8 it is 1 or 2. The
          // chunk is copied out first because a vector may not insert a range of its own elements.
          const std::size_t len = 1 + below(std::min<std::size_t>(m.size() - pos, 16));
          Bytes chunk(m.begin() + static_cast<std::ptrdiff_t>(pos),
                      m.begin() + static_cast<std::ptrdiff_t>(pos + len));
          m.insert(m.begin() + static_cast<std::ptrdiff_t>(pos), chunk.begin(), chunk.end());
          break;
        }
        default:  // cut the tail
          m.resize(pos);
          break;
      }
    }
    return m;
  }

  const std::vector<Bytes>& seeds_;
  std::mt19937_64 rng_;
};

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedsAndTheirTruncations) {
  const Target& target = GetParam();
  const auto seeds = load_corpus(target.name);
  ASSERT_FALSE(seeds.empty()) << "no seed files in " << VREK_FUZZ_CORPUS_DIR << "/" << target.name;
  Runner runner(target);
  runner.run({});
  // A seed of 3 bytes gives four runs, of lengths 0 to 3. Each prefix is a vector of its own, so
  // that a read past its end does not quietly land on the rest of the seed.
  for (const Bytes& seed : seeds)
    for (std::size_t n = 0; n <= seed.size(); ++n)
      runner.run(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
}

TEST_P(FuzzReplay, RandomAndMutatedInputs) {
  const Target& target = GetParam();
  const auto seeds = load_corpus(target.name);
  Generator generator(target.name, seeds);
  Runner runner(target);
  for (int i = 0; i < target.generated_cases; ++i) runner.run(generator.next());
  EXPECT_EQ(runner.runs(), target.generated_cases);
}

// The harness itself: a broken property is reported with its input, and the stream of inputs
// is the same on every run.
int breaks_on_two_bytes(Input in) {
  check(in.size() != 2, "probe", "two bytes");
  return 0;
}

TEST(FuzzHarness, ReportsABrokenPropertyWithItsInput) {
  const Target probe{"probe", breaks_on_two_bytes, 0};
  // Passes only on exactly one failure with this text, so the one-byte input must stay silent.
  EXPECT_NONFATAL_FAILURE(
      {
        Runner runner(probe);
        runner.run({std::byte{0xab}});
        runner.run({std::byte{0xab}, std::byte{0x01}});
      },
      "probe: two bytes\n  input (hex): ab01");
  // The runner's scope has ended, so its destructor must have cleared the handler.
  EXPECT_EQ(failure_handler, nullptr);
}

TEST(FuzzHarness, DrawsTheSameInputsEveryRun) {
  const std::vector<Bytes> seeds = {{std::byte{1}, std::byte{2}, std::byte{3}}, {}};
  Generator a("same", seeds);
  Generator b("same", seeds);
  Generator other("other", seeds);
  bool differs = false;
  for (int i = 0; i < 200; ++i) {
    const Bytes x = a.next();
    ASSERT_EQ(x, b.next());
    // One differing draw is enough, since two streams may now and then agree, for instance on an
    // empty input. Once it is found, other is no longer advanced.
    differs = differs || x != other.next();
  }
  EXPECT_TRUE(differs);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace vrek::fuzz
