// Fixtures that put a layer under test on top of memfs.
//
// memfs::Chain builds the records by hand, without configuration or the
// module loader: a connection_struct (connect path, share_params with a
// service number of the share "memchain", a cwd_fsp for ".", a session
// token for MemFs::kUid / kGid) and two vfs_handle_structs, the layer
// under test on top and memfs as its next. It pushes a memory frame for
// the life of the fixture, so memctx_tos() works in the layer's calls.
//
//     memfs::Chain chain(&orvane_fns);
//     chain.fs().add_snapshot("a/b", "s1", "1700000000.5");
//     files_struct *fsp = chain.make_fsp("a/b", true);
//     orvane_get_shadow_copy_data(chain.top(), fsp, sc, true);
//     chain.set_option("ceph:snapdir", ".snapshots");  // undone at the end
//     chain.drop_connection();      // top()->conn becomes NULL
//
// memfs::Share opens a real kolvar::Connection to a share defined on the
// fly ("vfs objects" default "orvane memfs", path default /srv/a), loading
// layers that are not registered yet from the build's module directory,
// with memfs using the given tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kolvar/connection.hpp>
#include <kolvar/vfs.h>

#include "memfs.hpp"

namespace memfs {

class Chain {
public:
	explicit Chain(const vfs_fn_pointers *top_fns, std::string connectpath = "/srv/a");
	~Chain();
	Chain(const Chain &) = delete;
	Chain &operator=(const Chain &) = delete;

	MemFs &fs() { return fs_; }
	connection_struct *conn() { return &conn_; }
	vfs_handle_struct *top() { return &top_; }
	vfs_handle_struct *next() { return &next_; }
	int service() const { return params_.service; }

	// A file record owned by the fixture (a memory-context allocation, so it
	// can own contexts), its fsp_name made from base_name with twrp and flags.
	files_struct *make_fsp(std::string_view base_name, bool is_directory,
			       NTTIME twrp = 0, uint32_t flags = 0);
	// Set a share option ("type:name" for parametric ones) of this share.
	void set_option(std::string_view name, std::string_view value);
	// The top handle loses its connection record.
	void drop_connection() { top_.conn = nullptr; }

private:
	MemFs fs_;
	std::string connectpath_;
	share_params params_ {};
	files_struct cwd_ {};
	smb_filename cwd_name_ {};
	security_unix_token token_ {};
	connection_struct conn_ {};
	vfs_handle_struct top_ {};
	vfs_handle_struct next_ {};
	void *ctx_ = nullptr;   // owns the file records
	void *frame_ = nullptr; // the fixture's memory frame
	std::vector<std::string> options_;
};

class Share {
public:
	explicit Share(MemFs &fs, std::string vfs_objects = "orvane memfs",
		       std::string connectpath = "/srv/a",
		       std::vector<std::pair<std::string, std::string>> options = {});
	~Share();
	Share(const Share &) = delete;
	Share &operator=(const Share &) = delete;

	kolvar::Connection &connection() { return *connection_; }
	connection_struct *conn() { return connection_->conn(); }
	vfs_handle_struct *top() { return connection_->top(); }
	int service() const { return service_; }
	void set_option(std::string_view name, std::string_view value);

private:
	int service_ = -1;
	std::vector<std::string> options_;
	std::unique_ptr<kolvar::Connection> connection_;
};

} // namespace memfs
