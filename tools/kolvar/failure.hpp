// A failed action: its errno and the path as the user wrote it (a share
// path or a local file), for the one-line error "kolvar: CMD: PATH: text".
#pragma once

#include <exception>
#include <string>

namespace kolvar::cli {

class ActionFailed : public std::exception {
public:
	ActionFailed(int err, std::string path) : err_(err), path_(std::move(path)) {}
	int err() const { return err_; }
	const std::string &path() const { return path_; }
	const char *what() const noexcept override { return "action failed"; }

private:
	int err_;
	std::string path_;
};

} // namespace kolvar::cli
