// kolvar user add|rm|list: the users of the SMB server (kolvard), kept in
// its credentials file as NT hashes. The file is the configuration's
// "smb credentials file" (with -s CONFIG) or -f FILE. A password is read
// without echo from a terminal (twice), or as one line from stdin when
// stdin is not a terminal; it is never printed, and `list` shows names
// and ids only.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <pwd.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <kolvar/config.hpp>
#include <kolvar/error.hpp>

#include "commands.hpp"
#include "smb/credentials.hpp"

namespace kolvar::cli {
namespace {

// A password in memory that is wiped when it goes.
struct Secret {
	std::string text;
	Secret() = default;
	// Not copyable, so passing one about cannot leave a second copy of the text; prompt_password
	// fills the caller's object through a reference instead.
	Secret(const Secret &) = delete;
	Secret &operator=(const Secret &) = delete;
	~Secret() { std::fill(text.begin(), text.end(), '\0'); }
};

// Echo off on the terminal for the life of the guard.
class NoEcho {
public:
	// A throw from here means the destructor does not run, so the terminal is never set from a
	// saved_ that was not filled in.
	explicit NoEcho(int fd) : fd_(fd)
	{
		if (tcgetattr(fd_, &saved_) != 0)
			throw std::runtime_error(std::string("cannot read the terminal's settings: ") +
						 strerror(errno));
		termios quiet = saved_;
		quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
		// ECHONL still echoes the newline while ECHO is off, so the next prompt starts on its own
		// line after Enter.
		quiet.c_lflag |= ECHONL;
		// TCSAFLUSH drops input not yet read, so keys typed before echo went off do not become
		// part of the password.
		if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0)
			throw std::runtime_error(std::string("cannot turn echo off: ") + strerror(errno));
	}
	~NoEcho() { tcsetattr(fd_, TCSAFLUSH, &saved_); }
	NoEcho(const NoEcho &) = delete;
	NoEcho &operator=(const NoEcho &) = delete;

private:
	int fd_;
	termios saved_{};
};

// One line from fd without its line end; false at end of input before any byte.
bool read_line(int fd, std::string &out)
{
	// Reads one byte at a time, so nothing after the newline is taken from fd and a second call
	// gets the next line. An empty line gives true with out empty, which is not the same as end of
	// input.
	out.clear();
	char c;
	bool any = false;
	for (;;) {
		ssize_t n = ::read(fd, &c, 1);
		// A signal that interrupts the read is no error; the same byte is asked for again.
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			throw std::runtime_error(std::string("cannot read the password: ") + strerror(errno));
		// A last line without a newline still counts: "abc" and then end of input gives true,
		// while end of input at once gives false.
		if (n == 0)
			return any;
		any = true;
		if (c == '\n')
			break;
		out += c;
	}
	// Only one '\r' before the newline is dropped, so "abc\r\n" gives "abc".
	if (!out.empty() && out.back() == '\r')
		out.pop_back();
	return true;
}

void prompt_password(Secret &pw)
{
	if (!isatty(STDIN_FILENO)) {
		if (!read_line(STDIN_FILENO, pw.text))
			throw std::runtime_error("no password on stdin");
		return;
	}
	// Lives to the end of the function, so echo comes back after both entries and also when one of
	// the checks below throws.
	NoEcho quiet(STDIN_FILENO);
	Secret again;
	// Prompts go to stderr, which keeps stdout for the result line; the flush shows them before
	// the read blocks.
	std::cerr << "New password: " << std::flush;
	if (!read_line(STDIN_FILENO, pw.text))
		throw std::runtime_error("no password given");
	std::cerr << "Retype new password: " << std::flush;
	if (!read_line(STDIN_FILENO, again.text))
		throw std::runtime_error("no password given");
	if (pw.text != again.text)
		throw std::runtime_error("the passwords differ; nothing changed");
}

struct UserArgs {
	std::string file;
	std::string config;
	std::string name;
	// Optional, so that an explicit --uid 0 differs from an option not given.
	std::optional<uint32_t> uid;
	std::optional<uint32_t> gid;
};

std::string credentials_path(const UserArgs &a)
{
	// -f wins: with it the configuration is not even loaded.
	if (!a.file.empty())
		return a.file;
	if (a.config.empty())
		throw UsageError("name the credentials file with -f FILE, or the configuration with -s CONFIG");
	kolvar::param::load_file(a.config);
	auto v = kolvar::param::get(-1, "smb credentials file");
	if (!v || v->empty())
		throw UsageError(a.config + ": \"smb credentials file\" is not set in [global]");
	return *v;
}

// Adds a user or replaces one of the same name. The name, the ids and the credentials file are
// checked before the password is asked for, and the file is saved only once the password is
// accepted. Ids are worked out afresh each time, so changing a password without --uid and --gid
// sets them to the local account's again.
void user_add(const UserArgs &a)
{
	if (!smb::valid_user_name(a.name))
		throw UsageError(a.name + ": a user name is 1-64 characters without ':' or control "
					  "characters, no leading '#' or surrounding spaces");
	smb::Credential c;
	c.name = a.name;
	// Ids default to the local account of the same name.
	const passwd *pw = getpwnam(a.name.c_str());
	// One missing id is enough to need the local account: --uid 1000 alone fails without one. With
	// both given, pw may be null and is not dereferenced below.
	if ((!a.uid || !a.gid) && pw == nullptr)
		throw UsageError(a.name + ": no local account of that name; give --uid and --gid");
	c.uid = a.uid ? *a.uid : pw->pw_uid;
	c.gid = a.gid ? *a.gid : pw->pw_gid;

	std::string path = credentials_path(a);
	smb::CredentialStore store = smb::CredentialStore::load_or_empty(path);
	Secret password;
	prompt_password(password);
	if (password.text.empty())
		throw std::runtime_error("an empty password is refused");
	c.nt_hash = smb::nt_hash_of_password(password.text);
	// Looked up before put, since afterwards the name would be there in either case.
	bool replaced = store.find(c.name) != nullptr;
	store.put(std::move(c));
	store.save(path);
	std::cout << (replaced ? "changed user " : "added user ") << a.name << "\n";
}

void user_rm(const UserArgs &a)
{
	std::string path = credentials_path(a);
	smb::CredentialStore store = smb::CredentialStore::load(path);
	// An unknown name throws before save, so the file is not rewritten for nothing.
	if (!store.remove(a.name))
		throw std::runtime_error(a.name + ": no such user in " + path);
	store.save(path);
	std::cout << "removed user " << a.name << "\n";
}

void user_list(const UserArgs &a)
{
	smb::CredentialStore store = smb::CredentialStore::load(credentials_path(a));
	for (const smb::Credential &c : store.users())
		std::cout << c.name << " uid=" << c.uid << " gid=" << c.gid << "\n";
}

} // namespace

int cmd_user(int argc, char **argv)
{
	CLI::App app("Manage the users of the SMB server: names, the local uid/gid each acts as,\n"
		     "and the NT hash of each password, in the credentials file (mode 0600).",
		     "kolvar user");
	// The options below are bound to these fields by reference and parse fills them in. add and rm
	// can share name because exactly one subcommand is required.
	UserArgs a;
	app.add_option("-f,--file", a.file, "credentials file");
	app.add_option("-s,--config", a.config,
		       "configuration whose [global] \"smb credentials file\" names the file");
	app.require_subcommand(1);
	CLI::App *add = app.add_subcommand("add", "add a user, or change its password and ids; "
						  "the password is read without echo");
	add->add_option("name", a.name, "user name")->required();
	add->add_option("--uid", a.uid, "local uid (default: the local account's)");
	add->add_option("--gid", a.gid, "local gid (default: the local account's)");
	CLI::App *rm = app.add_subcommand("rm", "remove a user");
	rm->add_option("name", a.name, "user name")->required();
	app.add_subcommand("list", "list users with their ids (never the hashes)");
	// The empty filter selects every defined subcommand, not just parsed ones. Fallthrough hands
	// options a subcommand does not know to the parent, so "kolvar user list -f FILE" works as
	// well as "kolvar user -f FILE list".
	for (CLI::App *sub : app.get_subcommands({}))
		sub->fallthrough();

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		// CLI11 also reports --help by throwing, with exit code 0; app.exit then prints the help
		// text. Real parse errors end with status 2.
		if (e.get_exit_code() == 0)
			return app.exit(e);
		std::cerr << "kolvar user: " << e.what() << "\nRun 'kolvar user --help' for usage.\n";
		return 2;
	}
	// front() is there because parse fails without a subcommand.
	const std::string sub = app.get_subcommands().front()->get_name();
	try {
		if (sub == "add")
			user_add(a);
		else if (sub == "rm")
			user_rm(a);
		else
			user_list(a);
		return 0;
	} catch (const UsageError &e) {
		std::cerr << "kolvar: user " << sub << ": " << e.what() << "\n";
		// Status 2 means the command was given wrongly, as for parse errors above; 1 means it was
		// understood but failed.
		return 2;
	} catch (const std::exception &e) {
		std::cerr << "kolvar: user " << sub << ": " << e.what() << "\n";
		return 1;
	}
}

} // namespace kolvar::cli
