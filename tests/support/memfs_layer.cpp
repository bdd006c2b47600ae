// memfs: the layer's operations. Each records its call, lets a matching
// rule answer instead, and otherwise works on the tree.
#include "memfs_tree.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <kolvar/services.h>

namespace memfs {

namespace {

// Set by attach_next and taken by the next connect, which resets it so that later connections get
// trees of their own.
MemFs *g_attach_next = nullptr;

// Puts a 0 before the octal digits: mode 0755 reads "0755", and mode 0 reads "00".
std::string octal(unsigned long v)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "0%lo", v);
	return buf;
}

// Copies the fields, so the log keeps what they held at the time of the call even if the record is
// changed or freed later. The record pointer itself is kept for comparing identity.
PathArg path_arg(const smb_filename *f)
{
	PathArg p;
	p.record = f;
	if (f) {
		p.base_name = f->base_name ? f->base_name : "";
		p.twrp = f->twrp;
		p.flags = f->flags;
	}
	return p;
}

Call make_call(const char *op, std::initializer_list<const smb_filename *> paths = {})
{
	Call c;
	c.op = op;
	for (const smb_filename *f : paths)
		c.paths.push_back(path_arg(f));
	return c;
}

// Logs the call; the rule that answers it, if any.
Rule *record(MemFs &fs, Call c)
{
	fs.log().push_back(std::move(c));
	// This reference points into the log and holds only because nothing is appended before the
	// function returns. The returned rule likewise points into the rule list, so it must be used
	// before that list changes.
	const Call &logged = fs.log().back();
	Rule *answering = nullptr;
	// Every matching rule counts the call; the first one due answers it.
	for (Rule &r : fs.rules()) {
		if (r.op != logged.op)
			continue;
		if (r.path && logged.base_name() != *r.path)
			continue;
		// Counting comes before the due test and goes on after an answer is found. With two once
		// rules for the same operation, the first call raises both counts to 1 and the earlier
		// rule answers; at the second call both stand at 2 and neither is due.
		r.seen++;
		bool due = r.when.kind == When::Always ||
			   (r.when.kind == When::Once && r.seen == 1) ||
			   (r.when.kind == When::Nth && r.seen == r.when.n);
		// Only the rule that answers has its fired count raised; a later one that was also due
		// does not.
		if (due && !answering) {
			r.fired++;
			answering = &r;
		}
	}
	return answering;
}

// Sets errno from a rule and yields its scripted value.
long long answer(const Rule *r)
{
	// With err 0 the caller's errno is left as it was.
	if (r->err)
		errno = r->err;
	return r->ret;
}

// Yields an empty view when the connection or its path is not set, and resolve then finds no
// absolute path.
std::string_view connectpath(const vfs_handle_struct *h)
{
	return h->conn && h->conn->connectpath ? h->conn->connectpath : "";
}

// Runs body, turning an exception into ENOMEM and the failure value.
template <typename T, typename F> T guarded(T fail, F &&body)
{
	// Keeps exceptions from leaving an operation, whatever their type. T is deduced from the
	// failure value, so a plain -1 makes the result int; the operations with ssize_t or pointer
	// results name T themselves.
	try {
		return body();
	} catch (...) {
		errno = ENOMEM;
		return fail;
	}
}

int fail_errno(int err)
{
	errno = err;
	return -1;
}

// The directory a *at operation's relative path starts from.
Lookup base_of(const vfs_handle_struct *h, const files_struct *dirfsp)
{
	MemFs::Impl &im = of(h).impl();
	// No dirfsp and the connection's own cwd_fsp both mean the directory last set by chdir.
	// Another dirfsp is found through its descriptor, which must have come from openat and still
	// be open.
	if (!dirfsp || (h->conn && dirfsp == h->conn->cwd_fsp))
		return {im.cwd, 0};
	auto it = im.fds.find(dirfsp->fd);
	if (it == im.fds.end())
		return {nullptr, EBADF};
	if (!it->second->is_dir())
		return {nullptr, ENOTDIR};
	return {it->second, 0};
}

// Finds an existing node for an operation. The base directory is checked first, so a bad dirfsp
// gives EBADF or ENOTDIR before the path is read, even when the path is absolute.
Lookup lookup(const vfs_handle_struct *h, const files_struct *dirfsp,
	      const smb_filename *f, bool follow)
{
	Lookup base = base_of(h, dirfsp);
	if (!base.node)
		return base;
	return of(h).impl().resolve(base.node, f->base_name ? f->base_name : "", follow,
				    connectpath(h));
}

// The counterpart of lookup for operations that work on a name in a directory. An error from the
// base is carried in err, so callers need to test only dir.
Place place(const vfs_handle_struct *h, const files_struct *dirfsp, const smb_filename *f)
{
	Lookup base = base_of(h, dirfsp);
	if (!base.node)
		return {nullptr, {}, base.err};
	return of(h).impl().place(base.node, f->base_name ? f->base_name : "", connectpath(h));
}

// Names a new node at p, refusing an existing name.
int create_at(const vfs_handle_struct *h, const Place &p, const NodeP &node)
{
	// Taking the error from p lets callers pass the result of place straight in. On failure the
	// node is attached nowhere, and a newly made one goes away with its last reference.
	if (!p.dir)
		return fail_errno(p.err);
	if (p.dir->child(p.leaf))
		return fail_errno(EEXIST);
	of(h).impl().attach(p.dir, p.leaf, node);
	return 0;
}

// A node counts as its own ancestor, which lets the rename check also catch a directory being
// moved directly into itself.
bool is_ancestor(const NodeP &a, NodeP n)
{
	while (n) {
		if (n == a)
			return true;
		n = n->parent.lock();
	}
	return false;
}

NodeP fd_node(const vfs_handle_struct *h, const files_struct *fsp)
{
	MemFs::Impl &im = of(h).impl();
	// Descriptors start at 3, so the -1 used for a missing fsp matches no entry and the result is
	// null.
	auto it = im.fds.find(fsp ? fsp->fd : -1);
	return it == im.fds.end() ? nullptr : it->second;
}

// --- connection ---

int memfs_connect(vfs_handle_struct *h, const char *service, const char *user)
{
	return guarded(-1, [&] {
		// The handle must carry its tree before the call is recorded, because of(h) reads it from
		// there. So a connect answered by a rule still leaves data set.
		if (g_attach_next) {
			h->data = g_attach_next;
			// The test owns an attached tree, so no free function is set and the test can inspect
			// the tree after the connection has gone.
			h->free_data = nullptr;
			g_attach_next = nullptr;
		} else {
			h->data = new MemFs();
			h->free_data = [](void **data) {
				delete static_cast<MemFs *>(*data);
				*data = nullptr;
			};
		}
		Call c = make_call("connect");
		c.args["service"] = service ? service : "";
		c.args["user"] = user ? user : "";
		if (Rule *r = record(of(h), std::move(c)))
			return static_cast<int>(answer(r));
		return 0;
	});
}

// Only logs the call. A tree made by connect is deleted through free_data, and an exception is
// dropped because there is no result to report it with.
void memfs_disconnect(vfs_handle_struct *h)
{
	try {
		record(of(h), make_call("disconnect"));
	} catch (...) {
	}
}

// --- space ---

uint64_t memfs_disk_free(vfs_handle_struct *h, const smb_filename *f, uint64_t *bsize,
			 uint64_t *dfree, uint64_t *dsize)
{
	return guarded(UINT64_MAX, [&]() -> uint64_t {
		MemFs &fs = of(h);
		// The default scripted value of -1 becomes UINT64_MAX in this cast, the same value the
		// failure paths return. A scripted answer leaves the three outputs unwritten.
		if (Rule *r = record(fs, make_call("disk_free", {f})))
			return static_cast<uint64_t>(answer(r));
		Lookup l = lookup(h, nullptr, f, true);
		if (!l.node) {
			errno = l.err;
			return UINT64_MAX;
		}
		*bsize = fs.bsize_;
		*dfree = fs.dfree_;
		*dsize = fs.dsize_;
		return fs.dfree_;
	});
}

int memfs_get_quota(vfs_handle_struct *h, const smb_filename *f, SMB_QUOTA_TYPE qtype,
		    unid_t id, SMB_DISK_QUOTA *qt)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("get_quota", {f});
		c.args["qtype"] = std::to_string(static_cast<int>(qtype));
		c.args["id"] = std::to_string(id.uid);
		c.args["qt"] = ptr_text(qt);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		Lookup l = lookup(h, nullptr, f, true);
		if (!l.node)
			return fail_errno(l.err);
		*qt = fs.quota_;
		// The copied quota carries whatever type the test stored, so it is replaced by the type
		// that was asked for.
		qt->qtype = qtype;
		return 0;
	});
}

// --- directories ---

void *memfs_fdopendir(vfs_handle_struct *h, files_struct *fsp, const char *mask,
		      uint32_t attributes)
{
	return guarded<void *>(nullptr, [&]() -> void * {
		MemFs &fs = of(h);
		Call c = make_call("fdopendir", {fsp ? fsp->fsp_name : nullptr});
		c.args["fd"] = std::to_string(fsp ? fsp->fd : -1);
		c.args["mask"] = mask ? mask : "(null)";
		c.args["attributes"] = std::to_string(attributes);
		if (Rule *r = record(fs, std::move(c))) {
			// A rule can only make this call fail: its errno is set, and its numeric value is
			// dropped because the result is a pointer.
			answer(r);
			return nullptr;
		}
		NodeP dir = fd_node(h, fsp);
		if (!dir) {
			errno = EBADF;
			return nullptr;
		}
		if (!dir->is_dir()) {
			errno = ENOTDIR;
			return nullptr;
		}
		// The listing is fixed at this point: names and nodes are copied into parallel lists, so
		// entries added or removed later do not show in this stream. The shared node pointers keep
		// removed entries alive for readdir to describe.
		auto s = std::make_unique<Stream>();
		s->fd = fsp->fd;
		NodeP up = dir->parent.lock();
		s->names = {".", ".."};
		// The root has no parent and stands in as its own "..".
		s->nodes = {dir, up ? up : dir};
		for (const auto &[n, node] : dir->children) {
			s->names.push_back(n);
			s->nodes.push_back(node);
		}
		Stream *raw = s.get();
		// The map owns the stream and the caller gets the bare pointer as a key. readdir and
		// closedir look it up before use, so an unknown or closed pointer gives EBADF instead of
		// being dereferenced.
		fs.impl().streams[raw] = std::move(s);
		return raw;
	});
}

struct dirent *memfs_readdir(vfs_handle_struct *h, files_struct *dirfsp, void *dirp)
{
	return guarded<struct dirent *>(nullptr, [&]() -> struct dirent * {
		MemFs &fs = of(h);
		Call c = make_call("readdir");
		c.args["dirp"] = ptr_text(dirp);
		if (Rule *r = record(fs, std::move(c))) {
			answer(r);
			return nullptr;
		}
		auto it = fs.impl().streams.find(static_cast<Stream *>(dirp));
		if (it == fs.impl().streams.end()) {
			errno = EBADF;
			return nullptr;
		}
		Stream &s = *it->second;
		// The end of the listing returns null without setting errno; a caller that must tell it
		// from an error clears errno beforehand.
		if (s.pos >= s.names.size())
			return nullptr;
		const std::string &name = s.names[s.pos];
		const NodeP &node = s.nodes[s.pos];
		s.pos++;
		s.ent = {};
		s.ent.d_ino = node->ino;
		// pos has already moved on, so the first entry has offset 1, the position of the entry
		// after it.
		s.ent.d_off = static_cast<off_t>(s.pos);
		s.ent.d_reclen = sizeof(s.ent);
		s.ent.d_type = node->is_dir() ? DT_DIR : node->is_link() ? DT_LNK
			     : node->fmt == S_IFREG ? DT_REG : DT_UNKNOWN;
		// The entry was zeroed above and the last byte is not copied to, so the name stays
		// terminated even when it is cut. The entry lives in the stream and is overwritten by the
		// next read from it.
		std::strncpy(s.ent.d_name, name.c_str(), sizeof(s.ent.d_name) - 1);
		return &s.ent;
	});
}

int memfs_closedir(vfs_handle_struct *h, void *dirp)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("closedir");
		c.args["dirp"] = ptr_text(dirp);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		auto it = fs.impl().streams.find(static_cast<Stream *>(dirp));
		if (it == fs.impl().streams.end())
			return fail_errno(EBADF);
		// Closing the stream also closes the descriptor it was opened from, as POSIX closedir
		// does, so a separate close of it then gives EBADF. The number is read from the stream and
		// must be used before the stream is erased. A scripted failure returns earlier and leaves
		// both open.
		fs.impl().fds.erase(it->second->fd);
		fs.impl().streams.erase(it);
		return 0;
	});
}

int memfs_mkdirat(vfs_handle_struct *h, files_struct *dirfsp, const smb_filename *f,
		  mode_t mode)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("mkdirat", {f});
		c.args["dirfsp"] = ptr_text(dirfsp);
		c.args["mode"] = octal(mode);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		// A name that already exists gives EEXIST, whatever kind of node holds it.
		return create_at(h, place(h, dirfsp, f), fs.impl().make(S_IFDIR, mode));
	});
}

// --- open files ---

int memfs_openat(vfs_handle_struct *h, const files_struct *dirfsp, const smb_filename *f,
		 files_struct *fsp, int flags, mode_t mode)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("openat", {f});
		c.args["dirfsp"] = ptr_text(dirfsp);
		c.args["fsp"] = ptr_text(fsp);
		c.args["flags"] = std::to_string(flags);
		c.args["mode"] = octal(mode);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		// Finds or creates the node, tests it against the flags, and returns a new descriptor. The
		// number is only returned, not stored in fsp; later calls find the node by the number in
		// fsp->fd. Permission bits are not checked.
		Lookup l = lookup(h, dirfsp, f, !(flags & O_NOFOLLOW));
		NodeP node = l.node;
		if (!node) {
			// ENOENT can also mean that a parent is missing. place then resolves the parent again
			// and reports that error, so "gone/f" creates nothing when "gone" does not exist.
			if (l.err != ENOENT || !(flags & O_CREAT))
				return fail_errno(l.err);
			node = fs.impl().make(S_IFREG, mode);
			if (create_at(h, place(h, dirfsp, f), node) != 0)
				return -1;
		} else if ((flags & O_CREAT) && (flags & O_EXCL)) {
			return fail_errno(EEXIST);
		}
		// Following links cannot end on a link, so this is reached with O_NOFOLLOW, when the last
		// component is itself one.
		if (node->is_link())
			return fail_errno(ELOOP);
		if ((flags & O_DIRECTORY) && !node->is_dir())
			return fail_errno(ENOTDIR);
		if (node->is_dir() && (flags & O_ACCMODE) != O_RDONLY)
			return fail_errno(EISDIR);
		// Truncation comes after the checks, so an open they refuse leaves the contents as they
		// were.
		if ((flags & O_TRUNC) && node->fmt == S_IFREG)
			node->data.clear();
		return fs.impl().new_fd(node);
	});
}

int memfs_close(vfs_handle_struct *h, files_struct *fsp)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("close", {fsp ? fsp->fsp_name : nullptr});
		c.args["fd"] = std::to_string(fsp ? fsp->fd : -1);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		// Erasing yields the number of entries removed, so an unknown number or a second close
		// gives EBADF. A close that a rule answers leaves the descriptor counted in open_fds.
		if (!fsp || !fs.impl().fds.erase(fsp->fd))
			return fail_errno(EBADF);
		return 0;
	});
}

ssize_t memfs_pread(vfs_handle_struct *h, files_struct *fsp, void *data, size_t n,
		    off_t offset)
{
	return guarded<ssize_t>(-1, [&]() -> ssize_t {
		MemFs &fs = of(h);
		Call c = make_call("pread", {fsp ? fsp->fsp_name : nullptr});
		c.args["fd"] = std::to_string(fsp ? fsp->fd : -1);
		c.args["n"] = std::to_string(n);
		c.args["offset"] = std::to_string(offset);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<ssize_t>(answer(r));
		NodeP node = fd_node(h, fsp);
		if (!node)
			return fail_errno(EBADF);
		if (node->is_dir())
			return fail_errno(EISDIR);
		// Must come before the cast, which would turn a negative offset into a huge unsigned one.
		if (offset < 0)
			return fail_errno(EINVAL);
		size_t off = static_cast<size_t>(offset);
		if (off >= node->data.size())
			return 0;
		// Reads stop at the end of the data: with 10 bytes stored, asking for 5 at offset 8
		// returns 2. At or past the end the result is 0.
		size_t len = std::min(n, node->data.size() - off);
		std::memcpy(data, node->data.data() + off, len);
		return static_cast<ssize_t>(len);
	});
}

ssize_t memfs_pwrite(vfs_handle_struct *h, files_struct *fsp, const void *data, size_t n,
		     off_t offset)
{
	return guarded<ssize_t>(-1, [&]() -> ssize_t {
		MemFs &fs = of(h);
		Call c = make_call("pwrite", {fsp ? fsp->fsp_name : nullptr});
		c.args["fd"] = std::to_string(fsp ? fsp->fd : -1);
		c.args["n"] = std::to_string(n);
		c.args["offset"] = std::to_string(offset);
		// The bytes are logged before a rule can answer, so a test can see what a failed write
		// tried to store. The length is explicit, so zero bytes are kept.
		c.args["data"] = std::string(static_cast<const char *>(data), n);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<ssize_t>(answer(r));
		NodeP node = fd_node(h, fsp);
		if (!node)
			return fail_errno(EBADF);
		if (node->is_dir())
			return fail_errno(EISDIR);
		if (offset < 0)
			return fail_errno(EINVAL);
		size_t off = static_cast<size_t>(offset);
		// A write past the end fills the gap with zero bytes: with 3 bytes stored, writing 2 at
		// offset 5 grows the data to 7, and bytes 3 and 4 are zero. A write inside the data leaves
		// the size alone.
		if (node->data.size() < off + n)
			node->data.resize(off + n);
		node->data.replace(off, n, static_cast<const char *>(data), n);
		return static_cast<ssize_t>(n);
	});
}

int memfs_fstat(vfs_handle_struct *h, files_struct *fsp, struct stat *sbuf)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("fstat", {fsp ? fsp->fsp_name : nullptr});
		c.args["fd"] = std::to_string(fsp ? fsp->fd : -1);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		NodeP node = fd_node(h, fsp);
		// The node comes from the descriptor and not from a path, so this still works after the
		// name was removed or renamed.
		if (!node)
			return fail_errno(EBADF);
		node->fill_stat(sbuf);
		return 0;
	});
}

// --- names ---

int memfs_renameat(vfs_handle_struct *h, files_struct *srcfsp, const smb_filename *src,
		   files_struct *dstfsp, const smb_filename *dst)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("renameat", {src, dst});
		c.args["srcfsp"] = ptr_text(srcfsp);
		c.args["dstfsp"] = ptr_text(dstfsp);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		// Both names are worked out before the tree is changed, and when both fail the source's
		// error is the one reported.
		Place from = place(h, srcfsp, src);
		Place to = place(h, dstfsp, dst);
		if (!from.dir)
			return fail_errno(from.err);
		if (!to.dir)
			return fail_errno(to.err);
		NodeP node = from.dir->child(from.leaf);
		if (!node)
			return fail_errno(ENOENT);
		// A directory cannot move below itself: renaming "a" to "a/b/c" finds "a" above the target
		// directory "a/b". Without this check the subtree would be cut off from the root and hold
		// itself in a cycle.
		if (node->is_dir() && is_ancestor(node, to.dir))
			return fail_errno(EINVAL);
		if (NodeP old = to.dir->child(to.leaf)) {
			// Two hard links to the same file: POSIX makes this a success that does nothing, so
			// both names stay.
			if (old == node)
				return 0;
			if (old->is_dir() && !node->is_dir())
				return fail_errno(EISDIR);
			if (!old->is_dir() && node->is_dir())
				return fail_errno(ENOTDIR);
			if (old->is_dir() && !old->children.empty())
				return fail_errno(ENOTEMPTY);
			// attach does not replace an entry, so the old target must go first or the directory
			// would hold the name twice. The tests above let a directory replace only an empty
			// directory.
			to.dir->remove_child(to.leaf);
		}
		// The local pointer keeps the node alive while it has no entry. attach then puts the name
		// at the end of the target's listing and, for a directory, sets the new parent.
		from.dir->remove_child(from.leaf);
		fs.impl().attach(to.dir, to.leaf, node);
		return 0;
	});
}

// Shared by stat and lstat. op is both the name in the log and the one rules match on, so a rule
// for "stat" does not answer lstat.
int memfs_stat_common(vfs_handle_struct *h, smb_filename *f, const char *op, bool follow)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		if (Rule *r = record(fs, make_call(op, {f})))
			return static_cast<int>(answer(r));
		Lookup l = lookup(h, nullptr, f, follow);
		if (!l.node)
			return fail_errno(l.err);
		// The record's st is written only here, so a call that fails or is answered by a rule
		// leaves the earlier values in it.
		l.node->fill_stat(&f->st);
		return 0;
	});
}

int memfs_stat(vfs_handle_struct *h, smb_filename *f)
{
	return memfs_stat_common(h, f, "stat", true);
}

int memfs_lstat(vfs_handle_struct *h, smb_filename *f)
{
	return memfs_stat_common(h, f, "lstat", false);
}

int memfs_unlinkat(vfs_handle_struct *h, files_struct *dirfsp, const smb_filename *f,
		   int flags)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("unlinkat", {f});
		c.args["dirfsp"] = ptr_text(dirfsp);
		c.args["flags"] = std::to_string(flags);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		// Works on the entry and not on what it leads to, so unlinking a symlink removes the link
		// and leaves its target.
		Place p = place(h, dirfsp, f);
		if (!p.dir)
			return fail_errno(p.err);
		NodeP node = p.dir->child(p.leaf);
		if (!node)
			return fail_errno(ENOENT);
		if (flags & AT_REMOVEDIR) {
			if (!node->is_dir())
				return fail_errno(ENOTDIR);
			if (!node->children.empty())
				return fail_errno(ENOTEMPTY);
		} else if (node->is_dir()) {
			return fail_errno(EISDIR);
		}
		p.dir->remove_child(p.leaf);
		// The node may live on through other hard links or open descriptors, so its link count is
		// kept right for a later fstat.
		if (node->nlink > 0)
			node->nlink--;
		return 0;
	});
}

int memfs_chmod(vfs_handle_struct *h, const smb_filename *f, mode_t mode)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("chmod", {f});
		c.args["mode"] = octal(mode);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		Lookup l = lookup(h, nullptr, f, true);
		if (!l.node)
			return fail_errno(l.err);
		// The file type is held apart from perm, so type bits in mode are masked off and cannot
		// change it.
		l.node->perm = mode & 07777;
		return 0;
	});
}

int memfs_chdir(vfs_handle_struct *h, const smb_filename *f)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		if (Rule *r = record(fs, make_call("chdir", {f})))
			return static_cast<int>(answer(r));
		Lookup l = lookup(h, nullptr, f, true);
		if (!l.node)
			return fail_errno(l.err);
		if (!l.node->is_dir())
			return fail_errno(ENOTDIR);
		// The node itself is kept, not its path, so the current directory stays the same one when
		// it or a parent is renamed.
		fs.impl().cwd = l.node;
		return 0;
	});
}

int memfs_ntimes(vfs_handle_struct *h, const smb_filename *f, struct smb_file_time *ft)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("ntimes", {f});
		c.args["ft"] = ptr_text(ft);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		Lookup l = lookup(h, nullptr, f, true);
		if (!l.node)
			return fail_errno(l.err);
		if (ft) {
			// UTIME_OMIT in the nanoseconds means leave this time alone, so a caller can change
			// some of the four times and keep the rest.
			auto set = [](struct timespec &to, const struct timespec &from) {
				if (from.tv_nsec != UTIME_OMIT)
					to = from;
			};
			set(l.node->atime, ft->atime);
			set(l.node->mtime, ft->mtime);
			set(l.node->ctime, ft->ctime);
			set(l.node->btime, ft->create_time);
		}
		return 0;
	});
}

int memfs_symlinkat(vfs_handle_struct *h, const smb_filename *link_contents,
		    files_struct *dirfsp, const smb_filename *f)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("symlinkat", {link_contents, f});
		c.args["dirfsp"] = ptr_text(dirfsp);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		NodeP link = fs.impl().make(S_IFLNK, 0777);
		// The target is stored as text and not looked up, so a link may point to something that
		// does not exist yet.
		link->data = link_contents->base_name ? link_contents->base_name : "";
		return create_at(h, place(h, dirfsp, f), link);
	});
}

int memfs_readlinkat(vfs_handle_struct *h, const files_struct *dirfsp, const smb_filename *f,
		     char *buf, size_t bufsiz)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("readlinkat", {f});
		c.args["dirfsp"] = ptr_text(dirfsp);
		c.args["buf"] = ptr_text(buf);
		c.args["bufsiz"] = std::to_string(bufsiz);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		Lookup l = lookup(h, dirfsp, f, false);
		if (!l.node)
			return fail_errno(l.err);
		if (!l.node->is_link())
			return fail_errno(EINVAL);
		// As with readlink, a target longer than the buffer is cut without an error and no
		// terminator is added: "b/f" with bufsiz 2 gives "b/" and returns 2. Callers must go by
		// the returned length.
		size_t len = std::min(bufsiz, l.node->data.size());
		std::memcpy(buf, l.node->data.data(), len);
		return static_cast<int>(len);
	});
}

int memfs_linkat(vfs_handle_struct *h, files_struct *srcfsp, const smb_filename *old_fname,
		 files_struct *dstfsp, const smb_filename *new_fname, int flags)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("linkat", {old_fname, new_fname});
		c.args["srcfsp"] = ptr_text(srcfsp);
		c.args["dstfsp"] = ptr_text(dstfsp);
		c.args["flags"] = std::to_string(flags);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		// Without AT_SYMLINK_FOLLOW a symlink named as the source is itself given the second name,
		// not its target.
		Lookup l = lookup(h, srcfsp, old_fname, flags & AT_SYMLINK_FOLLOW);
		if (!l.node)
			return fail_errno(l.err);
		if (l.node->is_dir())
			return fail_errno(EPERM);
		// The same node goes under a second name, so data, mode and attributes are shared by both.
		// The count is raised only after the new name is in place, so a failed link leaves it
		// unchanged.
		if (create_at(h, place(h, dstfsp, new_fname), l.node) != 0)
			return -1;
		l.node->nlink++;
		return 0;
	});
}

int memfs_mknodat(vfs_handle_struct *h, files_struct *dirfsp, const smb_filename *f,
		  mode_t mode, dev_t dev)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("mknodat", {f});
		c.args["dirfsp"] = ptr_text(dirfsp);
		c.args["mode"] = octal(mode);
		c.args["dev"] = std::to_string(dev);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		mode_t fmt = mode & S_IFMT;
		// A mode without type bits means a regular file, as POSIX has it: 0644 gives the same kind
		// of node as S_IFREG | 0644. Directories and symlinks are refused because they have calls
		// of their own.
		if (fmt == 0)
			fmt = S_IFREG;
		if (fmt == S_IFDIR || fmt == S_IFLNK)
			return fail_errno(EINVAL);
		NodeP node = fs.impl().make(fmt, mode);
		node->rdev = dev;
		return create_at(h, place(h, dirfsp, f), node);
	});
}

smb_filename *memfs_realpath(vfs_handle_struct *h, MEM_CTX *ctx, const smb_filename *f)
{
	return guarded<smb_filename *>(nullptr, [&]() -> smb_filename * {
		MemFs &fs = of(h);
		Call c = make_call("realpath", {f});
		c.args["ctx"] = ptr_text(ctx);
		if (Rule *r = record(fs, std::move(c))) {
			answer(r);
			return nullptr;
		}
		Lookup l = lookup(h, nullptr, f, true);
		if (!l.node) {
			errno = l.err;
			return nullptr;
		}
		std::string full(connectpath(h));
		std::string rel = fs.impl().path_of(l.node);
		if (!rel.empty()) {
			// Adds the separator only when needed: for the directory a/b, the connect path
			// "/share" gives "/share/a/b" and "/" gives "/a/b" without a double slash. The root
			// gives the connect path alone.
			if (full.empty() || full.back() != '/')
				full += '/';
			full += rel;
		}
		// The result is allocated on the caller's context and starts with twrp and flags 0; those
		// of the input record are not carried over.
		smb_filename *out = synthetic_smb_fname(ctx, full.c_str(), nullptr, nullptr, 0, 0);
		if (!out)
			errno = ENOMEM;
		return out;
	});
}

int memfs_chflags(vfs_handle_struct *h, const smb_filename *f, unsigned int flags)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("chflags", {f});
		c.args["flags"] = std::to_string(flags);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		Lookup l = lookup(h, nullptr, f, true);
		if (!l.node)
			return fail_errno(l.err);
		// The new value replaces the old flags entirely and is not merged with them.
		l.node->flags = flags;
		return 0;
	});
}

int memfs_get_real_filename(vfs_handle_struct *h, const smb_filename *path, const char *name,
			    MEM_CTX *mem_ctx, char **found_name)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("get_real_filename", {path});
		c.args["name"] = name ? name : "";
		c.args["mem_ctx"] = ptr_text(mem_ctx);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		Lookup l = lookup(h, nullptr, path, true);
		if (!l.node)
			return fail_errno(l.err);
		if (!l.node->is_dir())
			return fail_errno(ENOTDIR);
		for (const auto &[n, node] : l.node->children) {
			// The first match in insertion order wins, even over a later exact one: with "Foo"
			// added before "foo", asking for "foo" finds "Foo". The stored spelling is returned as
			// a copy on mem_ctx.
			if (strcasecmp(n.c_str(), name) == 0) {
				*found_name = memctx_strdup(mem_ctx, n.c_str());
				return *found_name ? 0 : fail_errno(ENOMEM);
			}
		}
		return fail_errno(ENOENT);
	});
}

// --- NT ACLs ---

NTSTATUS memfs_get_nt_acl_at(vfs_handle_struct *h, files_struct *dirfsp,
			     const smb_filename *f, uint32_t security_info, MEM_CTX *mem_ctx,
			     security_descriptor **ppdesc)
{
	return guarded<NTSTATUS>(NT_STATUS_NO_MEMORY, [&]() -> NTSTATUS {
		MemFs &fs = of(h);
		Call c = make_call("get_nt_acl_at", {f});
		c.args["dirfsp"] = ptr_text(dirfsp);
		c.args["security_info"] = std::to_string(security_info);
		c.args["mem_ctx"] = ptr_text(mem_ctx);
		if (Rule *r = record(fs, std::move(c))) {
			if (r->err)
				errno = r->err;
			// An explicit status wins over err, so script_status can return codes that have no
			// errno value. fail sets no status, and the result is then mapped from its err.
			return r->status ? *r->status : map_nt_error_from_unix(r->err);
		}
		Lookup l = lookup(h, dirfsp, f, true);
		if (!l.node)
			return map_nt_error_from_unix(l.err);
		struct stat st;
		l.node->fill_stat(&st);
		// The descriptor is built from the node's owner, group and mode as they are now, so
		// set_mode and set_owner decide what the caller sees. security_info is logged but does not
		// narrow the result.
		security_descriptor *sd = make_sd_from_stat(mem_ctx, &st);
		if (!sd)
			return NT_STATUS_NO_MEMORY;
		*ppdesc = sd;
		return NT_STATUS_OK;
	});
}

// --- extended attributes ---

// An attribute read's answer: the length for size 0, ERANGE when too small.
ssize_t copy_out(const std::string &v, void *buf, size_t size)
{
	// Size 0 asks only for the length, and buf is not touched. Otherwise the value must fit whole:
	// 4 bytes into a buffer of 3 gives ERANGE and copies nothing, while a buffer of exactly 4 is
	// enough.
	if (size == 0)
		return static_cast<ssize_t>(v.size());
	if (v.size() > size)
		return fail_errno(ERANGE);
	std::memcpy(buf, v.data(), v.size());
	return static_cast<ssize_t>(v.size());
}

ssize_t memfs_getxattr(vfs_handle_struct *h, const smb_filename *f, const char *name,
		       void *value, size_t size)
{
	return guarded<ssize_t>(-1, [&]() -> ssize_t {
		MemFs &fs = of(h);
		Call c = make_call("getxattr", {f});
		c.args["name"] = name ? name : "";
		c.args["value"] = ptr_text(value);
		c.args["size"] = std::to_string(size);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<ssize_t>(answer(r));
		Lookup l = lookup(h, nullptr, f, true);
		if (!l.node)
			return fail_errno(l.err);
		const std::string *v = l.node->find_xattr(name);
		if (!v)
			return fail_errno(ENODATA);
		return copy_out(*v, value, size);
	});
}

ssize_t memfs_listxattr(vfs_handle_struct *h, const smb_filename *f, char *list, size_t size)
{
	return guarded<ssize_t>(-1, [&]() -> ssize_t {
		MemFs &fs = of(h);
		Call c = make_call("listxattr", {f});
		c.args["list"] = ptr_text(list);
		c.args["size"] = std::to_string(size);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<ssize_t>(answer(r));
		Lookup l = lookup(h, nullptr, f, true);
		if (!l.node)
			return fail_errno(l.err);
		std::string all;
		for (const auto &[n, v] : l.node->xattrs) {
			// Each name is followed by a zero byte, as listxattr callers expect: "user.x" and
			// "user.y" make 14 bytes. Names come in the order they were first set.
			all += n;
			all += '\0';
		}
		return copy_out(all, list, size);
	});
}

// The asynchronous read completes at once: the value is read in send.
vfs_async_req *memfs_getxattrat_send(vfs_handle_struct *h, MEM_CTX *mem_ctx,
				     files_struct *dir_fsp, const smb_filename *f,
				     const char *xattr_name, size_t alloc_hint)
{
	return guarded<vfs_async_req *>(nullptr, [&]() -> vfs_async_req * {
		MemFs &fs = of(h);
		Call c = make_call("getxattrat_send", {f});
		c.args["dir_fsp"] = ptr_text(dir_fsp);
		c.args["name"] = xattr_name ? xattr_name : "";
		c.args["alloc_hint"] = std::to_string(alloc_hint);
		if (Rule *r = record(fs, std::move(c))) {
			answer(r);
			return nullptr;
		}
		auto *req = static_cast<vfs_async_req *>(memctx_zalloc(mem_ctx, sizeof(vfs_async_req)));
		if (!req) {
			errno = ENOMEM;
			return nullptr;
		}
		// recv gets only the request, so it finds the tree through this handle.
		req->handle = h;
		Lookup l = lookup(h, dir_fsp, f, true);
		const std::string *v = l.node ? l.node->find_xattr(xattr_name) : nullptr;
		// A missing file or attribute is stored in the request and reported by recv. A null return
		// from send is kept for a call answered by a rule and for running out of memory.
		if (!v) {
			req->err = l.node ? ENODATA : l.err;
			req->status = map_nt_error_from_unix(req->err);
			req->result = -1;
			return req;
		}
		// Allocated below the request, so freeing the request also frees a value nobody collected.
		// The extra byte keeps the allocation non-empty for an empty value and is not counted in
		// result.
		req->value = static_cast<uint8_t *>(memctx_alloc(req, v->size() + 1));
		if (!req->value) {
			memctx_free(req);
			errno = ENOMEM;
			return nullptr;
		}
		std::memcpy(req->value, v->data(), v->size());
		req->result = static_cast<ssize_t>(v->size());
		return req;
	});
}

ssize_t memfs_getxattrat_recv(vfs_async_req *req, vfs_aio_state *aio_state, MEM_CTX *mem_ctx,
			      uint8_t **xattr_value)
{
	return guarded<ssize_t>(-1, [&]() -> ssize_t {
		record(of(req->handle), make_call("getxattrat_recv"));
		// Written on success too, where err is still 0 from the zeroed allocation, so the caller
		// does not see a stale error.
		if (aio_state)
			aio_state->error = req->err;
		if (req->result < 0) {
			errno = req->err;
			return -1;
		}
		*xattr_value = static_cast<uint8_t *>(memctx_steal(mem_ctx, req->value));
		// Ownership has moved to mem_ctx, so the value outlives the request. The pointer is
		// cleared to leave the request with no claim on it, which also means the value can be
		// collected once.
		req->value = nullptr;
		return req->result;
	});
}

int memfs_removexattr(vfs_handle_struct *h, const smb_filename *f, const char *name)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("removexattr", {f});
		c.args["name"] = name ? name : "";
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		Lookup l = lookup(h, nullptr, f, true);
		if (!l.node)
			return fail_errno(l.err);
		// Checked first because erasing a name that is not there would quietly succeed.
		if (!l.node->find_xattr(name))
			return fail_errno(ENODATA);
		std::erase_if(l.node->xattrs, [&](const auto &e) { return e.first == name; });
		return 0;
	});
}

int memfs_setxattr(vfs_handle_struct *h, const smb_filename *f, const char *name,
		   const void *value, size_t size, int flags)
{
	return guarded(-1, [&] {
		MemFs &fs = of(h);
		Call c = make_call("setxattr", {f});
		c.args["name"] = name ? name : "";
		c.args["value"] = std::string(static_cast<const char *>(value), size);
		c.args["size"] = std::to_string(size);
		c.args["flags"] = std::to_string(flags);
		if (Rule *r = record(fs, std::move(c)))
			return static_cast<int>(answer(r));
		Lookup l = lookup(h, nullptr, f, true);
		if (!l.node)
			return fail_errno(l.err);
		std::string v(static_cast<const char *>(value), size);
		// The name decides which flag matters: XATTR_CREATE refuses an existing one with EEXIST,
		// XATTR_REPLACE refuses a missing one with ENODATA, and with neither flag the value is set
		// in both cases. Overwriting in place keeps the attribute's position in listxattr.
		for (auto &[n, old] : l.node->xattrs) {
			if (n == name) {
				if (flags & XATTR_CREATE)
					return fail_errno(EEXIST);
				old = v;
				return 0;
			}
		}
		if (flags & XATTR_REPLACE)
			return fail_errno(ENODATA);
		l.node->xattrs.emplace_back(name, v);
		return 0;
	});
}

} // namespace

// The table starts out empty and the lambda fills in the operations written above; the others stay
// null. A new operation has to be added here as well, or the host's table will not hold it.
const vfs_fn_pointers fns = [] {
	vfs_fn_pointers t {};
	t.connect_fn = memfs_connect;
	t.disconnect_fn = memfs_disconnect;
	t.disk_free_fn = memfs_disk_free;
	t.get_quota_fn = memfs_get_quota;
	t.fdopendir_fn = memfs_fdopendir;
	t.readdir_fn = memfs_readdir;
	t.mkdirat_fn = memfs_mkdirat;
	t.closedir_fn = memfs_closedir;
	t.openat_fn = memfs_openat;
	t.close_fn = memfs_close;
	t.pread_fn = memfs_pread;
	t.pwrite_fn = memfs_pwrite;
	t.renameat_fn = memfs_renameat;
	t.stat_fn = memfs_stat;
	t.fstat_fn = memfs_fstat;
	t.lstat_fn = memfs_lstat;
	t.unlinkat_fn = memfs_unlinkat;
	t.chmod_fn = memfs_chmod;
	t.chdir_fn = memfs_chdir;
	t.ntimes_fn = memfs_ntimes;
	t.symlinkat_fn = memfs_symlinkat;
	t.readlinkat_fn = memfs_readlinkat;
	t.linkat_fn = memfs_linkat;
	t.mknodat_fn = memfs_mknodat;
	t.realpath_fn = memfs_realpath;
	t.chflags_fn = memfs_chflags;
	t.get_real_filename_fn = memfs_get_real_filename;
	t.get_nt_acl_at_fn = memfs_get_nt_acl_at;
	t.getxattr_fn = memfs_getxattr;
	t.getxattrat_send_fn = memfs_getxattrat_send;
	t.getxattrat_recv_fn = memfs_getxattrat_recv;
	t.listxattr_fn = memfs_listxattr;
	t.removexattr_fn = memfs_removexattr;
	t.setxattr_fn = memfs_setxattr;
	return t;
}();

// The host is handed the table's address, which stays valid because the table has static storage.
// Looking up the name first lets several fixtures call this in one process.
void register_layer()
{
	if (!smb_vfs_find_backend("memfs"))
		smb_register_vfs_bottom(SMB_VFS_INTERFACE_VERSION, "memfs", &fns);
}

// Ownership does not pass, so fs must outlive the connection that takes it. A second call before
// that connect replaces the first.
void attach_next(MemFs *fs)
{
	g_attach_next = fs;
}

// Valid only once connect has set data. A const handle still gives a tree that can be changed,
// since only the handle is const.
MemFs &of(const vfs_handle_struct *handle)
{
	return *static_cast<MemFs *>(handle->data);
}

} // namespace memfs
