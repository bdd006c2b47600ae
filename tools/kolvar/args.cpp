// The command line, described once with CLI11: global options, the share,
// and one subcommand per request with its operands.
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>
#include <iostream>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "invocation.hpp"

namespace kolvar::cli {
namespace {

// Turns the words of a command line, or of one shell command, into an Invocation. Parser first
// scans the words to pick the command to describe in full, then registers the commands with CLI11,
// answers a request for one command's help, and only then parses. CLI11 writes options straight
// into the Invocation, while operands land in Operand records and are copied over in order after a
// successful parse. The three functions at the end build a new Parser for each call, because its
// records only ever grow.
struct Operand {
	CLI::App *command;
	// CLI11 writes the parsed word here through a reference taken at registration, so the record
	// must not move or die before the parse ends.
	std::string value;
	// Its count() tells an operand that was left out from one given as an empty word.
	CLI::Option *option = nullptr;
};

// A command line of the program, or one command typed to its shell: the
// same commands and options, without the share and the options that hold
// for the whole shell (-s, -d).
enum class Mode { program, shell };

// Good for one use. Options are bound to fields of inv, which must outlive the parser.
class Parser {
public:
	Parser(Invocation &inv, Mode mode) : inv_(inv), mode_(mode) {}

	int run(int argc, char **argv);
	std::string help(const std::vector<std::string> &topic);

private:
	CLI::App *command(CLI::App &parent, const char *name, const char *help);
	bool full(const CLI::App *cmd) const;
	void choose(int argc, char **argv);
	void operand(CLI::App *cmd, const char *name, const std::string &help, bool required = true);
	void describe(CLI::App &app);
	void collect(CLI::App *cmd, const std::string &name);
	std::optional<std::string> command_help(CLI::App &app, int argc, char **argv);

	Invocation &inv_;
	Mode mode_;
	// The one top-level command whose options and operands are described
	// (every one's name and summary always are): "" none, "*" all.
	std::string chosen_ = "*";
	// Stays null in shell mode and whenever shell is not the command described in full, so test it
	// before use.
	CLI::Option *batch_ = nullptr;
	std::deque<Operand> operands_; // deque: options keep pointers to values
};

// Fallthrough hands options the command does not know to its parent, so --at is accepted after the
// command name as well as before it. Nested commands need it too, to pass such options up level by
// level.
CLI::App *Parser::command(CLI::App &parent, const char *name, const char *help)
{
	CLI::App *cmd = parent.add_subcommand(name, help);
	cmd->fallthrough();
	return cmd;
}

bool Parser::full(const CLI::App *cmd) const
{
	return chosen_ == "*" || cmd->get_name() == chosen_;
}

// Describing all of the commands costs more than a short request itself:
// only the command the line names is described in full. It is the first
// word that is a command's name and not the value of a global option, as
// CLI11 takes it; --help-all describes every command.
void Parser::choose(int argc, char **argv)
{
	// If no command is found this stays empty, and every command is registered with its name and
	// summary alone.
	chosen_.clear();
	for (int i = 1; i < argc; i++) {
		std::string_view arg = argv[i];
		// May come after the command name, which is why the loop runs on once a command has been
		// chosen.
		if (arg == "--help-all") {
			chosen_ = "*";
			return;
		}
		// The next word is this option's value and must not be taken for a command: in "-s stat
		// docs ls" the chosen command is ls. A joined form such as --at=latest is a single word
		// and needs no skip. In "ln -s TARGET LINK" the target is skipped as well, but ln has been
		// chosen by then.
		if (arg == "-s" || arg == "--config" || arg == "-d" || arg == "--debug" || arg == "--at") {
			i++;
			continue;
		}
		if (chosen_.empty() && (find_command(arg) != nullptr || arg == "snapshot" ||
					arg == "check" || (mode_ == Mode::program && arg == "shell")))
			chosen_ = arg;
	}
}

// Registers a positional argument. CLI11 fills positionals in the order they were added, so the
// order of these calls is both the command's syntax and the order of inv_.operands; optional
// operands therefore go last.
void Parser::operand(CLI::App *cmd, const char *name, const std::string &help, bool required)
{
	Operand &op = operands_.emplace_back(Operand {cmd, {}});
	op.option = cmd->add_option(name, op.value, help);
	if (required)
		op.option->required();
}

// Needs chosen_ to be settled, since full() reads it for each command. Several commands bind the
// same field, such as json or long_list, which works because one line runs one command.
void Parser::describe(CLI::App &app)
{
	if (mode_ == Mode::program) {
		app.add_option("-s,--config", inv_.config,
			       "smb.conf-style configuration file (default: $KOLVAR_CONFIG, else "
			       KOLVAR_DEFAULT_CONFIG ")");
		app.set_version_flag("--version", "kolvar " KOLVAR_VERSION);
		// Not marked as required, because check works without a share; run() insists on it for the
		// other commands.
		app.add_option("share", inv_.share,
			       "share section of the configuration (check: only that share)");
		app.add_option("-d,--debug", inv_.debug_level,
			       "debug log up to LEVEL, in place of the configured \"log level\" (to "
			       "stderr or the configured \"log file\"): 0 failures and refusals, 1 the "
			       "request and the connection, 3 each object kolvar opens, lists or "
			       "examines, 5 the layers' notices, 10 every trace of the module");
	}
	app.add_option("--at", inv_.at,
		       "previous version to use: @GMT-YYYY.MM.DD-HH.MM.SS (UTC), a snapshot name, "
		       "latest, latest~N (N versions before the latest), or a local time "
		       "YYYY-MM-DD[ HH:MM[:SS]] (the newest version at or before it); a path "
		       "component @GMT-… or @{NAME} with any of the others does the same");
	// Exactly one command, which lets run() take the front of the parsed list without testing for
	// an empty one.
	app.require_subcommand(1);
	// Where a left-out directory operand points.
	const std::string here = mode_ == Mode::program ? "the share root" : "the current directory";

	CLI::App *c;
	c = command(app, "versions",
		    "list the previous versions of PATH in which it exists, newest first, one "
		    "label per line (PATH may be gone from the live tree)");
	if (full(c)) {
		operand(c, "path", "file or directory");
		c->add_flag("-l,--long", inv_.long_list,
			    "add the snapshot's time, its name, and the type, size and modification time "
			    "of PATH in it");
		c->add_flag("--changed", inv_.changed,
			    "only versions that differ from the next newer one (or the live object)");
		c->add_flag("--utc", inv_.utc, "times in UTC rather than local time");
		c->add_flag("--oldest-first", inv_.oldest_first, "oldest first");
		c->add_flag("--count", inv_.count, "print only how many there are");
		c->add_flag("--json", inv_.json, "print JSON");
	}

	c = command(app, "stat", "show the status of PATH");
	if (full(c)) {
		operand(c, "path", "file, directory or link");
		c->add_flag("--json", inv_.json, "print JSON");
	}

	c = command(app, "ls", "list a directory");
	if (full(c)) {
		operand(c, "path", "directory (default: " + here + ")", false);
		c->add_flag("-l,--long", inv_.long_list, "one line of details per entry");
		c->add_flag("--json", inv_.json, "print JSON");
	}

	c = command(app, "cat", "write a file to stdout");
	if (full(c)) {
		operand(c, "path", "file");
	}

	c = command(app, "get", "copy a file of the share to a local file, as cp does");
	if (full(c)) {
		operand(c, "path", "file in the share");
		// When this is left out, inv_.operands holds the path alone, so its size tells the two
		// forms apart.
		operand(c, "localfile",
			"local file or directory to write to (default: the file's name in the current "
			"directory; '-': standard output); a file is replaced whole, never half-written",
			false);
	}

	c = command(app, "readlink", "print the target of a symbolic link");
	if (full(c)) {
		operand(c, "path", "symbolic link");
	}

	c = command(app, "realpath", "print the path the bottom layer resolves PATH to");
	if (full(c)) {
		operand(c, "path", "any object");
	}

	c = command(app, "xattr", "list extended attributes, or print one");
	if (full(c)) {
		operand(c, "path", "any object");
		operand(c, "name", "attribute to print", false);
	}

	c = command(app, "acl", "show the security descriptor of PATH");
	if (full(c)) {
		operand(c, "path", "any object");
	}

	c = command(app, "df", "show the size and free space of the file system");
	if (full(c)) {
		operand(c, "path", "any object (default: " + here + ")", false);
	}

	c = command(app, "restore",
		    "copy a previous version of a file or directory tree back, keeping owner, "
		    "group, mode, times, extended attributes (DOS attributes, POSIX ACLs) and links");
	if (full(c)) {
		operand(c, "versioned_path", "path with an @GMT token (or use --at)");
		c->add_option("--to", inv_.to,
			      "where to restore to (default: the same live path): a share path, or an "
			      "absolute local path outside the share; an existing directory receives the "
			      "version under its name");
		c->add_flag("-n,--dry-run", inv_.dry_run, "show what would be done, change nothing");
		c->add_flag("--no-clobber", inv_.no_clobber, "leave existing files as they are");
		c->add_flag("--backup", inv_.backup,
			    "keep each replaced file as NAME.~N~ (the first free number)");
		c->add_flag("--delete", inv_.remove_extra,
			    "remove what the version does not have, so the tree equals it");
		c->add_flag("-v,--verbose", inv_.verbose, "one line per object restored");
		c->add_flag("--sync", inv_.sync, "flush every file to stable storage before renaming it");
	}

	c = command(app, "diff",
		    "show what changed from A to B, each the live object or a version: a unified "
		    "diff of two files, or the paths added, removed and changed between two trees "
		    "(exit 1 when they differ)");
	if (full(c)) {
		operand(c, "a", "file or directory, live or with an @GMT token");
		operand(c, "b", "the same kind of object, live or with an @GMT token");
	}

	c = command(app, "put", "copy a local file into the share (written whole, then renamed)");
	if (full(c)) {
		operand(c, "localfile", "local file");
		operand(c, "path", "destination in the share");
	}

	c = command(app, "rm", "remove a file or link");
	if (full(c)) {
		operand(c, "path", "file or link");
	}

	c = command(app, "rmdir", "remove an empty directory");
	if (full(c)) {
		operand(c, "path", "directory");
	}

	c = command(app, "mkdir", "create a directory");
	if (full(c)) {
		operand(c, "path", "new directory");
	}

	c = command(app, "mv", "rename");
	if (full(c)) {
		operand(c, "source", "existing path");
		operand(c, "destination", "new path");
	}

	c = command(app, "chmod", "change permission bits");
	if (full(c)) {
		operand(c, "mode", "octal mode, e.g. 644");
		operand(c, "path", "any object");
	}

	c = command(app, "touch", "set access and modification times to now, creating a file if needed");
	if (full(c)) {
		operand(c, "path", "file");
	}

	c = command(app, "ln", "create a hard link, or a symbolic link with -s");
	if (full(c)) {
		// In program mode -s before the command names the configuration file. After ln, CLI11
		// looks at this command's own options first, so the same letter means the flag.
		c->add_flag("-s,--symbolic", inv_.symbolic, "make a symbolic link holding TARGET");
		operand(c, "target", "existing path (with -s: the text of the link)");
		operand(c, "link", "new path");
	}

	c = command(app, "setxattr", "set an extended attribute");
	if (full(c)) {
		operand(c, "path", "any object");
		operand(c, "name", "attribute name, e.g. user.comment");
		operand(c, "value", "attribute value");
	}

	c = command(app, "rmxattr", "remove an extended attribute");
	if (full(c)) {
		operand(c, "path", "any object");
		operand(c, "name", "attribute name");
	}

	// Has no operands of its own: a share to limit it to comes from the global positional.
	command(app, "check",
		"read the configuration and report unknown options (with the nearest known "
		"name), chains in the wrong order and shares whose path cannot be reached");

	// Left out in shell mode, so a shell cannot be started from within a shell.
	if (mode_ == Mode::program) {
		c = command(app, "shell",
			    "read commands (every other command, with cd, pwd, help and exit) and run them "
			    "on one connection to the share: with line editing, history and "
			    "completion on a terminal, else one or more per line of stdin");
		if (full(c)) {
			// The option is kept because its count() shows whether -c was given at all, even with
			// an empty string.
			batch_ = c->add_option("-c,--command", inv_.batch,
					       "run these commands, separated by ';', instead of reading any");
			c->add_flag("--stop-on-error", inv_.stop_on_error,
				    "stop at the first command that fails, with its exit status");
		}
	}

	CLI::App *snap = command(app, "snapshot", "create, remove or list snapshots of a directory");
	// This return ends the whole function, so snapshot has to stay last: a command registered
	// below would exist only when snapshot is the chosen one.
	if (!full(snap))
		return;
	snap->require_subcommand(1);
	// The nested commands are described without asking full(), which compares top-level names and
	// would say no to "create" when chosen_ is "snapshot".
	c = command(*snap, "create", "take a snapshot of DIR's tree");
	operand(c, "dir", "directory");
	operand(c, "name", "snapshot name");
	c = command(*snap, "rm", "remove a snapshot");
	operand(c, "dir", "directory");
	operand(c, "name", "snapshot name");
	c = command(*snap, "ls", "list DIR's snapshots with their creation times");
	operand(c, "dir", "directory (default: " + here + ")", false);
	c->add_flag("--json", inv_.json, "print JSON");
}

// Copies the operands that were given, in registration order. The filter on the command is needed
// because more than one command's operands can be registered: all of them under --help-all, and
// those of create, rm and ls together under snapshot. For example, "get f" yields one operand and
// "get f out" two.
void Parser::collect(CLI::App *cmd, const std::string &name)
{
	inv_.command = name;
	for (const Operand &op : operands_)
		if (op.command == cmd && op.option->count() > 0)
			inv_.operands.push_back(op.value);
}

// The help of the command named on a command line asking for help, with
// the whole usage (options and share before the command), or nothing.
// CLI11 would take "kolvar versions --help" for the share "versions" and
// show the top-level help.
std::optional<std::string> Parser::command_help(CLI::App &app, int argc, char **argv)
{
	std::vector<std::string_view> args(argv + 1, argv + argc);
	if (std::find_if(args.begin(), args.end(), [](std::string_view a) {
		    return a == "-h" || a == "--help";
	    }) == args.end())
		return std::nullopt;
	// The first word CLI11 knows as a command wins. get_subcommand() reports an unknown word by
	// throwing, so the exception here just means to try the next word.
	for (std::size_t i = 0; i < args.size(); i++) {
		CLI::App *cmd = nullptr;
		try {
			cmd = app.get_subcommand(std::string(args[i]));
		} catch (const CLI::OptionNotFound &) {
			continue;
		}
		std::string name = cmd->get_name();
		// Called with an empty filter, get_subcommands() returns the registered commands; without
		// an argument it would return the parsed ones, and nothing has been parsed yet. For
		// "snapshot create --help" this moves on to create and makes name "snapshot create". A
		// second word that is no nested command leaves the help of the group.
		if (!cmd->get_subcommands({}).empty() && i + 1 < args.size()) {
			try {
				cmd = cmd->get_subcommand(std::string(args[i + 1]));
				name += " " + cmd->get_name();
			} catch (const CLI::OptionNotFound &) {
			}
		}
		std::string text = cmd->help();
		// Replaces everything from "Usage: " through the command's own name, so what CLI11 wrote
		// after the name is kept. If the text starts with "Usage: cat", end - at is 7 and the name
		// adds 3, so 10 characters go. Should either part not be found, end is npos and the text
		// is returned as it is.
		auto at = text.find("Usage: ");
		auto end = at == std::string::npos ? at : text.find(cmd->get_name(), at);
		if (end != std::string::npos)
			text.replace(at, end - at + cmd->get_name().size(),
				     mode_ == Mode::program
					     ? "Usage: kolvar [-s CONFIG] [-d LEVEL] [--at VERSION] SHARE " + name
					     : "Usage: [--at VERSION] " + name);
		return text;
	}
	return std::nullopt;
}

// Poses as a command line ending in --help, so that choose() and command_help() can be used
// unchanged. An empty or unknown topic matches no command and gets the general help with its list
// of commands.
std::string Parser::help(const std::vector<std::string> &topic)
{
	CLI::App app("Commands run on the shell's connection to the share. Paths are relative\n"
		     "to the current directory (a leading / to the share root); a component\n"
		     "@GMT-YYYY.MM.DD-HH.MM.SS selects a previous version.\n"
		     "Also: cd [DIR], pwd, help [COMMAND], exit, quit.",
		     "");
	std::vector<std::string> words = {"kolvar"};
	words.insert(words.end(), topic.begin(), topic.end());
	words.push_back("--help");
	// Filled only after the last word was added: growing words could move the strings and leave
	// these pointers dangling.
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	choose(static_cast<int>(argv.size()), argv.data());
	describe(app);
	if (auto text = command_help(app, static_cast<int>(argv.size()), argv.data()))
		return *text;
	return app.help();
}

// Returns -1 when inv_ is filled and the command can go ahead, otherwise an exit status: 0 after
// printing help or the version, 2 for a usage error already reported on stderr.
int Parser::run(int argc, char **argv)
{
	CLI::App app("Serve one request on a share through its chain of VFS layers.\n"
		     "Paths are relative to the share root; a component @GMT-YYYY.MM.DD-HH.MM.SS\n"
		     "selects a previous version.",
		     "kolvar");
	app.set_help_all_flag("--help-all", "show help for every command");
	app.footer("The SMB server's users: kolvar user add|rm|list (see kolvar user --help).");
	// Must come before describe(), which registers options and operands according to the choice
	// made here.
	choose(argc, argv);
	describe(app);
	// Handles --help together with a command name. A plain "kolvar --help" names none, so it goes
	// on to the parser and comes back as CallForHelp.
	if (auto help = command_help(app, argc, argv)) {
		std::cout << *help;
		return 0;
	}
	// In the shell the first word is a command unless it is an option such as --at, so an unknown
	// one can be reported by name. In program mode it may just as well be the share, so this test
	// does not apply.
	if (mode_ == Mode::shell && argc > 1 && argv[1][0] != '-') {
		try {
			app.get_subcommand(argv[1]);
		} catch (const CLI::OptionNotFound &) {
			std::cerr << "kolvar: " << argv[1] << ": unknown command\n"
				  << "Type 'help' for the commands.\n";
			return 2;
		}
	}
	// CLI11 reports help and version requests as exceptions derived from ParseError, so their
	// handlers must stand before the general one, or they would end as usage errors with status 2.
	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForVersion &e) {
		std::cout << e.what() << "\n";
		return 0;
	} catch (const CLI::CallForHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForAllHelp &e) {
		return app.exit(e);
	} catch (const CLI::ParseError &e) {
		std::cerr << "kolvar: " << e.what() << "\n"
			  << (mode_ == Mode::program ? "Run 'kolvar --help' for usage.\n"
						     : "Type 'help' for the commands.\n");
		return 2;
	}
	inv_.batch_given = batch_ != nullptr && batch_->count() > 0;

	// The order is -s, then the environment, then the built-in default. A variable that is set but
	// empty counts as unset.
	if (inv_.config.empty()) {
		const char *env = getenv("KOLVAR_CONFIG");
		inv_.config = env != nullptr && *env != '\0' ? env : KOLVAR_DEFAULT_CONFIG;
	}
	CLI::App *cmd = app.get_subcommands().front();
	std::string name = cmd->get_name();
	// Without an argument this lists what the line actually used. For "snapshot rm" cmd moves to
	// the nested rm, the one its operands were registered under, and name becomes "snapshot rm".
	if (!cmd->get_subcommands().empty()) {
		cmd = cmd->get_subcommands().front();
		name += " " + cmd->get_name();
	}
	collect(cmd, name);
	// Can only be checked once the command is known, since check may go without a share. Shell
	// commands have no share argument and are exempt.
	if (mode_ == Mode::program && inv_.share.empty() && name != "check") {
		std::cerr << "kolvar: " << name << ": a SHARE is needed before the command\n"
			  << "Run 'kolvar --help' for usage.\n";
		return 2;
	}
	return -1;
}

} // namespace

// Returns what run() returns. Pass a new Invocation: operands are appended to it, and options not
// given leave their fields untouched.
int parse_command_line(int argc, char **argv, Invocation &inv)
{
	return Parser(inv, Mode::program).run(argc, argv);
}

int parse_shell_command(const std::vector<std::string> &words, Invocation &inv)
{
	// The words come without a program name, and both the scans and CLI11 skip the first argument,
	// so one is put in front.
	std::vector<std::string> args = {"kolvar"};
	args.insert(args.end(), words.begin(), words.end());
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	return Parser(inv, Mode::shell).run(static_cast<int>(argv.size()), argv.data());
}

std::string shell_help(const std::vector<std::string> &topic)
{
	// Only gives the options something to bind to; help() does not parse, so nothing is written to
	// it.
	Invocation unused;
	return Parser(unused, Mode::shell).help(topic);
}

} // namespace kolvar::cli
