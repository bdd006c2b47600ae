// Replacing an object of the share whole: the new content is made apart
// from the target, then put in its place in one step, so a failure leaves
// the target as it was.
//
// Where the layer allows it the content goes to an unnamed file
// (O_TMPFILE on the target's directory) that no client sees; on commit it
// is linked in straight at the target's name when there is none yet, else
// under a hidden temporary name that is at once renamed over the target.
// Killed before the commit, nothing is left: the file had no name.
//
// Layers that cannot make one (cephfs, FUSE mounts) refuse O_TMPFILE, and
// the content goes to a named temporary from the start:
// ".kolvar-HOST-PID-N.tmp", dot-hidden. Every way out removes it: errors
// unwind through ReplaceFile's destructor, and SIGINT, SIGTERM and SIGHUP
// are noted and unwound the same way (interrupt.hpp). Only SIGKILL (or a
// crash, or losing power) leaves one behind; the next put or restore into
// that directory removes ours that are stale: made on this host by a
// process that no longer runs, or untouched for a day.
#pragma once

#include <memory>
#include <string_view>

#include "vfs_calls.hpp"

namespace kolvar::cli {

// How the chain is asked for an entry: by its last component in its
// directory when that is held open (dir), else by its path from the share's
// root; the record lives in frame.
struct Named {
	files_struct *base;
	smb_filename *name;
};
Named named(Share &share, Frame &frame, const SharePath &path, OpenFile *dir);

// A temporary name beside path (same directory, same stamp); messages still
// name path.
SharePath temporary_beside(const SharePath &path);

// Whether name is one of our temporaries left behind by a run that is over.
bool is_stale_temporary(std::string_view name, const struct stat &st);

// Remove the stale temporaries in path's directory (once per directory and
// run; failures are ignored, they are someone else's to see).
void clean_stale_temporaries(Share &share, const SharePath &path);

// A directory this run made: it holds no temporary of an earlier run.
void made_here(const SharePath &dir);

class ReplaceFile {
public:
	// Create the temporary (mode 0600 until set_mode). dir: dest's
	// directory held open, where every name is then made, none resolved
	// again from the share's root (null: none held).
	ReplaceFile(Share &share, const SharePath &dest, OpenFile *dir = nullptr);
	// Not committed: the temporary is closed and removed.
	~ReplaceFile();
	ReplaceFile(const ReplaceFile &) = delete;
	ReplaceFile &operator=(const ReplaceFile &) = delete;

	OpenFile &file() { return *file_; }
	// Whether the content is in an unnamed file (else a named temporary).
	bool unnamed() const { return unnamed_; }
	// Put the content in place of the destination; with sync, flush first.
	void commit(bool sync = true);

private:
	// The named temporary opened, for a layer without unnamed files.
	void open_named();
	std::unique_ptr<OpenFile> open_unnamed();
	// Give the unnamed file the name path; false when path exists already.
	bool link_in(const SharePath &path);

	Share &share_;
	SharePath dest_;
	OpenFile *dir_ = nullptr;  // dest's directory, when held
	SharePath temp_;           // the named temporary, empty while there is none
	std::unique_ptr<OpenFile> file_;
	bool unnamed_ = false;
	bool committed_ = false;
};

// Rename from over to; on failure from is removed. dir: the directory both
// lie in, held open (null: named from the share's root).
void rename_over(Share &share, const SharePath &from, const SharePath &to,
		 OpenFile *dir = nullptr);

// Make dest a symbolic link holding target, replacing what is there.
void replace_with_symlink(Share &share, const SharePath &dest, std::string_view target);

} // namespace kolvar::cli
