// libp2p/host/host.hpp: the libp2p host: listeners, dialing, the swarm of upgraded
// connections, stream negotiation and dispatch, peer store, connection manager, limits.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/host/connection.hpp"
#include "libp2p/host/peer_store.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/muxer/yamux/session.hpp"
#include "libp2p/transport/tcp/listener.hpp"

namespace vrek::libp2p::host {

using core::Context;
using crypto::PeerId;
using multiaddr::Multiaddr;

// Go's network.Connectedness values, in the same numbering.
enum class Connectedness { kNotConnected = 0, kConnected = 1, kCanConnect = 2, kCannotConnect = 3 };

// A stream the remote opened, after multistream-select agreed on `protocol`.
struct IncomingStream {
  std::shared_ptr<Stream> stream;
  std::string protocol;
  std::shared_ptr<Connection> connection;  // connection->remote_peer() is who opened it
};

// A stream we opened, after multistream-select agreed on `protocol`.
struct NegotiatedStream {
  std::shared_ptr<Stream> stream;
  std::string protocol;
  std::shared_ptr<Connection> connection;
};

// Serves one inbound stream; runs on the io executor as its own coroutine, and owns the
// stream (close it or let it go when done). Handlers must not throw; an exception that
// escapes is caught and reported on standard error. Write handlers as plain functions or
// as non-coroutine lambdas that call one: [svc](IncomingStream s) { return svc->serve(std::move(s)); }.
using StreamHandler = std::function<asio::awaitable<void>(IncomingStream)>;

// Connection events, called on the io executor, synchronously, while the host's state is
// already updated: in `connected` the connection is listed, in `disconnected` it is not
// (so connectedness() tells whether other connections to the peer remain). Callbacks must
// not block; they may spawn coroutines. Empty members are skipped.
struct Notifiee {
  std::function<void(const std::shared_ptr<Connection>&)> connected;
  std::function<void(const std::shared_ptr<Connection>&)> disconnected;
  // The set of registered protocols changed (identify pushes it to connected peers).
  std::function<void()> protocols_changed;
};
using SubscriptionId = std::uint64_t;

// Keeps the number of connections between the marks: when more than high_water are open,
// connections older than the grace period are closed, fewest open streams then oldest first,
// until low_water remain.
struct ConnManagerConfig {
  std::size_t low_water = 160;
  std::size_t high_water = 192;
  std::chrono::steady_clock::duration grace_period = std::chrono::seconds(20);
};

struct ResourceLimits {
  // Inbound connections in the middle of their upgrade; further accepts wait for a slot.
  std::size_t max_pending_inbound_upgrades = 64;
  // Streams open at once on one connection; a remote's stream beyond it is reset.
  std::size_t max_streams_per_connection = 512;
  // Inbound streams still in protocol negotiation on one connection; beyond it they are reset.
  std::size_t max_negotiating_streams_per_connection = 64;
};

// Protocol negotiation on a new stream (either side) must finish within this time.
inline constexpr std::chrono::seconds kNegotiationTimeout{10};
// Dials to a peer's addresses start this far apart, in address order, and run side by side;
// the first connection made wins and the others are cancelled, so that one unreachable
// address (whose SYNs vanish) does not hold up the others for a whole dial time-out.
inline constexpr std::chrono::milliseconds kDialStagger{250};
// A failed accept (out of file descriptors, ...) is retried after this pause.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

struct HostOptions {
  ConnManagerConfig conn_manager;
  ResourceLimits limits;
  // The whole upgrade of one connection (security and muxer negotiation included); an inbound
  // peer that has not finished by then is cut, so a silent peer cannot hold a slot for long.
  std::chrono::steady_clock::duration upgrade_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration negotiation_timeout = kNegotiationTimeout;
  muxer::yamux::SessionConfig yamux;
  std::size_t max_peer_records = kDefaultMaxPeers;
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
// connection is TCP -> "/noise" -> "/yamux/1.0.0"; inbound upgrades are cut after
// upgrade_timeout and at most limits.max_pending_inbound_upgrades run at once.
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
  static Result<std::shared_ptr<Host>> create(asio::any_io_executor executor,
                                              std::shared_ptr<const crypto::KeyPair> key,
                                              const std::vector<Multiaddr>& listen_addrs,
                                              HostOptions options = {});

  Host(asio::any_io_executor executor, std::shared_ptr<const crypto::KeyPair> key, HostOptions options,
       Private);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Any thread: immutable.
  const PeerId& id() const noexcept { return id_; }
  const crypto::KeyPair& key() const noexcept { return *key_; }
  asio::any_io_executor get_executor() const { return executor_; }
  // Any thread: true on the thread that runs the io executor (when it is an io_context's).
  bool running_in_this_thread() const noexcept;

  // The bound listen addresses (wildcards kept, ports filled in).
  std::vector<Multiaddr> listen_addresses() const;
  // The dialable addresses: listen addresses with wildcards expanded to the interface
  // addresses. No relayed addresses. Empty after close().
  std::vector<Multiaddr> addresses() const;

  // Peers with at least one live connection, in no fixed order.
  std::vector<PeerId> peers() const;
  Connectedness connectedness(const PeerId& peer) const;
  std::vector<std::shared_ptr<Connection>> connections() const;
  std::vector<std::shared_ptr<Connection>> connections_to(const PeerId& peer) const;

  // Dials `peer` unless a live connection exists: `addrs` (and addresses learnt before) are
  // recorded in the peer store and tried in order, the first that works wins. A peer whose
  // Noise identity differs from `peer` is refused. Concurrent connects to one peer share a
  // dial. Errors: InvalidArgument (dialing ourselves), NotFound (no dialable address), the
  // last dial's error inside "failed to dial <peer>: ...", Cancelled after close().
  asio::awaitable<Status> connect(Context ctx, PeerId peer, std::vector<Multiaddr> addrs);

  // Opens a stream to `peer` (connecting first with its known addresses if needed) and
  // negotiates the first of `protocols` the peer accepts.
  asio::awaitable<Result<NegotiatedStream>> new_stream(Context ctx, PeerId peer,
                                                       std::vector<std::string> protocols);
  // The same on one given connection.
  asio::awaitable<Result<NegotiatedStream>> new_stream_on(Context ctx, std::shared_ptr<Connection> conn,
                                                          std::vector<std::string> protocols);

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

  // Stops listening, closes every connection and pending upgrade and dial, drops handlers
  // and subscriptions. Idempotent; never blocks.
  void close();
  bool is_closed() const noexcept { return closed_; }

  // For tests and benchmarks: inbound connections still being upgraded.
  std::size_t pending_inbound_upgrades() const noexcept { return pending_inbound_.size(); }

 private:
  struct PendingDial;
  struct DialRace;

  void start_listeners(std::vector<std::shared_ptr<transport::tcp::Listener>> listeners);
  asio::awaitable<void> accept_loop(std::shared_ptr<transport::tcp::Listener> listener);
  asio::awaitable<void> upgrade_inbound_conn(std::shared_ptr<transport::tcp::TcpStream> raw);
  asio::awaitable<Status> dial_peer(Context ctx, PeerId peer);
  asio::awaitable<void> dial_attempt(std::shared_ptr<DialRace> race, PeerId peer, Multiaddr addr,
                                     std::chrono::steady_clock::duration delay);
  asio::awaitable<Result<std::shared_ptr<Connection>>> dial_address(Context ctx, PeerId peer, Multiaddr addr);
  std::shared_ptr<Connection> add_connection(Direction direction, std::shared_ptr<SecureConn> secure,
                                             std::shared_ptr<MuxedConn> muxer, Multiaddr local,
                                             Multiaddr remote);
  asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn);
  asio::awaitable<void> serve_stream(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> stream);
  void remove_connection(const std::shared_ptr<Connection>& conn);
  std::shared_ptr<Connection> best_connection(const PeerId& peer) const;
  void trim_connections();
  void schedule_trim(std::chrono::steady_clock::time_point at);
  void notify_protocols_changed();
  // Spawns `task` on the executor; an exception that escapes is reported, never rethrown.
  void spawn(asio::awaitable<void> task);

  asio::any_io_executor executor_;
  std::shared_ptr<const crypto::KeyPair> key_;
  PeerId id_;
  HostOptions options_;
  core::CancellableContext life_;
  bool closed_ = false;

  std::vector<std::shared_ptr<transport::tcp::Listener>> listeners_;
  std::unordered_set<std::shared_ptr<transport::tcp::TcpStream>> pending_inbound_;
  asio::steady_timer upgrade_slot_freed_;  // cancelled when a pending upgrade ends

  std::unordered_map<PeerId, std::vector<std::shared_ptr<Connection>>> conns_;
  std::uint64_t next_conn_id_ = 1;
  std::unordered_map<std::uint64_t, std::size_t>
      negotiating_;  // connection id -> inbound streams in negotiation
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> dials_;
  std::unordered_set<PeerId> failed_dials_;

  std::map<std::string, StreamHandler, std::less<>> handlers_;
  std::map<SubscriptionId, Notifiee> notifiees_;
  SubscriptionId next_subscription_ = 1;

  PeerStore peer_store_;
  asio::steady_timer trim_timer_;
  bool trim_scheduled_ = false;
};

// Thread-safe wrappers for callers on other threads: each posts into the host's io
// executor and waits for the answer. The io executor must be running. Called on the io
// thread itself they run in place (connect, which would have to wait, fails instead).
namespace blocking {

std::vector<Multiaddr> addresses(const std::shared_ptr<Host>& host);
std::vector<PeerId> peers(const std::shared_ptr<Host>& host);
Connectedness connectedness(const std::shared_ptr<Host>& host, const PeerId& peer);
Status connect(const std::shared_ptr<Host>& host, Context ctx, const PeerId& peer,
               std::vector<Multiaddr> addrs);
void close(const std::shared_ptr<Host>& host);

// Runs `fn(host)` on the io executor and returns its result; for the few other calls a
// thread needs (set_stream_handler, subscribe, peer_store reads).
template <class F>
auto call(const std::shared_ptr<Host>& host, F fn) -> decltype(fn(*host)) {
  using R = decltype(fn(*host));
  if (host->running_in_this_thread()) return fn(*host);
  std::packaged_task<R()> task([&] { return fn(*host); });
  std::future<R> result = task.get_future();
  asio::post(host->get_executor(), [&task] { task(); });
  return result.get();
}

}  // namespace blocking

}  // namespace vrek::libp2p::host
