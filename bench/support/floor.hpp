// The floors: hand-written sequences of the system calls a lookup or a
// listing of previous versions needs, with nothing of the host, the module
// or a layer in between. Paths are relative to a descriptor of the share's
// root.
//
// Two of each: the minimal floor (floor_lookup, floor_enum) lists with raw
// getdents64 and reads every birth time and the final object relative to
// the snapshot directory's own descriptor; the dirent floor
// (floor_dirent_lookup, floor_dirent_enum) is the earlier, more generous
// one, kept to compare against: fdopendir and readdir, birth times by
// absolute path, a stat of the snapshot directory before it is opened.
#pragma once

#include <string>

namespace bench {

struct FloorFs {
	int root_fd = -1;          // the share's root
	std::string root_abs;      // its absolute path
	std::string xattr;         // where the birth time is read from
	std::string snapdir = ".snap";
};

// What a redirected request does once the snapshot is found.
enum class Final {
	stat,      // stat of the object
	open_read, // open, read 4 KiB, close
	open_dir,  // open as a directory, close
};

// A lookup of dir/file (file empty: of dir itself) in the snapshot born in
// second secs: for a file the failed stat of its own snapshot directory;
// the open of dir's snapshot directory, its listing with one attribute read
// per entry up to the match, and the final call. 0, or -1 when nothing
// matched or a call failed.
int floor_lookup(const FloorFs &fs, const std::string &dir, const std::string &file,
		 long long secs, Final final);
int floor_dirent_lookup(const FloorFs &fs, const std::string &dir, const std::string &file,
			long long secs, Final final);

// The listing of dir's snapshot directory with (labels) or without one
// attribute read per entry. The number of entries, or -1.
long floor_enum(const FloorFs &fs, const std::string &dir, bool labels);
long floor_dirent_enum(const FloorFs &fs, const std::string &dir, bool labels);

} // namespace bench
