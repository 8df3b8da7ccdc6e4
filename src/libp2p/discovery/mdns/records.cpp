// libp2p/discovery/mdns/records.cpp: our announcement and the messages built from it.
#include "libp2p/discovery/mdns/records.hpp"

#include <random>

namespace vrek::libp2p::discovery::mdns {

// Builds the names and records a node announces, and decides which of them a query should get.
// make_local_records turns host addresses into a LocalRecords, answers_wanted compares a query
// with it and returns a mask, and make_response turns that mask into a message. make_query builds
// the browsing side. Apart from the random label, results depend on the arguments alone, so the
// records have to be rebuilt when the addresses change.
std::string random_instance_label() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // Two draws from the random device fill the upper and lower half of the 64-bit seed.
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  std::uniform_int_distribution<std::size_t> length(kMinInstanceLength, kMaxInstanceLength);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(length(gen), 'a');
  for (char& c : out) c = kAlphabet[pick(gen)];
  return out;
}

std::string service_name_for(std::string_view tag) { return std::string(tag) + "." + std::string(kDomain); }

// Derives the instance and host names from the one label, then collects TXT strings and the first
// IPv4 and first IPv6 address for the A and AAAA records.
Result<LocalRecords> make_local_records(std::string_view service, std::string_view label,
                                        const crypto::PeerId& self,
                                        const std::vector<multiaddr::Multiaddr>& addresses) {
  LocalRecords r;
  r.service = std::string(service);
  r.instance = std::string(label) + "." + r.service;
  r.host = std::string(label) + "." + std::string(kDomain);
  const std::string suffix = "/p2p/" + self.to_base58();
  bool any_ip = false;
  for (const auto& a : addresses) {
    const auto& c = a.components();
    if (c.empty() || (c[0].code != multiaddr::kIp4 && c[0].code != multiaddr::kIp6)) continue;
    // Set before the transport test, so a bare IP address is enough for success even when it
    // yields no TXT string.
    any_ip = true;
    if (c[0].code == multiaddr::kIp4 && !r.ip4 && c[0].value.size() == 4) {
      std::array<std::uint8_t, 4> ip{};
      for (std::size_t i = 0; i < 4; ++i) ip[i] = std::to_integer<std::uint8_t>(c[0].value[i]);
      r.ip4 = ip;
    }
    if (c[0].code == multiaddr::kIp6 && !r.ip6 && c[0].value.size() == 16) {
      std::array<std::uint8_t, 16> ip{};
      for (std::size_t i = 0; i < 16; ++i) ip[i] = std::to_integer<std::uint8_t>(c[0].value[i]);
      r.ip6 = ip;
    }
    // What follows concerns the TXT strings; the A and AAAA values above were already taken,
    // whatever the transport.
    if (c.size() < 2 || (c[1].code != multiaddr::kTcp && c[1].code != multiaddr::kUdp)) continue;
    // Relay addresses are not announced on the local link, even when they begin with an IP address
    // and TCP or UDP.
    if (a.has(multiaddr::kP2pCircuit)) continue;
    std::string text = std::string(kDnsaddrPrefix) + a.to_string() + suffix;
    // An address that does not fit is left out whole, since a shortened one could not be parsed by
    // the receiver.
    if (text.size() > kMaxTxtStringLength) continue;
    r.txt.push_back(std::move(text));
  }
  if (!any_ip) return core::fail(core::ErrorCode::kNotFound, "didn't find any IP addresses");
  return r;
}

// Looks through the known answers first, then gathers a mask over the questions; 0 means stay
// silent.
unsigned answers_wanted(const LocalRecords& local, const Message& query) {
  bool known = false;
  for (const auto& rec : query.answers) {
    const auto* ptr = std::get_if<PtrData>(&rec.data);
    // With kRecordTtl at 120, a known answer with 60 seconds left suppresses ours and one with 59
    // does not.
    if (ptr != nullptr && rec.type == kTypePtr && names_equal(rec.name, local.service) &&
        names_equal(ptr->target, local.instance) && rec.ttl >= kRecordTtl / 2) {
      known = true;
    }
  }
  unsigned want = 0;
  for (const auto& q : query.questions) {
    // The number for ANY is the same for classes and types in DNS, hence a type constant in a
    // class test.
    if (q.klass != kClassIn && q.klass != kTypeAny) continue;
    bool ptr_or_any = q.type == kTypePtr || q.type == kTypeAny;
    // Known answers suppress this question alone. A direct question for the instance or the host
    // below still gets the records.
    if (ptr_or_any && names_equal(q.name, local.service) && !known) want |= kAnswerService;
    if (ptr_or_any && names_equal(q.name, kServicesMetaName)) want |= kAnswerMetaQuery;
    // RFC 6763 clients that ask for the instance's or the host's records one by one.
    if ((q.type == kTypeSrv || q.type == kTypeTxt || q.type == kTypeAny) &&
        names_equal(q.name, local.instance)) {
      want |= kAnswerService;
    }
    if ((q.type == kTypeA || q.type == kTypeAaaa || q.type == kTypeAny) && names_equal(q.name, local.host)) {
      want |= kAnswerService;
    }
  }
  return want;
}

Message make_response(const LocalRecords& local, unsigned what, std::uint32_t ttl) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  auto record = [&](std::string name, std::uint16_t type, bool unique, RecordData data) {
    Record r;
    r.name = std::move(name);
    r.type = type;
    r.cache_flush = unique;  // RFC 6762 §10.2: set on records only we answer for
    r.ttl = ttl;
    r.data = std::move(data);
    return r;
  };
  // Goes before the service records so that, when both are wanted, the PTR to our instance remains
  // the last PTR.
  if ((what & kAnswerMetaQuery) != 0) {
    m.answers.push_back(record(std::string(kServicesMetaName), kTypePtr, false, PtrData{local.service}));
  }
  // The service PTR and its TXT travel together in the answers, so a receiver can learn the peer
  // from one packet; SRV and host addresses are extras.
  if ((what & kAnswerService) != 0) {
    m.answers.push_back(record(local.service, kTypePtr, false, PtrData{local.instance}));
    m.answers.push_back(record(local.instance, kTypeTxt, true, TxtData{local.txt}));
    m.additionals.push_back(record(local.instance, kTypeSrv, true, SrvData{0, 0, kServicePort, local.host}));
    if (local.ip4) m.additionals.push_back(record(local.host, kTypeA, true, AData{*local.ip4}));
    if (local.ip6) m.additionals.push_back(record(local.host, kTypeAaaa, true, AaaaData{*local.ip6}));
  }
  return m;
}

Message make_query(std::string_view service, std::vector<Record> known) {
  Message m;
  Question q;
  q.name = std::string(service);
  q.type = kTypePtr;
  m.questions.push_back(std::move(q));
  // Known answers travel in the answer section of the query, where answers_wanted looks for them
  // on the other side.
  m.answers = std::move(known);
  return m;
}

}  // namespace vrek::libp2p::discovery::mdns
