// libp2p/discovery/mdns/wire.cpp: DNS message reader and writer.
#include "libp2p/discovery/mdns/wire.hpp"

#include <limits>
#include <optional>

namespace vrek::libp2p::discovery::mdns {
namespace {

using core::ErrorCode;

// Six 16-bit fields: id, flags and four entry counts. decode_message checks this size once and
// then reads all six without further tests.
constexpr std::size_t kHeaderSize = 12;
// The highest bit of the 16-bit class field is a flag, not part of the class: unicast response in
// a question, cache flush in a record. Readers split it off and writers put it back, so klass is
// held without it.
constexpr std::uint16_t kTopBit = 0x8000;

// Returns std::unexpected rather than a Result, so the same call works in functions with different
// result types.
std::unexpected<core::Error> malformed(std::string what) {
  return core::fail(ErrorCode::kProtocolViolation, "mdns: " + std::move(what));
}

// Changes A to Z only and ignores the locale; other bytes, UTF-8 included, pass through unchanged.
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint8_t byte_at(ByteSpan b, std::size_t i) noexcept { return std::to_integer<std::uint8_t>(b[i]); }

// Splits dotted text into labels, undoing the "\." and "\\" escapes.
std::optional<std::vector<std::string>> split_labels(std::string_view name) {
  // The text a\.b.local gives the labels "a.b" and "local". Empty labels are kept, so "a..b" or a
  // trailing dot yields one, which Writer::name then refuses. Only a backslash at the very end
  // gives nullopt.
  std::vector<std::string> labels;
  if (name.empty()) return labels;  // the root
  std::string cur;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return std::nullopt;
      cur.push_back(name[++i]);
    } else if (c == '.') {
      labels.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next label is
      // collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  labels.push_back(std::move(cur));
  return labels;
}

// Inverse of split_labels: a dot inside a label is escaped so that it can't be taken for a
// separator.
void append_label_text(std::string& out, ByteSpan label) {
  if (!out.empty()) out.push_back('.');
  for (std::byte b : label) {
    char c = static_cast<char>(b);
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

// Cursor over one packet. pos_ must stay at or below the packet size, or left() would wrap around;
// take() and seek() don't check this, so their callers do.
class Reader {
 public:
  explicit Reader(ByteSpan packet) : p_(packet) {}

  std::size_t pos() const noexcept { return pos_; }
  std::size_t left() const noexcept { return p_.size() - pos_; }

  // On short input returns nullopt and leaves the cursor in place. The bound is the end of the
  // packet, not of the current record.
  std::optional<std::uint16_t> u16() {
    if (left() < 2) return std::nullopt;
    auto v = core::load_be16(p_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> u32() {
    if (left() < 4) return std::nullopt;
    auto v = core::load_be32(p_.data() + pos_);
    pos_ += 4;
    return v;
  }

  // Reads the name at the cursor, following compression pointers into earlier parts of the
  // packet. A loop: each pointer must target a position strictly below the start of the run
  // of labels it ends, so positions only fall and the walk ends; hops are bounded as well.
  Result<std::string> name(std::size_t limit) {
    // The cursor pos_ is written only on success; the walk itself uses at, which may jump to
    // earlier parts of the packet.
    std::string out;
    std::size_t at = pos_;
    std::size_t run_start = pos_;  // first byte of the labels being read now
    std::optional<std::size_t> resume;
    std::size_t wire_length = 1;  // the closing zero byte
    int hops = 0;
    for (;;) {
      // The record's limit holds only until the first pointer. Labels reached through a pointer
      // lie outside this record's data, so from then on the packet end is the bound.
      std::size_t end = resume ? p_.size() : limit;
      if (at >= end) return malformed("name runs past its record");
      std::uint8_t len = byte_at(p_, at);
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= end) return malformed("truncated compression pointer");
        // The offset is 14 bits wide, counted from the start of the packet: bytes C0 0C give 12,
        // the first byte after the header.
        std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | byte_at(p_, at + 1);
        // Compared with the start of the run, not with the pointer's own position. For a name
        // starting at 20 with a pointer at 24, target 20 is refused; accepting it would read the
        // same labels again and again.
        if (target >= run_start) return malformed("compression pointer does not point backwards");
        if (++hops > kMaxPointerHops) return malformed("too many compression pointers");
        // Only the first pointer sets where reading continues, since the name's bytes in this
        // record end there. Later pointers sit in earlier data.
        if (!resume) resume = at + 2;
        at = target;
        run_start = target;
        continue;
      }
      if ((len & 0xC0) != 0) return malformed("reserved label type");
      if (len == 0) {
        pos_ = resume ? *resume : at + 1;
        return out;
      }
      if (at + 1 + len > end) return malformed("label runs past its record");
      // Counts the expanded name across all pointers, so a short packet can't unfold into a name
      // of unbounded length.
      wire_length += 1 + std::size_t{len};
      if (wire_length > kMaxNameWireLength) return malformed("name longer than 255 bytes");
      append_label_text(out, p_.subspan(at + 1, len));
      at += 1 + std::size_t{len};
    }
  }

  ByteSpan take(std::size_t n) {
    ByteSpan s = p_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  void seek(std::size_t to) noexcept { pos_ = to; }

 private:
  ByteSpan p_;
  std::size_t pos_ = 0;
};

Result<Question> read_question(Reader& r) {
  auto name = r.name(r.pos() + r.left());
  if (!name) return std::unexpected(name.error());
  auto type = r.u16();
  // Class 0x8001 is split into unicast_response true and klass 1.
  auto klass = r.u16();
  if (!type || !klass) return malformed("truncated question");
  Question q;
  q.name = std::move(*name);
  q.type = *type;
  q.unicast_response = (*klass & kTopBit) != 0;
  q.klass = static_cast<std::uint16_t>(*klass & ~kTopBit);
  return q;
}

template <class T>
Result<RecordData> read_address(Reader& r, std::size_t length, const char* error) {
  T out;
  // The length must match exactly. This also guarantees that the loop below fills the whole array
  // and stays inside it.
  if (length != out.address.size()) return malformed(error);
  ByteSpan data = r.take(length);
  for (std::size_t i = 0; i < length; ++i) out.address[i] = byte_at(data, i);
  return out;
}

// Requires r.pos() <= end <= packet size, which read_record establishes; the unchecked
// take(length) calls depend on it. The type alone picks the layout, whatever the class.
Result<RecordData> read_data(Reader& r, std::uint16_t type, std::size_t end) {
  std::size_t length = end - r.pos();
  switch (type) {
    case kTypePtr: {
      auto target = r.name(end);
      if (!target) return std::unexpected(target.error());
      if (r.pos() != end) return malformed("PTR data longer than its name");
      return PtrData{std::move(*target)};
    }
    case kTypeSrv: {
      SrvData srv;
      auto priority = r.u16();
      auto weight = r.u16();
      auto port = r.u16();
      // u16() stops only at the packet end, so with 4 bytes of data the port would come from
      // whatever follows the record. The position test catches that.
      if (!priority || !weight || !port || r.pos() > end) return malformed("truncated SRV data");
      srv.priority = *priority;
      srv.weight = *weight;
      srv.port = *port;
      auto target = r.name(end);
      if (!target) return std::unexpected(target.error());
      if (r.pos() != end) return malformed("SRV data longer than its name");
      srv.target = std::move(*target);
      return srv;
    }
    case kTypeTxt: {
      TxtData txt;
      ByteSpan data = r.take(length);
      std::size_t i = 0;
      // Each string is a length byte followed by that many bytes: 03 "a=b" 00 gives "a=b" and an
      // empty string. Data of length zero gives no strings at all.
      while (i < data.size()) {
        std::size_t n = byte_at(data, i);
        if (i + 1 + n > data.size()) return malformed("TXT string runs past its record");
        txt.strings.push_back(core::to_string(data.subspan(i + 1, n)));
        i += 1 + n;
      }
      return txt;
    }
    case kTypeA:
      return read_address<AData>(r, length, "A data is not 4 bytes");
    case kTypeAaaa:
      return read_address<AaaaData>(r, length, "AAAA data is not 16 bytes");
    default: {
      ByteSpan data = r.take(length);
      return OtherData{Bytes(data.begin(), data.end())};
    }
  }
}

Result<Record> read_record(Reader& r) {
  auto name = r.name(r.pos() + r.left());
  if (!name) return std::unexpected(name.error());
  auto type = r.u16();
  auto klass = r.u16();
  auto ttl = r.u32();
  auto length = r.u16();
  if (!type || !klass || !ttl || !length) return malformed("truncated record");
  // Keeps end inside the packet, which everything in read_data relies on.
  if (*length > r.left()) return malformed("record data runs past the message");
  std::size_t end = r.pos() + *length;
  Record rec;
  rec.name = std::move(*name);
  rec.type = *type;
  rec.cache_flush = (*klass & kTopBit) != 0;
  rec.klass = static_cast<std::uint16_t>(*klass & ~kTopBit);
  rec.ttl = *ttl;
  auto data = read_data(r, *type, end);
  if (!data) return std::unexpected(data.error());
  rec.data = std::move(*data);
  // The next record starts at end, as its length field says, however the data was parsed.
  r.seek(end);
  return rec;
}

class Writer {
 public:
  void u16(std::uint16_t v) {
    std::byte b[2];
    core::store_be16(b, v);
    out_.insert(out_.end(), b, b + 2);
  }
  void u32(std::uint32_t v) {
    std::byte b[4];
    core::store_be32(b, v);
    out_.insert(out_.end(), b, b + 4);
  }
  void byte(std::uint8_t v) { out_.push_back(static_cast<std::byte>(v)); }
  void bytes(std::string_view s) { core::append(out_, core::as_bytes(s)); }
  void bytes(ByteSpan s) { core::append(out_, s); }

  // Writes the name in full, without compression pointers. All labels are checked before the first
  // byte goes out, so a refused name adds nothing to the output. Empty text is the root, a single
  // zero byte.
  core::Status name(std::string_view text) {
    auto labels = split_labels(text);
    if (!labels)
      return core::fail(ErrorCode::kInvalidArgument, "mdns: bad escape in name " + std::string(text));
    // One length byte per label plus the closing zero: "_p2p._udp.local" takes 5 + 5 + 6 + 1 = 17
    // bytes.
    std::size_t wire_length = 1;
    for (const auto& l : *labels) {
      if (l.empty() || l.size() > kMaxLabelLength) {
        return core::fail(ErrorCode::kInvalidArgument, "mdns: bad label length in name " + std::string(text));
      }
      wire_length += 1 + l.size();
    }
    if (wire_length > kMaxNameWireLength) {
      return core::fail(ErrorCode::kInvalidArgument, "mdns: name longer than 255 bytes");
    }
    for (const auto& l : *labels) {
      byte(static_cast<std::uint8_t>(l.size()));
      bytes(l);
    }
    byte(0);
    return {};
  }

  std::size_t size() const noexcept { return out_.size(); }
  // Overwrites two bytes that must already have been written.
  void patch16(std::size_t at, std::uint16_t v) { core::store_be16(out_.data() + at, v); }
  Bytes take() && { return std::move(out_); }

 private:
  Bytes out_;
};

// The layout follows the alternative held in data, while write_record writes rec.type as given, so
// the caller must keep the two in agreement. An error may leave part of the record in the writer;
// encode_message then drops the whole buffer.
core::Status write_data(Writer& w, const RecordData& data) {
  struct Visit {
    Writer& w;
    core::Status operator()(const PtrData& d) const { return w.name(d.target); }
    core::Status operator()(const SrvData& d) const {
      w.u16(d.priority);
      w.u16(d.weight);
      w.u16(d.port);
      return w.name(d.target);
    }
    core::Status operator()(const TxtData& d) const {
      // RFC 6763 §6.1: a TXT record always holds at least one string, empty if need be.
      if (d.strings.empty()) w.byte(0);
      for (const auto& s : d.strings) {
        if (s.size() > kMaxTxtStringLength) {
          return core::fail(ErrorCode::kInvalidArgument, "mdns: TXT string longer than 255 bytes");
        }
        w.byte(static_cast<std::uint8_t>(s.size()));
        w.bytes(s);
      }
      return {};
    }
    core::Status operator()(const AData& d) const {
      for (auto b : d.address) w.byte(b);
      return {};
    }
    core::Status operator()(const AaaaData& d) const {
      for (auto b : d.address) w.byte(b);
      return {};
    }
    core::Status operator()(const OtherData& d) const {
      w.bytes(d.data);
      return {};
    }
  };
  return std::visit(Visit{w}, data);
}

core::Status write_record(Writer& w, const Record& rec) {
  if (auto s = w.name(rec.name); !s) return s;
  w.u16(rec.type);
  w.u16(static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? kTopBit : 0)));
  w.u32(rec.ttl);
  // The data length is known only after the data is written, so a zero holds its place. With
  // length_at 40 and an A record, the size ends at 46 and 46 - 40 - 2 = 4 is patched in.
  std::size_t length_at = w.size();
  w.u16(0);
  if (auto s = write_data(w, rec.data); !s) return s;
  std::size_t length = w.size() - length_at - 2;
  if (length > std::numeric_limits<std::uint16_t>::max()) {
    return core::fail(ErrorCode::kInvalidArgument, "mdns: record data longer than 65535 bytes");
  }
  w.patch16(length_at, static_cast<std::uint16_t>(length));
  return {};
}

}  // namespace

// Compares the escaped text form, ignoring ASCII case as DNS does. Both names must be escaped the
// same way: "\a" and "a" differ here although they stand for the same label.
bool names_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Two names give the same result exactly when names_equal holds for them, so it can serve as a
// lookup key.
std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// One bad entry rejects the whole message; no partial result is returned. Bytes after the last
// counted record are ignored.
Result<Message> decode_message(ByteSpan packet) {
  if (packet.size() > kMaxMessageSize) return malformed("message longer than 9000 bytes");
  if (packet.size() < kHeaderSize) return malformed("message shorter than its header");
  Reader r(packet);
  Message m;
  m.id = *r.u16();
  m.flags = *r.u16();
  std::uint16_t counts[4];
  for (auto& c : counts) c = *r.u16();
  // No reserve() by the counts: they come from the wire; each entry needs bytes to exist.
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    auto q = read_question(r);
    if (!q) return std::unexpected(q.error());
    m.questions.push_back(std::move(*q));
  }
  // In wire order, matching counts[1] to counts[3]; counts[0] belongs to the questions.
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = read_record(r);
      if (!rec) return std::unexpected(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

Result<Bytes> encode_message(const Message& message) {
  // Checked before the casts below, which would otherwise cut 65536 entries down to a count of 0.
  for (std::size_t n : {message.questions.size(), message.answers.size(), message.authorities.size(),
                        message.additionals.size()}) {
    if (n > std::numeric_limits<std::uint16_t>::max()) {
      return core::fail(ErrorCode::kInvalidArgument, "mdns: too many entries in one section");
    }
  }
  Writer w;
  w.u16(message.id);
  w.u16(message.flags);
  w.u16(static_cast<std::uint16_t>(message.questions.size()));
  w.u16(static_cast<std::uint16_t>(message.answers.size()));
  w.u16(static_cast<std::uint16_t>(message.authorities.size()));
  w.u16(static_cast<std::uint16_t>(message.additionals.size()));
  for (const auto& q : message.questions) {
    if (auto s = w.name(q.name); !s) return std::unexpected(s.error());
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kTopBit : 0)));
  }
  // The sections must follow the order of the counts in the header, because records carry no mark
  // of the section they belong to.
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& rec : *section) {
      if (auto s = write_record(w, rec); !s) return std::unexpected(s.error());
    }
  }
  return std::move(w).take();
}

}  // namespace vrek::libp2p::discovery::mdns
