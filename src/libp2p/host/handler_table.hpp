// libp2p/host/handler_table.hpp: the stream handlers by protocol ID, and the stream records
// handed to them.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/host/connection.hpp"
#include "libp2p/io/stream.hpp"

namespace vrek::libp2p::host {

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

// Protocol ID -> handler, kept sorted. Runs on the io executor.
class HandlerTable {
 public:
  // Registers or replaces.
  void set(std::string protocol, StreamHandler handler);
  // True when a handler was there.
  bool remove(const std::string& protocol);
  // A copy: the table may change while the handler runs.
  std::optional<StreamHandler> find(std::string_view protocol) const;
  // The registered IDs, sorted.
  std::vector<std::string> protocols() const;
  void clear() { handlers_.clear(); }

 private:
  std::map<std::string, StreamHandler, std::less<>> handlers_;
};

}  // namespace vrek::libp2p::host
