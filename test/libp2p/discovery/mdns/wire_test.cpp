// test/libp2p/discovery/mdns/wire_test.cpp: the DNS codec: round trips, compression on read,
// and hostile input (truncation at every byte, loops, chains, over-long names and data).
#include "libp2p/discovery/mdns/wire.hpp"

#include <gtest/gtest.h>

#include <random>

#include "libp2p/discovery/mdns/records.hpp"

namespace vrek::libp2p::discovery::mdns {
namespace {

using core::from_hex;

Message sample() {
  LocalRecords local;
  local.service = "vrek-peer-discovery.local";
  local.instance = "abc123.vrek-peer-discovery.local";
  local.host = "abc123.local";
  local.txt = {"dnsaddr=/ip4/10.0.0.1/tcp/4001/p2p/12D3KooWexample", ""};
  local.ip4 = std::array<std::uint8_t, 4>{10, 0, 0, 1};
  local.ip6 = std::array<std::uint8_t, 16>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Message m = make_response(local, kAnswerService | kAnswerMetaQuery, 120);
  m.id = 0x1234;
  m.questions.push_back(Question{"we\\.ird\\\\name.local", kTypeAny, kClassIn, true});
  Record other;
  other.name = "x.local";
  other.type = 99;
  other.ttl = 7;
  other.data = OtherData{from_hex("0102")};
  m.authorities.push_back(other);
  return m;
}

void expect_same(const Message& a, const Message& b) {
  ASSERT_EQ(encode_message(a).value(), encode_message(b).value());
}

TEST(MdnsWire, RoundTripsEveryRecordKind) {
  Message m = sample();
  auto bytes = encode_message(m);
  ASSERT_TRUE(bytes);
  auto back = decode_message(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  expect_same(m, *back);
  EXPECT_EQ(back->questions.at(0).name, "we\\.ird\\\\name.local");
  EXPECT_TRUE(back->questions.at(0).unicast_response);
  EXPECT_TRUE(back->answers.at(2).cache_flush);  // the TXT record
  EXPECT_EQ(std::get<TxtData>(back->answers.at(2).data).strings.at(1), "");
  EXPECT_EQ(std::get<SrvData>(back->additionals.at(0).data).port, kServicePort);
}

// A response as compressing encoders write it (the js multicast-dns package among them):
// names after the first point back at earlier ones, including from inside record data.
TEST(MdnsWire, ReadsCompressedNames) {
  // header: response, 0 questions, 2 answers
  // @12: PTR "svc.local" -> "inst" + ptr(12); @.. TXT name ptr(to "inst..." label)
  Bytes p = from_hex(
      "000084000000000200000000"
      "03737663056c6f63616c00"  // @12 svc.local
      "000c0001000000780007"    // PTR IN ttl 120 rdlength 7
      "04696e7374c00c"          // @33 inst + ptr to 12
      "c021"                    // name: ptr to 33 (inst.svc.local)
      "00100001000000780006"    // TXT IN ttl 120 rdlength 6
      "05612b623d63");          // "a+b=c"
  auto m = decode_message(p);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].name, "svc.local");
  EXPECT_EQ(std::get<PtrData>(m->answers[0].data).target, "inst.svc.local");
  EXPECT_EQ(m->answers[1].name, "inst.svc.local");
  EXPECT_EQ(std::get<TxtData>(m->answers[1].data).strings, std::vector<std::string>{"a+b=c"});
}

TEST(MdnsWire, EveryTruncationIsRefused) {
  auto bytes = encode_message(sample()).value();
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    auto m = decode_message(core::ByteSpan(bytes.data(), cut));
    EXPECT_FALSE(m) << "cut at " << cut;
    if (!m) {
      EXPECT_EQ(m.error().code(), core::ErrorCode::kProtocolViolation);
    }
  }
}

TEST(MdnsWire, RefusesHostileNamesAndLengths) {
  // The first answer (name "a" at 12) carries, as opaque data, a chain of pointers each to the
  // one before; the second answer's name enters the chain at its end. `hops` pointers in all.
  auto chain = [](int hops) {
    Bytes p = from_hex("0000840000000002000000000161000063000100000000");
    std::size_t links = static_cast<std::size_t>(hops - 1);
    p.push_back(static_cast<std::byte>((2 * links) >> 8));
    p.push_back(static_cast<std::byte>((2 * links) & 0xFF));
    std::size_t prev = 12;
    for (std::size_t i = 0; i < links; ++i) {
      std::size_t here = p.size();
      p.push_back(static_cast<std::byte>(0xC0 | (prev >> 8)));
      p.push_back(static_cast<std::byte>(prev & 0xFF));
      prev = here;
    }
    p.push_back(static_cast<std::byte>(0xC0 | (prev >> 8)));
    p.push_back(static_cast<std::byte>(prev & 0xFF));
    Bytes tail = from_hex("000100010000000000040a000001");
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  auto within = decode_message(chain(kMaxPointerHops));
  ASSERT_TRUE(within) << (within ? "" : within.error().text());
  EXPECT_EQ(within->answers.at(1).name, "a");
  struct Case {
    const char* what;
    Bytes packet;
  };
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += "3f" + std::string(126, '6');  // 5 labels of 63 bytes
  std::vector<Case> cases = {
      {"pointer to itself", from_hex("000084000000000100000000c00c000100010000000000040a000001")},
      {"pointer forward", from_hex("0000840000000001000000000161c00f00000100010000000000040a000001")},
      // The second answer's name enters two pointers that point at each other.
      {"loop of two pointers", from_hex("0000840000000002000000000161000063000100000000"
                                        "0004c01bc019"
                                        "c019000100010000000000040a000001")},
      {"reserved label type", from_hex("000084000000000100000000400c000100010000000000040a000001")},
      {"name over 255 bytes",
       from_hex("000084000000000100000000" + long_name + "00000100010000000000040a000001")},
      {"A data of 3 bytes", from_hex("000084000000000100000000016100000100010000000000030a0000")},
      {"AAAA data of 4 bytes", from_hex("000084000000000100000000016100001c0001000000000004"
                                        "0a000001")},
      {"rdlength past the end", from_hex("0000840000000001000000000161000001000100000000ffff0a000001")},
      {"TXT string past its record", from_hex("00008400000000010000000001610000100001000000000002056162")},
      {"PTR name past its record",
       from_hex("000084000000000100000000016100000c0001000000000002036162630000")},
      {"count larger than the packet", from_hex("000084000000ffff00000000")},
      {"chain of 17 pointers", chain(17)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = decode_message(c.packet);
    EXPECT_FALSE(m);
  }
  Bytes over = Bytes(kMaxMessageSize + 1, std::byte{0});
  EXPECT_FALSE(decode_message(over));
}

TEST(MdnsWire, EncoderRefusesWhatCannotBeWritten) {
  auto with_name = [](std::string name) {
    Message m;
    m.questions.push_back(Question{std::move(name)});
    return encode_message(m);
  };
  EXPECT_FALSE(with_name(std::string(64, 'a') + ".local"));
  EXPECT_FALSE(with_name("a..local"));
  EXPECT_FALSE(with_name("trailing\\"));
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  EXPECT_FALSE(with_name(long_name + "local"));
  EXPECT_TRUE(with_name(std::string(63, 'a') + ".local"));
  Message txt;
  Record r;
  r.name = "a.local";
  r.type = kTypeTxt;
  r.data = TxtData{{std::string(256, 'x')}};
  txt.answers.push_back(r);
  EXPECT_FALSE(encode_message(txt));
}

// Fixed-seed mutations of a valid packet: whatever decodes re-encodes and decodes to the same.
TEST(MdnsWire, MutatedPacketsDecodeConsistentlyOrFail) {
  auto base = encode_message(sample()).value();
  std::mt19937 gen(1234);
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes p = base;
    int flips = 1 + static_cast<int>(gen() % 4);
    for (int f = 0; f < flips; ++f) p[gen() % p.size()] = static_cast<std::byte>(gen());
    auto m = decode_message(p);
    if (!m) continue;
    ++decoded;
    auto again = encode_message(*m);
    if (!again) continue;  // e.g. a label with a byte the text form cannot carry back
    auto back = decode_message(*again);
    ASSERT_TRUE(back) << "round " << round;
    EXPECT_EQ(encode_message(*back).value(), *again) << "round " << round;
  }
  EXPECT_GT(decoded, 100);
}

}  // namespace
}  // namespace vrek::libp2p::discovery::mdns
