// kolvar: serve one request on a share the way the host serves an SMB
// client, then close the connection.
//
// Exit status: 0 done, 1 the request failed (an error of the file system,
// a path refused, a configuration that cannot be read or a share that
// cannot be connected), 2 the command line cannot be run (unknown command
// or option, a missing operand, a malformed value). Every failure is one
// line on stderr. SIGINT, SIGTERM and SIGHUP end the program by that
// signal once what the request had begun is cleaned up.
#include <cstring>
#include <iostream>
#include <new>

#include <kolvar/debug.h>
#include <kolvar/error.hpp>
#include <kolvar/logging.hpp>

#include "commands.hpp"
#include "interrupt.hpp"
#include "local_file.hpp"
#include "names.hpp"

using namespace kolvar::cli;

namespace {

void error_line(const Invocation &inv, const ActionFailed &e)
{
	std::cerr << "kolvar: " << inv.command << ": " << shown_name(e.path()) << ": "
		  << (e.reason().empty() ? strerror(e.err()) : e.reason()) << "\n";
}

void message_line(const Invocation &inv, const std::string &text)
{
	std::cerr << "kolvar: " << inv.command << ": " << shown_name(text) << "\n";
}

// The log goes where the configuration says; -d LEVEL, given, wins over
// the configured level for every class.
void apply_logging(const Invocation &inv)
{
	kolvar::log::apply_options();
	if (inv.debug_level >= 0)
		kolvar::log::apply_levels(std::to_string(inv.debug_level));
}

int run(const Invocation &inv)
{
	if (inv.command == "check") {
		try {
			return run_check(inv);
		} catch (const kolvar::Error &e) {
			std::cerr << "kolvar: " << shown_name(e.what()) << "\n";
			return 1;
		}
	}
	try {
		check_operands(inv);
	} catch (const UsageError &e) {
		message_line(inv, e.what());
		return 2;
	} catch (const PathRefused &e) {
		message_line(inv, e.what());
		return 1;
	}

	// Without -d and without "log level" only refusals and failures of the
	// layers (level 0) would show; the one error line says what failed.
	debuglevel_set_class(DBGC_ALL, -1);
	debug_set_stderr();
	// Requests that write through a temporary clean it up first.
	for (const char *writer : {"put", "restore", "get", "diff"})
		if (inv.command == writer)
			catch_interrupts();

	try {
		Share share(inv.config, inv.share, [&] { apply_logging(inv); });
		// The request's temporary context, as the host keeps one for every
		// request it serves; layers take scratch memory from it.
		Frame request;
		std::string line = inv.command;
		for (const auto &op : inv.operands)
			line += " " + op;
		DBG_PLAIN(1, "kolvar: request: %s%s%s\n", shown_name(line).c_str(),
			  inv.at.empty() ? "" : " --at ", inv.at.c_str());
		Context context {share, inv};
		find_command(inv.command)(context);
		return context.status;
	} catch (const Interrupted &e) {
		message_line(inv, std::string("interrupted by ") + strsignal(e.signal()));
		end_by_signal(e.signal());
	} catch (const ActionFailed &e) {
		error_line(inv, e);
	} catch (const UsageError &e) {
		message_line(inv, e.what());
		return 2;
	} catch (const PathRefused &e) {
		message_line(inv, e.what());
	} catch (const kolvar::Error &e) {
		std::cerr << "kolvar: " << shown_name(e.what()) << "\n";
	} catch (const std::bad_alloc &) {
		std::cerr << "kolvar: " << inv.command << ": " << strerror(ENOMEM) << "\n";
	} catch (const std::exception &e) {
		message_line(inv, e.what());
	}
	return 1;
}

} // namespace

int main(int argc, char **argv)
{
	Invocation inv;
	int status = parse_command_line(argc, argv, inv);
	if (status >= 0)
		return status;
	return run(inv);
}
