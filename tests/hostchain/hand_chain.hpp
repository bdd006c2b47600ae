// A connection record over in-test layers, built by hand, so a test sees
// exactly which layer each call reached.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <kolvar/vfs.h>

namespace hostchain {

struct HandChain {
	std::vector<vfs_handle_struct> handles;
	connection_struct conn {};
	share_params params {};
	files_struct cwd {};
	smb_filename cwd_name {};
	char dot[2] = ".";

	// Layers top first: (name, table).
	explicit HandChain(std::initializer_list<std::pair<const char *, const vfs_fn_pointers *>> layers)
	    : handles(layers.size())
	{
		size_t i = 0;
		for (const auto &[name, fns] : layers) {
			vfs_handle_struct &h = handles[i];
			h.param = name;
			h.fns = fns;
			h.conn = &conn;
			h.prev = i > 0 ? &handles[i - 1] : nullptr;
			h.next = i + 1 < handles.size() ? &handles[i + 1] : nullptr;
			i++;
		}
		cwd_name.base_name = dot;
		cwd.fsp_name = &cwd_name;
		cwd.conn = &conn;
		cwd.fd = -1;
		cwd.fsp_flags.is_directory = true;
		conn.params = &params;
		conn.cwd_fsp = &cwd;
		conn.vfs_handles = handles.empty() ? nullptr : &handles[0];
	}
	HandChain(const HandChain &) = delete;
	HandChain &operator=(const HandChain &) = delete;

	vfs_handle_struct *top() { return conn.vfs_handles; }
	vfs_handle_struct *at(size_t i) { return &handles[i]; }
};

} // namespace hostchain
