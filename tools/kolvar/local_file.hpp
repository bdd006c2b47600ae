// Local files written whole or not at all: bytes go to a temporary beside
// the target, which is renamed over it only after everything was written.
#pragma once

#include <string>

#include "failure.hpp"

namespace kolvar::cli {

class AtomicLocalFile {
public:
	explicit AtomicLocalFile(std::string target);
	// Not committed: the temporary is removed, the target left as it was.
	~AtomicLocalFile();
	AtomicLocalFile(const AtomicLocalFile &) = delete;
	AtomicLocalFile &operator=(const AtomicLocalFile &) = delete;

	void write(const char *data, std::size_t n);
	// Flush, give the mode cp gives a new copy (the source's permission
	// bits less the umask) and rename over the target.
	void commit(mode_t source_mode = 0666);

private:
	std::string target_;
	std::string temp_;
	int fd_ = -1;
};

// A local file opened for reading, closed at scope end.
class LocalReader {
public:
	explicit LocalReader(std::string path);
	~LocalReader();
	LocalReader(const LocalReader &) = delete;
	LocalReader &operator=(const LocalReader &) = delete;

	// Up to n bytes; 0 at the end.
	std::size_t read(char *buf, std::size_t n);
	unsigned mode() const { return mode_; }

private:
	std::string path_;
	int fd_;
	unsigned mode_;
};

} // namespace kolvar::cli
