#include "line_editor.hpp"

#include "interrupt.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

// For the types only: libedit is loaded when the first editor is made, so
// that no other request pays for loading it (and the terminal library it
// needs) at start-up.
#include <editline/readline.h>

namespace kolvar::cli {
namespace {

constexpr int history_lines = 1000;

// libedit's readline interface, looked up by name in the loaded library.
struct Editline {
	decltype(&::rl_line_buffer) line_buffer;
	decltype(&::rl_attempted_completion_over) completion_over;
	decltype(&::rl_completion_append_character) append_character;
	decltype(&::rl_readline_name) readline_name;
	decltype(&::rl_basic_word_break_characters) word_break_characters;
	decltype(&::rl_attempted_completion_function) completion_function;
	decltype(&::rl_getc_function) getc_function;
	decltype(&::rl_completion_matches) completion_matches;
	decltype(&::rl_initialize) initialize;
	decltype(&::stifle_history) stifle_history;
	decltype(&::read_history) read_history;
	decltype(&::write_history) write_history;
	decltype(&::readline) readline;
	decltype(&::add_history) add_history;
};

template <typename T> void bind(void *lib, T &slot, const char *name)
{
	slot = reinterpret_cast<T>(dlsym(lib, name));
	if (slot == nullptr)
		throw std::runtime_error(std::string("libedit.so.2 has no ") + name);
}

// Loaded once and kept for the life of the process.
const Editline &editline()
{
	static const Editline e = [] {
		void *lib = dlopen("libedit.so.2", RTLD_NOW | RTLD_LOCAL);
		if (lib == nullptr)
			throw std::runtime_error(std::string("cannot load the line editor: ") + dlerror());
		Editline f {};
		bind(lib, f.line_buffer, "rl_line_buffer");
		bind(lib, f.completion_over, "rl_attempted_completion_over");
		bind(lib, f.append_character, "rl_completion_append_character");
		bind(lib, f.readline_name, "rl_readline_name");
		bind(lib, f.word_break_characters, "rl_basic_word_break_characters");
		bind(lib, f.completion_function, "rl_attempted_completion_function");
		bind(lib, f.getc_function, "rl_getc_function");
		bind(lib, f.completion_matches, "rl_completion_matches");
		bind(lib, f.initialize, "rl_initialize");
		bind(lib, f.stifle_history, "stifle_history");
		bind(lib, f.read_history, "read_history");
		bind(lib, f.write_history, "write_history");
		bind(lib, f.readline, "readline");
		bind(lib, f.add_history, "add_history");
		return f;
	}();
	return e;
}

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
	const Editline &el = editline();
	std::string_view before(*el.line_buffer, static_cast<std::size_t>(start));
	std::optional<std::vector<std::string>> found;
	try {
		found = completer(before, text);
	} catch (...) {
		found = std::vector<std::string>();
	}
	if (!found) {
		*el.completion_over = 0;
		return nullptr;
	}
	*el.completion_over = 1;
	matches = std::move(*found);
	// A directory is completed with its '/', ready for the next name.
	bool dirs = !matches.empty();
	for (const auto &m : matches)
		dirs = dirs && m.ends_with('/');
	*el.append_character = dirs ? '\0' : ' ';
	return el.completion_matches(text, next_match);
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
	const Editline &el = editline();
	completer = std::move(complete);
	*el.readline_name = "kolvar";
	// Words break at blanks and ';' only: '@' and '{' belong to version
	// components.
	*el.word_break_characters = const_cast<char *>(" \t\n;");
	*el.completion_function = attempt;
	*el.getc_function = read_key;
	el.initialize();
	el.stifle_history(history_lines);
	if (!history_.empty())
		el.read_history(history_.c_str());
}

LineEditor::~LineEditor()
{
	save();
	completer = nullptr;
}

std::optional<std::string> LineEditor::read(const std::string &prompt)
{
	const Editline &el = editline();
	char *line = el.readline(prompt.c_str());
	if (line == nullptr)
		return std::nullopt;
	std::string text(line);
	free(line);
	if (text.find_first_not_of(" \t") != std::string::npos)
		el.add_history(text.c_str());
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
	editline().write_history(history_.c_str());
}

} // namespace kolvar::cli
