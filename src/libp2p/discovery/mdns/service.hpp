// libp2p/discovery/mdns/service.hpp: the multicast DNS service of a host: announces the host
// under a service name, answers queries for it, browses for other instances and reports the
// peers they name.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "libp2p/discovery/mdns/interfaces.hpp"
#include "libp2p/discovery/mdns/peer_table.hpp"
#include "libp2p/discovery/mdns/records.hpp"
#include "libp2p/host/host.hpp"

namespace vrek::libp2p::discovery::mdns {

// RFC 6762 §3: the port and the groups.
inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::string_view kGroupIp4 = "224.0.0.251";
inline constexpr std::string_view kGroupIp6 = "ff02::fb";

struct ServiceOptions {
  bool include_loopback = false;
  TableLimits table;
  // Browsing: a query at once, then after `first_query_interval`, doubling up to the maximum.
  std::chrono::milliseconds first_query_interval{1000};
  std::chrono::milliseconds max_query_interval{60000};
  // Interfaces are rescanned on every routing-netlink event and at least this often.
  std::chrono::milliseconds rescan_interval{10000};
};

struct ServiceCounters {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t malformed = 0;          // not a DNS message, truncated, over-size
  std::uint64_t answers_coalesced = 0;  // queries folded into a pending or rate-limited answer
  std::uint64_t unicast_limited = 0;    // one-shot (legacy) queries left unanswered by the limit
  std::size_t links = 0;                // interface and family pairs joined
  std::vector<std::string> interfaces;  // names of the interfaces joined, by index
  TableCounters table;
};

// Runs on the host's io executor: create(), start(), close() and counters() are called there.
// Owned through shared_ptr by whoever created it; the host is borrowed and must outlive it.
// Sends nothing before start(). close() withdraws the announcement (records with TTL 0) and
// stops browsing; afterwards no further report is started. Reports run as handlers of their
// own on the executor, each posted when a peer is found.
class Service : public std::enable_shared_from_this<Service> {
 public:
  using PeerFound = std::function<void(PeerInfo)>;

  static std::shared_ptr<Service> create(std::shared_ptr<host::Host> host, std::string service_name,
                                         PeerFound on_found, ServiceOptions options = {});

  struct Private {
    explicit Private() = default;
  };
  Service(Private, std::shared_ptr<host::Host> host, std::string service_name, PeerFound on_found,
          ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Announces and starts browsing. Errors: NotFound "didn't find any IP addresses" (the host
  // has no IP address), Unavailable when the sockets cannot be opened or no interface could
  // join a group. After an error nothing runs and close() is still fine to call.
  core::Status start();
  // Idempotent.
  void close();

  const std::string& service_name() const noexcept { return service_; }
  const std::string& instance_name() const noexcept { return local_.instance; }
  ServiceCounters counters() const;
  // On the io thread: reports `peer` again at the next answer that names it, for a receiver
  // that could not take its report (a full queue).
  void report_again(const crypto::PeerId& peer) { table_.report_again(peer); }

 private:
  enum class Family { kIp4, kIp6 };
  struct Responder {
    explicit Responder(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    unsigned pending = 0;
    bool armed = false;
    std::optional<Clock::time_point> last_sent;
  };
  struct Link {
    Link(Interface i, asio::any_io_executor ex) : info(std::move(i)), answer4(ex), answer6(ex) {}
    Interface info;
    bool joined4 = false;
    bool joined6 = false;
    Responder answer4;
    Responder answer6;
    Responder& answer(Family f) { return f == Family::kIp4 ? answer4 : answer6; }
    bool joined(Family f) const { return f == Family::kIp4 ? joined4 : joined6; }
  };

  core::Status open_sockets();
  // Joins and leaves groups to match the interfaces now present; returns the pairs newly joined.
  std::vector<std::pair<unsigned, Family>> sync_links();
  bool join(Link& link, Family f, bool join);
  void refresh_records();
  void rescan();
  void schedule_rescan(std::chrono::milliseconds delay);

  void send(unsigned index, Family f, const Message& m);
  void send_unicast(Family f, const asio::ip::udp::endpoint& to, const Message& m);
  void send_everywhere(const Message& m);
  void announce_on(unsigned index, Family f);
  void query_on(unsigned index, Family f);
  Message browse_query() const;
  void schedule_query(std::chrono::milliseconds after);
  void schedule_announcement(std::chrono::milliseconds after);
  void schedule_answer(unsigned index, Family f, unsigned what);
  void fire_answer(unsigned index, Family f);
  void housekeeping();

  void start_receive(Family f);
  void receive_ready(Family f);
  void handle_packet(Family f, std::span<const std::byte> data, unsigned ifindex,
                     const asio::ip::udp::endpoint& from);
  void start_netlink();

  asio::any_io_executor executor_;
  std::shared_ptr<host::Host> host_;
  std::string service_;
  std::string label_;
  PeerFound on_found_;
  ServiceOptions options_;
  LocalRecords local_;
  PeerTable table_;
  bool started_ = false;
  bool closed_ = false;

  std::optional<asio::ip::udp::socket> sock4_;
  std::optional<asio::ip::udp::socket> sock6_;
  std::optional<asio::posix::stream_descriptor> netlink_;
  std::map<unsigned, std::unique_ptr<Link>> links_;

  asio::steady_timer query_timer_;
  std::chrono::milliseconds query_interval_;
  asio::steady_timer announce_timer_;
  asio::steady_timer housekeeping_timer_;
  asio::steady_timer rescan_timer_;
  bool rescan_armed_ = false;
  Clock::time_point last_rescan_;
  double unicast_tokens_;
  Clock::time_point unicast_refill_;
  ServiceCounters counters_;
};

}  // namespace vrek::libp2p::discovery::mdns
