// libp2p/host/upgrader.cpp: the two negotiations and the two handshakes, in order.
#include "libp2p/host/upgrader.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <utility>

#include "core/async.hpp"
#include "libp2p/multistream/select.hpp"
#include "libp2p/security/noise/noise.hpp"

namespace vrek::libp2p::host {
namespace {

// The raw connection during security negotiation: tells once when the remote's first bytes
// arrive. multistream reads nothing past the negotiation, so the wrapper is dropped after it.
class FirstBytesWatch final : public Stream {
 public:
  // Borrows `inner`, which must outlive the wrapper and any operation started through it.
  FirstBytesWatch(Stream& inner, std::function<void()> on_first)
      : inner_(inner), on_first_(std::move(on_first)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    auto n = co_await inner_.read_some(buf);
    // Neither an error nor EOF (a count of 0) counts as first bytes. The exchange empties
    // on_first_ before the call, so later reads, or a read begun from inside the callback, cannot
    // fire it again.
    if (n && *n > 0 && on_first_) std::exchange(on_first_, nullptr)();
    co_return n;
  }
  asio::awaitable<Status> write(ByteSpan data) override { return inner_.write(data); }
  asio::awaitable<Status> close_write() override { return inner_.close_write(); }
  void close() override { inner_.close(); }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

 private:
  Stream& inner_;
  std::function<void()> on_first_;
};

using core::ErrorCode;

// Runs the dialer's steps with no time limit of its own and leaves `raw` open when a step fails;
// upgrade_outbound() supplies both the limit and the close. The `true` given to the handshake and
// to the session marks the dialing side, where upgrade_inbound() passes `false`.
asio::awaitable<Result<UpgradedConn>> outbound(std::shared_ptr<Stream> raw,
                                               std::shared_ptr<const crypto::KeyPair> local,
                                               std::optional<crypto::PeerId> expected_remote,
                                               muxer::yamux::SessionConfig config) {
  std::vector<std::string> security_ids{std::string(security::noise::kProtocolId)};
  auto security = co_await multistream::select_one(*raw, std::move(security_ids));
  if (!security) co_return std::unexpected(std::move(security).error().wrap("negotiate security"));
  auto secure = co_await security::noise::handshake(raw, local, true, expected_remote);
  if (!secure) co_return std::unexpected(std::move(secure).error());
  // Compares the identity the finished session reports with the one wanted, before anything is
  // negotiated over it. Without an expected peer, whichever identity the handshake yields is
  // accepted.
  if (expected_remote && (*secure)->remote_peer() != *expected_remote) {
    (*secure)->close();
    co_return core::fail(ErrorCode::kUnauthenticated, "peer id mismatch: expected " +
                                                          expected_remote->to_base58() + ", got " +
                                                          (*secure)->remote_peer().to_base58());
  }
  std::vector<std::string> muxer_ids{std::string(muxer::yamux::kProtocolId)};
  // Negotiates through the secure connection, not `raw`, so the choice of muxer travels encrypted.
  auto mux = co_await multistream::select_one(**secure, std::move(muxer_ids));
  if (!mux) {
    (*secure)->close();
    co_return std::unexpected(std::move(mux).error().wrap("negotiate muxer"));
  }
  std::shared_ptr<SecureConn> conn = *secure;
  co_return UpgradedConn{conn, muxer::yamux::make_session(conn, true, config)};
}

}  // namespace

asio::awaitable<Result<UpgradedConn>> upgrade_outbound(core::Context ctx, core::Clock::time_point deadline,
                                                       std::shared_ptr<Stream> raw,
                                                       std::shared_ptr<const crypto::KeyPair> local,
                                                       std::optional<crypto::PeerId> expected_remote,
                                                       muxer::yamux::SessionConfig config) {
  // `raw` is copied, not moved, because the failure path below still needs it. The coroutine does
  // not start until it is awaited inside the race.
  auto op = outbound(raw, std::move(local), std::move(expected_remote), config);
  auto r = co_await core::race(std::move(ctx), deadline, std::move(op));
  if (!r) {
    // Covers the failures that outbound() returns without closing, and the race ending through the
    // context or the deadline.
    raw->close();
    co_return std::unexpected(std::move(r).error().wrap("upgrade outbound connection"));
  }
  co_return r;
}

asio::awaitable<Result<UpgradedConn>> upgrade_inbound(core::Context ctx, core::Clock::time_point deadline,
                                                      std::shared_ptr<Stream> raw,
                                                      std::shared_ptr<const crypto::KeyPair> local,
                                                      muxer::yamux::SessionConfig config,
                                                      InboundStepLimits steps,
                                                      std::function<void(UpgradeStage)> on_stage) {
  // Takes the clock when a step starts, so time saved in one step is not added to the next. With
  // the default limits and a deadline 12 s away, a negotiation that takes 4 s leaves the handshake
  // min(12, 4 + 10) = 12, that is 8 s rather than 10.
  auto until = [deadline](core::Clock::duration limit) {
    return std::min(deadline, core::Clock::now() + limit);
  };
  // The shared exit for a failed step. It captures `raw` by reference, which holds because both
  // live in this coroutine's frame.
  auto failed = [&raw](Error e) -> Result<UpgradedConn> {
    raw->close();
    return std::unexpected(std::move(e).wrap("upgrade inbound connection"));
  };
  std::function<void()> spoke;
  // Wrapped only when on_stage is set: a lambda around an empty function would make `spoke` look
  // callable, and calling it would throw std::bad_function_call.
  if (on_stage) spoke = [on_stage] { on_stage(UpgradeStage::kSecurityNegotiation); };
  // Lives in this frame because the negotiation below reads through a reference to it. The
  // handshake goes back to `raw` itself.
  FirstBytesWatch watched(*raw, std::move(spoke));
  std::vector<std::string> security_ids{std::string(security::noise::kProtocolId)};
  auto negotiating = multistream::handle(watched, std::move(security_ids));
  // `ctx` is passed as an lvalue here and in the later races, since every step needs it again.
  auto security = co_await core::race(ctx, until(steps.security_negotiation), std::move(negotiating));
  if (!security) co_return failed(std::move(security).error().wrap("negotiate security"));

  // This stage and the next are reported before their step begins, unlike kSecurityNegotiation,
  // which waits for the remote's bytes. kAccepted is not reported from here.
  if (on_stage) on_stage(UpgradeStage::kSecurityHandshake);
  // A listener cannot know who is dialing, so no expected peer is given; the caller learns the
  // identity from the returned connection.
  auto handshaking = security::noise::handshake(raw, local, false, std::nullopt);
  auto secure = co_await core::race(ctx, until(steps.security_handshake), std::move(handshaking));
  if (!secure) co_return failed(std::move(secure).error());

  if (on_stage) on_stage(UpgradeStage::kMuxerNegotiation);
  std::vector<std::string> muxer_ids{std::string(muxer::yamux::kProtocolId)};
  auto selecting = multistream::handle(**secure, std::move(muxer_ids));
  auto mux = co_await core::race(ctx, until(steps.muxer_negotiation), std::move(selecting));
  if (!mux) {
    (*secure)->close();
    // The secure layer is closed first, then failed() closes `raw` beneath it. A second close of
    // `raw` does no harm, as Stream::close() is idempotent.
    co_return failed(std::move(mux).error().wrap("negotiate muxer"));
  }
  std::shared_ptr<SecureConn> conn = *secure;
  co_return UpgradedConn{conn, muxer::yamux::make_session(conn, false, config)};
}

}  // namespace vrek::libp2p::host
