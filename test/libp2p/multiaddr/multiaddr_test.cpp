// test/libp2p/multiaddr/multiaddr_test.cpp: text and binary forms, Go's rendering of IPv6,
// parser errors, (de)capsulation and TCP endpoints.
#include "libp2p/multiaddr/multiaddr.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <set>
#include <string>

namespace vrek::libp2p::multiaddr {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Multiaddr and outside the unnamed one below. With it, a failed comparison of two addresses shows
// their text instead of a dump of the object's bytes.
void PrintTo(const Multiaddr& a, std::ostream* os) { *os << a.to_string(); }

namespace {

using core::from_hex;
using core::to_hex;

constexpr const char* kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
// The whole packed component, not just the peer id: a503 is the protocol code 421 as a varint
// (0x25 + 3 * 128), 26 is the value length (38), and the 38 bytes after it are the id. Rows below
// can therefore append it directly after other packed components.
constexpr const char* kPeerHex =
    "a503260024080112202ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336b";
constexpr const char* kQm = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
// Same layout as kPeerHex with a shorter id: code a503, length 22 (34), then 34 bytes.
constexpr const char* kQmHex = "a5032212209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9";

// Text in, canonical text and packed form out. The first two rows are the published
// multiaddr test vectors.
TEST(Multiaddr, ParsesTextToCanonicalTextAndBytes) {
  struct Case {
    std::string text;
    std::string canonical;
    std::string hex;
  };
  const Case cases[] = {
      {"/ip4/192.0.2.42/tcp/443", "/ip4/192.0.2.42/tcp/443", "04c000022a0601bb"},
      {"/ip4/127.0.0.1/udp/1234", "/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/tcp/0",
       "04000000000600"
       "00"},
      {"/ip6/::/tcp/0", "/ip6/::/tcp/0", "29" + std::string(32, '0') + "060000"},
      {"/ip6/::1/tcp/4001", "/ip6/::1/tcp/4001",
       "29" + std::string(30, '0') +
           "01"
           "060fa1"},
      {"/ip6/2001:0DB8:0000:0000:0000:0000:0000:0001", "/ip6/2001:db8::1",
       "2920010db8000000000000000000000001"},
      {"/ip6/::ffff:1.2.3.4", "/ip6/::ffff:1.2.3.4", "2900000000000000000000ffff01020304"},
      {"/ip6/1.2.3.4", "/ip6/::ffff:1.2.3.4", "2900000000000000000000ffff01020304"},
      {"/ip6/::1.2.3.4", "/ip6/::102:304", "2900000000000000000000000001020304"},
      {"/ip6/2001:0:0:1:0:0:0:1", "/ip6/2001:0:0:1::1", "2920010000000000010000000000000001"},
      {"/ip6/2001:db8:0:0:1:0:0:1", "/ip6/2001:db8::1:0:0:1", "2920010db8000000000001000000000001"},
      {"/ip6/2001:db8:0:1:1:1:1:1", "/ip6/2001:db8:0:1:1:1:1:1", "2920010db8000000010001000100010001"},
      {"/ip6/1:2:3:4:5:6:7::", "/ip6/1:2:3:4:5:6:7:0", "2900010002000300040005000600070000"},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/80", "/ip6zone/eth0/ip6/fe80::1/tcp/80",
       "2a046574683029fe800000000000000000000000000001060050"},
      {"/dns4/example.com/tcp/80", "/dns4/example.com/tcp/80", "360b6578616d706c652e636f6d060050"},
      {"/dnsaddr/example.com", "/dnsaddr/example.com", "380b6578616d706c652e636f6d"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kPeer), "/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kPeer),
       "04010203040600"
       "01" +
           std::string(kPeerHex)},
      {"/ipfs/" + std::string(kQm), "/p2p/" + std::string(kQm), kQmHex},
      {"/p2p/" + std::string(kQm) + "/p2p-circuit/p2p/" + kPeer,
       "/p2p/" + std::string(kQm) + "/p2p-circuit/p2p/" + kPeer, std::string(kQmHex) + "a202" + kPeerHex},
      {"/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw",
       "/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw",
       "0401020304910201bbcd03d103d203221220000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1"
       "f"},
      {"/ip4/1.2.3.4/tcp/443/tls/sni/example.com/ws", "/ip4/1.2.3.4/tcp/443/tls/sni/example.com/ws",
       "04010203040601bbc003c1030b6578616d706c652e636f6ddd03"},
      {"/ip4/10.0.0.0/ipcidr/8", "/ip4/10.0.0.0/ipcidr/8", "040a0000002b08"},
      {"/ip4/1.2.3.4/", "/ip4/1.2.3.4", "0401020304"},
      {"/tcp/080", "/tcp/80", "060050"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ma = Multiaddr::parse(c.text);
    // A fatal assertion leaves the whole test, so the rows after the first one that fails to parse
    // are not run.
    ASSERT_TRUE(ma.has_value()) << ma.error().text();
    EXPECT_EQ(ma->to_string(), c.canonical);
    EXPECT_EQ(to_hex(ma->bytes()), c.hex);
    // Decodes the expected hex from the table rather than the bytes just produced, so an encoder
    // and decoder that share the same mistake cannot agree with each other unnoticed.
    auto back = Multiaddr::from_bytes(from_hex(c.hex));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->to_string(), c.canonical);
    EXPECT_EQ(*back, *ma);
  }
}

TEST(Multiaddr, ComponentsOfThePublishedVector) {
  auto ma = Multiaddr::from_bytes(from_hex("04c000022a0601bb"));
  ASSERT_TRUE(ma.has_value());
  EXPECT_EQ(ma->to_string().size(), 23u);
  const auto& c = ma->components();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].to_string(), "/ip4/192.0.2.42");
  EXPECT_EQ(c[0].name, "ip4");
  EXPECT_EQ(c[0].code, 4u);
  EXPECT_EQ(c[0].text, "192.0.2.42");
  // The component's value holds only the payload: the code byte 04 that precedes it in the packed
  // form is not part of it.
  EXPECT_EQ(to_hex(c[0].value), "c000022a");
  EXPECT_EQ(c[1].to_string(), "/tcp/443");
  EXPECT_EQ(c[1].code, 6u);
  EXPECT_EQ(c[1].text, "443");
  EXPECT_EQ(to_hex(c[1].value), "01bb");
}

TEST(Multiaddr, ParseErrorsNameTheProblem) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "empty multiaddr"},
      {"/", "empty multiaddr"},
      {"ip4/1.2.3.4", "multiaddr must begin with /"},
      {"/foo", "unknown protocol: foo"},
      {"/ip4/1.2.3.4/quux/1", "unknown protocol: quux"},
      {"/onion3/abc:1234", "unknown protocol: onion3"},
      {"/ip4/1.2.3.4//tcp/1", "unknown protocol: "},
      {"/p2p-circuit/foo", "unknown protocol: foo"},
      {"/ip4", "missing value for protocol ip4"},
      {"/ip4/", "missing value for protocol ip4"},
      {"/ip4/1.2.3.4/tcp", "missing value for protocol tcp"},
      {"/ip4/1.2.3", "invalid value \"1.2.3\" for protocol ip4"},
      {"/ip4/1.2.3.256", "invalid value \"1.2.3.256\" for protocol ip4"},
      {"/ip4/01.2.3.4", "invalid value \"01.2.3.4\" for protocol ip4"},
      {"/ip4/1.2.3.4.5", "invalid value \"1.2.3.4.5\" for protocol ip4"},
      {"/ip4/1..3.4", "invalid value \"1..3.4\" for protocol ip4"},
      {"/ip4/::1", "invalid value \"::1\" for protocol ip4"},
      {"/tcp/65536", "invalid value \"65536\" for protocol tcp"},
      {"/tcp/-1", "invalid value \"-1\" for protocol tcp"},
      {"/tcp/+80", "invalid value \"+80\" for protocol tcp"},
      {"/udp/http", "invalid value \"http\" for protocol udp"},
      {"/ip6/1:2:3:4:5:6:7:8:9", "invalid value \"1:2:3:4:5:6:7:8:9\" for protocol ip6"},
      {"/ip6/1:2:3:4:5:6:7", "invalid value \"1:2:3:4:5:6:7\" for protocol ip6"},
      {"/ip6/1::2::3", "invalid value \"1::2::3\" for protocol ip6"},
      {"/ip6/12345::", "invalid value \"12345::\" for protocol ip6"},
      {"/ip6/1:2:3:4:5:6:7:8::", "invalid value \"1:2:3:4:5:6:7:8::\" for protocol ip6"},
      {"/ip6/::1:2:3:4:5:6:7:8", "invalid value \"::1:2:3:4:5:6:7:8\" for protocol ip6"},
      {"/ip6/:1", "invalid value \":1\" for protocol ip6"},
      {"/ip6/1:", "invalid value \"1:\" for protocol ip6"},
      {"/ip6/:::", "invalid value \":::\" for protocol ip6"},
      {"/ip6/fe80::1%eth0", "invalid value \"fe80::1%eth0\" for protocol ip6"},
      {"/ip6/1:2:3:4:5:6:7:1.2.3.4", "invalid value \"1:2:3:4:5:6:7:1.2.3.4\" for protocol ip6"},
      {"/ip6/::g", "invalid value \"::g\" for protocol ip6"},
      {"/dns4//tcp/1", "invalid value \"\" for protocol dns4"},
      {"/dns/" + std::string(256, 'a'), "invalid value \"" + std::string(256, 'a') + "\" for protocol dns"},
      {"/p2p/notapeer",
       "invalid value \"notapeer\" for protocol p2p: peer id: parse: not a base58 multihash or CID"},
      {"/certhash/abc", "invalid value \"abc\" for protocol certhash"},
      {"/certhash/uAAAA", "invalid value \"uAAAA\" for protocol certhash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ma = Multiaddr::parse(c.text);
    // The streamed text is evaluated only when the assertion fails, which is when a value is
    // present, so dereferencing the result here is valid.
    ASSERT_FALSE(ma.has_value()) << ma->to_string();
    EXPECT_EQ(ma.error().code(), core::ErrorCode::kInvalidArgument);
    EXPECT_EQ(ma.error().text(), c.message);
  }
}

TEST(Multiaddr, FromBytesRejectsMalformedInput) {
  struct Case {
    std::string hex;
    const char* why;
  };
  // Packed forms are held to one spelling: 8400 is code 4 stretched to two varint bytes and is
  // refused even though a complete ip4 value follows. In the truncated dns row the length says 0b
  // (11) but 7 bytes remain. The last row declares a length of 2^63 - 1, the largest a nine-byte
  // varint can carry, so the length has to be checked against the bytes that are left.
  const Case cases[] = {
      {"", "empty"},
      {"3f", "unknown code"},
      {"8400"
       "0102030405",
       "non-minimal code varint"},
      {"04010203", "ip4 value cut short"},
      {"0601", "tcp value cut short"},
      {"360b6578616d706c65", "dns value shorter than its length"},
      {"3600", "empty dns name"},
      {"36032f2f2f", "dns name holding '/'"},
      {"3680006161", "non-minimal length varint"},
      {"a50303aabbcc", "p2p value that is not a multihash"},
      {"a503031101aa", "p2p value with an unsupported hash"},
      {"d203021101", "certhash that is not a multihash"},
      {"04010203040601", "second component cut short"},
      {"36ffffffffffffffff7f", "huge length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto ma = Multiaddr::from_bytes(from_hex(c.hex));
    ASSERT_FALSE(ma.has_value()) << ma->to_string();
    // Malformed bytes report kProtocolViolation, while malformed text reports kInvalidArgument in
    // the test above. Callers can tell the two sources apart, so keep the codes distinct.
    EXPECT_EQ(ma.error().code(), core::ErrorCode::kProtocolViolation);
  }
}

TEST(Multiaddr, EveryTruncationFailsOrEndsOnAComponentBoundary) {
  // Mixes fixed-size values, length-prefixed ones and a protocol without a value, so cuts fall
  // inside a code, a length and a payload.
  auto ma = Multiaddr::parse("/ip6/2001:db8::1/tcp/4001/p2p/" + std::string(kPeer) + "/p2p-circuit/dns4/a.b");
  ASSERT_TRUE(ma.has_value());
  const Bytes full = ma->bytes();
  std::set<std::size_t> boundaries;
  std::size_t at = 0;
  for (const auto& c : ma->components()) {
    // Packing each component alone gives its size, and the running sum gives the offset where it
    // ends: 17 for ip6, then 20 after tcp, 61 after p2p, 63 after p2p-circuit and 68 after dns4.
    at += Multiaddr::from_components({c}).bytes().size();
    boundaries.insert(at);
  }
  // Stops one short of the full size, so the last boundary, 68, is not reached; the loop covers
  // proper prefixes only.
  for (std::size_t n = 1; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    auto part = Multiaddr::from_bytes(ByteSpan(full).first(n));
    // Checks both directions: a prefix ending on a boundary must decode, since it is a shorter but
    // complete address, and any other prefix must fail.
    EXPECT_EQ(part.has_value(), boundaries.contains(n));
  }
}

TEST(Multiaddr, RoundTripsRandomAddresses) {
  // The C++ standard fixes the output of mt19937 for a given seed, and the plain remainder below
  // avoids library distributions, whose results may differ. The same 300 addresses are therefore
  // built everywhere, and a failure can be repeated.
  std::mt19937 rng(7);
  // Each part must already be in canonical form, because the test expects the output text to equal
  // the input. Adding "/ipfs/..." or "/tcp/080" here would fail even with a correct parser. The
  // parts are joined in any order, so parsing must not demand a sensible sequence of protocols.
  const std::vector<std::string> parts = {
      "/ip4/10.1.2.3", "/ip6/fe80::42",
      "/ip6/::",       "/tcp/4001",
      "/udp/53",       "/dns/x.example",
      "/dns6/h",       "/p2p/" + std::string(kPeer),
      "/p2p-circuit",  "/ws",
      "/wss",          "/tls",
      "/noise",        "/quic-v1",
      "/ip6zone/en0",
  };
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) text += parts[rng() % parts.size()];
    SCOPED_TRACE(text);
    auto ma = Multiaddr::parse(text);
    ASSERT_TRUE(ma.has_value()) << ma.error().text();
    EXPECT_EQ(ma->to_string(), text);
    auto back = Multiaddr::from_bytes(ma->bytes());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *ma);
  }
}

// Shorthand for text that is known to parse. It returns a value, so it cannot use ASSERT_TRUE,
// which needs a void function; on bad text it records a failure and goes on with an empty address.
// Tests that declare a local variable called ma hide it.
Multiaddr ma(std::string_view text) {
  auto r = Multiaddr::parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or(Multiaddr());
}

TEST(Multiaddr, EncapsulateAndDecapsulate) {
  const std::string relay = "/ip4/1.1.1.1/tcp/1/p2p/" + std::string(kQm);
  struct Case {
    std::string addr;
    std::string remove;
    std::string expected;
  };
  // Removal starts at the last match and takes everything after it too: cutting "/p2p-circuit"
  // from the relay address also drops the peer behind it and leaves the relay. Without a match the
  // address comes back unchanged, and cutting from the first component leaves an empty one.
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/80", "/tcp/80", "/ip4/1.2.3.4"},
      {"/ip4/1.2.3.4/tcp/800", "/tcp/80", "/ip4/1.2.3.4/tcp/800"},  // whole components only
      {"/ip4/1.2.3.4/tcp/80", "/udp/80", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/tcp/80", "/ip4/1.2.3.4", ""},
      {relay + "/p2p-circuit/p2p/" + kPeer, "/p2p-circuit", relay},
      {"/ip4/1.2.3.4/tcp/1/ws/tcp/1", "/tcp/1", "/ip4/1.2.3.4/tcp/1/ws"},  // the last occurrence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " - " + c.remove);
    EXPECT_EQ(ma(c.addr).decapsulate(ma(c.remove)).to_string(), c.expected);
  }
  EXPECT_EQ(ma("/ip4/1.2.3.4").encapsulate(ma("/tcp/5")).to_string(), "/ip4/1.2.3.4/tcp/5");
  // An empty argument matches nothing and removes nothing, rather than counting as a match at the
  // end or the start.
  EXPECT_EQ(ma("/ip4/1.2.3.4/tcp/5").decapsulate(Multiaddr()).to_string(), "/ip4/1.2.3.4/tcp/5");
  // Cuts at the last component with this code, whatever its value. The relay's own /p2p stands
  // earlier and survives, and so does /p2p-circuit.
  EXPECT_EQ(ma(relay + "/p2p-circuit/p2p/" + kPeer).decapsulate_code(kP2p).to_string(),
            relay + "/p2p-circuit");
  EXPECT_EQ(ma("/ip4/1.2.3.4/tcp/5").decapsulate_code(kP2p).to_string(), "/ip4/1.2.3.4/tcp/5");
}

TEST(Multiaddr, ValueForAndPeerId) {
  // Holds two p2p components, the relay's (written with the ipfs alias) and the target's, so that
  // the lookups below can be seen to pick different ones.
  const Multiaddr a = ma("/ip4/1.2.3.4/tcp/80/ipfs/" + std::string(kQm) + "/p2p-circuit/p2p/" + kPeer);
  EXPECT_EQ(a.value_for(kIp4), "1.2.3.4");
  EXPECT_EQ(a.value_for(kTcp), "80");
  // value_for() returns the first match, here the relay, and finds it under kP2p although the text
  // said ipfs.
  EXPECT_EQ(a.value_for(kP2p), kQm);
  // Present but without a value gives an empty string; absent gives nullopt, as the next check
  // shows. Code that only tests for emptiness would confuse the two.
  EXPECT_EQ(a.value_for(kP2pCircuit), "");
  EXPECT_EQ(a.value_for(kUdp), std::nullopt);
  EXPECT_TRUE(a.has(kP2pCircuit));
  ASSERT_TRUE(a.peer_id().has_value());
  // peer_id() takes the last p2p component, the peer finally reached, not the relay that
  // value_for() reports.
  EXPECT_EQ(a.peer_id()->to_base58(), kPeer);
  EXPECT_FALSE(ma("/ip4/1.2.3.4").peer_id().has_value());
}

TEST(TcpAddress, FromEndpoint) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1", 4001, "/ip4/127.0.0.1/tcp/4001"}, {"0.0.0.0", 0, "/ip4/0.0.0.0/tcp/0"},
      {"::1", 65535, "/ip6/::1/tcp/65535"},           {"::ffff:10.0.0.1", 80, "/ip4/10.0.0.1/tcp/80"},
      {"fe80::1:2", 1, "/ip6/fe80::1:2/tcp/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address(c.ip), c.port);
    const Multiaddr a = from_tcp_endpoint(ep);
    EXPECT_EQ(a.to_string(), c.expected);
    auto back = Multiaddr::from_bytes(a.bytes());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
  }
}

TEST(TcpAddress, ToEndpointAndTarget) {
  // A trailing /p2p does not stop the conversion; the endpoint carries only the address and port.
  auto ep = to_tcp_endpoint(ma("/ip6/::1/tcp/4001/p2p/" + std::string(kPeer)));
  ASSERT_TRUE(ep.has_value()) << ep.error().text();
  EXPECT_EQ(ep->address(), asio::ip::make_address("::1"));
  EXPECT_EQ(ep->port(), 4001);
  auto ep4 = to_tcp_endpoint(ma("/ip4/192.0.2.42/tcp/443"));
  ASSERT_TRUE(ep4.has_value());
  EXPECT_EQ(ep4->address(), asio::ip::make_address("192.0.2.42"));
  EXPECT_EQ(ep4->port(), 443);

  // to_tcp_target() keeps a DNS name as it is, along with its protocol code, and leaves resolving
  // to the caller. to_tcp_endpoint() needs a literal IP address, so it refuses the same input
  // below.
  auto dns = to_tcp_target(ma("/dns4/example.com/tcp/80"));
  ASSERT_TRUE(dns.has_value());
  EXPECT_EQ(dns->host_code, kDns4);
  EXPECT_EQ(dns->host, "example.com");
  EXPECT_EQ(dns->port, 80);
  EXPECT_FALSE(to_tcp_endpoint(ma("/dns4/example.com/tcp/80")).has_value());

  // The target must be a host followed directly by tcp, in that order. These rows break that with
  // another transport, no port, a further layer (ws), reversed order, a zone prefix and a dnsaddr
  // host.
  for (const char* text : {"/ip4/1.2.3.4/udp/1", "/ip4/1.2.3.4", "/ip4/1.2.3.4/tcp/1/ws",
                           "/tcp/1/ip4/1.2.3.4", "/ip6zone/x/ip6/fe80::1/tcp/1", "/dnsaddr/x/tcp/1"}) {
    SCOPED_TRACE(text);
    auto r = to_tcp_target(ma(text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), core::ErrorCode::kInvalidArgument);
  }
  // Only the peer id may follow the port: with p2p-circuit in between, the address names a peer
  // behind a relay rather than the TCP host itself.
  EXPECT_FALSE(to_tcp_target(ma("/ip4/1.2.3.4/tcp/1/p2p-circuit/p2p/" + std::string(kPeer))).has_value());
  EXPECT_FALSE(to_tcp_target(Multiaddr()).has_value());
}

}  // namespace
}  // namespace vrek::libp2p::multiaddr

namespace vrek::libp2p::multiaddr {
namespace {

TEST(Multiaddr, TextOfAnyAcceptedBinaryFormParsesBack) {
  // Addresses at or near the binary bound whose text is longest for their size: fixed-size
  // /ip4 values carry no length prefix (171 of them fit), "/ipcidr/255" is 11 characters for
  // 2 bytes, and a two-byte code without a value renders as 14 ("/webrtc-direct"), 7 a byte.
  struct Case {
    std::string_view component_hex;
    int count;
  };
  // The last two cases are 512 * 2 = 1024 bytes each, and their text reaches 512 * 11 = 5632 and
  // 512 * 14 = 7168 characters. The text limit must leave room for that, or an address accepted in
  // binary could not be read back from its own text.
  for (const Case& c : {Case{"047f000001", 171}, Case{"2bff", 512}, Case{"9802", 512}}) {
    SCOPED_TRACE(std::string(c.component_hex) + " x " + std::to_string(c.count));
    core::Bytes bin;
    for (int i = 0; i < c.count; ++i) {
      core::append(bin, core::from_hex(c.component_hex));
    }
    auto from_bin = Multiaddr::from_bytes(bin);
    ASSERT_TRUE(from_bin.has_value()) << from_bin.error().text();
    auto from_text = Multiaddr::parse(from_bin->to_string());
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(from_text->bytes(), bin);
  }
}

}  // namespace
}  // namespace vrek::libp2p::multiaddr

namespace vrek::libp2p::multiaddr {
namespace {

// Well-formed addresses of a given binary size: two-byte /webrtc-direct codes, with /tcp/1
// (three bytes) in front when the size is odd.
std::string text_of_size(std::size_t bytes) {
  std::string text = bytes % 2 == 1 ? "/tcp/1" : "";
  // Starts at 3 when /tcp/1 is already in place, then adds two bytes a step: size 5 gives
  // "/tcp/1/webrtc-direct". An odd size must be at least 3, since size 1 would still produce three
  // bytes.
  for (std::size_t n = bytes % 2 == 1 ? 3 : 0; n < bytes; n += 2) text += "/webrtc-direct";
  return text;
}

// The binary bound in both forms, at the bound and one past it, with addresses that are
// otherwise valid: only the size can refuse them.
TEST(Multiaddr, BinaryBoundHoldsInEitherForm) {
  // Three sizes in a row include both odd and even ones, so the forms with and without the /tcp/1
  // prefix are both exercised near the bound.
  for (std::size_t size : {kMaxMultiaddrSize - 1, kMaxMultiaddrSize, kMaxMultiaddrSize + 1}) {
    SCOPED_TRACE(size);
    const std::string text = text_of_size(size);
    // The text stays under its own bound: only the binary size computed from it can refuse it.
    ASSERT_LT(text.size(), kMaxMultiaddrTextSize);
    const bool fits = size <= kMaxMultiaddrSize;
    auto parsed = Multiaddr::parse(text);
    // The assertion can fail with or without a value, so the message has to check first: calling
    // error() on a result that holds a value is undefined.
    ASSERT_EQ(parsed.has_value(), fits) << (parsed ? "" : parsed.error().text());
    Bytes bin;
    // 060001 is the packed /tcp/1, placed first as in text_of_size(), so that the two forms can be
    // compared byte for byte below.
    if (size % 2 == 1) core::append(bin, from_hex("060001"));
    while (bin.size() < size) core::append(bin, from_hex("9802"));
    auto decoded = Multiaddr::from_bytes(bin);
    ASSERT_EQ(decoded.has_value(), fits) << (decoded ? "" : decoded.error().text());
    if (fits) {
      EXPECT_EQ(parsed->bytes(), bin);
      EXPECT_EQ(decoded->to_string(), text);
    } else {
      EXPECT_EQ(parsed.error().code(), core::ErrorCode::kInvalidArgument) << parsed.error().text();
      // The code alone would also fit a syntax error; the wording shows that the size was the
      // reason.
      EXPECT_NE(parsed.error().text().find("too long"), std::string::npos) << parsed.error().text();
      EXPECT_EQ(decoded.error().code(), core::ErrorCode::kProtocolViolation) << decoded.error().text();
      EXPECT_NE(decoded.error().text().find("too long"), std::string::npos) << decoded.error().text();
    }
  }
}

// The text bound counts the text as given (trailing slashes too), at the bound and past it.
TEST(Multiaddr, TextBoundAtItAndOnePast) {
  // "/tcp/1" is 6 characters, so the slashes fill the text up to exactly the limit. They add no
  // components, which is why the result is plain /tcp/1.
  const std::string at_bound = "/tcp/1" + std::string(kMaxMultiaddrTextSize - 6, '/');
  auto ok = Multiaddr::parse(at_bound);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->to_string(), "/tcp/1");
  // One more slash changes nothing in the address itself, so only a check on the raw length, made
  // before trailing slashes are dropped, can refuse it.
  auto over = Multiaddr::parse(at_bound + "/");
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().text().find("too long"), std::string::npos) << over.error().text();
}

}  // namespace
}  // namespace vrek::libp2p::multiaddr
