// libp2p/discovery/mdns/peer_table.cpp: grouping received records by instance and peer.
#include "libp2p/discovery/mdns/peer_table.hpp"

#include <algorithm>
#include <set>

#include "libp2p/discovery/mdns/records.hpp"

namespace vrek::libp2p::discovery::mdns {

// Turns received DNS records into a bounded table of remote instances and the peers to report.
// ingest files PTR records first, then hands TXT strings to add_strings, and last passes new peers
// through the token bucket in take_report_token. Instances are keyed by lower-case name, so
// differently cased spellings share an entry. Time comes in as a parameter, and expire has to be
// called regularly to free entries.
PeerTable::PeerTable(std::string service, std::string own_instance, crypto::PeerId self, TableLimits limits)
    : service_(std::move(service)),
      own_instance_(lower_name(own_instance)),
      self_(std::move(self)),
      limits_(limits),
      tokens_(limits.report_burst) {}

// A token bucket that starts full. With the default 4 per second, 250 ms earn one report, and the
// bucket never holds more than the burst of 32. Fractions are kept, so frequent refused calls lose
// no credit.
bool PeerTable::take_report_token(Clock::time_point now) {
  if (last_refill_) {
    double elapsed = std::chrono::duration<double>(now - *last_refill_).count();
    // The max keeps a `now` older than the last refill from taking tokens away.
    tokens_ = std::min(limits_.report_burst, tokens_ + std::max(0.0, elapsed) * limits_.reports_per_second);
  }
  last_refill_ = now;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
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
    // Our own ID is skipped here as well, since another instance name may carry it.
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
    multiaddr::Multiaddr dial = addr->decapsulate_code(multiaddr::kP2p);
    auto& addrs = it->second.addrs;
    // A repeated address is normal when records are refreshed, so it is passed over without
    // counting as ignored. An empty one leaves the peer without addresses, and ingest does not
    // report such a peer.
    if (dial.empty() || std::find(addrs.begin(), addrs.end(), dial) != addrs.end()) continue;
    if (addrs.size() >= limits_.max_addrs_per_peer) {
      ++counters_.ignored_strings;
      continue;
    }
    addrs.push_back(std::move(dial));
  }
}

std::vector<PeerInfo> PeerTable::ingest(const Message& response, Clock::time_point now) {
  std::vector<PeerInfo> found;
  std::set<std::string> touched;
  auto each_record = [&](auto&& fn) {
    for (const auto* section : {&response.answers, &response.authorities, &response.additionals}) {
      for (const auto& rec : *section) fn(rec);
    }
  };
  // PTR records from all three sections go first, because a TXT record counts only for an instance
  // already in the table and may stand before its PTR in the message.
  each_record([&](const Record& rec) {
    const auto* ptr = std::get_if<PtrData>(&rec.data);
    if (ptr == nullptr || rec.type != kTypePtr || !names_equal(rec.name, service_)) return;
    std::string key = lower_name(ptr->target);
    if (key == own_instance_) return;
    if (rec.ttl == 0) {
      // RFC 6762 §10.1 goodbye.
      if (instances_.erase(key) > 0) ++counters_.withdrawn;
      // A goodbye also cancels an earlier PTR of the same message, and erasing the instance
      // forgets which peers were reported.
      touched.erase(key);
      return;
    }
    auto it = instances_.find(key);
    if (it == instances_.end()) {
      if (instances_.size() >= limits_.max_instances) {
        ++counters_.dropped_table_full;
        return;
      }
      it = instances_.emplace(key, Instance{}).first;
      it->second.name = ptr->target;
    }
    Instance& inst = it->second;
    inst.received = now;
    // The capped value is stored because known_answers measures the remaining lifetime against it.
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
  // Limited to instances named in this message. Addresses learnt after a peer's report are stored
  // but cause no second report while the instance lives.
  for (const auto& key : touched) {
    auto it = instances_.find(key);
    if (it == instances_.end()) continue;
    for (auto& [id, peer] : it->second.peers) {
      if (peer.reported || peer.addrs.empty()) continue;
      if (!take_report_token(now)) {
        // `reported` stays false, so the next message that touches this instance tries again.
        ++counters_.dropped_rate_limited;
        continue;
      }
      peer.reported = true;
      ++counters_.reported;
      found.push_back(PeerInfo{id, peer.addrs});
    }
  }
  return found;
}

void PeerTable::expire(Clock::time_point now) {
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (it->second.expires <= now) {
      it = instances_.erase(it);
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
    // Seconds are rounded down before the test. With a TTL of 120, 91 seconds left pass (364 >
    // 360) and 90 do not (360 <= 360).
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
