// runtime/mesh.hpp: the start-up steps that put the node on the mesh: discovery, then
// messaging; each is fatal when it fails and registers its close when it succeeds.
#pragma once

#include <memory>

#include "core/context.hpp"
#include "discovery/mdns.hpp"
#include "p2p/node.hpp"
#include "runtime/startup.hpp"

namespace vrek::runtime {

inline constexpr std::string_view kServiceTag = "vrek-peer-discovery";

// mDNS discovery under the fixed service tag (the configured one is not consulted).
// Fatal: "Failed to create mDNS discovery: %v".
std::shared_ptr<discovery::MDNSDiscovery> bring_up_discovery(const core::Context& root, const p2p::Node& node,
                                                             ShutdownList& shutdown);

}  // namespace vrek::runtime
