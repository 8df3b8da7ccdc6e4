// libp2p/protocol/identify/service.hpp: identify and identify push on a host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/context.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/identify/wire.hpp"

namespace vrek::libp2p::protocol::identify {

// A whole identify exchange (open, negotiate, read to EOF) must finish within this time.
inline constexpr std::chrono::seconds kIdentifyTimeout{30};
// A push is one short message the peer sends unasked: reading it gets less time.
inline constexpr std::chrono::seconds kPushTimeout{10};
// Pushes read at once from one connection; a further push stream is reset (js-libp2p takes
// one at a time). A peer cannot hold more than this many stream buffers and timers here.
inline constexpr std::size_t kMaxPushesPerConnection = 2;

struct ServiceOptions {
  std::string agent_version = std::string(kAgentVersion);
  std::string protocol_version = std::string(kProtocolVersion);
  std::chrono::steady_clock::duration timeout = kIdentifyTimeout;
  std::chrono::steady_clock::duration push_timeout = kPushTimeout;
  // Called on the io executor after a peer's identify answer was stored (not for pushes).
  std::function<void(const std::shared_ptr<host::Connection>&)> on_identified;
};

// Answers "/ipfs/id/1.0.0" with our public key, listen addresses, the remote's observed
// address, our protocols and versions; asks every new connection's peer the same and stores
// its answer in the peer store (after checking that its key is the connection's identity);
// takes pushed updates on "/ipfs/id/push/1.0.0" (kMaxPushesPerConnection at a time) and pushes
// ours when our protocol set changes. What a peer announced is let go once its last connection
// closed: the service has the peer store forget it after the store's disconnected_ttl.
// Runs on the host's io executor; kept alive by the host's handlers and subscription until
// the host closes (it holds the host only weakly).
class Service : public std::enable_shared_from_this<Service> {
 public:
  struct Private {
    explicit Private() = default;
  };

  // Call on the io executor.
  static std::shared_ptr<Service> install(const std::shared_ptr<host::Host>& host,
                                          ServiceOptions options = {});

  Service(std::weak_ptr<host::Host> host, ServiceOptions options, Private);

  // The message we send on `conn`.
  Message local_message(const host::Connection& conn) const;

  // Asks the peer of `conn` and stores its answer. Errors: the stream's, ProtocolViolation
  // for a malformed answer or a key that is not the peer's.
  asio::awaitable<Status> identify(core::Context ctx, std::shared_ptr<host::Connection> conn);

  // Checks `message` against the connection's identity and stores it. A push may leave
  // fields out; absent fields keep what the store holds.
  Status consume(const host::Connection& conn, const Message& message, bool is_push);

 private:
  asio::awaitable<void> answer(host::IncomingStream in);
  asio::awaitable<void> receive_push(host::IncomingStream in);
  asio::awaitable<void> identify_new(std::shared_ptr<host::Connection> conn);
  asio::awaitable<Result<Message>> exchange(core::Context ctx, std::shared_ptr<host::Connection> conn);
  asio::awaitable<void> push(std::shared_ptr<host::Connection> conn);
  asio::awaitable<Status> send_push(std::shared_ptr<host::Connection> conn);
  void schedule_push();
  void peer_left(const host::Connection& conn);
  asio::awaitable<void> sweep_peer_store();
  void spawn(asio::awaitable<void> task);

  std::weak_ptr<host::Host> host_;
  ServiceOptions options_;
  bool push_scheduled_ = false;
  bool sweeping_ = false;
  std::unordered_map<std::uint64_t, std::size_t> pushes_;  // by connection id: pushes being read
};

}  // namespace vrek::libp2p::protocol::identify
