// test/libp2p/multistream/select_test.cpp: negotiation between both roles and against
// scripted peers over an in-memory pipe.
#include "libp2p/multistream/select.hpp"

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include <string>
#include <vector>

#include "libp2p/io/memory_pipe.hpp"
#include "support/run_async.hpp"

namespace vrek::libp2p::multistream {
namespace {

using asio::experimental::awaitable_operators::operator&&;
using core::ErrorCode;
using vrek::testing::run_async;

// Tests multistream negotiation over in-memory pipes. Each scenario is a coroutine that run_async
// drives: negotiate_pair runs both roles against each other, against_script sets one role against
// bytes written beforehand, and two more cover data sent early and an initiator that gives up. The
// coroutines only collect results in outcome values, and the tests check them after the run,
// because the ASSERT macros contain a plain return, which a coroutine cannot have.
Bytes messages(std::initializer_list<std::string_view> lines) {
  Bytes out;
  for (auto l : lines) append_message(out, l);
  return out;
}

// Reads exactly `n` bytes from `s` as text; empty on failure.
asio::awaitable<std::string> read_text(Stream& s, std::size_t n) {
  // The read fills the whole buffer, so it must have its full size beforehand. It lives in the
  // coroutine frame and stays valid while the read is suspended.
  Bytes buf(n);
  auto r = co_await read_exact(s, buf);
  if (!r) co_return std::string();
  co_return core::to_string(buf);
}

// Both results start as errors, so a role that never ran cannot pass for a success. The two texts
// stay empty when either role fails.
struct PairOutcome {
  Result<std::string> selected = core::fail(ErrorCode::kInternal, "not run");
  Result<std::string> handled = core::fail(ErrorCode::kInternal, "not run");
  std::string initiator_then_read;
  std::string responder_then_read;
};

// Runs both roles against each other, then sends one payload each way.
asio::awaitable<PairOutcome> negotiate_pair(asio::any_io_executor ex, std::vector<std::string> proposed,
                                            std::vector<std::string> supported) {
  auto [a, b] = make_memory_pipe(ex);
  // The roles must run concurrently, since each waits for messages from the other; awaiting one
  // before starting the second would leave it without answers. A failed Result is an ordinary
  // return value here, not an exception, so it does not make the operator cancel the other role.
  auto [selected, handled] = co_await (select_one(*a, proposed) && handle(*b, supported));
  PairOutcome out{std::move(selected), std::move(handled), {}, {}};
  if (!out.selected || !out.handled) co_return out;
  (void)co_await a->write(core::as_bytes("ping"));
  (void)co_await b->write(core::as_bytes("pong!"));
  // The counts match the payloads, 4 bytes for "ping" and 5 for "pong!". Neither side closes, so a
  // larger count would wait for bytes that never come.
  out.responder_then_read = co_await read_text(*b, 4);
  out.initiator_then_read = co_await read_text(*a, 5);
  co_return out;
}

TEST(Multistream, BothRolesAgreeAndLeaveTheStreamToTheProtocol) {
  struct Case {
    std::vector<std::string> proposed;
    std::vector<std::string> supported;
    std::string agreed;
  };
  // The third row needs two refusals, for /x and /y, before the roles agree.
  const Case cases[] = {
      {{"/noise"}, {"/noise"}, "/noise"},
      {{"/tls/1.0.0", "/noise"}, {"/noise"}, "/noise"},
      {{"/x", "/y", "/yamux/1.0.0"}, {"/mplex/6.7.0", "/yamux/1.0.0"}, "/yamux/1.0.0"},
      {{"/a", "/b"}, {"/b", "/a"}, "/a"},  // the initiator's order decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agreed);
    // The coroutine takes its lists by value, so they are copied into its frame when the lambda
    // calls it and do not depend on the captured references later.
    auto out = run_async([&](auto ex) { return negotiate_pair(ex, c.proposed, c.supported); });
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->selected.has_value()) << out->selected.error().text();
    ASSERT_TRUE(out->handled.has_value()) << out->handled.error().text();
    EXPECT_EQ(*out->selected, c.agreed);
    EXPECT_EQ(*out->handled, c.agreed);
    // Nothing of the negotiation is left unread on either side.
    EXPECT_EQ(out->responder_then_read, "ping");
    EXPECT_EQ(out->initiator_then_read, "pong!");
  }
}

// The bytes in sent are empty when the caller asked for none or when the peer could not read the
// full count.
struct ScriptOutcome {
  Result<std::string> result = core::fail(ErrorCode::kInternal, "not run");
  Bytes sent;  // what the role under test wrote
};

// Selects the function under test: select_one for the initiator, handle for the responder.
enum class Role { kInitiator, kResponder };

// The peer writes `script` (then EOF if asked); the role under test negotiates with
// `protocols`; afterwards the peer reads up to `expect_sent` bytes of its answers.
asio::awaitable<ScriptOutcome> against_script(asio::any_io_executor ex, Role role, Bytes script,
                                              bool then_eof, std::vector<std::string> protocols,
                                              std::size_t expect_sent) {
  // The whole script is written before the role starts, and its answers are read only after it
  // returns. This order needs a pipe that buffers bytes nobody is reading yet.
  auto [local, peer] = make_memory_pipe(ex);
  (void)co_await peer->write(script);
  // Only the peer's writing side is closed, as it still has to read the answers. Without EOF, a
  // role that wants more than the script holds would keep waiting, so the cases without it also
  // show that the verdict needs no further bytes.
  if (then_eof) (void)co_await peer->close_write();
  ScriptOutcome out;
  // No co_await inside ?: : g++ 12 miscompiles it.
  if (role == Role::kInitiator) {
    out.result = co_await select_one(*local, protocols);
  } else {
    out.result = co_await handle(*local, protocols);
  }
  // Zero skips the read, for tests that look only at the result.
  if (expect_sent > 0) {
    out.sent.resize(expect_sent);
    // The read is all or nothing. Clearing the buffer on failure keeps the zero bytes from resize
    // from looking like an answer.
    if (!(co_await read_exact(*peer, out.sent))) out.sent.clear();
  }
  co_return out;
}

TEST(Multistream, ResponderAnswersNaThenTheAgreedProtocolOnTheWire) {
  // The responder's side of the exchange in order: its own header, a refusal for /unknown, then /b
  // echoed as the agreement.
  const Bytes expected = messages({kProtocolId, kNotAvailable, "/b"});
  auto out = run_async([&](auto ex) {
    return against_script(ex, Role::kResponder, messages({kProtocolId, "/unknown", "/b"}), false,
                          {"/a", "/b"}, expected.size());
  });
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->result.has_value()) << out->result.error().text();
  EXPECT_EQ(*out->result, "/b");
  EXPECT_EQ(core::to_hex(out->sent), core::to_hex(expected));
}

TEST(Multistream, InitiatorSendsHeaderAndFirstProposalTogetherThenFallsBack) {
  // The header is sent once. The refusal of /first leads straight to the next proposal on the same
  // stream.
  const Bytes expected = messages({kProtocolId, "/first", "/second"});
  auto out = run_async([&](auto ex) {
    return against_script(ex, Role::kInitiator, messages({kProtocolId, kNotAvailable, "/second"}), false,
                          {"/first", "/second"}, expected.size());
  });
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->result.has_value()) << out->result.error().text();
  EXPECT_EQ(*out->result, "/second");
  EXPECT_EQ(core::to_hex(out->sent), core::to_hex(expected));
}

TEST(Multistream, ResponderListsItsProtocols) {
  // The list answer is one message that holds other messages, so it comes from encode_list and not
  // from messages(). Listing does not end the negotiation: the responder goes on to read the
  // proposal /b and echoes it.
  Bytes expected = messages({kProtocolId});
  core::append(expected, encode_list({"/a", "/b"}));
  core::append(expected, messages({"/b"}));
  auto out = run_async([&](auto ex) {
    return against_script(ex, Role::kResponder, messages({kProtocolId, kList, "/b"}), false, {"/a", "/b"},
                          expected.size());
  });
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->result.has_value()) << out->result.error().text();
  EXPECT_EQ(core::to_hex(out->sent), core::to_hex(expected));
}

// The peer sends protocol data in the same write as the negotiation (as an optimistic
// initiator does): none of it may be consumed by the negotiation.
asio::awaitable<std::pair<Result<std::string>, std::string>> data_right_after(asio::any_io_executor ex,
                                                                              Role role) {
  auto [local, peer] = make_memory_pipe(ex);
  // Header and echo to an initiator, header and proposal to a responder: the same bytes.
  Bytes script = messages({kProtocolId, "/a"});
  // These four bytes have no length prefix or newline and directly follow the last negotiation
  // message. A role that read ahead past that message would swallow some of them.
  core::append(script, core::as_bytes("DATA"));
  (void)co_await peer->write(script);
  std::vector<std::string> protocols{"/a"};
  Result<std::string> r = core::fail(ErrorCode::kInternal, "not run");
  if (role == Role::kInitiator) {
    r = co_await select_one(*local, protocols);
  } else {
    r = co_await handle(*local, protocols);
  }
  // Reads from the same end that the role used, so this returns exactly what the negotiation left
  // in the stream.
  std::string after = co_await read_text(*local, 4);
  co_return std::pair(std::move(r), std::move(after));
}

TEST(Multistream, NegotiationLeavesDataSentInTheSameWrite) {
  for (Role role : {Role::kInitiator, Role::kResponder}) {
    SCOPED_TRACE(role == Role::kInitiator ? "initiator" : "responder");
    auto out = run_async([role](auto ex) { return data_right_after(ex, role); });
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->first.has_value()) << out->first.error().text();
    EXPECT_EQ(out->second, "DATA");
  }
}

// The two roles fail for different reasons, so their results are kept apart: the initiator runs
// out of proposals, while the responder loses its peer.
struct NoCommonOutcome {
  Result<std::string> selected = core::fail(ErrorCode::kInternal, "not run");
  Result<std::string> handled = core::fail(ErrorCode::kInternal, "not run");
};

// The initiator gives up and closes: the responder's wait must end with an error.
asio::awaitable<Result<std::string>> select_then_close(std::shared_ptr<Stream> s,
                                                       std::vector<std::string> protocols) {
  auto r = co_await select_one(*s, std::move(protocols));
  // The result is already held in r when the stream closes. The responder is still waiting for
  // another proposal at this point, and without the close the combined await in no_common_protocol
  // would not complete.
  s->close();
  co_return r;
}

asio::awaitable<NoCommonOutcome> no_common_protocol(asio::any_io_executor ex) {
  // The pair stays in this frame until both roles are done, which keeps the responder's end valid.
  // The initiator's coroutine gets its own shared pointer because it also closes its end.
  auto pipe = make_memory_pipe(ex);
  std::vector<std::string> supported{"/only"};
  std::vector<std::string> proposed{"/x", "/y"};
  auto [selected, handled] = co_await (select_then_close(pipe.first, std::move(proposed)) &&
                                       handle(*pipe.second, std::move(supported)));
  co_return NoCommonOutcome{std::move(selected), std::move(handled)};
}

TEST(Multistream, InitiatorReportsNoCommonProtocol) {
  auto out = run_async([](auto ex) { return no_common_protocol(ex); });
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->selected.has_value());
  EXPECT_EQ(out->selected.error().code(), ErrorCode::kNotFound);
  // The text names the refused protocols in the order they were proposed.
  EXPECT_EQ(out->selected.error().text(), "multistream: select: protocols not supported: /x, /y");
  // Only the failure is checked, not its code, since it comes from the peer closing the stream.
  EXPECT_FALSE(out->handled.has_value());
}

TEST(Multistream, InitiatorRefusesInvalidProtocolIds) {
  // In order: nothing to propose, an empty id, a newline in the second id, and an id of 1024
  // characters, one over the limit. The third row starts with a valid id, so checking just the
  // first would not be enough.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"/a", "/b\n"},
      {std::string(1024, 'p')},
  };
  for (const auto& protocols : cases) {
    SCOPED_TRACE(protocols.size());
    // The script is empty and has no EOF, so the initiator must refuse its arguments before it
    // waits for an answer; otherwise it would hang here.
    auto out =
        run_async([&](auto ex) { return against_script(ex, Role::kInitiator, {}, false, protocols, 0); });
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->result.has_value());
    EXPECT_EQ(out->result.error().code(), ErrorCode::kInvalidArgument);
  }
}

// The hex text is everything the peer sends, then_eof tells whether it closes its writing side
// afterwards, and why labels a failure.
struct BadPeerCase {
  std::string hex;
  bool then_eof;
  const char* why;
};

// Each case must end in kProtocolViolation, including those where the peer simply stops. The role
// under test knows only /a, and its own output is not examined.
void expect_violations(Role role, const std::vector<BadPeerCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto out = run_async(
        [&](auto ex) { return against_script(ex, role, core::from_hex(c.hex), c.then_eof, {"/a"}, 0); });
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->result.has_value()) << *out->result;
    EXPECT_EQ(out->result.error().code(), ErrorCode::kProtocolViolation) << out->result.error().text();
  }
}

TEST(Multistream, InitiatorRejectsMisbehavingResponder) {
  // A valid header takes the role past the first step, so cases that begin with it test the
  // handling of the message after it.
  const std::string header = core::to_hex(messages({kProtocolId}));
  // The length 8108 is 1 + 8 * 128 = 1025, one over the bound, and must be refused with no body
  // and no EOF. The truncated line announces five bytes but brings three, so only EOF can settle
  // it.
  expect_violations(Role::kInitiator,
                    {
                        {core::to_hex(messages({"/multistream/2.0.0"})), false, "other version"},
                        {header + core::to_hex(messages({"/other"})), false, "answer neither echo nor na"},
                        {header + core::to_hex(messages({kList})), false, "ls as an answer"},
                        {"03616263", false, "message without newline"},
                        {"00", false, "empty message"},
                        {"8108", false, "length over the bound"},
                        {"8000", false, "non-minimal length"},
                        {header + "0561620a", true, "truncated line, then EOF"},
                        {header + "04610a620a", false, "newline inside the message"},
                        {"", true, "EOF before the header"},
                    });
}

TEST(Multistream, ResponderRejectsMisbehavingInitiator) {
  const std::string header = core::to_hex(messages({kProtocolId}));
  // The first row adds a valid proposal after the wrong header, so a responder that ignored the
  // version would agree on /a and fail the test. In the truncated row, 0a announces ten bytes and
  // two arrive.
  expect_violations(Role::kResponder,
                    {
                        {core::to_hex(messages({"/multistream/2.0.0", "/a"})), false, "other version"},
                        {core::to_hex(messages({"/a"})), false, "proposal without header"},
                        {header + "03616263", false, "proposal without newline"},
                        {header + "00", false, "empty message"},
                        {header + "8108", false, "length over the bound"},
                        {header + "ffffffffffffffffff01", false, "ten-byte varint"},
                        {header + "0a2f61", true, "truncated proposal, then EOF"},
                        {header, true, "EOF after the header"},
                    });
}

TEST(Multistream, ResponderGivesUpAfterTooManyRejectedProposals) {
  struct Case {
    std::size_t rejected;
    bool agrees;
  };
  // One short of the bound still agrees; at the bound the responder stops.
  const Case cases[] = {{kMaxRejectedProposals - 1, true}, {kMaxRejectedProposals, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rejected);
    Bytes script = messages({kProtocolId});
    for (std::size_t i = 0; i < c.rejected; ++i) {
      // Unknown ids and list requests alternate, starting with /nope/0 and then a list request,
      // because both count towards the same bound.
      append_message(script, i % 2 == 0 ? "/nope/" + std::to_string(i) : std::string(kList));
    }
    // The script ends with a supported protocol in both cases, so the outcome depends only on how
    // many proposals came before it.
    append_message(script, "/a");
    auto out =
        run_async([&](auto ex) { return against_script(ex, Role::kResponder, script, false, {"/a"}, 0); });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->result.has_value(), c.agrees);
    if (!out->result) {
      EXPECT_EQ(out->result.error().code(), ErrorCode::kProtocolViolation);
      EXPECT_EQ(out->result.error().text(), "multistream: handle: too many rejected proposals");
    }
  }
}

}  // namespace
}  // namespace vrek::libp2p::multistream
