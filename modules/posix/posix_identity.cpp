// File-system identity of the calling thread. When the process is root and a
// connection acts as another user, every call the layer makes runs with that
// user's fsuid, fsgid and supplementary groups, so the kernel enforces the
// user's permissions. All three are per-thread: setfsuid and setfsgid are by
// nature, and setgroups is made through the raw system call because the C
// library's wrapper changes every thread of the process.
//
// The identity alone is not enough: switching fsuid clears only the
// file-system capabilities, and a root process keeps the rest (CAP_SYS_ADMIN
// for trusted.* and security.* attributes, CAP_SETFCAP, CAP_SYS_RESOURCE for
// reserved space, ...). So the scope also empties the thread's effective
// capability set, keeping the permitted set to come back. Capabilities are
// per-thread in the kernel; the raw system calls keep it that way.
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>

#include <cstdlib>

#include "posix_private.hpp"

namespace kolvar::posix {
namespace {

struct FsIdentity {
	uid_t uid = 0;
	gid_t gid = 0;
	std::vector<gid_t> groups;
};

// The identity in force before the first UserScope of this thread, and the
// user's, so a ProcessScope can step out and back in.
thread_local bool t_in_user = false;
thread_local bool t_in_process = false;
thread_local FsIdentity t_process;
thread_local FsIdentity t_user;

FsIdentity current_identity()
{
	FsIdentity id;
	id.uid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
	id.gid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
	int n = getgroups(0, nullptr);
	if (n > 0) {
		id.groups.resize(static_cast<size_t>(n));
		n = getgroups(n, id.groups.data());
		id.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
	}
	return id;
}

// Groups first: dropping fsuid 0 also drops the file-system capabilities.
bool apply_identity(const FsIdentity &id)
{
	int saved = errno;
	bool ok = syscall(SYS_setgroups, id.groups.size(), id.groups.data()) == 0;
	setfsgid(id.gid);
	setfsuid(id.uid);
	ok = ok && static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == id.uid &&
	     static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == id.gid;
	errno = saved;
	return ok;
}


// A thread's capability sets.
struct Caps {
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

thread_local Caps t_process_caps;

bool read_caps(Caps &out)
{
	__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
	return syscall(SYS_capget, &hdr, out.data) == 0;
}

bool write_caps(const Caps &caps)
{
	__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
	return syscall(SYS_capset, &hdr, caps.data) == 0;
}

// The process's sets with nothing effective (or inheritable): the user's.
Caps without_effective(Caps caps)
{
	for (auto &d : caps.data) {
		d.effective = 0;
		d.inheritable = 0;
	}
	return caps;
}

// Steps into the user's identity, then gives up every effective capability
// (setgroups and setfs*id need theirs, so the order matters); false when
// either fails, and the caller puts the thread back.
bool enter_user()
{
	int saved = errno;
	bool ok = apply_identity(t_user) && write_caps(without_effective(t_process_caps));
	errno = saved;
	return ok;
}

// The reverse: capabilities back first, so the identity can be restored.
bool leave_user()
{
	int saved = errno;
	bool ok = write_caps(t_process_caps) && apply_identity(t_process);
	errno = saved;
	return ok;
}

} // namespace

UserScope::UserScope(const connection_struct *conn)
{
	const security_unix_token *tok = conn != nullptr ? conn->session_info : nullptr;
	if (t_in_user || tok == nullptr || (tok->uid == 0 && tok->gid == 0) || geteuid() != 0)
		return;
	t_process = current_identity();
	t_user.uid = tok->uid;
	t_user.gid = tok->gid;
	t_user.groups.assign(tok->groups, tok->groups + tok->ngroups);
	if (!read_caps(t_process_caps)) {
		ok_ = false;
		return;
	}
	if (!enter_user()) {
		leave_user();
		ok_ = false;
		return;
	}
	active_ = true;
	t_in_user = true;
}

UserScope::~UserScope()
{
	if (!active_)
		return;
	if (!leave_user())
		abort(); // continuing as the wrong user would be worse than stopping
	t_in_user = false;
}

ProcessScope::ProcessScope()
{
	if (!t_in_user || t_in_process)
		return;
	if (!leave_user()) {
		if (!enter_user())
			abort();
		return;
	}
	active_ = true;
	t_in_process = true;
}

ProcessScope::~ProcessScope()
{
	if (!active_)
		return;
	if (!enter_user())
		abort();
	t_in_process = false;
}

} // namespace kolvar::posix
