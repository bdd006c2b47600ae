// The network interfaces clients may open further channels on: those the
// daemon listens on, for FSCTL_QUERY_NETWORK_INTERFACE_INFO.
#pragma once

#include <vector>

#include <smb/codec_query.hpp>

#include "options.hpp"

namespace kolvard {

// The interface holding the "smb listen" address (loopback included when
// bound there); for 0.0.0.0 every interface that is up with an IPv4
// address, loopback left out (a client's own loopback is not the server).
std::vector<smb::NetworkInterface> listening_interfaces(const ServerOptions &o);

} // namespace kolvard
