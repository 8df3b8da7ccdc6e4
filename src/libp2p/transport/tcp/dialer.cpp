// libp2p/transport/tcp/dialer.cpp: resolve (for DNS addresses), then connect to each result.
#include "libp2p/transport/tcp/dialer.hpp"

#include <asio/steady_timer.hpp>

#include "core/async.hpp"
#include "libp2p/transport/tcp/address.hpp"

namespace vrek::libp2p::transport::tcp {
namespace {

using core::ErrorCode;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// asio's resolver has no per-operation cancellation, so the lookup completes into shared
// state and the coroutine waits on a timer, which can lose a race against the context. An
// abandoned lookup finishes on asio's resolver thread and is dropped.
struct Lookup {
  // The timer is set to the far end of time, so it serves as a signal: a wait on it ends by
  // cancellation, not by expiry.
  explicit Lookup(asio::any_io_executor ex) : resolver(ex), done(ex, asio::steady_timer::time_point::max()) {}
  asio::ip::tcp::resolver resolver;
  asio::steady_timer done;
  bool finished = false;
  std::error_code ec;
  Endpoints endpoints;
};

// Turns a target into at least one endpoint or an error. An IP literal is parsed directly and
// needs no lookup; a DNS name goes through a shared Lookup.
asio::awaitable<Result<Endpoints>> resolve(DialTarget target) {
  auto executor = co_await asio::this_coro::executor;
  if (!target.is_dns) {
    std::error_code ec;
    auto address = asio::ip::make_address(target.host, ec);
    if (ec) co_return core::fail(ErrorCode::kInvalidArgument, "invalid ip address " + target.host);
    co_return Endpoints{asio::ip::tcp::endpoint(address, target.port)};
  }
  // The handler holds its own reference, so the state outlives this coroutine when the wait is
  // cancelled before the resolver answers.
  auto lookup = std::make_shared<Lookup>(executor);
  auto on_resolved = [lookup](const std::error_code& ec,
                              const asio::ip::tcp::resolver::results_type& results) {
    lookup->finished = true;
    lookup->ec = ec;
    for (const auto& entry : results) {
      asio::ip::tcp::endpoint ep = entry.endpoint();
      if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
        ep = asio::ip::tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()),
                                     ep.port());
      }
      lookup->endpoints.push_back(ep);
    }
    // This wakes only a wait that is already pending. The handler is not called from inside
    // async_resolve, so on a single-threaded executor the coroutine reaches its wait first.
    lookup->done.cancel();
  };
  std::string port = std::to_string(target.port);
  switch (target.family) {
    case AddressFamily::kAny:
      lookup->resolver.async_resolve(target.host, port, asio::ip::tcp::resolver::numeric_service,
                                     on_resolved);
      break;
    case AddressFamily::kIPv4:
      lookup->resolver.async_resolve(asio::ip::tcp::v4(), target.host, port,
                                     asio::ip::tcp::resolver::numeric_service, on_resolved);
      break;
    case AddressFamily::kIPv6:
      lookup->resolver.async_resolve(asio::ip::tcp::v6(), target.host, port,
                                     asio::ip::tcp::resolver::numeric_service, on_resolved);
      break;
  }
  co_await lookup->done.async_wait(core::use_tuple);
  // The handler's wake-up and an outside cancellation both end the wait with the same error code,
  // so the flag, not the wait's result, tells them apart.
  if (!lookup->finished) co_return core::fail(ErrorCode::kCancelled, "lookup " + target.host + ": cancelled");
  if (lookup->ec) {
    co_return core::fail(ErrorCode::kUnavailable, "lookup " + target.host + ": " + error_text(lookup->ec));
  }
  if (lookup->endpoints.empty())
    co_return core::fail(ErrorCode::kUnavailable, "lookup " + target.host + ": no such host");
  co_return std::move(lookup->endpoints);
}

// Tries the endpoints one after another and returns the first connection, or the error of the last
// attempt. All attempts share the one time limit set in dial(), so a slow first address leaves
// less time for the rest.
asio::awaitable<Result<std::shared_ptr<TcpStream>>> connect_any(DialTarget target) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoints = co_await resolve(target);
  if (!endpoints) co_return std::unexpected(std::move(endpoints).error());
  std::optional<Error> last;
  for (const asio::ip::tcp::endpoint& ep : *endpoints) {
    // Each attempt gets a fresh socket, which async_connect opens for the endpoint's own family; a
    // failed one is closed when it goes out of scope.
    asio::ip::tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(ep, core::use_tuple);
    if (!ec) co_return TcpStream::make(std::move(socket));
    ErrorCode code = ec == asio::error::operation_aborted ? ErrorCode::kCancelled : ErrorCode::kUnavailable;
    last = Error(code, "dial " + network_name(ep) + " " + endpoint_text(ep) + ": " + error_text(ec));
    // A cancellation concerns the whole dial, so the remaining endpoints are not tried.
    if (code == ErrorCode::kCancelled) break;
  }
  // The error is set here because resolve() reports an empty result as a failure, so the loop ran
  // at least once.
  co_return std::unexpected(*std::move(last));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TcpStream>>> dial(core::Context ctx, multiaddr::Multiaddr addr) {
  auto target = dial_target(addr);
  if (!target) co_return std::unexpected(std::move(target).error());
  auto conn = co_await core::with_timeout(ctx, kDialTimeout, connect_any(*target));
  // Timeouts and cancellations get the full multiaddress added; other errors pass through as they
  // are, since they already name the host or endpoint.
  if (!conn &&
      (conn.error().code() == ErrorCode::kDeadlineExceeded || conn.error().code() == ErrorCode::kCancelled)) {
    co_return std::unexpected(std::move(conn).error().wrap("dial " + addr.to_string()));
  }
  co_return conn;
}

}  // namespace vrek::libp2p::transport::tcp
