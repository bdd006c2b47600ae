// One request, from a parsed command line to its exit status: the same for
// a single run of kolvar and for each command of its shell.
#pragma once

#include <functional>

#include "invocation.hpp"
#include "share.hpp"

namespace kolvar::cli {

// Run body, turning what it throws into the one error line on stderr
// ("kolvar: CMD: ...") and the exit status (1 failed, 2 a command line that
// cannot be run). Interrupted passes through: the caller decides whether a
// signal ends the program or only the request.
int reported(const Invocation &inv, const std::function<int()> &body);

// The operands checked, the request logged, the command run on an open
// share. Returns its status; throws what the command throws.
int serve(Share &share, const Invocation &inv);

// The configuration's logging applied, with -d LEVEL, given, in place of
// the configured level.
void apply_logging(const Invocation &inv);

// Without -d and without "log level" only refusals and failures of the
// layers (level 0) show.
void quiet_debug_log();

} // namespace kolvar::cli
