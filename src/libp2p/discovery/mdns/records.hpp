// libp2p/discovery/mdns/records.hpp: what a libp2p node announces by multicast DNS (libp2p
// mDNS discovery with a service name of our choice) and the messages built from it; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/discovery/mdns/wire.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace vrek::libp2p::discovery::mdns {

inline constexpr std::string_view kDomain = "local";
// RFC 6763 §9: the meta-query for every service type on the link.
inline constexpr std::string_view kServicesMetaName = "_services._dns-sd._udp.local";
// The TXT string prefix of a libp2p address.
inline constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";
// RFC 6762 §10: 120 s for records that name hosts; we give it to every record, so a peer that
// vanishes without a goodbye is dropped two minutes after its last answer.
inline constexpr std::uint32_t kRecordTtl = 120;
// The SRV port; peers take the addresses from the TXT strings, never this.
inline constexpr std::uint16_t kServicePort = 4001;
// Instance names: 32 to 63 characters of [a-z0-9] (a single DNS label).
inline constexpr std::size_t kMinInstanceLength = 32;
inline constexpr std::size_t kMaxInstanceLength = 63;

// A random instance label, drawn anew for every service.
std::string random_instance_label();

// The tag, a dot and the domain: "vrek-peer-discovery" -> "vrek-peer-discovery.local".
std::string service_name_for(std::string_view tag);

// Our records. `txt` holds one "dnsaddr=<addr>/p2p/<id>" per address whose first parts are an
// IP address and TCP or UDP.
struct LocalRecords {
  std::string service;   // vrek-peer-discovery.local
  std::string instance;  // <label>.vrek-peer-discovery.local
  std::string host;      // <label>.local
  std::vector<std::string> txt;
  std::optional<std::array<std::uint8_t, 4>> ip4;
  std::optional<std::array<std::uint8_t, 16>> ip6;

  friend bool operator==(const LocalRecords&, const LocalRecords&) = default;
};

// From the host's addresses (listen addresses expanded to the interface addresses). Fails with
// NotFound "didn't find any IP addresses" when none of them is an IP address.
Result<LocalRecords> make_local_records(std::string_view service, std::string_view label,
                                        const crypto::PeerId& self,
                                        const std::vector<multiaddr::Multiaddr>& addresses);

// Which of our records a response carries.
enum AnswerSet : unsigned {
  kAnswerService = 1,    // PTR service -> instance, with TXT, SRV, A and AAAA
  kAnswerMetaQuery = 2,  // PTR _services._dns-sd._udp.local -> service
};

// What a query asks of us (a mask of AnswerSet), after RFC 6762 §7.1 known-answer
// suppression: a PTR to our instance that the querier already holds with at least half our
// TTL left is not repeated.
unsigned answers_wanted(const LocalRecords& local, const Message& query);

// A response with the records of `what`, all with `ttl` (0 withdraws them). The PTR to our
// instance is the only PTR among the answers, followed by the TXT record: js-libp2p reads the
// last PTR of the answers and every TXT of the message.
Message make_response(const LocalRecords& local, unsigned what, std::uint32_t ttl);

// The browsing query: one PTR question for the service, with `known` as known answers.
Message make_query(std::string_view service, std::vector<Record> known);

}  // namespace vrek::libp2p::discovery::mdns
