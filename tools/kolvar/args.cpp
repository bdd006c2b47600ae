// The command line, described once with CLI11: global options, the share,
// and one subcommand per request with its operands.
#include <deque>
#include <iostream>

#include <CLI/CLI.hpp>

#include "invocation.hpp"

namespace kolvar::cli {
namespace {

struct Operand {
	CLI::App *command;
	std::string value;
	CLI::Option *option = nullptr;
};

class Parser {
public:
	explicit Parser(Invocation &inv) : inv_(inv) {}

	int run(int argc, char **argv);

private:
	CLI::App *command(CLI::App &parent, const char *name, const char *help);
	void operand(CLI::App *cmd, const char *name, const char *help, bool required = true);
	void describe(CLI::App &app);
	void collect(CLI::App *cmd, const std::string &name);

	Invocation &inv_;
	std::deque<Operand> operands_; // deque: options keep pointers to values
};

CLI::App *Parser::command(CLI::App &parent, const char *name, const char *help)
{
	CLI::App *cmd = parent.add_subcommand(name, help);
	cmd->fallthrough();
	return cmd;
}

void Parser::operand(CLI::App *cmd, const char *name, const char *help, bool required)
{
	Operand &op = operands_.emplace_back(Operand {cmd, {}});
	op.option = cmd->add_option(name, op.value, help);
	if (required)
		op.option->required();
}

void Parser::describe(CLI::App &app)
{
	app.add_option("-s,--config", inv_.config, "smb.conf-style configuration file")
		->required();
	app.add_option("share", inv_.share, "share section of the configuration")->required();
	app.add_option("-d,--debug", inv_.debug_level,
		       "show the host's debug log on stderr up to LEVEL (the module traces at 10)");
	app.add_option("--at", inv_.at,
		       "previous version to use, as @GMT-YYYY.MM.DD-HH.MM.SS (UTC); the same "
		       "token may also stand as any component of a path");
	app.require_subcommand(1);

	CLI::App *c;
	c = command(app, "versions", "list the previous versions of PATH, one label per line");
	operand(c, "path", "file or directory");
	c->add_flag("--count", inv_.count, "print only how many there are");
	c->add_flag("--json", inv_.json, "print JSON");

	c = command(app, "stat", "show the status of PATH");
	operand(c, "path", "file, directory or link");
	c->add_flag("--json", inv_.json, "print JSON");

	c = command(app, "ls", "list a directory");
	operand(c, "path", "directory (default: the share root)", false);
	c->add_flag("-l,--long", inv_.long_list, "one line of details per entry");
	c->add_flag("--json", inv_.json, "print JSON");

	c = command(app, "cat", "write a file to stdout");
	operand(c, "path", "file");

	c = command(app, "get", "copy a file of the share to a local file");
	operand(c, "path", "file in the share");
	operand(c, "localfile", "local file to write (replaced whole, never half-written)");

	c = command(app, "readlink", "print the target of a symbolic link");
	operand(c, "path", "symbolic link");

	c = command(app, "realpath", "print the path the bottom layer resolves PATH to");
	operand(c, "path", "any object");

	c = command(app, "xattr", "list extended attributes, or print one");
	operand(c, "path", "any object");
	operand(c, "name", "attribute to print", false);

	c = command(app, "acl", "show the security descriptor of PATH");
	operand(c, "path", "any object");

	c = command(app, "df", "show the size and free space of the file system");
	operand(c, "path", "any object (default: the share root)", false);

	c = command(app, "restore",
		    "copy a previous version of a file or directory tree into the live tree, "
		    "keeping mode and times");
	operand(c, "versioned_path", "path with an @GMT token (or use --at)");
	c->add_option("--to", inv_.to, "live path to restore to (default: the same path)");

	c = command(app, "put", "copy a local file into the share (written whole, then renamed)");
	operand(c, "localfile", "local file");
	operand(c, "path", "destination in the share");

	c = command(app, "rm", "remove a file or link");
	operand(c, "path", "file or link");

	c = command(app, "rmdir", "remove an empty directory");
	operand(c, "path", "directory");

	c = command(app, "mkdir", "create a directory");
	operand(c, "path", "new directory");

	c = command(app, "mv", "rename");
	operand(c, "source", "existing path");
	operand(c, "destination", "new path");

	c = command(app, "chmod", "change permission bits");
	operand(c, "mode", "octal mode, e.g. 644");
	operand(c, "path", "any object");

	c = command(app, "touch", "set access and modification times to now, creating a file if needed");
	operand(c, "path", "file");

	c = command(app, "ln", "create a hard link, or a symbolic link with -s");
	c->add_flag("-s,--symbolic", inv_.symbolic, "make a symbolic link holding TARGET");
	operand(c, "target", "existing path (with -s: the text of the link)");
	operand(c, "link", "new path");

	c = command(app, "setxattr", "set an extended attribute");
	operand(c, "path", "any object");
	operand(c, "name", "attribute name, e.g. user.comment");
	operand(c, "value", "attribute value");

	c = command(app, "rmxattr", "remove an extended attribute");
	operand(c, "path", "any object");
	operand(c, "name", "attribute name");

	CLI::App *snap = command(app, "snapshot", "create, remove or list snapshots of a directory");
	snap->require_subcommand(1);
	c = command(*snap, "create", "take a snapshot of DIR's tree");
	operand(c, "dir", "directory");
	operand(c, "name", "snapshot name");
	c = command(*snap, "rm", "remove a snapshot");
	operand(c, "dir", "directory");
	operand(c, "name", "snapshot name");
	c = command(*snap, "ls", "list DIR's snapshots with their creation times");
	operand(c, "dir", "directory (default: the share root)", false);
}

void Parser::collect(CLI::App *cmd, const std::string &name)
{
	inv_.command = name;
	for (const Operand &op : operands_)
		if (op.command == cmd && op.option->count() > 0)
			inv_.operands.push_back(op.value);
}

int Parser::run(int argc, char **argv)
{
	CLI::App app("Serve one request on a share through its chain of VFS layers.\n"
		     "Paths are relative to the share root; a component @GMT-YYYY.MM.DD-HH.MM.SS\n"
		     "selects a previous version.",
		     "kolvar");
	app.set_help_all_flag("--help-all", "show help for every command");
	app.footer("The SMB server's users: kolvar user add|rm|list (see kolvar user --help).");
	describe(app);
	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForAllHelp &e) {
		return app.exit(e);
	} catch (const CLI::ParseError &e) {
		std::cerr << "kolvar: " << e.what() << "\n"
			  << "Run 'kolvar --help' for usage.\n";
		return 2;
	}

	CLI::App *cmd = app.get_subcommands().front();
	std::string name = cmd->get_name();
	if (!cmd->get_subcommands().empty()) {
		cmd = cmd->get_subcommands().front();
		name += " " + cmd->get_name();
	}
	collect(cmd, name);
	return -1;
}

} // namespace

int parse_command_line(int argc, char **argv, Invocation &inv)
{
	return Parser(inv).run(argc, argv);
}

} // namespace kolvar::cli
