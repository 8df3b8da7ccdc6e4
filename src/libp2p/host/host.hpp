// libp2p/host/host.hpp: the libp2p host. It composes its parts: the transports (io/transport.hpp),
// the upgrader, the swarm of upgraded connections (swarm.hpp), the dialer (dialer.hpp), the
// handler table (handler_table.hpp), the connection manager (conn_manager.hpp), the resource
// limits (resource_limits.hpp) and the peer store, and offers them as one facade.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.hpp"
#include "core/threading.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/host/conn_manager.hpp"
#include "libp2p/host/connection.hpp"
#include "libp2p/host/dialer.hpp"
#include "libp2p/host/handler_table.hpp"
#include "libp2p/host/peer_store.hpp"
#include "libp2p/host/resource_limits.hpp"
#include "libp2p/host/swarm.hpp"
#include "libp2p/host/upgrader.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/io/transport.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/muxer/yamux/session.hpp"

namespace vrek::libp2p::host {

using core::Context;
using crypto::PeerId;
using multiaddr::Multiaddr;

// Go's network.Connectedness values, in the same numbering.
enum class Connectedness { kNotConnected = 0, kConnected = 1, kCanConnect = 2, kCannotConnect = 3 };

// Protocol negotiation on a new stream (either side) must finish within this time.
inline constexpr std::chrono::seconds kNegotiationTimeout{10};
// A failed accept (out of file descriptors, ...) is retried after this pause.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

struct HostOptions {
  // The transports to dial and listen through, first match wins; empty means TCP alone.
  std::vector<std::shared_ptr<Transport>> transports;
  ConnManagerConfig conn_manager;
  // Scaled to this machine's memory and descriptor limit when the options are made.
  ResourceLimits limits = ResourceLimits::for_this_machine();
  // The whole upgrade of one connection (security and muxer negotiation included); each
  // inbound step also has its own, shorter limit (limits.*_timeout).
  std::chrono::steady_clock::duration upgrade_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration negotiation_timeout = kNegotiationTimeout;
  muxer::yamux::SessionConfig yamux;
  std::size_t max_peer_records = kDefaultMaxPeers;
  // Hears each refusal by a resource limit with its reason (for a debug log); called on the
  // io executor, possibly at a flood's rate, so it must be cheap. Empty: nothing is said.
  std::function<void(std::string_view reason)> on_limit;
};

// The host. Runs on the io executor given at creation: every member function must be
// called there, except id(), get_executor() and the functions of namespace `blocking`
// below, which other threads use. Owned through shared_ptr (its coroutines hold it);
// close() releases listeners, connections and pending work and is idempotent; destruction
// without close() happens only once nothing runs for it any more.
//
// The standard protocols are services on top of the host (they depend on it, not it on
// them); install them on the io executor right after creation. From a thread of the node:
//
//   auto host = Host::create(io.get_executor(), key, listen_addrs);        // or the error
//   blocking::call(*host, [h = *host](Host&) {
//     protocol::identify::Service::install(h);                             // /ipfs/id/1.0.0 + push
//     protocol::ping::install(*h);                                          // /ipfs/ping/1.0.0
//   });
//   blocking::peers(*host); blocking::connect(*host, ctx, peer, addrs); ...
//   blocking::close(*host);                                                 // then stop the io thread
//
// Inbound streams are negotiated with multistream-select against the registered protocols
// and handed to the protocol's handler; new_stream() negotiates outbound ones. Every
// connection is TCP -> "/noise" -> "/yamux/1.0.0". Accepting never waits: each inbound
// upgrade step has a short limit, and a connection beyond the pending-upgrade bounds (in
// all, per address) drops the least advanced pending one, the most stalled of them first.
// Connections, streams and buffered bytes are bounded by options.limits; the connection
// manager keeps the count between its marks and never closes a protected peer.
class Host : public std::enable_shared_from_this<Host> {
 public:
  // Construction token: use create().
  struct Private {
    explicit Private() = default;
  };

  // Opens the listeners (see transport::tcp::listen_all: addresses that fail are skipped;
  // none opening fails with "failed to listen on any addresses: [...]"; an empty list listens
  // nowhere) and starts accepting. May be called from any thread while the io executor runs
  // or before it does.
  //
  // `owner` is the Context of whoever owns the host (the node's): when it ends, the host
  // closes itself (on the io executor), and context() is done. Services take context() for
  // their own work instead of a background context.
  static Result<std::shared_ptr<Host>> create(Context owner, asio::any_io_executor executor,
                                              std::shared_ptr<const crypto::KeyPair> key,
                                              const std::vector<Multiaddr>& listen_addrs,
                                              HostOptions options = {});
  // As above with a background owner: the host lives until close().
  static Result<std::shared_ptr<Host>> create(asio::any_io_executor executor,
                                              std::shared_ptr<const crypto::KeyPair> key,
                                              const std::vector<Multiaddr>& listen_addrs,
                                              HostOptions options = {});

  Host(Context owner, asio::any_io_executor executor, std::shared_ptr<const crypto::KeyPair> key,
       HostOptions options, Private);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Any thread: immutable.
  const PeerId& id() const noexcept { return id_; }
  const crypto::KeyPair& key() const noexcept { return *key_; }
  asio::any_io_executor get_executor() const { return executor_; }
  // Any thread: done once the host is closed or its owner's Context ended. Bind the work of
  // services on this host to it (core::with_context), and children of it (WithCancel).
  const Context& context() const noexcept { return life_.ctx; }
  // Any thread: true on the thread that runs the io executor (when it is an io_context's).
  bool running_in_this_thread() const noexcept;

  // The bound listen addresses (wildcards kept, ports filled in).
  std::vector<Multiaddr> listen_addresses() const;
  // The dialable addresses: listen addresses with wildcards expanded to the interface
  // addresses. No relayed addresses. Empty after close().
  std::vector<Multiaddr> addresses() const;

  // Relayed addresses we are reachable at (a reservation's <relay>/p2p/<id>/p2p-circuit),
  // announced by identify beside addresses() but never part of it (so never in mDNS). Kept
  // in the order added, without duplicates.
  void add_relay_address(Multiaddr addr);
  void remove_relay_address(const Multiaddr& addr);
  const std::vector<Multiaddr>& relay_addresses() const noexcept { return relay_addrs_; }

  // Peers with at least one live connection, in no fixed order.
  std::vector<PeerId> peers() const;
  Connectedness connectedness(const PeerId& peer) const;
  std::vector<std::shared_ptr<Connection>> connections() const;
  std::vector<std::shared_ptr<Connection>> connections_to(const PeerId& peer) const;

  // Dials `peer` unless a live direct connection exists (with only relayed ones, a direct
  // dial is tried and its failure leaves the relayed connection in use): `addrs` (and addresses learnt
  // before) are recorded in the peer store and tried in order, the first that works wins. A peer whose Noise
  // identity differs from `peer` is refused. Concurrent connects to one peer share a dial. Errors:
  // InvalidArgument (dialing ourselves), NotFound (no dialable address), the last dial's error inside "failed
  // to dial <peer>: ...", Cancelled after close().
  asio::awaitable<Status> connect(Context ctx, PeerId peer, std::vector<Multiaddr> addrs);

  // Opens a stream to `peer` (connecting first with its known addresses if needed) and
  // negotiates the first of `protocols` the peer accepts. A direct connection is preferred
  // over a relayed one.
  asio::awaitable<Result<NegotiatedStream>> new_stream(Context ctx, PeerId peer,
                                                       std::vector<std::string> protocols);
  // The same on one given connection.
  asio::awaitable<Result<NegotiatedStream>> new_stream_on(Context ctx, std::shared_ptr<Connection> conn,
                                                          std::vector<std::string> protocols);

  // Upgrades `raw`, a stream that a relay carries to `remote`, as a new connection (Noise and
  // yamux as over TCP; we are the Noise initiator for kOutbound) and adds it marked relayed.
  // A remote whose Noise identity is not `remote` is refused (Unauthenticated). Bounded by
  // ctx, upgrade_timeout and the host's life; `raw` is closed on failure.
  asio::awaitable<Result<std::shared_ptr<Connection>>> add_relayed_connection(
      Context ctx, std::shared_ptr<Stream> raw, Direction direction, PeerId remote, Multiaddr local_address,
      Multiaddr remote_address);

  // Registers (or replaces) the handler of `protocol`; subscribers hear protocols_changed.
  void set_stream_handler(std::string protocol, StreamHandler handler);
  void remove_stream_handler(const std::string& protocol);
  // The registered protocol IDs, sorted.
  std::vector<std::string> protocols() const;

  SubscriptionId subscribe(Notifiee notifiee);
  void unsubscribe(SubscriptionId id);

  PeerStore& peer_store() noexcept { return peer_store_; }
  const PeerStore& peer_store() const noexcept { return peer_store_; }

  // Closes every connection to `peer`.
  void disconnect(const PeerId& peer);

  // Connection manager marks: a protected peer's connections are never trimmed. A service
  // uses a tag of its own; the peer stays protected while any tag remains.
  void protect(const PeerId& peer, std::string tag);
  void unprotect(const PeerId& peer, const std::string& tag);
  bool is_protected(const PeerId& peer) const { return conn_manager_.is_protected(peer); }

  // What the resource limits refused so far.
  const LimitCounters& limit_counters() const noexcept { return counters_; }
  // Bytes this host's transports carried so far (their sum). Safe to call from any thread.
  TrafficCounts traffic() const;
  const ResourceLimits& limits() const noexcept { return options_.limits; }

  // Stops listening, closes every connection and pending upgrade and dial, drops handlers
  // and subscriptions. Idempotent; never blocks.
  void close();
  bool is_closed() const noexcept { return closed_; }

  // For tests and benchmarks: inbound connections still being upgraded.
  std::size_t pending_inbound_upgrades() const noexcept { return pending_inbound_.size(); }

 private:
  void start_listeners(std::vector<std::shared_ptr<TransportListener>> listeners);
  asio::awaitable<void> accept_loop(std::shared_ptr<TransportListener> listener);
  asio::awaitable<void> upgrade_inbound_conn(std::uint64_t key, std::shared_ptr<RawConn> raw);
  asio::awaitable<Status> dial_address(Context ctx, PeerId peer, Multiaddr addr);
  std::shared_ptr<Transport> transport_for_dial(const Multiaddr& addr) const;
  std::shared_ptr<Connection> add_connection(Direction direction, std::shared_ptr<SecureConn> secure,
                                             std::shared_ptr<MuxedConn> muxer, Multiaddr local,
                                             Multiaddr remote, bool relayed = false);
  asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn);
  asio::awaitable<void> serve_stream(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> stream);
  void remove_connection(const std::shared_ptr<Connection>& conn);
  struct PendingUpgrade {
    std::shared_ptr<RawConn> raw;
    std::string source;                                // address_key of the remote
    std::chrono::steady_clock::time_point progressed;  // accepted, or last stage reached
    UpgradeStage stage = UpgradeStage::kAccepted;
  };
  // Makes room for one more pending upgrade from `source` (drops others as needed).
  void make_pending_room(const std::string& source);
  // Drops the least advanced pending upgrade, of those the one that has gone longest without
  // progress (from `source` only, when given): silent or stalled peers go before one in the
  // middle of its handshake, and a newcomer outlives the silent ones that came before it.
  bool drop_pending(const std::string* source);
  // True (and counted) when one more connection in `direction` (to `peer` when known, from
  // or to `remote`) would go over a connection limit.
  bool over_connection_limit(Direction direction, const PeerId* peer, const Multiaddr& remote);
  bool is_identified(const Connection& conn) const;
  // Counts one refusal in `counter` and tells options_.on_limit why.
  void refused(std::uint64_t& counter, const std::string& reason);
  // Spawns `task` on the executor; an exception that escapes is reported, never rethrown.
  void spawn(asio::awaitable<void> task);

  asio::any_io_executor executor_;
  std::shared_ptr<const crypto::KeyPair> key_;
  PeerId id_;
  HostOptions options_;
  core::CancellableContext life_;
  core::CancelRegistration owner_done_;  // closes the host when the owner's Context ends
  bool closed_ = false;

  std::vector<std::shared_ptr<TransportListener>> listeners_;
  std::vector<Multiaddr> relay_addrs_;
  // By arrival order.
  std::map<std::uint64_t, PendingUpgrade> pending_inbound_;
  std::uint64_t next_pending_ = 0;
  // Addresses whose silent pending upgrade was dropped, until when they are barred.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> barred_;
  LimitCounters counters_;

  Swarm swarm_;
  Dialer dialer_;
  std::unordered_set<PeerId> failed_dials_;
  HandlerTable handlers_;
  StreamLimiter stream_limiter_;
  PeerStore peer_store_;
  ConnManager conn_manager_;
  std::shared_ptr<muxer::yamux::BufferBudget> buffer_budget_;  // shared by every session
};

// Thread-safe wrappers for callers on other threads, over core::blocking (the one bridge into
// the io thread): each posts into the host's io executor and waits for the answer, bounded.
// Called on the io thread itself they run in place (connect, which would have to wait, fails
// instead). When the io_context has stopped (or stops before the call ran) they fail at once
// or at the bound instead of hanging; the posted work then never touches the caller's stack.
namespace blocking {

// How long a call from another thread waits for the io thread by default.
inline constexpr std::chrono::seconds kCallTimeout = core::blocking::kCallTimeout;

// Runs `fn(host)` on the io executor and returns its result as a Result (Status for a void
// `fn`). Errors: Unavailable "host: io thread is not running" when the io_context has
// stopped, DeadlineExceeded when `limit` passes before the call ran, Internal when `fn`
// threw. On the io thread it runs in place. A call that gave up never runs later, so `fn`
// may capture the caller's locals by reference; once `fn` has started, run() waits for it.
template <class F>
auto run(const std::shared_ptr<Host>& host, F fn, std::chrono::steady_clock::duration limit = kCallTimeout)
    -> Result<decltype(fn(*host))> {
  using R = decltype(fn(*host));
  Host& h = *host;
  // Wrapped once more, so that a Result that fn itself returns stays fn's own value.
  auto called = core::blocking::run(
      host->get_executor(),
      [&fn, &h]() -> Result<Result<R>> {
        if constexpr (std::is_void_v<R>) {
          fn(h);
          return Result<R>{};
        } else {
          return Result<R>(fn(h));
        }
      },
      core::Context::Background(), limit);
  if (!called) return std::unexpected(std::move(called).error().wrap("host"));
  return std::move(*called);
}

std::vector<Multiaddr> addresses(const std::shared_ptr<Host>& host);
std::vector<PeerId> peers(const std::shared_ptr<Host>& host);
Connectedness connectedness(const std::shared_ptr<Host>& host, const PeerId& peer);
Status connect(const std::shared_ptr<Host>& host, Context ctx, const PeerId& peer,
               std::vector<Multiaddr> addrs);
void close(const std::shared_ptr<Host>& host);
// close() with its outcome: an error when the io thread did not run it within `limit`.
Status close(const std::shared_ptr<Host>& host, std::chrono::steady_clock::duration limit);

// Runs `fn(host)` on the io executor and returns its result; for the few other calls a
// thread needs (set_stream_handler, subscribe, peer_store reads). Bounded as run(); when the
// call could not run (io_context stopped, kCallTimeout passed) the result is a
// value-initialised R (nothing for void). Prefer run() where the difference matters.
template <class F>
auto call(const std::shared_ptr<Host>& host, F fn) -> decltype(fn(*host)) {
  using R = decltype(fn(*host));
  auto r = run(host, std::move(fn));
  if constexpr (std::is_void_v<R>) {
    (void)r;
  } else {
    if (!r) return R{};
    return std::move(*r);
  }
}

}  // namespace blocking

}  // namespace vrek::libp2p::host
