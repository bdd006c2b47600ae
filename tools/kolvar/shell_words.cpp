/*
 * Splits a typed line into commands and words in one pass from left to right, and does the reverse
 * for a single word. Splitter::run() picks a branch by the next character, and the quote readers
 * append to the word being built, so a'b'"c" is the one word abc. Words gather into the current
 * command and commands into the result. A Splitter serves one line, as run() moves its result out.
 */
#include "shell_words.hpp"

#include <cctype>

#include "invocation.hpp"
#include "names.hpp"

namespace kolvar::cli {
namespace {

class Splitter {
public:
	explicit Splitter(std::string_view line) : line_(line) {}

	std::vector<Words> run();

private:
	bool more() const { return at_ < line_.size(); }
	char next() { return line_[at_++]; }
	void end_word();
	void end_command();
	void single_quoted();
	void double_quoted();
	void dollar_quoted();
	char escape();

	std::string_view line_;
	std::size_t at_ = 0;
	std::string word_;
	// Tells an empty word from no word: '' sets it without adding a character and still counts as
	// a word.
	bool in_word_ = false;
	Words command_;
	std::vector<Words> commands_;
};

void Splitter::end_word()
{
	if (in_word_)
		command_.push_back(std::move(word_));
	// After the move word_ holds an unspecified value; clear() makes it empty for the next word.
	word_.clear();
	in_word_ = false;
}

void Splitter::end_command()
{
	// A word that runs up to the ';' or the end of the line is still open here and belongs to this
	// command.
	end_word();
	if (!command_.empty())
		commands_.push_back(std::move(command_));
	command_.clear();
}

void Splitter::single_quoted()
{
	for (;;) {
		if (!more())
			throw UsageError("unterminated quote (')");
		char ch = next();
		if (ch == '\'')
			return;
		word_ += ch;
	}
}

void Splitter::double_quoted()
{
	for (;;) {
		if (!more())
			throw UsageError("unterminated quote (\")");
		char ch = next();
		if (ch == '"')
			return;
		// Before any other character the backslash is kept, so "\n" in double quotes stays two
		// characters.
		if (ch == '\\' && more() && std::string_view("\"\\$`").find(line_[at_]) != std::string_view::npos)
			ch = next();
		word_ += ch;
	}
}

// One C escape after a backslash in $'...': \n \t \r \e \a \b \f \v \\ \'
// \" \NNN (octal) \xHH.
char Splitter::escape()
{
	if (!more())
		throw UsageError("unterminated quote ($')");
	char ch = next();
	switch (ch) {
	case 'n': return '\n';
	case 't': return '\t';
	case 'r': return '\r';
	case 'e': return '\033';
	case 'a': return '\a';
	case 'b': return '\b';
	case 'f': return '\f';
	case 'v': return '\v';
	case 'x': {
		int value = 0, digits = 0;
		// \x41 gives 4 * 16 + 1 = 65, 'A'; a third hex digit is left to the word as text.
		while (digits < 2 && more() && isxdigit(static_cast<unsigned char>(line_[at_]))) {
			char d = next();
			value = value * 16 + (isdigit(static_cast<unsigned char>(d)) ? d - '0' : (tolower(d) - 'a' + 10));
			digits++;
		}
		return digits > 0 ? static_cast<char>(value) : 'x';
	}
	default:
		break;
	}
	if (ch >= '0' && ch <= '7') {
		int value = ch - '0';
		// \101 goes 1, 1 * 8 + 0 = 8, 8 * 8 + 1 = 65, 'A'.
		for (int digits = 1; digits < 3 && more() && line_[at_] >= '0' && line_[at_] <= '7'; digits++)
			value = value * 8 + (next() - '0');
		return static_cast<char>(value);
	}
	return ch;
}

void Splitter::dollar_quoted()
{
	for (;;) {
		if (!more())
			throw UsageError("unterminated quote ($')");
		char ch = next();
		if (ch == '\'')
			return;
		word_ += ch == '\\' ? escape() : ch;
	}
}

std::vector<Words> Splitter::run()
{
	while (more()) {
		char ch = next();
		if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
			end_word();
		} else if (ch == ';') {
			end_command();
		} else if (ch == '#' && !in_word_) {
			// Leaves the loop, not the function: end_command() below still stores the command
			// before the '#'.
			break;
		} else if (ch == '\'') {
			in_word_ = true;
			single_quoted();
		} else if (ch == '"') {
			in_word_ = true;
			double_quoted();
		} else if (ch == '$' && more() && line_[at_] == '\'') {
			next();
			in_word_ = true;
			dollar_quoted();
		} else if (ch == '\\') {
			in_word_ = true;
			if (more())
				word_ += next();
		} else {
			in_word_ = true;
			word_ += ch;
		}
	}
	end_command();
	return std::move(commands_);
}

} // namespace

std::vector<Words> split_commands(std::string_view line)
{
	return Splitter(line).run();
}

std::string quote_word(std::string_view word)
{
	if (word.empty())
		return "''";
	if (needs_quoting(word))
		return shown_name(word);
	std::string out;
	for (char ch : word) {
		// '$' is among these so that a following quote is not read as the start of $'...'.
		if (std::string_view(" \t'\"\\;#$").find(ch) != std::string_view::npos)
			out += '\\';
		out += ch;
	}
	return out;
}

} // namespace kolvar::cli
