// What the command line asks for, after parsing and before anything runs.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kolvar::cli {

// A command line the program cannot run: exit status 2.
class UsageError : public std::runtime_error {
public:
	explicit UsageError(const std::string &why) : std::runtime_error(why) {}
};

struct Invocation {
	std::string config;
	std::string share;
	int debug_level = -1;              // -1: no log output at all
	std::string at;                    // --at TOKEN, empty when not given
	std::string command;               // "versions", "snapshot create", ...
	std::vector<std::string> operands; // in the order the command's usage lists them
	bool json = false;
	bool count = false;
	bool long_list = false;
	bool symbolic = false;
	bool changed = false;              // versions' options
	bool utc = false;
	bool oldest_first = false;
	std::string to;                    // restore --to PATH
	bool dry_run = false;              // restore's options
	bool no_clobber = false;
	bool backup = false;
	bool remove_extra = false;         // --delete
	bool verbose = false;
	bool sync = false;
	std::string batch;                 // shell -c COMMANDS
	bool batch_given = false;
	bool stop_on_error = false;        // shell --stop-on-error

	// Operand i, or def when the optional operand was left out.
	const std::string &operand(std::size_t i, const std::string &def = empty()) const
	{
		return i < operands.size() ? operands[i] : def;
	}

private:
	static const std::string &empty()
	{
		static const std::string none;
		return none;
	}
};

// Parse the command line into inv. Returns -1 to go on, or the exit status
// after printing help (0) or a usage error (2).
int parse_command_line(int argc, char **argv, Invocation &inv);

// Parse one command typed to the shell (its words, without the share and
// without -s or -d, which the shell was given) into inv, by the same rules.
// Returns -1 to go on, or the status after printing help (0) or a usage
// error (2).
int parse_shell_command(const std::vector<std::string> &words, Invocation &inv);

// The shell's help: every command, or the one named by topic ("ls",
// "snapshot create").
std::string shell_help(const std::vector<std::string> &topic);

} // namespace kolvar::cli
