#include "request.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>

#include <kolvar/debug.h>
#include <kolvar/error.hpp>
#include <kolvar/logging.hpp>

#include "commands.hpp"
#include "interrupt.hpp"
#include "names.hpp"

namespace kolvar::cli {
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

} // namespace

void apply_logging(const Invocation &inv)
{
	kolvar::log::apply_options();
	if (inv.debug_level >= 0)
		kolvar::log::apply_levels(std::to_string(inv.debug_level));
}

void quiet_debug_log()
{
	debuglevel_set_class(DBGC_ALL, -1);
	debug_set_stderr();
}

int reported(const Invocation &inv, const std::function<int()> &body)
{
	try {
		return body();
	} catch (const Interrupted &) {
		throw;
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

int serve(Share &share, const Invocation &inv)
{
	check_operands(inv);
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
}

} // namespace kolvar::cli
