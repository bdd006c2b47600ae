// kolvar's shell: many commands on one connection to a share, typed on a
// terminal (line editing, history, completion), given with -c "cmd; cmd"
// or read from stdin.
#pragma once

#include "invocation.hpp"

namespace kolvar::cli {

// Serve inv's share until exit, quit or the end of the input. Returns 0,
// or the status of the last command that failed (1 or 2); with
// --stop-on-error the first one's, at once. A command's failure prints its
// line and the shell goes on. Ctrl-C at a terminal ends the running
// command (its temporaries removed), not the shell; elsewhere, and for
// SIGTERM and SIGHUP, the shell ends by the signal once the command is
// unwound.
int run_shell(const Invocation &inv);

} // namespace kolvar::cli
