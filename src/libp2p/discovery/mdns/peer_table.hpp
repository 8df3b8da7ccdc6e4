// libp2p/discovery/mdns/peer_table.hpp: what browsing has learnt: the remote instances of
// our service, their peers and addresses, and when their records expire; no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/crypto/key.hpp"
#include "libp2p/discovery/mdns/wire.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace vrek::libp2p::discovery::mdns {

using Clock = std::chrono::steady_clock;

// A found peer: its identity and the addresses it announced (without the /p2p/ part).
struct PeerInfo {
  crypto::PeerId id;
  std::vector<multiaddr::Multiaddr> addrs;
};

struct TableLimits {
  // Remote instances remembered at once; a LAN cluster has a handful. Further ones are
  // ignored until some expire, so an answer flood cannot grow the table.
  std::size_t max_instances = 128;
  // Instances one source address may hold; a node announces one. When the table is full, a
  // source holding fewer than the largest holder takes the place of that holder's instance
  // heard from least recently, so that one flooding source cannot keep newcomers out.
  std::size_t max_instances_per_source = 16;
  std::size_t max_peers_per_instance = 4;
  std::size_t max_addrs_per_peer = 16;
  // Records held longer than this are held this long (RFC 6762 §10 suggests 75 min at most).
  std::uint32_t max_ttl = 4500;
  // Reports: a burst, then this many per second, so that a flood of fresh instances cannot
  // turn into a flood of callbacks (a peer that was held back is reported at its next answer).
  double report_burst = 32;
  double reports_per_second = 4;
  // The same per source address, taken before the shared one: one source's flood of reports
  // cannot use up what other sources' peers need. The burst covers a full share of instances.
  double source_report_burst = 16;
  double source_reports_per_second = 1;
};

struct TableCounters {
  std::uint64_t reported = 0;
  std::uint64_t dropped_table_full = 0;
  std::uint64_t dropped_source_full = 0;  // the source holds max_instances_per_source
  std::uint64_t evicted = 0;              // made room for a source holding fewer
  std::uint64_t dropped_rate_limited = 0;
  std::uint64_t ignored_strings = 0;  // not "dnsaddr=", not parsable, no or our own /p2p/
  std::uint64_t withdrawn = 0;
  std::uint64_t expired = 0;
};

// Owned by the service, on its executor. Each remote instance is reported once per peer while
// its PTR record lives; after it expires or is withdrawn (TTL 0), a new answer reports it again.
class PeerTable {
 public:
  PeerTable(std::string service, std::string own_instance, crypto::PeerId self, TableLimits limits = {});

  // Takes in a response received from `source` (the sender's address); returns the peers to
  // report now.
  std::vector<PeerInfo> ingest(const Message& response, Clock::time_point now, const std::string& source = {});
  // Reports `peer` again at the next response that names it (its report could not be taken).
  void report_again(const crypto::PeerId& peer);
  // Drops instances whose records have expired.
  void expire(Clock::time_point now);
  // PTR records we hold with more than 3/4 of their lifetime left, as known answers for our
  // next query (RFC 6762 §7.1); those with less are asked again so that they are refreshed.
  std::vector<Record> known_answers(Clock::time_point now) const;

  std::size_t size() const noexcept { return instances_.size(); }
  const TableCounters& counters() const noexcept { return counters_; }

 private:
  struct Peer {
    std::vector<multiaddr::Multiaddr> addrs;
    bool reported = false;
  };
  struct Instance {
    std::string name;  // as received
    std::string source;
    Clock::time_point received;
    std::uint32_t ttl = 0;
    Clock::time_point expires;
    std::map<crypto::PeerId, Peer> peers;
  };

  struct Bucket {
    double tokens = 0;
    std::optional<Clock::time_point> last_refill;
    bool take(Clock::time_point now, double burst, double per_second);
  };
  struct Source {
    std::size_t instances = 0;
    Bucket reports;
  };
  bool take_report_token(Clock::time_point now, const std::string& source);
  // Room for one more instance from `source`; false when it must be refused.
  bool make_room(const std::string& source);
  void erase_instance(std::map<std::string, Instance>::iterator it);
  void add_strings(Instance& inst, const std::vector<std::string>& strings);

  std::string service_;
  std::string own_instance_;  // lower case
  crypto::PeerId self_;
  TableLimits limits_;
  std::map<std::string, Instance> instances_;  // by lower-case instance name
  std::map<std::string, Source> per_source_;  // by source address, while it holds instances
  Bucket reports_;
  TableCounters counters_;
};

}  // namespace vrek::libp2p::discovery::mdns
