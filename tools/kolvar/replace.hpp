// Replacing an object of the share whole: the new content is made under a
// temporary name in the same directory, then renamed over the target, so a
// failure leaves the target as it was and no half-written file behind.
#pragma once

#include <memory>
#include <string_view>

#include "vfs_calls.hpp"

namespace kolvar::cli {

// A temporary name beside path (same directory, same stamp); messages still
// name path.
SharePath temporary_beside(const SharePath &path);

class ReplaceFile {
public:
	// Create the temporary (mode 0600 until set_mode).
	ReplaceFile(Share &share, const SharePath &dest);
	// Not committed: the temporary is closed and removed.
	~ReplaceFile();
	ReplaceFile(const ReplaceFile &) = delete;
	ReplaceFile &operator=(const ReplaceFile &) = delete;

	OpenFile &file() { return *file_; }
	// Flush, close and rename over the destination.
	void commit();

private:
	Share &share_;
	SharePath dest_;
	SharePath temp_;
	std::unique_ptr<OpenFile> file_;
	bool committed_ = false;
};

// Rename from over to; on failure from is removed.
void rename_over(Share &share, const SharePath &from, const SharePath &to);

// Make dest a symbolic link holding target, replacing what is there.
void replace_with_symlink(Share &share, const SharePath &dest, std::string_view target);

} // namespace kolvar::cli
