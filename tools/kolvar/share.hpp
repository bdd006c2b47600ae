// One connection to a share, served the way the host serves an SMB client:
// every file-system action goes down the connection's chain from its top,
// relative to the connection's current directory (the share root).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <kolvar/connection.hpp>
#include <kolvar/memctx.h>
#include <kolvar/vfs.h>

#include "failure.hpp"
#include "share_path.hpp"

namespace kolvar::cli {

[[noreturn]] inline void fail(int err, const SharePath &path, std::string reason = {})
{
	throw ActionFailed(err, path.described(), std::move(reason));
}

// A request's temporary memory: a frame pushed now, released (with all it
// owns) when the scope ends.
class Frame {
public:
	Frame() : ctx_(memctx_stackframe()) {}
	~Frame() { memctx_free(ctx_); }
	Frame(const Frame &) = delete;
	Frame &operator=(const Frame &) = delete;
	MEM_CTX *ctx() const { return ctx_; }

private:
	MEM_CTX *ctx_;
};

class Share {
public:
	// Load config, run configured (the configuration's settings, such as
	// logging, applied before any layer runs), then connect to share as the
	// invoking user (the share's force user / force group apply). Throws
	// kolvar::Error.
	Share(const std::string &config, const std::string &share,
	      const std::function<void()> &configured = {});

	connection_struct *conn() { return connection_->conn(); }
	vfs_handle_struct *top() { return connection_->top(); }
	files_struct *cwd() { return conn()->cwd_fsp; }
	int service() { return conn()->params->service; }
	// Whether the chain's mkdir and rmdir in a snapshot directory may take
	// and remove snapshots: only the snapshot commands turn it on.
	void allow_snapshot_changes(bool on) { connection_->allow_snapshot_changes(on); }

	// The name of a directory's snapshot directory on this share.
	std::string snapdir();

	// The path record the host hands the chain for path, owned by ctx.
	// PathRefused for a previous version on a share that serves none.
	smb_filename *fname(MEM_CTX *ctx, const SharePath &path);

private:
	std::unique_ptr<Connection> connection_;
};

} // namespace kolvar::cli
