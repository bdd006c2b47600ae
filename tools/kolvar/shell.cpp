#include "shell.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <unistd.h>

#include "commands.hpp"
#include "interrupt.hpp"
#include "line_editor.hpp"
#include "names.hpp"
#include "request.hpp"
#include "shell_words.hpp"
#include "version_list.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {
namespace {

const char *const builtins[] = {"cd", "pwd", "help", "exit", "quit"};

bool is_version_component(std::string_view part)
{
	return part.starts_with("@GMT-") || (part.starts_with("@{") && part.ends_with('}'));
}

class Session {
public:
	Session(Share &share, const Invocation &shell) : share_(share), shell_(shell) {}

	// Run one command; false when it asks the shell to end.
	bool run(const Words &words);
	int last_status() const { return status_; }
	// A command's status, kept as the shell's when it failed.
	void note(int status)
	{
		status_ = status;
		if (status != 0)
			failure_ = status;
	}
	int failure() const { return failure_; }
	std::string prompt() const { return shell_.share + ":" + shown_name(pwd()) + "> "; }
	std::optional<std::vector<std::string>> complete(std::string_view before,
							 std::string_view word);

private:
	std::string pwd() const { return "/" + cwd_; }
	std::string resolve(const std::string &text) const;
	void cd(const Words &words);
	int command(const Words &words);
	std::vector<std::string> share_names(std::string_view word);

	Share &share_;
	const Invocation &shell_;
	std::string cwd_; // "" at the root, else [TOKEN/]rel
	int status_ = 0;
	int failure_ = 0;
};

// A share path typed in the shell: from the current directory, or from
// the share root after a leading '/'.
std::string Session::resolve(const std::string &text) const
{
	if (text.starts_with('/')) {
		auto start = text.find_first_not_of('/');
		return start == std::string::npos ? "." : text.substr(start);
	}
	return cwd_.empty() ? text : cwd_ + "/" + text;
}

// cd's '..' above the root stays there, as at a system's "/"; the version
// is named by its token from then on.
void Session::cd(const Words &words)
{
	if (words.size() > 2)
		throw UsageError("one directory at most");
	std::string joined = words.size() < 2 ? "." : resolve(words[1]);
	std::vector<std::string> parts;
	std::size_t names = 0;
	std::size_t start = 0;
	while (start <= joined.size()) {
		std::size_t end = std::min(joined.find('/', start), joined.size());
		std::string part = joined.substr(start, end - start);
		start = end + 1;
		if (part.empty() || part == ".")
			continue;
		if (part == "..") {
			if (names == 0)
				continue;
			for (auto at = parts.size(); at-- > 0;)
				if (!is_version_component(parts[at])) {
					parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at));
					break;
				}
			names--;
			continue;
		}
		names += is_version_component(part) ? 0 : 1;
		parts.push_back(part);
	}
	std::string clean = ".";
	for (const auto &p : parts)
		clean = clean == "." ? p : clean + "/" + p;

	Invocation inv;
	inv.command = "cd";
	inv.operands = {clean};
	Context context {share_, inv};
	SharePath dir = context.path(0);
	struct stat st = vfs_stat(share_, dir);
	if (!S_ISDIR(st.st_mode))
		fail(ENOTDIR, dir);
	std::string rel = dir.is_root() ? "" : dir.rel;
	cwd_ = dir.token.empty() ? rel : rel.empty() ? dir.token : dir.token + "/" + rel;
}

int Session::command(const Words &words)
{
	const std::string &name = words[0];
	Invocation inv;
	inv.command = name;
	if (name == "cd")
		return reported(inv, [&] {
			cd(words);
			return 0;
		});
	if (name == "pwd") {
		std::cout << shown_name(pwd()) << "\n";
		return 0;
	}
	if (name == "help") {
		std::cout << shell_help(Words(words.begin() + 1, words.end()));
		return 0;
	}
	int status = parse_shell_command(words, inv);
	if (status >= 0)
		return status;
	inv.config = shell_.config;
	inv.share = shell_.share;
	inv.debug_level = shell_.debug_level;
	if (inv.command == "check")
		return reported(inv, [&] { return run_check(inv); });
	for (std::size_t i = 0; i < inv.operands.size(); i++)
		if (is_share_path(inv.command, i, inv.symbolic))
			inv.operands[i] = resolve(inv.operands[i]);
	// The directory operand that defaults to the share root: here the
	// current directory.
	if (inv.operands.empty() && is_share_path(inv.command, 0) && !cwd_.empty())
		inv.operands.push_back(cwd_);
	if (!inv.to.empty() && !inv.to.starts_with('/'))
		inv.to = resolve(inv.to);
	return reported(inv, [&] { return serve(share_, inv); });
}

bool Session::run(const Words &words)
{
	if (words[0] == "exit" || words[0] == "quit")
		return false;
	check_interrupted();
	// A write to the terminal that a Ctrl-C cut short (EINTR) leaves the
	// stream failed; the next command's output must still show.
	std::cout.clear();
	std::cerr.clear();
	clearerr(stdout);
	int status = command(words);
	std::cout.flush();
	note(status);
	return true;
}

// The entries of the directory word names that begin as its last component
// does, directories with a '/' (or its versions, for a component begun
// with '@').
std::vector<std::string> Session::share_names(std::string_view typed)
{
	// The word's value, as the command will see it.
	std::string value(typed);
	try {
		auto words = split_commands(typed);
		value = words.empty() || words[0].empty() ? "" : words[0][0];
	} catch (const UsageError &) {
	}
	std::string_view word = value;
	auto slash = word.rfind('/');
	std::string dir = slash == std::string_view::npos ? "" : std::string(word.substr(0, slash + 1));
	std::string_view prefix = word.substr(dir.size());
	Invocation inv;
	inv.operands = {resolve(dir.empty() ? "." : dir)};
	Context context {share_, inv};
	SharePath parent = context.path(0);
	std::string typed_dir = dir.empty() ? "" : quote_word(dir);
	std::vector<std::string> found;
	// A component beginning with '@': the directory's previous versions.
	if (prefix.starts_with('@')) {
		for (const Version &v : versions_of(share_, parent))
			if (v.label.starts_with(prefix))
				found.push_back(typed_dir + v.label + "/");
		return found;
	}
	for (const auto &name : vfs_list(share_, parent)) {
		if (!name.starts_with(prefix))
			continue;
		std::string text = typed_dir + quote_word(name);
		try {
			if (S_ISDIR(vfs_stat(share_, child_of(parent, name)).st_mode))
				text += '/';
		} catch (const ActionFailed &) {
		}
		found.push_back(text);
	}
	return found;
}

std::optional<std::vector<std::string>> Session::complete(std::string_view before,
							   std::string_view word)
{
	auto semicolon = before.rfind(';');
	if (semicolon != std::string_view::npos)
		before.remove_prefix(semicolon + 1);
	Words typed;
	try {
		auto commands = split_commands(before);
		if (!commands.empty())
			typed = commands.back();
	} catch (const UsageError &) {
		return std::vector<std::string>();
	}
	std::vector<std::string> found;
	auto offer = [&](std::string_view name) {
		if (name.starts_with(word))
			found.emplace_back(name);
	};
	if (typed.empty()) {
		for (const char *b : builtins)
			offer(b);
		std::string_view last;
		for (auto name : command_names()) {
			std::string_view first = name.substr(0, name.find(' '));
			if (first != last)
				offer(first);
			last = first;
		}
		return found;
	}
	std::string command = typed[0];
	std::size_t first_operand = 1;
	if (command == "help") {
		if (typed.size() == 1)
			return complete("", word);
		if (typed.size() == 2 && typed[1] == "snapshot")
			return complete("snapshot", word);
		return found;
	}
	if (command == "snapshot") {
		if (typed.size() == 1) {
			for (auto name : command_names())
				if (name.starts_with("snapshot "))
					offer(name.substr(9));
			return found;
		}
		command += " " + typed[1];
		first_operand = 2;
	}
	if (word.starts_with('-'))
		return found;
	bool symbolic = false;
	std::size_t operand = 0;
	for (std::size_t i = first_operand; i < typed.size(); i++) {
		if (typed[i] == "-s" || typed[i] == "--symbolic")
			symbolic = true;
		if (!typed[i].starts_with('-') && !(i > 0 && (typed[i - 1] == "--to" || typed[i - 1] == "--at")))
			operand++;
	}
	if (typed.back() == "--to" || command == "cd" ||
	    is_share_path(command, operand, symbolic))
		return share_names(word);
	return std::nullopt;
}

// Where lines come from: -c's text, stdin's lines, or the terminal's.
class Input {
public:
	explicit Input(const Invocation &shell, Session &session) : shell_(shell)
	{
		if (shell.batch_given)
			return;
		if (isatty(STDIN_FILENO))
			editor_.emplace(history_file(),
					[&session](std::string_view before, std::string_view word) {
						return session.complete(before, word);
					});
	}

	bool interactive() const { return editor_.has_value(); }
	// The terminal's input ended (Ctrl-D) with the cursor after a prompt.
	bool at_eof() const { return at_eof_; }

	std::optional<std::string> next(const std::string &prompt)
	{
		if (shell_.batch_given) {
			if (given_done_)
				return std::nullopt;
			given_done_ = true;
			return shell_.batch;
		}
		if (editor_) {
			std::cout.flush();
			auto line = editor_->read(prompt);
			// Ctrl-C while typing drops the line; the others end the shell.
			if (int sig = take_interrupt(); sig == SIGINT) {
				std::cout << "\n";
				return std::string();
			}
			else if (sig != 0)
				end(sig);
			at_eof_ = !line;
			return line;
		}
		std::string line;
		if (!std::getline(std::cin, line)) {
			if (int sig = take_interrupt())
				end(sig);
			return std::nullopt;
		}
		return line;
	}

	[[noreturn]] void end(int sig)
	{
		if (editor_)
			editor_->save();
		end_by_signal(sig);
	}

private:
	const Invocation &shell_;
	std::optional<LineEditor> editor_;
	bool given_done_ = false;
	bool at_eof_ = false;
};

} // namespace

int run_shell(const Invocation &shell)
{
	quiet_debug_log();
	catch_interrupts();
	std::optional<Share> share;
	int status = reported(shell, [&] {
		share.emplace(shell.config, shell.share, [&] { apply_logging(shell); });
		return 0;
	});
	if (status != 0)
		return status;
	Session session(*share, shell);
	Input input(shell, session);

	// The commands of one line; false when the shell is to end.
	auto run_line = [&](std::string_view text) {
		std::vector<Words> commands;
		try {
			commands = split_commands(text);
		} catch (const UsageError &e) {
			std::cerr << "kolvar: " << e.what() << "\n";
			session.note(2);
			return !shell.stop_on_error;
		}
		for (const auto &words : commands) {
			try {
				if (!session.run(words))
					return false;
			} catch (const Interrupted &e) {
				std::cerr << "kolvar: " << words[0] << ": interrupted by "
					  << strsignal(e.signal()) << "\n";
				if (!input.interactive() || e.signal() != SIGINT)
					input.end(e.signal());
				take_interrupt();
				session.note(1);
				return true; // the rest of the line is dropped, as a shell does
			}
			// A signal the command did not look for: Ctrl-C at the terminal
			// is spent, the others end the shell.
			if (int sig = take_interrupt(); sig != 0 && (!input.interactive() || sig != SIGINT))
				input.end(sig);
			if (shell.stop_on_error && session.last_status() != 0)
				return false;
		}
		return true;
	};
	while (auto line = input.next(session.prompt()))
		if (!run_line(*line))
			break;
	if (input.at_eof())
		std::cout << "\n";
	return session.failure();
}

} // namespace kolvar::cli
