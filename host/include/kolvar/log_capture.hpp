// A log sink for tests: while a Capture lives, completed records go to it
// instead of stderr or the log file, so tests can assert exact texts.
#pragma once

#include <string>
#include <vector>

namespace kolvar::log {

struct Record {
	int level;
	int cls;
	std::string location; // "file:line" as the record gave it
	std::string function;
	std::string text;     // every dbgtext of the record, concatenated
};

class Capture {
public:
	Capture();
	~Capture();
	Capture(const Capture &) = delete;
	Capture &operator=(const Capture &) = delete;

	std::vector<Record> records() const;
	void clear();
};

} // namespace kolvar::log
