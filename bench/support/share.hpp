// Shares opened through the host as a server would: a share defined on the
// fly, its chain loaded by name from the build's module directory, and the
// per-request memory frame the layers expect.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <kolvar/connection.hpp>
#include <kolvar/memctx.h>
#include <kolvar/vfs.h>

#include "floor.hpp"

namespace bench {

// A private directory (under /dev/shm by default, a tmpfs), removed with
// everything in it when the object goes.
class TempDir {
public:
	explicit TempDir(const std::string &parent = "/dev/shm");
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

// A per-request memory frame for the life of the object.
class Frame {
public:
	Frame() : frame_(memctx_stackframe()) {}
	~Frame() { memctx_free(frame_); }
	Frame(const Frame &) = delete;
	Frame &operator=(const Frame &) = delete;

private:
	MEM_CTX *frame_;
};

using Options = std::vector<std::pair<std::string, std::string>>;

// A connection to a new share at path whose chain is vfs_objects.
class Share {
public:
	Share(const std::string &path, const std::string &vfs_objects, const Options &options = {});
	connection_struct *conn() { return connection_->conn(); }
	vfs_handle_struct *top() { return connection_->top(); }
	// The handle below the top one: where a call goes without the module.
	vfs_handle_struct *below() { return connection_->top()->next; }
	vfs_handle_struct *bottom();
	// Whether mkdir and rmdir in a snapshot directory take and remove
	// snapshots on this connection (off when it opens), as kolvar's
	// snapshot commands allow them.
	void allow_snapshot_changes(bool allow) { connection_->allow_snapshot_changes(allow); }

private:
	std::unique_ptr<kolvar::Connection> connection_;
};

// A path record owned by ctx.
smb_filename *fname(MEM_CTX *ctx, const std::string &path, NTTIME twrp = 0);

// A file record owned by ctx, as the host makes for an open object.
files_struct *make_fsp(MEM_CTX *ctx, connection_struct *conn, const std::string &path,
		       bool is_directory);

// A redirected request through the top of share's chain as the host makes
// it: f stamped with the snapshot's time, fsp the record to open it into.
// 0, or -1 when a call failed.
int redirected_call(Share &share, smb_filename *f, files_struct *fsp, Final final);

// Registers a layer of the benchmarks under name, once per process; a
// bottom layer (one that passes nothing on) with bottom.
void register_layer(const char *name, const vfs_fn_pointers *fns, bool bottom = false);

// Dies with a message naming what failed.
[[noreturn]] void die(const std::string &what);

} // namespace bench
