// A failed action: its errno and the path as the user wrote it (a share
// path or a local file), for the one-line error "kolvar: CMD: PATH: text".
// Share paths name their version when the path text does not (--at).
#pragma once

#include <exception>
#include <string>

namespace kolvar::cli {

class ActionFailed : public std::exception {
public:
	ActionFailed(int err, std::string path, std::string reason = {})
		: err_(err), path_(std::move(path)), reason_(std::move(reason))
	{
	}
	int err() const { return err_; }
	const std::string &path() const { return path_; }
	// The text shown instead of strerror(err), when there is one.
	const std::string &reason() const { return reason_; }
	const char *what() const noexcept override { return "action failed"; }

private:
	int err_;
	std::string path_;
	std::string reason_;
};

} // namespace kolvar::cli
