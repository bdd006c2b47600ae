// A connection to a share: its chain of layers, its current directory and
// the user it acts as. Opening runs the chain's connect; closing runs its
// disconnect and releases each layer's data, bottom last.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "vfs.h"

namespace kolvar {

struct Identity {
	uid_t uid;
	gid_t gid;
	std::vector<gid_t> groups;

	// The invoking process's own identity.
	static Identity current();
};

class Connection {
public:
	// Connect to share snum: "path" is the connect path, "vfs objects" the
	// chain top first (each loaded by name), the identity the user. The
	// share's "force user" / "force group" options, when set, replace the
	// identity's uid / gid. Throws kolvar::Error on any failure, after
	// undoing what was done. A chain must end in its one bottom layer.
	static std::unique_ptr<Connection> open(int snum, const Identity &who);
	static std::unique_ptr<Connection> open(const std::string &share, const Identity &who);

	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	connection_struct *conn() { return &conn_; }
	vfs_handle_struct *top() { return conn_.vfs_handles; }
	const Identity &identity() const { return who_; }

	// Whether a layer of the chain lists previous versions: where none
	// does, a stamped request would reach the live tree, so a front end
	// refuses it instead.
	bool serves_previous_versions() const;
	// Let requests on this connection take and remove snapshots (see
	// smb_conn_snapshot_changes_allowed); off when the connection opens.
	void allow_snapshot_changes(bool allow);

private:
	Connection() = default;
	struct Impl;
	connection_struct conn_ {};
	Identity who_ {};
	std::unique_ptr<Impl> impl_;
};

// The same question for a connection's records.
bool serves_previous_versions(const connection_struct *conn);

} // namespace kolvar
