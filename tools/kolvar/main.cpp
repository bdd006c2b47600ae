// kolvar: serve one request on a share the way the host serves an SMB
// client, then close the connection.
//
// Exit status: 0 done, 1 the request (or connecting) failed, 2 the command
// line cannot be run. Every failure is one line on stderr.
#include <cstring>
#include <iostream>
#include <new>

#include <kolvar/debug.h>
#include <kolvar/error.hpp>

#include "commands.hpp"
#include "local_file.hpp"

using namespace kolvar::cli;

namespace {

void error_line(const Invocation &inv, const std::string &path, int err)
{
	std::cerr << "kolvar: " << inv.command << ": " << path << ": " << strerror(err) << "\n";
}

int run(const Invocation &inv)
{
	try {
		check_operands(inv);
	} catch (const UsageError &e) {
		std::cerr << "kolvar: " << inv.command << ": " << e.what() << "\n";
		return 2;
	}

	debuglevel_set_class(DBGC_ALL, inv.debug_level);
	debug_set_stderr();

	try {
		Share share(inv.config, inv.share);
		// The request's temporary context, as the host keeps one for every
		// request it serves; layers take scratch memory from it.
		Frame request;
		Context context {share, inv};
		find_command(inv.command)(context);
		return 0;
	} catch (const ActionFailed &e) {
		error_line(inv, e.path(), e.err());
	} catch (const UsageError &e) {
		std::cerr << "kolvar: " << inv.command << ": " << e.what() << "\n";
		return 2;
	} catch (const PathRefused &e) {
		std::cerr << "kolvar: " << inv.command << ": " << e.what() << "\n";
		return 2;
	} catch (const kolvar::Error &e) {
		std::cerr << "kolvar: " << e.what() << "\n";
	} catch (const std::bad_alloc &) {
		std::cerr << "kolvar: " << inv.command << ": " << strerror(ENOMEM) << "\n";
	} catch (const std::exception &e) {
		std::cerr << "kolvar: " << inv.command << ": " << e.what() << "\n";
	}
	return 1;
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
