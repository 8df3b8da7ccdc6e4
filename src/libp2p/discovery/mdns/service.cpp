// libp2p/discovery/mdns/service.cpp: sockets, groups, timers and the answer rate limits of
// the multicast DNS service.
#include "libp2p/discovery/mdns/service.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/multicast.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

namespace vrek::libp2p::discovery::mdns {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using core::ErrorCode;

// RFC 6762 §6: a shared record is answered after 20-120 ms, and a record is multicast on one
// interface at most once per second; queries in between fold into the pending answer.
constexpr auto kAnswerDelayMin = 20ms;
constexpr auto kAnswerDelayMax = 120ms;
constexpr auto kMinMulticastInterval = 1s;
// RFC 6762 §8.3: the announcement goes out twice, one second apart.
constexpr auto kSecondAnnouncement = 1s;
// RFC 6762 §6.7: one-shot queriers (source port other than 5353) get a unicast answer whose
// records live at most 10 s; such answers are limited to a burst and then a few per second.
constexpr std::uint32_t kUnicastTtl = 10;
constexpr double kUnicastBurst = 16;
constexpr double kUnicastPerSecond = 4;
// Routing events arrive in bursts (an address and its routes); one rescan after the burst.
constexpr auto kRescanDebounce = 100ms;
// Bounds how late, roughly, an expired instance is dropped or an overdue rescan is noticed.
constexpr auto kHousekeepingPeriod = 1s;
// Known answers carried by one query; the rest are simply answered again.
constexpr std::size_t kMaxKnownAnswers = 8;
// Datagrams read per readiness wake-up before yielding to other work.
constexpr int kMaxReadsPerWake = 64;

// An IPv6 multicast destination names its interface by scope id. The IPv4 endpoint carries none,
// so send picks the interface with IP_MULTICAST_IF.
udp::endpoint group_endpoint(bool v6, unsigned index) {
  if (!v6) return {asio::ip::make_address_v4(kGroupIp4), kMdnsPort};
  auto a = asio::ip::make_address_v6(kGroupIp6);
  a.scope_id(index);
  return {a, kMdnsPort};
}

Clock::duration random_between(Clock::duration lo, Clock::duration hi) {
  static thread_local std::minstd_rand gen{std::random_device{}()};
  std::uniform_int_distribution<Clock::rep> d(lo.count(), hi.count());
  return Clock::duration(d(gen));
}

}  // namespace

// Shared ownership is required: the handlers take weak_from_this(), which is empty for an object
// that no shared_ptr owns.
std::shared_ptr<Service> Service::create(std::shared_ptr<host::Host> host, std::string service_name,
                                         PeerFound on_found, ServiceOptions options) {
  return std::make_shared<Service>(Private{}, std::move(host), std::move(service_name), std::move(on_found),
                                   options);
}

// The initialisers depend on the declaration order of the members: executor_ must read the host
// argument before host_ moves it away, and table_ uses service_, label_ and host_. The label is
// drawn once, so later rescans keep the same instance name.
Service::Service(Private, std::shared_ptr<host::Host> host, std::string service_name, PeerFound on_found,
                 ServiceOptions options)
    : executor_(host->get_executor()),
      host_(std::move(host)),
      service_(std::move(service_name)),
      label_(random_instance_label()),
      on_found_(std::move(on_found)),
      options_(options),
      table_(service_, label_ + "." + service_, host_->id(), options.table),
      query_timer_(executor_),
      query_interval_(options.first_query_interval),
      announce_timer_(executor_),
      housekeeping_timer_(executor_),
      rescan_timer_(executor_),
      unicast_tokens_(kUnicastBurst),
      unicast_refill_(Clock::now()) {
  local_.service = service_;
  local_.instance = label_ + "." + service_;
  local_.host = label_ + "." + std::string(kDomain);
}

Service::~Service() { close(); }

// Records are built before any socket is opened, so a host without IP addresses fails early and
// start can be tried again. When no group can be joined the service is closed for good, and a
// later start returns kCancelled. Calling it again after success does nothing.
core::Status Service::start() {
  if (closed_) return core::fail(ErrorCode::kCancelled, "mdns: service closed");
  if (started_) return {};
  auto records = make_local_records(service_, label_, host_->id(), host_->addresses());
  if (!records) return std::unexpected(records.error());
  local_ = std::move(*records);
  if (auto s = open_sockets(); !s) return s;
  auto joined = sync_links();
  if (joined.empty()) {
    close();
    return core::fail(ErrorCode::kUnavailable, "mdns: could not join the multicast group on any interface");
  }
  started_ = true;
  last_rescan_ = Clock::now();
  for (auto [index, f] : joined) announce_on(index, f);
  for (auto [index, f] : joined) query_on(index, f);
  schedule_announcement(kSecondAnnouncement);
  schedule_query(query_interval_);
  if (sock4_) start_receive(Family::kIp4);
  if (sock6_) start_receive(Family::kIp6);
  start_netlink();
  housekeeping_timer_.expires_after(kHousekeepingPeriod);
  // Handlers hold a weak pointer, so a pending wait does not keep the service alive, and one that
  // runs after the service is gone does nothing.
  housekeeping_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    if (auto self = w.lock(); self && !ec) self->housekeeping();
  });
  return {};
}

// Takes effect once, whether from a caller or the destructor. The goodbye goes first because
// send_everywhere needs the links and the open sockets; closed_ is already set by then, and send
// does not test it. A service that was not started has announced nothing and sends no goodbye.
void Service::close() {
  if (closed_) return;
  closed_ = true;
  if (started_) {
    Message bye = make_response(local_, kAnswerService, 0);
    send_everywhere(bye);
  }
  query_timer_.cancel();
  announce_timer_.cancel();
  housekeeping_timer_.cancel();
  rescan_timer_.cancel();
  links_.clear();
  std::error_code ignored;
  if (sock4_) sock4_->close(ignored);
  if (sock6_) sock6_->close(ignored);
  if (netlink_) netlink_->close(ignored);
}

ServiceCounters Service::counters() const {
  ServiceCounters c = counters_;
  c.table = table_.counters();
  c.links = 0;
  for (const auto& [index, link] : links_) {
    c.links += (link->joined4 ? 1 : 0) + (link->joined6 ? 1 : 0);
    c.interfaces.push_back(link->info.name);
  }
  return c;
}

// Each step runs only while ec is clear, so the text names the first failure of a family. One
// family may fail: its socket stays empty, sync_links then joins no group for it, and the other
// family carries on.
core::Status Service::open_sockets() {
  std::string errors;
  auto open = [&](bool v6) -> std::optional<udp::socket> {
    udp::socket s(executor_);
    std::error_code ec;
    s.open(v6 ? udp::v6() : udp::v4(), ec);
    // Without v6_only the IPv6 wildcard socket would also take in IPv4 traffic, which belongs to
    // the other socket. Address reuse must be set before bind; it lets other multicast DNS
    // programs on this machine hold the same port.
    if (!ec && v6) s.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) {
      asio::ip::address any = v6 ? asio::ip::address(asio::ip::address_v6::any())
                                 : asio::ip::address(asio::ip::address_v4::any());
      s.bind(udp::endpoint(any, kMdnsPort), ec);
    }
    if (!ec) s.set_option(asio::ip::multicast::hops(255), ec);  // RFC 6762 §11
    // Lets other nodes on this machine hear us. Our own announcements come back too, and the table
    // skips them by instance name.
    if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) s.non_blocking(true, ec);
    if (!ec) {
      // Asks the kernel to attach the arrival interface to each datagram; one socket serves all
      // links, so handle_packet cannot tell them apart otherwise.
      int on = 1;
      int r = v6 ? ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                 : ::setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
      if (r != 0) ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
      errors += std::string(errors.empty() ? "" : "; ") + (v6 ? "udp6: " : "udp4: ") + ec.message();
      return std::nullopt;
    }
    return std::optional<udp::socket>(std::move(s));
  };
  sock4_ = open(false);
  sock6_ = open(true);
  if (!sock4_ && !sock6_) return core::fail(ErrorCode::kUnavailable, "mdns: open sockets: " + errors);
  return {};
}

bool Service::join(Link& link, Family f, bool on) {
  int r = -1;
  if (f == Family::kIp4) {
    if (!sock4_) return false;
    ip_mreqn req{};
    ::inet_pton(AF_INET, std::string(kGroupIp4).c_str(), &req.imr_multiaddr);
    req.imr_ifindex = static_cast<int>(link.info.index);
    r = ::setsockopt(sock4_->native_handle(), IPPROTO_IP, on ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &req,
                     sizeof req);
  } else {
    if (!sock6_) return false;
    ipv6_mreq req{};
    ::inet_pton(AF_INET6, std::string(kGroupIp6).c_str(), &req.ipv6mr_multiaddr);
    req.ipv6mr_interface = link.info.index;
    r = ::setsockopt(sock6_->native_handle(), IPPROTO_IPV6, on ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP,
                     &req, sizeof req);
  }
  // Joining twice (a rescan racing an address change) is not a failure.
  return r == 0 || (on && errno == EADDRINUSE);
}

// Brings links_ in line with the interfaces now present and returns just the memberships gained,
// for the callers to announce and query on. A family whose join fails keeps its flag false, so the
// next rescan tries again. An interface that loses its IPv6 addresses but keeps IPv4 leaves the
// IPv6 group and stays in the map.
std::vector<std::pair<unsigned, Service::Family>> Service::sync_links() {
  std::vector<std::pair<unsigned, Family>> joined;
  auto now = multicast_interfaces(options_.include_loopback);
  for (auto it = links_.begin(); it != links_.end();) {
    bool present =
        std::any_of(now.begin(), now.end(), [&](const Interface& i) { return i.index == it->first; });
    if (!present) {
      // The kernel drops the memberships of a vanished interface itself; this is for one
      // that is merely down or lost its addresses.
      if (it->second->joined4) join(*it->second, Family::kIp4, false);
      if (it->second->joined6) join(*it->second, Family::kIp6, false);
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& i : now) {
    // Indexing makes an empty slot for a new interface; it is removed below if neither family is
    // joined, so a link that stays has at least one membership. That erase is allowed because the
    // loop walks now, not links_.
    auto& slot = links_[i.index];
    if (!slot) slot = std::make_unique<Link>(i, executor_);
    Link& link = *slot;
    link.info = i;
    for (Family f : {Family::kIp4, Family::kIp6}) {
      bool want = f == Family::kIp4 ? (i.has_ip4 && sock4_) : (i.has_ip6 && sock6_);
      bool& joined_flag = f == Family::kIp4 ? link.joined4 : link.joined6;
      if (want && !joined_flag && join(link, f, true)) {
        joined_flag = true;
        joined.emplace_back(i.index, f);
      } else if (!want && joined_flag) {
        join(link, f, false);
        joined_flag = false;
      }
    }
    if (!link.joined4 && !link.joined6) links_.erase(i.index);
  }
  return joined;
}

// Unchanged records end at the comparison, so a periodic rescan causes no traffic by itself. A
// change goes to every joined link at once.
void Service::refresh_records() {
  auto records = make_local_records(service_, label_, host_->id(), host_->addresses());
  // An address list without IPs (every interface gone) keeps the last records: there is no
  // link to announce them on anyway.
  if (!records || *records == local_) return;
  local_ = std::move(*records);
  Message m = make_response(local_, kAnswerService, kRecordTtl);
  send_everywhere(m);
}

// The links are updated before the records, so that a changed record set also reaches interfaces
// just joined, and the announcements that follow carry the new addresses.
void Service::rescan() {
  if (closed_) return;
  last_rescan_ = Clock::now();
  auto joined = sync_links();
  refresh_records();
  for (auto [index, f] : joined) announce_on(index, f);
  for (auto [index, f] : joined) query_on(index, f);
  if (!joined.empty()) {
    // A new link: browse it quickly again, as at start.
    query_interval_ = options_.first_query_interval;
    schedule_query(query_interval_);
  }
}

// Events that arrive while a rescan is armed fold into it without pushing it back, so a steady
// stream cannot postpone it: it runs `delay` after the first one. The flag is cleared before
// rescan() so that later events can arm the next.
void Service::schedule_rescan(std::chrono::milliseconds delay) {
  if (closed_ || rescan_armed_) return;
  rescan_armed_ = true;
  rescan_timer_.expires_after(delay);
  rescan_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    auto self = w.lock();
    if (!self || ec) return;
    self->rescan_armed_ = false;
    self->rescan();
  });
}

// One socket per family serves all links, so the outgoing interface is set anew before each send.
// A link that is gone or not joined, a failed encoding and an over-size message all end in a
// silent return, without counting a packet.
void Service::send(unsigned index, Family f, const Message& m) {
  auto it = links_.find(index);
  if (it == links_.end() || !it->second->joined(f)) return;
  auto bytes = encode_message(m);
  if (!bytes || bytes->size() > kMaxMessageSize) return;
  std::error_code ec;
  if (f == Family::kIp4) {
    ip_mreqn req{};
    req.imr_ifindex = static_cast<int>(index);
    if (::setsockopt(sock4_->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) return;
    sock4_->send_to(asio::buffer(*bytes), group_endpoint(false, index), 0, ec);
  } else {
    int i = static_cast<int>(index);
    if (::setsockopt(sock6_->native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &i, sizeof i) != 0) return;
    sock6_->send_to(asio::buffer(*bytes), group_endpoint(true, index), 0, ec);
  }
  // The sockets do not block: a full send buffer drops the packet, as the link might.
  if (ec) return;
  ++counters_.packets_sent;
  counters_.bytes_sent += bytes->size();
}

// Leaves from the multicast socket, so the reply's source port is the mDNS port. The destination
// decides the route; no interface is selected here.
void Service::send_unicast(Family f, const udp::endpoint& to, const Message& m) {
  auto bytes = encode_message(m);
  if (!bytes || bytes->size() > kMaxMessageSize) return;
  auto& sock = f == Family::kIp4 ? sock4_ : sock6_;
  if (!sock) return;
  std::error_code ec;
  sock->send_to(asio::buffer(*bytes), to, 0, ec);
  if (ec) return;
  ++counters_.packets_sent;
  counters_.bytes_sent += bytes->size();
}

void Service::send_everywhere(const Message& m) {
  for (const auto& [index, link] : links_) {
    if (link->joined4) send(index, Family::kIp4, m);
    if (link->joined6) send(index, Family::kIp6, m);
  }
}

void Service::announce_on(unsigned index, Family f) {
  Message m = make_response(local_, kAnswerService, kRecordTtl);
  send(index, f, m);
  auto it = links_.find(index);
  // Noted so that a query arriving just after the announcement waits out kMinMulticastInterval
  // before the same records are multicast again.
  if (it != links_.end()) it->second->answer(f).last_sent = Clock::now();
}

Message Service::browse_query() const {
  auto known = table_.known_answers(Clock::now());
  if (known.size() > kMaxKnownAnswers) known.resize(kMaxKnownAnswers);
  return make_query(service_, std::move(known));
}

void Service::query_on(unsigned index, Family f) { send(index, f, browse_query()); }

void Service::schedule_query(std::chrono::milliseconds after) {
  if (closed_) return;
  // Setting a new expiry aborts a wait still pending, whose handler then ends on ec. A rescan that
  // restarts browsing therefore leaves one chain of queries, not two.
  query_timer_.expires_after(after);
  query_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    auto self = w.lock();
    if (!self || ec || self->closed_) return;
    self->send_everywhere(self->browse_query());
    // The wait doubles up to the cap: with a first interval of 1 s and a cap of 60 s, the waits
    // are 1, 2, 4, 8, 16, 32 and then 60 s.
    self->query_interval_ = std::min(self->query_interval_ * 2, self->options_.max_query_interval);
    self->schedule_query(self->query_interval_);
  });
}

void Service::schedule_announcement(std::chrono::milliseconds after) {
  announce_timer_.expires_after(after);
  announce_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    auto self = w.lock();
    if (!self || ec || self->closed_) return;
    for (const auto& [index, link] : self->links_) {
      if (link->joined4) self->announce_on(index, Family::kIp4);
      if (link->joined6) self->announce_on(index, Family::kIp6);
    }
  });
}

// Answers are queued per link and family. While one is armed, further queries just add their bits:
// a pending 1 (service) and a new 2 (meta-query) become 3, and one message answers both.
void Service::schedule_answer(unsigned index, Family f, unsigned what) {
  auto it = links_.find(index);
  if (it == links_.end() || !it->second->joined(f)) return;
  Responder& r = it->second->answer(f);
  if (r.armed) {
    r.pending |= what;
    ++counters_.answers_coalesced;
    return;
  }
  auto now = Clock::now();
  auto due = now + random_between(kAnswerDelayMin, kAnswerDelayMax);
  // If the last multicast was 300 ms ago and the random delay is 50 ms, the answer moves from 50
  // ms to 700 ms from now, a full second after the last.
  if (r.last_sent && *r.last_sent + kMinMulticastInterval > due) {
    due = *r.last_sent + kMinMulticastInterval;
    ++counters_.answers_coalesced;
  }
  r.pending = what;
  r.armed = true;
  r.timer.expires_at(due);
  // Captures the index and family, not the Responder, because a rescan may erase the link during
  // the wait; fire_answer looks it up again.
  r.timer.async_wait([w = weak_from_this(), index, f](std::error_code ec) {
    if (auto self = w.lock(); self && !ec) self->fire_answer(index, f);
  });
}

// The response is built now rather than when it was asked for, so an address change during the
// delay is included. Clearing pending and armed lets the next query queue a new answer, which
// last_sent then holds back.
void Service::fire_answer(unsigned index, Family f) {
  if (closed_) return;
  auto it = links_.find(index);
  if (it == links_.end()) return;
  Responder& r = it->second->answer(f);
  unsigned what = r.pending;
  r.pending = 0;
  r.armed = false;
  r.last_sent = Clock::now();
  Message m = make_response(local_, what, kRecordTtl);
  send(index, f, m);
}

// Repeats until the service closes. The rescan by age finds interface changes even when no netlink
// socket could be set up.
void Service::housekeeping() {
  if (closed_) return;
  auto now = Clock::now();
  table_.expire(now);
  if (now - last_rescan_ >= options_.rescan_interval) rescan();
  housekeeping_timer_.expires_after(kHousekeepingPeriod);
  housekeeping_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    if (auto self = w.lock(); self && !ec) self->housekeeping();
  });
}

// The wait is one-shot and is armed again after receive_ready returns. Datagrams left unread there
// make the next wait complete promptly, but handlers already queued on the executor get their turn
// in between.
void Service::start_receive(Family f) {
  auto& sock = f == Family::kIp4 ? sock4_ : sock6_;
  if (closed_ || !sock) return;
  sock->async_wait(udp::socket::wait_read, [w = weak_from_this(), f](std::error_code ec) {
    auto self = w.lock();
    if (!self || ec || self->closed_) return;
    self->receive_ready(f);
    self->start_receive(f);
  });
}

void Service::receive_ready(Family f) {
  auto& sock = f == Family::kIp4 ? sock4_ : sock6_;
  // One byte more than the largest message, so that an over-size datagram shows as such.
  std::array<std::byte, kMaxMessageSize + 1> buf;
  for (int n = 0; n < kMaxReadsPerWake && !closed_; ++n) {
    // recvmsg overwrites the name length, control length and flags, so the headers are built
    // afresh for every datagram.
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, 256> control{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t got = ::recvmsg(sock->native_handle(), &msg, MSG_DONTWAIT);
    if (got < 0) return;  // EAGAIN, or an error the next wake-up sees again
    ++counters_.packets_received;
    // A datagram one byte over the limit just fits the buffer and sets no MSG_TRUNC, so the length
    // is tested as well; longer ones show by the flag.
    if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(got) > kMaxMessageSize) {
      ++counters_.malformed;
      continue;
    }
    // Without a packet-info message this stays 0, an index the kernel gives to no interface, and
    // handle_packet drops the datagram.
    unsigned ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ifindex = static_cast<unsigned>(info.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ifindex = info.ipi6_ifindex;
      }
    }
    udp::endpoint source;
    if (from.ss_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, &from, sizeof sin);
      std::array<unsigned char, 4> b{};
      std::memcpy(b.data(), &sin.sin_addr, 4);
      source = udp::endpoint(asio::ip::address_v4(b), ntohs(sin.sin_port));
    } else if (from.ss_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, &from, sizeof sin6);
      std::array<unsigned char, 16> b{};
      std::memcpy(b.data(), &sin6.sin6_addr, 16);
      // The scope id is kept because a link-local address is ambiguous without its link, and
      // send_unicast may reply to this endpoint.
      source = udp::endpoint(asio::ip::address_v6(b, sin6.sin6_scope_id), ntohs(sin6.sin6_port));
    } else {
      continue;
    }
    handle_packet(f, std::span<const std::byte>(buf.data(), static_cast<std::size_t>(got)), ifindex, source);
  }
}

// The link test comes first because the sockets are bound to the wildcard address and can receive
// traffic from interfaces we have not joined. Responses feed the peer table; queries lead to a
// direct reply or to a queued multicast answer on the link they came from.
void Service::handle_packet(Family f, std::span<const std::byte> data, unsigned ifindex,
                            const udp::endpoint& from) {
  auto link = links_.find(ifindex);
  if (link == links_.end() || !link->second->joined(f)) return;  // not a link we serve
  auto message = decode_message(data);
  if (!message) {
    ++counters_.malformed;
    return;
  }
  if (message->is_response()) {
    // RFC 6762 §11: multicast responses come from port 5353; anything else is not one.
    if (from.port() != kMdnsPort) return;
    for (auto& peer : table_.ingest(*message, Clock::now(), from.address().to_string())) {
      // Posting runs the callback after this receive pass, so it can call back into the service,
      // even close it, without disturbing the loops here. The handler owns the callback copy and
      // the peer, not the service.
      asio::post(executor_, [cb = on_found_, p = std::move(peer)]() mutable { cb(std::move(p)); });
    }
    return;
  }
  unsigned want = answers_wanted(local_, *message);
  if (want == 0) return;
  if (from.port() != kMdnsPort) {
    auto now = Clock::now();
    // The same refill on demand as in the table's buckets: once the burst of 16 is used up, a
    // query 0.5 s later finds 2 tokens and takes 1.
    unicast_tokens_ = std::min(
        kUnicastBurst,
        unicast_tokens_ + std::chrono::duration<double>(now - unicast_refill_).count() * kUnicastPerSecond);
    unicast_refill_ = now;
    if (unicast_tokens_ < 1.0) {
      ++counters_.unicast_limited;
      return;
    }
    unicast_tokens_ -= 1.0;
    Message reply = make_response(local_, want, kUnicastTtl);
    // A one-shot querier matches replies as in ordinary DNS, by id and question, so both are
    // copied from its query.
    reply.id = message->id;
    reply.questions = message->questions;
    send_unicast(f, from, reply);
    return;
  }
  schedule_answer(ifindex, f, want);
}

void Service::start_netlink() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;  // the periodic rescan still notices changes
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {  // NOLINT: sockaddr API
    ::close(fd);
    return;
  }
  // From here netlink_ owns the descriptor and closes it; until this point a failure has to close
  // fd by hand.
  netlink_.emplace(executor_, fd);
  // A named type rather than a lambda, so that the handler can pass a fresh copy of itself to the
  // next wait.
  struct Wait {
    std::weak_ptr<Service> w;
    void operator()(std::error_code ec) const {
      auto self = w.lock();
      if (!self || ec || self->closed_) return;
      // The messages are read and discarded, since any event leads to the same full rescan. The
      // queue has to be emptied, or the next wait would complete at once for events already
      // handled.
      std::array<char, 8192> buf;
      while (::recv(self->netlink_->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      }
      self->schedule_rescan(std::chrono::duration_cast<std::chrono::milliseconds>(kRescanDebounce));
      self->netlink_->async_wait(asio::posix::stream_descriptor::wait_read, Wait{w});
    }
  };
  netlink_->async_wait(asio::posix::stream_descriptor::wait_read, Wait{weak_from_this()});
}

}  // namespace vrek::libp2p::discovery::mdns
