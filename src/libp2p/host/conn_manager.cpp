// libp2p/host/conn_manager.cpp: the trim policy and the protection marks.
#include "libp2p/host/conn_manager.hpp"

#include <algorithm>

namespace vrek::libp2p::host {

namespace {

// The trim classes, closed in this order.
enum class TrimClass { kUnidentified = 0, kIdle = 1, kNew = 2, kServing = 3 };

TrimClass trim_class(const ConnManagerConfig& config, const TrimCandidate& c,
                     std::chrono::steady_clock::time_point now) {
  // Tested before age, so an unidentified connection gets no grace period, however fresh it is.
  if (!c.identified) return TrimClass::kUnidentified;
  if (now - c.opened_at < config.grace_period) return TrimClass::kNew;
  return c.streams == 0 ? TrimClass::kIdle : TrimClass::kServing;
}

}  // namespace

std::vector<std::uint64_t> plan_trim(const ConnManagerConfig& config, const std::vector<TrimCandidate>& live,
                                     std::chrono::steady_clock::time_point now) {
  std::vector<std::uint64_t> out;
  // Exactly high_water connections is still within bounds; trimming starts at one more.
  if (live.size() <= config.high_water) return out;
  struct Ranked {
    TrimClass cls;
    const TrimCandidate* c;
  };
  // Each entry points into `live`, so sorting moves only a class and a pointer.
  std::vector<Ranked> candidates;
  candidates.reserve(live.size());
  for (const auto& c : live) {
    if (!c.is_protected) candidates.push_back({trim_class(config, c, now), &c});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Ranked& a, const Ranked& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    switch (a.cls) {
      case TrimClass::kUnidentified:
      case TrimClass::kIdle:
        return a.c->id < b.c->id;
      case TrimClass::kNew:
        return a.c->id > b.c->id;
      case TrimClass::kServing:
        if (a.c->streams != b.c->streams) return a.c->streams < b.c->streams;
        return a.c->id > b.c->id;
    }
    return false;
  });
  // Protected connections count towards the total but cannot be picked. With marks 160 and 192,
  // 193 live connections call for 33 closures; if 170 are protected, only the 23 candidates go.
  // The subtraction cannot wrap as long as low_water is no greater than high_water.
  const std::size_t closing = std::min(live.size() - config.low_water, candidates.size());
  out.reserve(closing);
  for (std::size_t i = 0; i < closing; ++i) out.push_back(candidates[i].c->id);
  return out;
}

void ConnManager::protect(const crypto::PeerId& peer, std::string tag) {
  protected_[peer].insert(std::move(tag));
}

// Drops the whole entry with its last tag, because is_protected() tests only whether the peer has
// an entry. An unknown peer gives false, an unknown tag changes nothing.
bool ConnManager::unprotect(const crypto::PeerId& peer, const std::string& tag) {
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  it->second.erase(tag);
  if (!it->second.empty()) return true;
  protected_.erase(it);
  return false;
}

std::size_t ConnManager::trim(const std::vector<std::shared_ptr<Connection>>& live) {
  if (live.size() <= config_.high_water) return 0;
  std::vector<TrimCandidate> candidates;
  candidates.reserve(live.size());
  // Maps the ids plan_trim() returns back to connections; the pointers refer to elements of
  // `live`, which must stay unchanged until the closing loop ends.
  std::unordered_map<std::uint64_t, const std::shared_ptr<Connection>*> by_id;
  by_id.reserve(live.size());
  for (const auto& c : live) {
    // Without an `identified_` callback every connection counts as unidentified.
    candidates.push_back(TrimCandidate{c->id(), c->opened_at(), c->stream_count(), is_protected(c->remote_peer()),
                                       identified_ && identified_(*c)});
    by_id.emplace(c->id(), &c);
  }
  const auto closing = plan_trim(config_, candidates, std::chrono::steady_clock::now());
  for (std::uint64_t id : closing) (*by_id.at(id))->close();
  return closing.size();
}

}  // namespace vrek::libp2p::host
