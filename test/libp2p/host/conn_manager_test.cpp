// test/libp2p/host/conn_manager_test.cpp: the trim policy as a table of cases: the marks, the
// order of the four classes and within each, protection, and the grace period at its bound.
#include "libp2p/host/conn_manager.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vrek::libp2p::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point kNow = Clock::time_point{} + 24h;

// Marks of 2 and 4 and a grace period of 20 s: five connections are one past the high mark,
// and a trim then closes three.
ConnManagerConfig config() {
  ConnManagerConfig c;
  c.low_water = 2;
  c.high_water = 4;
  c.grace_period = 20s;
  return c;
}

enum Kind { kUnidentified, kIdentified, kProtected };

// One connection: its id, how long ago it opened, its streams.
TrimCandidate conn(std::uint64_t id, Clock::duration age, std::size_t streams, Kind kind = kIdentified) {
  return TrimCandidate{id, kNow - age, streams, kind == kProtected, kind != kUnidentified};
}

struct TrimCase {
  std::string name;
  std::vector<TrimCandidate> live;
  std::vector<std::uint64_t> closed;  // in order
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class PlanTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(PlanTrim, ClosesTheseInThisOrder) {
  EXPECT_EQ(plan_trim(config(), GetParam().live, kNow), GetParam().closed);
}

const Clock::duration kOld = 10min;

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanTrim,
    ::testing::Values(
        TrimCase{"AtTheHighMarkNothing",
                 {conn(1, kOld, 0, kUnidentified), conn(2, kOld, 0), conn(3, 1s, 0), conn(4, kOld, 1)},
                 {}},
        TrimCase{"OnePastDownToTheLowMark",
                 {conn(1, kOld, 1), conn(2, kOld, 2), conn(3, kOld, 3), conn(4, kOld, 4), conn(5, kOld, 5)},
                 {1, 2, 3}},
        // Unidentified first, oldest first, whatever the identified ones look like.
        TrimCase{"UnidentifiedOldestFirst",
                 {conn(1, kOld, 0), conn(2, 1s, 0), conn(3, kOld, 3, kUnidentified), conn(4, 5s, 0, kUnidentified),
                  conn(5, 1s, 0, kUnidentified)},
                 {3, 4, 5}},
        // Established peers that carry no stream go before newcomers, oldest first.
        TrimCase{"IdleEstablishedBeforeNewcomersOldestFirst",
                 {conn(1, 1s, 0), conn(2, 2s, 0), conn(3, kOld, 0), conn(4, kOld, 0), conn(5, kOld, 1)},
                 {3, 4, 2}},
        // A burst of newcomers goes before established peers with streams, newest first.
        TrimCase{"NewcomersBeforeServingPeersNewestFirst",
                 {conn(1, kOld, 1), conn(2, kOld, 1), conn(3, 3s, 2), conn(4, 2s, 1), conn(5, 1s, 4),
                  conn(6, 1s, 0)},
                 {6, 5, 4, 3}},
        // Among serving peers the fewest streams go first, then the newest.
        TrimCase{"ServingFewestStreamsThenNewest",
                 {conn(1, kOld, 2), conn(2, kOld, 1), conn(3, kOld, 3), conn(4, kOld, 2), conn(5, kOld, 5)},
                 {2, 4, 1}},
        // Protected peers stay even when that leaves more than the low mark.
        TrimCase{"ProtectedNeverClosed",
                 {conn(1, kOld, 0, kProtected), conn(2, kOld, 0, kProtected), conn(3, kOld, 0, kProtected),
                  conn(4, kOld, 1), conn(5, 1s, 0, kProtected)},
                 {4}},
        // At exactly the grace period a connection is established; a moment before, new.
        TrimCase{"GraceEndsAtItsBound",
                 {conn(1, kOld, 1), conn(2, kOld, 1), conn(3, kOld, 1), conn(4, 20s, 0), conn(5, 20s - 1ns, 0)},
                 {4, 5, 3}}),
    [](const ::testing::TestParamInfo<TrimCase>& p) { return p.param.name; });

}  // namespace
}  // namespace vrek::libp2p::host
