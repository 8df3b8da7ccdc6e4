// test/metrics/instruments_test.cpp: the node's families: valid and unique names, what a mesh
// reading adds, counts that show up where the code counts them, and the request timer.
#include "metrics/instruments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "core/error.hpp"

namespace vrek::metrics {
namespace {

// The position of a name is its channel: the count test below finds Channel::kCoordination under
// "t/one" and Channel::kMetaDiscussion under "t/two", so swapping the two breaks it.
const std::array<std::string, kChannels> kTopics = {"t/one", "t/two"};

// The result points into fs, so the vector has to outlive it; null means that no family has the
// name.
const Family* find(const std::vector<Family>& fs, std::string_view name) {
  for (const auto& f : fs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Labels must match as a whole, not as a subset. A missing family and a missing sample both give
// -1, which no count or gauge expected here takes, so an absent sample differs from one that reads
// 0.
double value(const std::vector<Family>& fs, std::string_view name, const Labels& labels = {}) {
  const Family* f = find(fs, name);
  if (f == nullptr) return -1;
  for (const auto& s : f->samples) {
    if (s.labels == labels) return s.value;
  }
  return -1;
}

// The reading holds one topic entry and one drop reason so that samples labelled from it pass
// through the name checks as well.
TEST(NodeFamilies, NamesAreValidUniqueAndTyped) {
  MeshReading mesh;
  mesh.mesh_peers = {{"t/one", 1}};
  mesh.router_dropped = {{"duplicate", 1}};
  std::set<std::string> names;
  for (const auto& f : node_families(kTopics, mesh, {})) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(valid_metric_name(f.name));
    // insert reports false for a name already in the set, so a family listed twice fails here.
    EXPECT_TRUE(names.insert(f.name).second) << "twice";
    EXPECT_FALSE(f.help.empty());
    // Counters end in _total, the others never do.
    EXPECT_EQ(f.type == Type::kCounter, f.name.ends_with("_total"));
    for (const auto& s : f.samples) {
      for (const auto& [k, v] : s.labels) EXPECT_TRUE(valid_label_name(k)) << k;
    }
    for (const auto& h : f.histograms) {
      // The Prometheus text format keeps "le" for the upper bound of a bucket, so a histogram may
      // not bring a label of that name.
      for (const auto& [k, v] : h.labels) EXPECT_TRUE(valid_label_name(k) && k != "le") << k;
    }
  }
}

TEST(NodeFamilies, MeshGaugesOnlyWithAReading) {
  MeshReading mesh;
  // The three totals differ, so a gauge filled from the wrong field of the reading fails below.
  mesh.connected_peers = 2;
  mesh.connections = 3;
  mesh.streams = 7;
  mesh.mesh_peers = {{"t/one", 1}, {"t/two", 0}};
  mesh.topic_peers = {{"t/one", 2}, {"t/two", 2}};
  mesh.router_dropped = {{"duplicate", 5}};
  auto with = node_families(kTopics, mesh, {});
  EXPECT_EQ(value(with, "vrek_connected_peers"), 2);
  EXPECT_EQ(value(with, "vrek_connections"), 3);
  EXPECT_EQ(value(with, "vrek_streams"), 7);
  EXPECT_EQ(value(with, "vrek_pubsub_mesh_peers", {{"topic", "t/one"}}), 1);
  EXPECT_EQ(value(with, "vrek_pubsub_topic_peers", {{"topic", "t/two"}}), 2);
  EXPECT_EQ(value(with, "vrek_gossipsub_dropped_total", {{"reason", "duplicate"}}), 5);

  // With no reading the gauges must be gone as whole families, not stand at 0, which would look
  // like a node without peers. The byte totals come in through the third argument and do not
  // depend on the reading.
  auto without = node_families(kTopics, std::nullopt, {.bytes_sent = 12, .bytes_received = 34});
  for (auto name : {"vrek_connected_peers", "vrek_connections", "vrek_streams", "vrek_pubsub_mesh_peers"}) {
    EXPECT_EQ(find(without, name), nullptr) << name;
  }
  // The counters stand either way, the stack's among them.
  EXPECT_EQ(value(without, "vrek_bytes_sent_total"), 12);
  EXPECT_EQ(value(without, "vrek_bytes_received_total"), 34);
  // The reasons come from the reading's router_dropped, so without a reading there is no
  // "duplicate" sample and the lookup gives -1.
  EXPECT_EQ(value(without, "vrek_gossipsub_dropped_total", {{"reason", "duplicate"}}), -1);
}

TEST(NodeFamilies, CountsShowUnderTheirTopicAndNameFromAnyThread) {
  Instruments& in = instruments();
  // instruments() is shared by the whole process and node_families reads from it, so the test
  // compares two readings instead of expecting counters to start at 0.
  const auto before = node_families(kTopics, std::nullopt, {});
  std::vector<std::thread> threads;
  // Four threads add 1000 each to the same counter; a lost update would leave the difference below
  // 4000.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&in] {
      for (int i = 0; i < 1000; ++i) {
        in.topic(Channel::kMetaDiscussion).published.add();
      }
    });
  }
  // The second reading has to wait for the joins, or it could miss adds still under way.
  for (auto& t : threads) t.join();
  in.topic(Channel::kCoordination).dropped_sender_not_signer.add();
  in.tasks_escalated.add();
  const auto after = node_families(kTopics, std::nullopt, {});
  auto delta = [&](std::string_view name, const Labels& labels = {}) {
    return value(after, name, labels) - value(before, name, labels);
  };
  EXPECT_EQ(delta("vrek_pubsub_messages_published_total", {{"topic", "t/two"}}), 4000);
  EXPECT_EQ(delta("vrek_pubsub_messages_published_total", {{"topic", "t/one"}}), 0);
  EXPECT_EQ(
      delta("vrek_pubsub_messages_dropped_total", {{"topic", "t/one"}, {"reason", "sender_not_signer"}}), 1);
  // Another reason under the same topic stays as it was: an add moves only the sample with its own
  // topic and reason.
  EXPECT_EQ(delta("vrek_pubsub_messages_dropped_total", {{"topic", "t/one"}, {"reason", "undecodable"}}), 0);
  EXPECT_EQ(delta("vrek_tasks_escalated_total"), 1);
}

// The value set here stays in the shared instruments, so the check for no samples has to come
// before the set.
TEST(NodeFamilies, RateLimitGaugeAppearsOnceGitHubToldIt) {
  // No other test sets it: unknown until the first answer.
  const auto families = node_families(kTopics, std::nullopt, {});
  const Family* f = find(families, "vrek_github_rate_limit_remaining");
  // The family is listed even while its value is unknown; only the sample is missing, so unknown
  // cannot be taken for a limit of 0.
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->samples.empty());
  instruments().github_rate_limit_remaining.set(4321);
  EXPECT_EQ(value(node_families(kTopics, std::nullopt, {}), "vrek_github_rate_limit_remaining"), 4321);
}

// Left at its defaults this is a success: status 200 and a body that arrived whole.
struct FakeResponse {
  int status = 200;
  std::optional<core::Error> body_error;
};

// A call counts as failed when there is no response, when the status is 199, 404 or 503, or when
// the body broke off although the status was 200; 200 and 204 with a whole body do not count.
TEST(Timed, TimesEveryRequestAndCountsFailures) {
  struct Case {
    std::string name;
    core::Result<FakeResponse> result;
    bool error;
  };
  const Case cases[] = {
      {"200", FakeResponse{200, std::nullopt}, false},
      {"204", FakeResponse{204, std::nullopt}, false},
      {"no answer", core::fail(core::ErrorCode::kUnavailable, "connection refused"), true},
      {"404", FakeResponse{404, std::nullopt}, true},
      {"503", FakeResponse{503, std::nullopt}, true},
      {"199", FakeResponse{199, std::nullopt}, true},
      {"broken body", FakeResponse{200, core::Error(core::ErrorCode::kUnavailable, "reset")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh instruments, so the checks below can expect exact values and not
    // differences.
    CallInstruments call;
    auto r = timed(call, [&] {
      // sleep_for waits at least the time asked for, so the 2 ms are a lower bound for the sum
      // checked below, provided the timer spans the whole call.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return c.result;
    });
    // The result passes through as it was: a 404 adds to errors but still reaches the caller as a
    // response.
    EXPECT_EQ(r.has_value(), c.result.has_value());
    EXPECT_EQ(call.errors.value(), c.error ? 1u : 0u);
    const auto snap = call.duration.snapshot();
    // Which bucket the request falls into depends on the machine's speed, so the test adds up all
    // buckets and expects one observation in total.
    std::uint64_t n = 0;
    for (auto k : snap.counts) n += k;
    EXPECT_EQ(n, 1u);
    EXPECT_GE(snap.sum_seconds, 0.002);
  }
}

}  // namespace
}  // namespace vrek::metrics
