// test/runtime/reports_test.cpp: the announcer and the status reporter on a clock the test
// moves: first pass at once, ticks at whole periods, an overrun followed at once by one pass
// and the missed ticks dropped, one failure line per failed announcement.
#include "runtime/reports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gofmt.hpp"

namespace vrek::runtime {
namespace {

using namespace std::chrono_literals;

// A clock that jumps to whatever deadline a wait asks for; a pass may move it further to
// stand for time it spent.
class ManualClock final : public core::TickerClock {
 public:
  core::Clock::time_point now() const override { return now_; }
  bool wait_until(const core::Context& ctx, core::Clock::time_point until) const override {
    if (ctx.done()) return true;
    if (until > now_) now_ = until;
    return false;
  }
  void spend(core::Clock::duration d) { now_ += d; }
  // Seconds since the clock's start, standing for the wall clock's Unix seconds.
  std::int64_t unix_now() const {
    return kEpoch + std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count();
  }

  static constexpr std::int64_t kEpoch = 1766300000;

 private:
  core::Clock::time_point start_ = core::Clock::time_point{} + 1000h;
  mutable core::Clock::time_point now_ = start_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST(Announcer, PublishesAtOnceThenEveryMinuteAndDropsTicksMissedByAnOverrun) {
  ManualClock clock;
  auto stop = core::WithCancel(core::Context::Background());
  ReportClock report_clock{&clock, [&clock] { return clock.unix_now(); }, stop.ctx};

  struct Sent {
    std::string type;
    core::json::Value data;
  };
  std::vector<Sent> sent;
  run_announcer(
      [&](const messaging::MessageType& type, const core::json::Value& data) -> core::Status {
        sent.push_back({type, data});
        if (sent.size() == 2) clock.spend(150s);  // the second publication hangs past two ticks
        if (sent.size() == 5) stop.cancel();
        return {};
      },
      "<peer.ID 12*kSCVe2>", report_clock);

  ASSERT_EQ(sent.size(), 5u);
  // At 0, then the tick at 60; its pass ends at 210, so the tick at 120 is held and taken at
  // once, 180 is dropped, and the ticker is back on whole minutes: 240, 300.
  const std::int64_t want_offsets[] = {0, 60, 210, 240, 300};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].type, "capability_broadcast");
    EXPECT_EQ(sent[i].data, capability_data("<peer.ID 12*kSCVe2>", ManualClock::kEpoch + want_offsets[i]));
  }
  // The data's shape as peers print it.
  EXPECT_EQ(core::go_value(sent[0].data),
            "map[capabilities:[task-coordination meta-discussion ollama-reasoning] models:[phi3 llama3.1] "
            "node_id:<peer.ID 12*kSCVe2> timestamp:1.7663e+09 version:0.2.0]");
  EXPECT_TRUE(sent[0].data["timestamp"].is_number_integer());
}

TEST(Announcer, PrintsOneLinePerFailedPublicationAndKeepsGoing) {
  ManualClock clock;
  auto stop = core::WithCancel(core::Context::Background());
  ReportClock report_clock{&clock, [&clock] { return clock.unix_now(); }, stop.ctx};
  int calls = 0;
  ::testing::internal::CaptureStdout();
  run_announcer(
      [&](const messaging::MessageType&, const core::json::Value&) -> core::Status {
        if (++calls == 3) stop.cancel();
        if (calls == 2) return {};
        return core::fail(core::Error(core::ErrorCode::kCancelled, "context canceled"));
      },
      "n", report_clock);
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"❌ Failed to announce capabilities: context canceled",
                                             "❌ Failed to announce capabilities: context canceled"}));
}

TEST(StatusReporter, PrintsTheCountAtOnceAndEveryThirtySeconds) {
  ManualClock clock;
  auto stop = core::WithCancel(core::Context::Background());
  ReportClock report_clock{&clock, [&clock] { return clock.unix_now(); }, stop.ctx};
  std::vector<core::Clock::time_point> asked;
  const auto start = clock.now();
  ::testing::internal::CaptureStdout();
  run_status_reporter(
      [&]() -> std::int64_t {
        asked.push_back(clock.now());
        if (asked.size() == 3) stop.cancel();
        return static_cast<std::int64_t>(asked.size()) - 1;
      },
      report_clock);
  const auto lines = lines_of(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines, (std::vector<std::string>{"📊 Status: 0 connected peers", "📊 Status: 1 connected peers",
                                             "📊 Status: 2 connected peers"}));
  EXPECT_EQ(asked, (std::vector<core::Clock::time_point>{start, start + 30s, start + 60s}));
}

TEST(CapabilityData, ADryRunSaysSoAndNothingElseChanges) {
  core::json::Value marked = capability_data("<peer.ID 12*kSCVe2>", 7, true);
  EXPECT_EQ(marked["dry_run"], true);
  marked.erase("dry_run");
  EXPECT_EQ(marked, capability_data("<peer.ID 12*kSCVe2>", 7));
  EXPECT_FALSE(capability_data("<peer.ID 12*kSCVe2>", 7).contains("dry_run"));
}

// The SIGUSR1 summary with figures in every place (the binary test sees the zero ones).
TEST(SummaryLine, NamesEveryFigureInItsPlace) {
  NodeSummary s;
  s.peers = 4;
  s.topics = {{"vrek/coordination/v1", 3}, {"corvelle/meta-discussion/v1", 2}};
  s.integration = true;
  s.repositories = 5;
  s.planning = 1;
  s.conversations = 6;
  s.escalated = 7;
  EXPECT_EQ(
      summary_line(s),
      "📟 Summary: 4 connected peers; mesh vrek/coordination/v1 3, corvelle/meta-discussion/v1 2; tasks: 1 "
      "planning, 6 open conversations, 7 escalated, 5 repositories\n");
  s.dry_run = true;
  EXPECT_TRUE(summary_line(s).ends_with("5 repositories (dry run)\n"));
}

}  // namespace
}  // namespace vrek::runtime
