// The listening socket and the connections it accepts, one thread each,
// within the connection limit; shutdown and reload on signals.
#pragma once

#include <memory>
#include <string>

#include "client.hpp"

namespace kolvard {

// The context connections use from their next message on.
std::shared_ptr<const ServerContext> current_context();

// Load the configuration file, its log options, the server options and the
// credentials; throws kolvar::Error or smb::CredentialsError.
std::shared_ptr<const ServerContext> load_context(const std::string &config,
						  const std::array<uint8_t, 16> &guid);

// Bind, then serve until SIGTERM or SIGINT; SIGHUP reloads config. The
// signals must be blocked in every thread before this is called. Returns
// the process's exit status.
int serve(const std::string &config, std::shared_ptr<const ServerContext> ctx, bool foreground);

} // namespace kolvard
