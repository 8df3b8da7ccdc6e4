// libp2p/host/handler_table.cpp: the handler map.
#include "libp2p/host/handler_table.hpp"

namespace vrek::libp2p::host {

// Maps each protocol ID to one handler; a lookup hands out its own copy, so replacing or removing
// an entry leaves a running handler untouched.
void HandlerTable::set(std::string protocol, StreamHandler handler) {
  handlers_.insert_or_assign(std::move(protocol), std::move(handler));
}

bool HandlerTable::remove(const std::string& protocol) { return handlers_.erase(protocol) > 0; }

std::optional<StreamHandler> HandlerTable::find(std::string_view protocol) const {
  // The map's std::less<> lets a string_view be looked up without building a string.
  auto it = handlers_.find(protocol);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HandlerTable::protocols() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

}  // namespace vrek::libp2p::host
