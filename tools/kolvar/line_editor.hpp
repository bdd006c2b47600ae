// Reading the shell's lines on a terminal: line editing, a history kept in
// a file of the user's own (mode 0600) and completion, by libedit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvar::cli {

// The words that complete word (the one being typed, after before on the
// line), or nothing to let the editor complete local file names.
using Completer = std::function<std::optional<std::vector<std::string>>(
	std::string_view before, std::string_view word)>;

// ~/.kolvar_history ($HOME, else the user's home directory), empty when
// there is no home.
std::string history_file();

class LineEditor {
public:
	// One editor per process: libedit's readline interface is global.
	LineEditor(std::string history, Completer complete);
	~LineEditor();
	LineEditor(const LineEditor &) = delete;
	LineEditor &operator=(const LineEditor &) = delete;

	// The next line (added to the history when not blank), nothing at EOF.
	// A Ctrl-C while typing gives an empty line.
	std::optional<std::string> read(const std::string &prompt);
	// Write the history file (created 0600, kept 0600).
	void save();

private:
	std::string history_;
};

} // namespace kolvar::cli
