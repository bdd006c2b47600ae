#include "request.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>

#include <kolvar/debug.h>
#include <kolvar/error.hpp>
#include <kolvar/log_capture.hpp>
#include <kolvar/logging.hpp>

#include "commands.hpp"
#include "interrupt.hpp"
#include "names.hpp"

namespace kolvar::cli {
namespace {

// With no debug log asked for, the layers' error records are kept back
// rather than printed: most say again what the error line says. A request
// that fails for want of an answer from below (ETIMEDOUT) shows them, as
// they name the share and the daemon that did not answer.
kolvar::log::Capture *held_errors = nullptr;

void show_held_errors()
{
	if (held_errors == nullptr)
		return;
	for (const auto &r : held_errors->records()) {
		std::string text = r.text;
		// Error records begin with their function's name: not the user's.
		if (const std::string fn = r.function + ": "; text.rfind(fn, 0) == 0)
			text.erase(0, fn.size());
		while (!text.empty() && text.back() == '\n')
			text.pop_back();
		if (r.level == 0 && !text.empty())
			std::cerr << "kolvar: " << shown_name(text) << "\n";
	}
	held_errors->clear();
}

void error_line(const Invocation &inv, const ActionFailed &e)
{
	if (e.err() == ETIMEDOUT)
		show_held_errors();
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
	if (debuglevel_get_class(DBGC_ALL) < 0 && held_errors == nullptr) {
		static kolvar::log::Capture held;
		held_errors = &held;
		debuglevel_set_class(DBGC_ALL, 0);
	}
}

void quiet_debug_log()
{
	debuglevel_set_class(DBGC_ALL, -1);
	debug_set_stderr();
}

int reported(const Invocation &inv, const std::function<int()> &body)
{
	if (held_errors != nullptr)
		held_errors->clear(); // what an earlier request of the shell left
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
		// A connection the cluster did not answer (the error names no errno).
		if (std::strstr(e.what(), strerror(ETIMEDOUT)) != nullptr)
			show_held_errors();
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
