// kolvar: serve one request on a share the way the host serves an SMB
// client, then close the connection (or many on one connection: shell).
//
// Exit status: 0 done, 1 the request failed (an error of the file system,
// a path refused, a configuration that cannot be read or a share that
// cannot be connected), 2 the command line cannot be run (unknown command
// or option, a missing operand, a malformed value). Every failure is one
// line on stderr. SIGINT, SIGTERM and SIGHUP end the program by that
// signal once what the request had begun is cleaned up.
#include <cstring>
#include <iostream>

#include "commands.hpp"
#include "interrupt.hpp"
#include "request.hpp"
#include "shell.hpp"

using namespace kolvar::cli;

namespace {

int run(const Invocation &inv)
{
	if (inv.command == "check")
		return reported(inv, [&] { return run_check(inv); });
	if (inv.command == "shell")
		return run_shell(inv);
	// A path that leaves the share is refused before any layer runs.
	int status = reported(inv, [&] {
		check_operands(inv);
		return 0;
	});
	if (status != 0)
		return status;

	quiet_debug_log();
	// Requests that write through a temporary clean it up first.
	for (const char *writer : {"put", "restore", "get", "diff"})
		if (inv.command == writer)
			catch_interrupts();
	try {
		return reported(inv, [&] {
			Share share(inv.config, inv.share, [&] { apply_logging(inv); });
			return serve(share, inv);
		});
	} catch (const Interrupted &e) {
		std::cerr << "kolvar: " << inv.command << ": interrupted by " << strsignal(e.signal())
			  << "\n";
		end_by_signal(e.signal());
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1)
		if (StandaloneCommand cmd = find_standalone_command(argv[1]))
			return cmd(argc - 1, argv + 1);
	Invocation inv;
	int status = parse_command_line(argc, argv, inv);
	if (status >= 0)
		return status;
	return run(inv);
}
