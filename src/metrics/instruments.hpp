// metrics/instruments.hpp: the node's instruments, one process-wide set that the code counts
// into wherever the event happens, and the families a scrape shows.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/exposition.hpp"
#include "metrics/instrument.hpp"

namespace vrek::metrics {

// The node's two publish/subscribe topics.
enum class Channel : std::size_t { kCoordination = 0, kMetaDiscussion = 1 };
inline constexpr std::size_t kChannels = 2;

struct TopicInstruments {
  Counter published;                  // our publications the router took
  Counter received;                   // messages from peers taken from the subscription
  Counter dropped_undecodable;        // not an envelope
  Counter dropped_sender_not_signer;  // the envelope names another sender than its signer
};

// One outside service: the time of each request (answered or not) and the failed ones.
struct CallInstruments {
  DurationHistogram duration;
  Counter errors;
};

struct Instruments {
  std::array<TopicInstruments, kChannels> topics;
  Counter tasks_listed;       // available tasks listed from GitHub, summed over polls
  Counter tasks_claimed;
  Counter tasks_planned;
  Counter tasks_escalated;
  CallInstruments coordinator, github, ollama;
  Gauge github_rate_limit_remaining;  // X-RateLimit-Remaining of GitHub's latest answer

  TopicInstruments& topic(Channel c) { return topics[static_cast<std::size_t>(c)]; }
};

// The process's instruments; they count from the start, whether or not anything is served.
Instruments& instruments();

// Runs `request()` (an HTTP exchange returning a Result of a response with `status` and
// `body_error`), timing it into `call`; no answer, a status outside 2xx or a body that broke
// off counts as an error. Returns the result unchanged.
template <class F>
auto timed(CallInstruments& call, F&& request) -> decltype(request()) {
  const auto start = std::chrono::steady_clock::now();
  auto result = request();
  call.duration.observe(std::chrono::steady_clock::now() - start);
  if (!result || result->status < 200 || result->status > 299 || result->body_error) call.errors.add();
  return result;
}

// Adds one to `counter` when `status` is a success; returns `status`.
template <class S>
S counted(Counter& counter, S status) {
  if (status) counter.add();
  return status;
}

// What a scrape reads from the running mesh at that moment (on the io thread).
struct MeshReading {
  std::int64_t connected_peers = 0;
  std::int64_t connections = 0;
  std::int64_t streams = 0;
  // Per topic: peers in our mesh, and peers that announced the topic.
  std::vector<std::pair<std::string, std::int64_t>> mesh_peers;
  std::vector<std::pair<std::string, std::int64_t>> topic_peers;
  // The router's own drop counts by reason.
  std::vector<std::pair<std::string, std::uint64_t>> router_dropped;
};

// What the stack counted so far: the bytes its transports carried. Read from the host at every
// scrape, off the io thread, so it stands even when the mesh reading could not be taken.
struct StackCounts {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

// The families of a scrape: the mesh reading's gauges when there is one (a reading that could
// not be taken in time leaves them out), then the stack's counts and the counters and
// histograms of instruments(). `topic_names` label the topics, in Channel order.
std::vector<Family> node_families(const std::array<std::string, kChannels>& topic_names,
                                  const std::optional<MeshReading>& mesh, const StackCounts& stack);

}  // namespace vrek::metrics
