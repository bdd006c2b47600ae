#include "line_editor.hpp"

#include "interrupt.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <editline/readline.h>

namespace kolvar::cli {
namespace {

constexpr int history_lines = 1000;

Completer completer;
std::vector<std::string> matches;

char *next_match(const char *, int state)
{
	static std::size_t i;
	if (state == 0)
		i = 0;
	return i < matches.size() ? strdup(matches[i++].c_str()) : nullptr;
}

char **attempt(const char *text, int start, int)
{
	std::string_view before(rl_line_buffer, static_cast<std::size_t>(start));
	std::optional<std::vector<std::string>> found;
	try {
		found = completer(before, text);
	} catch (...) {
		found = std::vector<std::string>();
	}
	if (!found) {
		rl_attempted_completion_over = 0;
		return nullptr;
	}
	rl_attempted_completion_over = 1;
	matches = std::move(*found);
	// A directory is completed with its '/', ready for the next name.
	bool dirs = !matches.empty();
	for (const auto &m : matches)
		dirs = dirs && m.ends_with('/');
	rl_completion_append_character = dirs ? '\0' : ' ';
	return rl_completion_matches(text, next_match);
}

// One key from the terminal. A Ctrl-C that lands between two reads (while
// the editor echoes the last key, say) would wait for the next key before
// anyone noticed; here it ends the read at once, as EOF, and the shell
// finds the signal noted.
int read_key(FILE *in)
{
	int fd = fileno(in);
	for (;;) {
		if (wait_for_input(fd) <= 0)
			return EOF;
		unsigned char c;
		ssize_t n = ::read(fd, &c, 1);
		if (n == 1)
			return c;
		if (n == 0 || errno != EINTR)
			return EOF;
	}
}

} // namespace

std::string history_file()
{
	const char *home = getenv("HOME");
	if (home == nullptr || *home == '\0') {
		const passwd *pw = getpwuid(getuid());
		home = pw ? pw->pw_dir : nullptr;
	}
	return home ? std::string(home) + "/.kolvar_history" : std::string();
}

LineEditor::LineEditor(std::string history, Completer complete) : history_(std::move(history))
{
	completer = std::move(complete);
	rl_readline_name = "kolvar";
	// Words break at blanks and ';' only: '@' and '{' belong to version
	// components.
	rl_basic_word_break_characters = const_cast<char *>(" \t\n;");
	rl_attempted_completion_function = attempt;
	rl_getc_function = read_key;
	rl_initialize();
	stifle_history(history_lines);
	if (!history_.empty())
		read_history(history_.c_str());
}

LineEditor::~LineEditor()
{
	save();
	completer = nullptr;
}

std::optional<std::string> LineEditor::read(const std::string &prompt)
{
	char *line = readline(prompt.c_str());
	if (line == nullptr)
		return std::nullopt;
	std::string text(line);
	free(line);
	if (text.find_first_not_of(" \t") != std::string::npos)
		add_history(text.c_str());
	return text;
}

void LineEditor::save()
{
	if (history_.empty())
		return;
	// Made private before anything is written to it: commands name files.
	int fd = open(history_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0)
		return;
	fchmod(fd, 0600);
	close(fd);
	write_history(history_.c_str());
}

} // namespace kolvar::cli
