// test/libp2p/discovery/mdns_node.cpp: the raw mDNS socket of the hostile-peer tests.
#include "libp2p/discovery/mdns_node.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace vrek::testing {

// Opens two UDP sockets inside a network namespace and exchanges mDNS messages through them. One
// is bound to the mDNS port and joined to the multicast group; the other stays unbound, so its
// packets leave from a different source port. The descriptors are stored in the object only after
// the binds and options have worked, and a failed setup closes both. Sending encodes a message and
// passes it to one shared helper, while receiving gathers packets until a time limit. Two free
// functions make announcements and random identities to feed in.
RawMdns::RawMdns(const std::string& ns, bool ip6) : ip6_(ip6) {
  in_namespace(ns, [&] {
    // Interface names and indexes belong to a network namespace, so the lookup sits in the
    // callback. A socket stays in the namespace it was created in, so later sends need no switch.
    ifindex_ = if_nametoindex("eth0");
    int family = ip6 ? AF_INET6 : AF_INET;
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int other = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || other < 0) return;
    // Must be set before bind: on Linux, UDP sockets share a port only when each of them has set
    // it.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool ok = false;
    if (ip6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(mdns::kMdnsPort);
      ipv6_mreq req{};
      ::inet_pton(AF_INET6, "ff02::fb", &req.ipv6mr_multiaddr);
      req.ipv6mr_interface = ifindex_;
      int idx = static_cast<int>(ifindex_);
      // The chain stops at the first failure. The second socket needs just the outgoing interface,
      // as it neither binds nor joins.
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&  // NOLINT: sockaddr API
           ::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &req, sizeof req) == 0 &&
           ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) == 0 &&
           ::setsockopt(other, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(mdns::kMdnsPort);
      ip_mreqn req{};
      ::inet_pton(AF_INET, "224.0.0.251", &req.imr_multiaddr);
      req.imr_ifindex = static_cast<int>(ifindex_);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&  // NOLINT: sockaddr API
           ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0 &&
           ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) == 0 &&
           ::setsockopt(other, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) == 0;
    }
    if (!ok) {
      ::close(fd);
      ::close(other);
      return;
    }
    fd_ = fd;
    other_fd_ = other;
  });
}

RawMdns::~RawMdns() {
  if (fd_ >= 0) ::close(fd_);
  if (other_fd_ >= 0) ::close(other_fd_);
}

namespace {

bool send_to_group(int fd, bool ip6, unsigned ifindex, core::ByteSpan packet) {
  ssize_t n;
  if (ip6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(mdns::kMdnsPort);
    // The IPv6 group is link-local, so the destination names its interface; the IPv4 branch relies
    // on the IP_MULTICAST_IF set in the constructor.
    to.sin6_scope_id = ifindex;
    ::inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    n = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);  // NOLINT
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mdns::kMdnsPort);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    n = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);  // NOLINT
  }
  return n == static_cast<ssize_t>(packet.size());
}

}  // namespace

bool RawMdns::send_bytes(core::ByteSpan packet) { return send_to_group(fd_, ip6_, ifindex_, packet); }

bool RawMdns::send(const mdns::Message& m) {
  auto bytes = mdns::encode_message(m);
  return bytes && send_bytes(*bytes);
}

bool RawMdns::send_from_other_port(const mdns::Message& m) {
  auto bytes = mdns::encode_message(m);
  return bytes && send_to_group(other_fd_, ip6_, ifindex_, *bytes);
}

// Waits out the whole of `d` even if packets come early. Packets and bytes are counted before
// decoding, so an undecodable packet raises the counters but adds no message.
RawMdns::Received RawMdns::receive_for(std::chrono::milliseconds d, bool other_port) {
  int fd = other_port ? other_fd_ : fd_;
  Received out;
  auto deadline = std::chrono::steady_clock::now() + d;
  std::array<std::byte, 9100> buf;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Readiness is no promise: Linux can still drop a datagram with a bad checksum after poll
    // reported it, and a blocking recv would then overrun the deadline.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    ++out.packets;
    out.bytes += static_cast<std::size_t>(n);
    if (auto m = mdns::decode_message(core::ByteSpan(buf.data(), static_cast<std::size_t>(n)))) {
      out.messages.push_back(std::move(*m));
    }
  }
}

// Two addresses give one PTR record and one TXT record with two strings; an empty list leaves the
// TXT without strings.
mdns::Message fake_announcement(const std::string& service, const std::string& label,
                                const libp2p::crypto::PeerId& id, const std::vector<std::string>& addrs,
                                std::uint32_t ttl) {
  mdns::Message m;
  m.flags = mdns::kFlagResponse | mdns::kFlagAuthoritative;
  mdns::Record ptr;
  ptr.name = service;
  ptr.type = mdns::kTypePtr;
  ptr.ttl = ttl;
  ptr.data = mdns::PtrData{label + "." + service};
  mdns::TxtData txt;
  for (const auto& a : addrs) txt.strings.push_back("dnsaddr=" + a + "/p2p/" + id.to_base58());
  mdns::Record t;
  t.name = label + "." + service;
  t.type = mdns::kTypeTxt;
  t.ttl = ttl;
  t.data = std::move(txt);
  m.answers.push_back(std::move(ptr));
  m.answers.push_back(std::move(t));
  return m;
}

libp2p::crypto::PeerId random_peer_id() {
  // libsodium has to be initialised before a key is generated.
  libp2p::crypto::ensure_sodium();
  return libp2p::crypto::PeerId::from_public_key(libp2p::crypto::KeyPair::generate().public_key());
}

}  // namespace vrek::testing
