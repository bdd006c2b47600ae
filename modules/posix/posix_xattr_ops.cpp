// Extended attributes, security descriptors and DOS attributes.
//
// The system has no *at form of the attribute calls, so a path relative to a
// directory descriptor is reached through /proc/self/fd. With snapshot
// emulation, "ceph.snap.btime" of a snapshot entry is read from where the
// emulation keeps it; other paths have no such attribute (ENODATA). The
// attribute that keeps it ("user.ceph.snap.btime") is the emulation's own:
// through the layer it cannot be read, set or removed on any object (EPERM),
// and no listing shows it; nor can "ceph.snap.btime" be set or removed. A
// snapshot directory that is not on disk has no attributes at all.
#include <sys/xattr.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <kolvar/security.h>

#include "posix_guard.hpp"
#include "posix_ops.hpp"

namespace kolvar::posix {
namespace {

constexpr const char *kDosAttribXattr = "user.DOSATTRIB";
constexpr const char *kDefaultAclXattr = "system.posix_acl_default";

bool is_btime(const ConnState &st, const char *name)
{
	return st.emulate && name != nullptr && strcmp(name, kBtimeXattr) == 0;
}

// The emulation's own attribute, which no request may reach by name.
bool is_btime_store(const ConnState &st, const char *name)
{
	return st.emulate && name != nullptr && strcmp(name, kBtimeStore) == 0;
}

// Whether a request may not set or remove name: the birth time, either way it is named.
bool refuse_attr_change(const ConnState &st, const char *name)
{
	return is_btime(st, name) || is_btime_store(st, name);
}

// A list of attribute names from fill(buf, size) without the emulation's
// own, as listxattr answers: the length needed when size is 0.
template <typename Fill> ssize_t list_without_store(const ConnState &st, char *list, size_t size, Fill &&fill)
{
	if (!st.emulate)
		return fill(list, size);
	// Most lists fit a page and take one call; a longer one is sized first.
	std::vector<char> names(4096);
	ssize_t n = fill(names.data(), names.size());
	while (n < 0) {
		if (errno != ERANGE)
			return -1;
		n = fill(nullptr, 0);
		if (n < 0)
			return -1;
		names.resize(static_cast<size_t>(n));
		n = fill(names.data(), names.size());
	}
	names.resize(static_cast<size_t>(n));
	std::string kept;
	for (size_t pos = 0; pos < names.size();) {
		const char *name = &names[pos];
		size_t len = strnlen(name, names.size() - pos);
		if (std::string_view(name, len) != kBtimeStore)
			kept.append(name, len).push_back('\0');
		pos += len + 1;
	}
	if (size == 0)
		return static_cast<ssize_t>(kept.size());
	if (kept.size() > size)
		return fail_with(-ERANGE, static_cast<ssize_t>(-1));
	memcpy(list, kept.data(), kept.size());
	return static_cast<ssize_t>(kept.size());
}

ssize_t read_btime(const std::string &src, void *value, size_t size)
{
	if (src.empty())
		return fail_with(-ENODATA, static_cast<ssize_t>(-1));
	return ::getxattr(src.c_str(), kBtimeStore, value, size);
}

ssize_t get_path_xattr(const ConnState &st, const Target &t, const char *name, void *value,
		       size_t size)
{
	if (is_btime(st, name))
		return read_btime(t.entry ? t.btime_src : std::string(), value, size);
	if (is_btime_store(st, name))
		return fail_with(-EPERM, static_cast<ssize_t>(-1));
	if (t.missing)
		return fail_with(-ENODATA, static_cast<ssize_t>(-1));
	return ::getxattr(proc_path(t.dirfd, t.path).c_str(), name, value, size);
}

} // namespace

NTSTATUS posix_set_dos_attributes(vfs_handle_struct *handle, const smb_filename *smb_fname,
				  uint32_t dosmode)
{
	int saved = errno;
	errno = 0;
	int rc = with_change(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &, const Target &t) {
		char text[16];
		int len = snprintf(text, sizeof(text), "0x%x", dosmode);
		return ::setxattr(proc_path(t.dirfd, t.path).c_str(), kDosAttribXattr, text,
				  static_cast<size_t>(len), 0);
	});
	NTSTATUS status = status_from(rc);
	errno = saved;
	return status;
}

namespace {

constexpr const char *kAccessAcl = "system.posix_acl_access";
// Room for the entries an ACL holds in practice; a larger one is read at its size.
constexpr size_t kAclBuf = 4 + 8 * 32;

// The descriptor of an object from its status and, when it has one, its
// access ACL, read by path (a /proc/self/fd path for a held descriptor).
int sd_from(const struct stat &sb, const std::string &path, MEM_CTX *mem_ctx,
	    security_descriptor **ppdesc)
{
	std::vector<unsigned char> acl(kAclBuf);
	ssize_t n = ::getxattr(path.c_str(), kAccessAcl, acl.data(), acl.size());
	if (n < 0 && errno == ERANGE) {
		n = ::getxattr(path.c_str(), kAccessAcl, nullptr, 0);
		if (n > 0) {
			acl.resize(static_cast<size_t>(n));
			n = ::getxattr(path.c_str(), kAccessAcl, acl.data(), acl.size());
		}
	}
	security_descriptor *sd = nullptr;
	if (n >= 0) {
		sd = make_sd_from_posix_acl(mem_ctx, &sb, acl.data(), static_cast<size_t>(n));
		if (sd == nullptr)
			return -1;
	} else if (errno == ENODATA || errno == ENOTSUP) {
		sd = make_sd_from_stat(mem_ctx, &sb); // no ACL: the mode says it all
		if (sd == nullptr)
			return fail_with(-ENOMEM, -1);
	} else {
		return -1;
	}
	*ppdesc = sd;
	return 0;
}

} // namespace

NTSTATUS posix_fget_nt_acl(vfs_handle_struct *handle, files_struct *fsp,
			   uint32_t security_info, MEM_CTX *mem_ctx,
			   security_descriptor **ppdesc)
{
	return status_of(handle, nullptr, nullptr, Last::follow, [&](ConnState &st, const Target &) {
		struct stat sb;
		int fd = fd_of(fsp);
		if (fd < 0 || ppdesc == nullptr || fd_status(&st, fd, sb) != 0)
			return ppdesc == nullptr ? fail_with(-EINVAL, -1) : -1;
		return sd_from(sb, proc_path(fd, ""), mem_ctx, ppdesc);
	});
}

NTSTATUS posix_get_nt_acl_at(vfs_handle_struct *handle, files_struct *dirfsp,
			     const smb_filename *smb_fname, uint32_t security_info,
			     MEM_CTX *mem_ctx, security_descriptor **ppdesc)
{
	return status_of(handle, dirfsp, smb_fname, Last::follow, [&](ConnState &, const Target &t) {
		struct stat sb;
		if (ppdesc == nullptr)
			return fail_with(-EINVAL, -1);
		if ((t.where == Where::snapdir ? snapdir_status(t, sb)
					       : fstatat(t.dirfd, t.c_str(), &sb, 0)) != 0)
			return -1;
		return sd_from(sb, proc_path(t.dirfd, t.path), mem_ctx, ppdesc);
	});
}

int posix_sys_acl_delete_def_file(vfs_handle_struct *handle, const smb_filename *smb_fname)
{
	return with_change(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &, const Target &t) {
		int rc = ::removexattr(proc_path(t.dirfd, t.path).c_str(), kDefaultAclXattr);
		return rc != 0 && errno == ENODATA ? 0 : rc;
	});
}

ssize_t posix_getxattr(vfs_handle_struct *handle, const smb_filename *smb_fname,
		       const char *name, void *value, size_t size)
{
	return guarded(handle, static_cast<ssize_t>(-1), [&](ConnState &st) -> ssize_t {
		ssize_t n;
		if (is_btime(st, name) && smb_fname != nullptr &&
		    listed_btime(st, nullptr, smb_fname->base_name, value, size, n))
			return n;
		Target t;
		if (int rc = target_of(st, nullptr, smb_fname, Last::follow, t))
			return fail_with(rc, static_cast<ssize_t>(-1));
		return get_path_xattr(st, t, name, value, size);
	});
}

vfs_async_req *posix_getxattrat_send(vfs_handle_struct *handle, MEM_CTX *mem_ctx,
				     files_struct *dir_fsp, const smb_filename *smb_fname,
				     const char *xattr_name, size_t alloc_hint)
{
	auto *req = static_cast<vfs_async_req *>(memctx_zalloc(mem_ctx, sizeof(vfs_async_req)));
	if (req == nullptr)
		return fail_with(-ENOMEM, static_cast<vfs_async_req *>(nullptr));
	req->handle = handle;
	// Done at once: the size, then the value, again if it grew in between.
	ssize_t n = with_target(handle, dir_fsp, smb_fname, Last::follow, static_cast<ssize_t>(-1),
				[&](ConnState &st, const Target &t) -> ssize_t {
		for (;;) {
			ssize_t want = get_path_xattr(st, t, xattr_name, nullptr, 0);
			if (want < 0)
				return -1;
			auto *buf = static_cast<uint8_t *>(
				memctx_alloc(req, want > 0 ? static_cast<size_t>(want) : 1));
			if (buf == nullptr)
				return fail_with(-ENOMEM, static_cast<ssize_t>(-1));
			ssize_t got = get_path_xattr(st, t, xattr_name, buf, static_cast<size_t>(want));
			if (got >= 0) {
				req->value = buf;
				return got;
			}
			int err = errno;
			memctx_free(buf);
			if (err != ERANGE)
				return fail_with(-err, static_cast<ssize_t>(-1));
		}
	});
	req->result = n;
	req->err = n < 0 ? errno : 0;
	req->status = map_nt_error_from_unix(req->err);
	return req;
}

ssize_t posix_getxattrat_recv(vfs_async_req *req, vfs_aio_state *aio_state, MEM_CTX *mem_ctx,
			      uint8_t **xattr_value)
{
	if (req == nullptr)
		return fail_with(-EINVAL, static_cast<ssize_t>(-1));
	if (aio_state != nullptr) {
		aio_state->error = req->err;
		aio_state->duration_ns = 0;
	}
	if (req->err != 0)
		return fail_with(-req->err, static_cast<ssize_t>(-1));
	if (xattr_value != nullptr) {
		*xattr_value = static_cast<uint8_t *>(memctx_steal(mem_ctx, req->value));
		req->value = nullptr;
	}
	return req->result;
}

ssize_t posix_fgetxattr(vfs_handle_struct *handle, files_struct *fsp, const char *name,
			void *value, size_t size)
{
	return guarded(handle, static_cast<ssize_t>(-1), [&](ConnState &st) -> ssize_t {
		int fd = fd_of(fsp);
		if (fd < 0)
			return -1;
		auto found = st.snap_fds.find(fd);
		if (is_btime(st, name))
			return read_btime(found != st.snap_fds.end() ? found->second.btime_src
								     : std::string(),
					  value, size);
		if (is_btime_store(st, name))
			return fail_with(-EPERM, static_cast<ssize_t>(-1));
		if (found != st.snap_fds.end() && found->second.missing)
			return fail_with(-ENODATA, static_cast<ssize_t>(-1));
		return fd_call(fd, [&](int f) { return ::fgetxattr(f, name, value, size); },
				[&](const std::string &p) { return ::getxattr(p.c_str(), name, value, size); });
	});
}

ssize_t posix_listxattr(vfs_handle_struct *handle, const smb_filename *smb_fname, char *list,
			size_t size)
{
	return with_target(handle, nullptr, smb_fname, Last::follow, static_cast<ssize_t>(-1),
			   [&](ConnState &st, const Target &t) -> ssize_t {
		if (t.missing)
			return 0;
		std::string path = proc_path(t.dirfd, t.path);
		return list_without_store(st, list, size, [&](char *buf, size_t n) {
			return ::listxattr(path.c_str(), buf, n);
		});
	});
}

ssize_t posix_flistxattr(vfs_handle_struct *handle, files_struct *fsp, char *list, size_t size)
{
	return guarded(handle, static_cast<ssize_t>(-1), [&](ConnState &st) -> ssize_t {
		int fd = fd_of(fsp);
		if (fd < 0)
			return -1;
		auto found = st.snap_fds.find(fd);
		if (found != st.snap_fds.end() && found->second.missing)
			return 0;
		return list_without_store(st, list, size, [&](char *buf, size_t n) {
			return fd_call(fd, [&](int f) { return ::flistxattr(f, buf, n); },
				       [&](const std::string &p) { return ::listxattr(p.c_str(), buf, n); });
		});
	});
}

int posix_removexattr(vfs_handle_struct *handle, const smb_filename *smb_fname, const char *name)
{
	return with_change(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &st, const Target &t) {
		if (refuse_attr_change(st, name))
			return fail_with(-EPERM, -1);
		return ::removexattr(proc_path(t.dirfd, t.path).c_str(), name);
	});
}

int posix_fremovexattr(vfs_handle_struct *handle, files_struct *fsp, const char *name)
{
	const ConnState *st = state_of(handle);
	if (st != nullptr && refuse_attr_change(*st, name))
		return fail_with(-EPERM, -1);
	return change_fd(handle, fsp, -1, [&](int fd) {
		return fd_call(fd, [&](int f) { return ::fremovexattr(f, name); },
			       [&](const std::string &p) { return ::removexattr(p.c_str(), name); });
	});
}

int posix_setxattr(vfs_handle_struct *handle, const smb_filename *smb_fname, const char *name,
		   const void *value, size_t size, int flags)
{
	return with_change(handle, nullptr, smb_fname, Last::follow, -1, [&](ConnState &st, const Target &t) {
		if (refuse_attr_change(st, name))
			return fail_with(-EPERM, -1);
		return ::setxattr(proc_path(t.dirfd, t.path).c_str(), name, value, size, flags);
	});
}

int posix_fsetxattr(vfs_handle_struct *handle, files_struct *fsp, const char *name,
		    const void *value, size_t size, int flags)
{
	const ConnState *st = state_of(handle);
	if (st != nullptr && refuse_attr_change(*st, name))
		return fail_with(-EPERM, -1);
	return change_fd(handle, fsp, -1, [&](int fd) {
		return fd_call(fd, [&](int f) { return ::fsetxattr(f, name, value, size, flags); },
			       [&](const std::string &p) {
				       return ::setxattr(p.c_str(), name, value, size, flags);
			       });
	});
}

} // namespace kolvar::posix
