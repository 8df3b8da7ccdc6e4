// libp2p/discovery/mdns/peer_table.cpp: grouping received records by instance and peer.
#include "libp2p/discovery/mdns/peer_table.hpp"

#include <algorithm>
#include <set>

#include "libp2p/discovery/mdns/records.hpp"

namespace vrek::libp2p::discovery::mdns {
namespace {

// Looks at the first component alone: a four-byte IPv4 value starting with 127, or the IPv6 value
// of fifteen zero bytes and a one. The size is tested before the index, so an empty value is not
// read.
bool is_loopback(const multiaddr::Multiaddr& a) {
  const auto& c = a.components();
  if (c.empty()) return false;
  if (c[0].code == multiaddr::kIp4) return c[0].value.size() == 4 && c[0].value[0] == std::byte{127};
  if (c[0].code == multiaddr::kIp6) {
    static const core::Bytes kLoopback6 = [] {
      core::Bytes b(16, std::byte{0});
      b[15] = std::byte{1};
      return b;
    }();
    return c[0].value == kLoopback6;
  }
  return false;
}

}  // namespace

// own_instance is lowered here because ingest compares it with lowered PTR targets. The shared
// bucket starts full, with report_burst tokens and no refill time.
PeerTable::PeerTable(std::string service, std::string own_instance, crypto::PeerId self, TableLimits limits)
    : service_(std::move(service)),
      own_instance_(lower_name(own_instance)),
      self_(std::move(self)),
      limits_(limits),
      reports_{limits.report_burst, std::nullopt} {}

// Refills on demand from the time since the last call, so no timer is needed; the first call
// merely starts the clock. With burst 32 and 4 per second, an empty bucket asked 0.5 s later holds
// 2 tokens and keeps 1.
bool PeerTable::Bucket::take(Clock::time_point now, double burst, double per_second) {
  if (last_refill) {
    double elapsed = std::chrono::duration<double>(now - *last_refill).count();
    tokens = std::min(burst, tokens + std::max(0.0, elapsed) * per_second);
  }
  last_refill = now;
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

// The source's own bucket is asked first, and its refusal returns before the shared tokens are
// touched.
bool PeerTable::take_report_token(Clock::time_point now, const std::string& source) {
  auto held = per_source_.find(source);
  if (held != per_source_.end() &&
      !held->second.reports.take(now, limits_.source_report_burst, limits_.source_reports_per_second)) {
    return false;
  }
  return reports_.take(now, limits_.report_burst, limits_.reports_per_second);
}

// Every removal from instances_ goes through here, which keeps each source's count equal to the
// instances it holds; make_room relies on that to find its victim. The source entry goes with its
// last instance, so per_source_ stays no larger than instances_.
void PeerTable::erase_instance(std::map<std::string, Instance>::iterator it) {
  auto held = per_source_.find(it->second.source);
  if (held != per_source_.end() && --held->second.instances == 0) per_source_.erase(held);
  instances_.erase(it);
}

bool PeerTable::make_room(const std::string& source) {
  const auto held = per_source_.find(source);
  const std::size_t mine = held == per_source_.end() ? 0 : held->second.instances;
  if (mine >= limits_.max_instances_per_source) {
    ++counters_.dropped_source_full;
    return false;
  }
  if (instances_.size() < limits_.max_instances) return true;
  // Full: the largest holder gives up the instance it was heard from least recently, when it
  // holds more than this source would after taking it. Both walks are over the bounded table.
  auto largest = per_source_.end();
  for (auto it = per_source_.begin(); it != per_source_.end(); ++it) {
    if (largest == per_source_.end() || it->second.instances > largest->second.instances) largest = it;
  }
  // In a full table a newcomer (mine 0) displaces an instance of a source holding 16, since 16 >
  // 1, but not one of a source holding 1. The + 1 keeps two nearly equal sources from evicting
  // each other in turn.
  if (largest == per_source_.end() || largest->second.instances <= mine + 1) {
    ++counters_.dropped_table_full;
    return false;
  }
  auto victim = instances_.end();
  for (auto it = instances_.begin(); it != instances_.end(); ++it) {
    if (it->second.source != largest->first) continue;
    if (victim == instances_.end() || it->second.received < victim->second.received) victim = it;
  }
  erase_instance(victim);
  ++counters_.evicted;
  return true;
}

// Clears the flag in every instance that lists the peer, as several may. Nothing is reported from
// here: ingest does it when a response next touches such an instance.
void PeerTable::report_again(const crypto::PeerId& peer) {
  for (auto& [key, inst] : instances_) {
    auto it = inst.peers.find(peer);
    if (it != inst.peers.end()) it->second.reported = false;
  }
}

void PeerTable::add_strings(Instance& inst, const std::vector<std::string>& strings) {
  for (const auto& s : strings) {
    if (!std::string_view(s).starts_with(kDnsaddrPrefix)) {
      ++counters_.ignored_strings;
      continue;
    }
    auto addr = multiaddr::Multiaddr::parse(std::string_view(s).substr(kDnsaddrPrefix.size()));
    std::optional<crypto::PeerId> id;
    if (addr) id = addr->peer_id();
    if (!id || *id == self_) {
      ++counters_.ignored_strings;
      continue;
    }
    auto it = inst.peers.find(*id);
    if (it == inst.peers.end()) {
      if (inst.peers.size() >= limits_.max_peers_per_instance) {
        ++counters_.ignored_strings;
        continue;
      }
      it = inst.peers.emplace(*id, Peer{}).first;
    }
    // The /p2p/ part is already the map key, so the dialable rest is stored. Repeats are skipped
    // uncounted, as each refresh sends the same strings again. A string with nothing before /p2p/
    // can leave a peer without addresses, which ingest holds back.
    multiaddr::Multiaddr dial = addr->decapsulate_code(multiaddr::kP2p);
    auto& addrs = it->second.addrs;
    if (dial.empty() || std::find(addrs.begin(), addrs.end(), dial) != addrs.end()) continue;
    if (addrs.size() >= limits_.max_addrs_per_peer) {
      ++counters_.ignored_strings;
      continue;
    }
    addrs.push_back(std::move(dial));
  }
}

// Works in three passes: PTR records create, refresh or withdraw instances, TXT records fill in
// their peers, then unreported peers of the touched instances are handed out. PTRs go first
// because a TXT record is accepted only for an instance in the table, and it may precede its PTR
// in the message.
std::vector<PeerInfo> PeerTable::ingest(const Message& response, Clock::time_point now,
                                        const std::string& source) {
  std::vector<PeerInfo> found;
  std::set<std::string> touched;
  auto each_record = [&](auto&& fn) {
    for (const auto* section : {&response.answers, &response.authorities, &response.additionals}) {
      for (const auto& rec : *section) fn(rec);
    }
  };
  each_record([&](const Record& rec) {
    const auto* ptr = std::get_if<PtrData>(&rec.data);
    if (ptr == nullptr || rec.type != kTypePtr || !names_equal(rec.name, service_)) return;
    std::string key = lower_name(ptr->target);
    if (key == own_instance_) return;
    if (rec.ttl == 0) {
      // RFC 6762 §10.1 goodbye.
      if (auto gone = instances_.find(key); gone != instances_.end()) {
        erase_instance(gone);
        ++counters_.withdrawn;
      }
      touched.erase(key);
      return;
    }
    auto it = instances_.find(key);
    if (it == instances_.end()) {
      if (!make_room(source)) return;
      it = instances_.emplace(key, Instance{}).first;
      it->second.name = ptr->target;
      it->second.source = source;
      Source& from = per_source_[source];
      if (from.instances++ == 0) from.reports = Bucket{limits_.source_report_burst, std::nullopt};
    }
    Instance& inst = it->second;
    inst.received = now;
    // The capped value is stored because known_answers measures the remaining life against it:
    // with the default limit a TTL of 86400 becomes 4500.
    inst.ttl = std::min(rec.ttl, limits_.max_ttl);
    inst.expires = now + std::chrono::seconds(inst.ttl);
    touched.insert(key);
  });
  each_record([&](const Record& rec) {
    const auto* txt = std::get_if<TxtData>(&rec.data);
    if (txt == nullptr || rec.type != kTypeTxt || rec.ttl == 0) return;
    auto it = instances_.find(lower_name(rec.name));
    if (it == instances_.end()) return;
    add_strings(it->second, txt->strings);
    touched.insert(it->first);
  });
  for (const auto& key : touched) {
    auto it = instances_.find(key);
    // A touched instance can be gone again, evicted by make_room for a later PTR of the same
    // message.
    if (it == instances_.end()) continue;
    for (auto& [id, peer] : it->second.peers) {
      if (peer.reported || peer.addrs.empty()) continue;
      if (!take_report_token(now, it->second.source)) {
        ++counters_.dropped_rate_limited;
        continue;
      }
      peer.reported = true;
      ++counters_.reported;
      // Loopback addresses last (they reach a peer only on this machine), so that a dial
      // does not start with them; the rest keep the announced order.
      std::vector<multiaddr::Multiaddr> addrs = peer.addrs;
      std::stable_partition(addrs.begin(), addrs.end(),
                            [](const multiaddr::Multiaddr& a) { return !is_loopback(a); });
      found.push_back(PeerInfo{id, std::move(addrs)});
    }
  }
  return found;
}

void PeerTable::expire(Clock::time_point now) {
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (it->second.expires <= now) {
      auto gone = it++;
      erase_instance(gone);
      ++counters_.expired;
    } else {
      ++it;
    }
  }
}

std::vector<Record> PeerTable::known_answers(Clock::time_point now) const {
  std::vector<Record> out;
  for (const auto& [key, inst] : instances_) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(inst.expires - now).count();
    // With a TTL of 120, 91 s left gives 364 > 360 and the record is listed; 90 s gives 360 and it
    // is left out. The time is cut to whole seconds first, so 90.9 s counts as 90.
    if (left <= 0 || static_cast<std::uint64_t>(left) * 4 <= std::uint64_t{inst.ttl} * 3) continue;
    Record r;
    r.name = service_;
    r.type = kTypePtr;
    r.ttl = static_cast<std::uint32_t>(left);
    r.data = PtrData{inst.name};
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vrek::libp2p::discovery::mdns
