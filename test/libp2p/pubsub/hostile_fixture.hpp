// test/libp2p/pubsub/hostile_fixture.hpp: a victim router, an honest neighbour publishing to
// it, and an attacker that writes the wire protocol by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "libp2p/pubsub/gossipsub.hpp"
#include "libp2p/pubsub/pubsub_fixture.hpp"

namespace vrek::libp2p::pubsub::testing {

inline constexpr const char* kTopic = "vrek/test/v1";

// A victim router, an honest neighbour publishing to it, and an attacker.
class HostilePeer : public ::testing::Test {
 protected:
  void start(GossipSubConfig config = fast_config()) {
    victim_ = make_node(io_, config);
    honest_ = make_node(io_, config);
    auto vt = victim_.router->join(kTopic);
    auto ht = honest_.router->join(kTopic);
    ASSERT_TRUE(vt && ht);
    victim_topic_ = *vt;
    honest_topic_ = *ht;
    auto vs = victim_topic_->subscribe();
    auto hs = honest_topic_->subscribe();
    ASSERT_TRUE(vs && hs);
    victim_sub_ = *vs;
    honest_sub_ = *hs;
    connect(honest_.host, victim_.host);
    ASSERT_TRUE(eventually([&] { return contains(victim_.router->topic_peers(kTopic), honest_.id()); }));
    ASSERT_TRUE(eventually([&] { return contains(honest_.router->topic_peers(kTopic), victim_.id()); }));
    attacker_ = std::make_unique<RawPeer>(io_);
    ASSERT_TRUE(attacker_->open(victim_));
  }

  // The honest neighbour publishes `n` messages and the victim gets every one, in order.
  // Returns the data of the other messages the victim delivered meanwhile (the attacker's).
  std::vector<std::string> expect_honest_served(int n, const std::string& tag) {
    std::vector<std::string> others;
    for (int i = 0; i < n; ++i) {
      std::string body = tag + std::to_string(i);
      EXPECT_TRUE(honest_topic_->publish(core::Context::Background(), core::as_bytes(body)).has_value());
    }
    for (int i = 0; i < n; ++i) {
      auto got = next_within(*victim_sub_, 10s);
      if (!got.has_value()) {
        ADD_FAILURE() << tag << i << ": " << got.error().text();
        return others;
      }
      if (got->from != honest_.id()) {
        others.push_back(text(got->data));
        --i;
        continue;
      }
      EXPECT_EQ(text(got->data), tag + std::to_string(i));
    }
    return others;
  }

  Message attacker_message(std::string_view data, std::uint64_t seqno, bool broken = false) {
    return signed_message(attacker_->host()->key(), kTopic, data, seqno, broken);
  }

  IoThread io_;
  Node victim_;
  Node honest_;
  std::unique_ptr<RawPeer> attacker_;
  std::shared_ptr<Topic> victim_topic_, honest_topic_;
  std::shared_ptr<Subscription> victim_sub_, honest_sub_;
};

}  // namespace vrek::libp2p::pubsub::testing
