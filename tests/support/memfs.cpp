// memfs: the tree, path resolution and the test-facing API.
#include "memfs_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace memfs {

namespace {

// Limit on nested link expansion: resolve still runs at depth 40 and returns ELOOP at 41, so a
// link that leads back to itself ends in an error instead of endless recursion.
constexpr int kMaxLinkDepth = 40;
constexpr struct timespec kFixedTime = {1600000000, 0};

// The parts are views into path and must not outlive its text. Empty parts are dropped: "a//b/"
// gives "a" and "b", and "/" gives nothing.
std::vector<std::string_view> split(std::string_view path)
{
	std::vector<std::string_view> parts;
	size_t i = 0;
	while (i < path.size()) {
		size_t j = path.find('/', i);
		if (j == std::string_view::npos)
			j = path.size();
		if (j > i)
			parts.push_back(path.substr(i, j - i));
		i = j + 1;
	}
	return parts;
}

// The part of an absolute path below connectpath, or nothing when it lies elsewhere.
std::optional<std::string_view> below_connectpath(std::string_view path,
						  std::string_view connectpath)
{
	// Trailing slashes are cut so that "/share/" and "/share" accept the same paths; a lone "/" is
	// kept for its own case below.
	while (connectpath.size() > 1 && connectpath.back() == '/')
		connectpath.remove_suffix(1);
	// The test-facing calls pass an empty connect path, so absolute paths do not exist for them.
	if (connectpath.empty())
		return std::nullopt;
	if (connectpath == "/")
		return path.substr(1);
	if (path.substr(0, connectpath.size()) != connectpath)
		return std::nullopt;
	std::string_view rest = path.substr(connectpath.size());
	// The prefix must end at a component boundary: with "/share", the path "/share/a" gives "/a",
	// while "/shared" lies outside.
	if (!rest.empty() && rest.front() != '/')
		return std::nullopt;
	return rest;
}

} // namespace

std::shared_ptr<Node> Node::child(std::string_view name) const
{
	for (const auto &[n, c] : children)
		if (n == name)
			return c;
	return nullptr;
}

void Node::remove_child(std::string_view name)
{
	std::erase_if(children, [&](const auto &e) { return e.first == name; });
}

// The result points into the node's own list, so it is good only until that list changes.
const std::string *Node::find_xattr(std::string_view name) const
{
	for (const auto &[n, v] : xattrs)
		if (n == name)
			return &v;
	return nullptr;
}

void Node::fill_stat(struct stat *st) const
{
	*st = {};
	st->st_dev = 0x6d66;
	st->st_ino = ino;
	st->st_mode = fmt | perm;
	st->st_nlink = is_dir() ? 2 + children.size() : nlink;
	st->st_uid = uid;
	st->st_gid = gid;
	st->st_rdev = rdev;
	st->st_size = is_dir() ? 4096 : static_cast<off_t>(data.size());
	st->st_blksize = 4096;
	// Rounds up to 512-byte units: 1 byte takes 1 block, and a directory's 4096 bytes take 8.
	st->st_blocks = (st->st_size + 511) / 512;
	st->st_atim = atime;
	st->st_mtim = mtime;
	st->st_ctim = ctime;
}

MemFs::Impl::Impl()
{
	root = make(S_IFDIR, 0755);
	cwd = root;
}

// The node belongs to no directory until attach names it. Type bits in perm are masked off, since
// the type is kept apart in fmt. Inode numbers count upwards and are not reused.
NodeP MemFs::Impl::make(mode_t fmt, mode_t perm)
{
	auto n = std::make_shared<Node>();
	n->fmt = fmt;
	n->perm = perm & 07777;
	n->ino = next_ino++;
	n->atime = n->mtime = n->ctime = n->btime = kFixedTime;
	return n;
}

// Walks path one component at a time from base, or from the root when path is absolute, and
// returns either a node with err 0 or no node with an errno value. A link is expanded by a
// recursive call that starts in the directory holding it, so its relative target is read from
// there. depth counts the nested expansions.
Lookup MemFs::Impl::resolve(const NodeP &base, std::string_view path, bool follow_last,
			    std::string_view connectpath, int depth) const
{
	if (path.empty())
		return {nullptr, ENOENT};
	if (depth > kMaxLinkDepth)
		return {nullptr, ELOOP};
	NodeP cur = base;
	if (path.front() == '/') {
		auto rest = below_connectpath(path, connectpath);
		if (!rest)
			return {nullptr, ENOENT};
		path = *rest;
		cur = root;
	}
	// The path may have become empty here, when it named the connect path itself; it then has no
	// parts and resolves to the root.
	bool trailing_slash = path.size() > 0 && path.back() == '/';
	auto parts = split(path);
	for (size_t i = 0; i < parts.size(); i++) {
		if (!cur->is_dir())
			return {nullptr, ENOTDIR};
		std::string_view comp = parts[i];
		if (comp == ".")
			continue;
		if (comp == "..") {
			// The root has no parent, so ".." there stays at the root and cannot climb out of the
			// tree.
			NodeP up = cur->parent.lock();
			cur = up ? up : root;
			continue;
		}
		NodeP next = cur->child(comp);
		if (!next)
			return {nullptr, ENOENT};
		bool last = i + 1 == parts.size();
		// A link in the middle is followed whatever follow_last says, and so is a last one with a
		// slash after it, because "l/" asks for the directory behind l.
		if (next->is_link() && (!last || follow_last || trailing_slash)) {
			Lookup l = resolve(cur, next->data, true, connectpath, depth + 1);
			if (!l.node)
				return l;
			next = l.node;
		}
		cur = next;
	}
	if (trailing_slash && !cur->is_dir())
		return {nullptr, ENOTDIR};
	return {cur, 0};
}

// Splits path into an existing directory and a final name that need not exist yet, for operations
// that create, move or remove an entry. The final name is not looked up, so a link there is not
// followed: "a/b/" gives the directory a and the leaf "b".
Place MemFs::Impl::place(const NodeP &base, std::string_view path,
			 std::string_view connectpath) const
{
	while (path.size() > 1 && path.back() == '/')
		path.remove_suffix(1);
	if (path.empty())
		return {nullptr, {}, ENOENT};
	size_t slash = path.rfind('/');
	std::string leaf(slash == std::string_view::npos ? path : path.substr(slash + 1));
	if (leaf.empty() || leaf == "." || leaf == "..")
		return {nullptr, {}, EEXIST};
	NodeP dir = base;
	if (slash != std::string_view::npos) {
		// For "/x" the text before the slash is empty, so "/" is passed on to keep the path
		// absolute.
		std::string_view dirpart = slash == 0 ? std::string_view("/") : path.substr(0, slash);
		Lookup l = resolve(base, dirpart, true, connectpath);
		if (!l.node)
			return {nullptr, {}, l.err};
		dir = l.node;
	}
	if (!dir->is_dir())
		return {nullptr, {}, ENOTDIR};
	return {dir, leaf, 0};
}

// Appends without checking for the name, so callers must first refuse or remove an existing entry;
// otherwise child would keep finding the older one.
void MemFs::Impl::attach(const NodeP &dir, const std::string &name, const NodeP &child)
{
	dir->children.emplace_back(name, child);
	if (child->is_dir())
		child->parent = dir;
}

std::string MemFs::Impl::path_of(const NodeP &node) const
{
	std::vector<std::string> parts;
	NodeP cur = node;
	while (cur && cur != root) {
		NodeP up = cur->parent.lock();
		if (!up)
			break;
		// A node does not store its name, so the parent's entries are searched for the one that
		// holds this very node.
		for (const auto &[n, c] : up->children)
			if (c == cur) {
				parts.push_back(n);
				break;
			}
		cur = up;
	}
	std::string out;
	// The names were gathered from the leaf upwards and are joined in reverse. The root has none
	// and gives an empty path.
	for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
		if (!out.empty())
			out += '/';
		out += *it;
	}
	return out;
}

// Hands out the lowest free number from 3 up, so with 3 and 5 in use the next is 4. The table
// shares ownership of the node, which keeps an unlinked file alive while it is open.
int MemFs::Impl::new_fd(const NodeP &node)
{
	int fd = 3;
	while (fds.count(fd))
		fd++;
	fds[fd] = node;
	return fd;
}

// Makes missing directories with mode 0755. Links are not followed and "." and ".." have no
// special meaning here; a component that exists but is not a directory throws.
NodeP MemFs::Impl::ensure_dir(std::string_view path)
{
	NodeP cur = root;
	for (std::string_view comp : split(path)) {
		NodeP next = cur->child(comp);
		if (!next) {
			next = make(S_IFDIR, 0755);
			attach(cur, std::string(comp), next);
		}
		if (!next->is_dir())
			throw std::logic_error("memfs: not a directory: " + std::string(path));
		cur = next;
	}
	return cur;
}

// For test code that names a node it expects to exist: a missing one throws instead of returning
// an error. An empty path means the root, and a final link is returned itself.
NodeP MemFs::Impl::must(std::string_view path) const
{
	Lookup l = resolve(root, path.empty() ? std::string_view(".") : path, false, {});
	if (!l.node)
		throw std::logic_error("memfs: no such node: " + std::string(path));
	return l.node;
}

// --- the test-facing API ---

namespace {

// Without a slash the directory part is empty, which ensure_dir takes as the root.
std::pair<std::string_view, std::string_view> split_last(std::string_view path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string_view::npos)
		return {{}, path};
	return {path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

MemFs::MemFs() : impl_(std::make_unique<Impl>()) {}
MemFs::~MemFs() = default;

// An existing directory keeps its contents and only has its mode changed; mode does not apply to
// parents made on the way.
void MemFs::add_dir(std::string_view path, mode_t mode)
{
	NodeP d = impl_->ensure_dir(path);
	d->perm = mode & 07777;
}

// An existing entry of that name is replaced by a new node with a new inode number, and the name
// moves to the end of the listing.
void MemFs::add_file(std::string_view path, std::string_view contents, mode_t mode)
{
	auto [dir, leaf] = split_last(path);
	NodeP parent = impl_->ensure_dir(dir);
	parent->remove_child(leaf);
	NodeP f = impl_->make(S_IFREG, mode);
	f->data = contents;
	impl_->attach(parent, std::string(leaf), f);
}

void MemFs::add_symlink(std::string_view path, std::string_view target)
{
	auto [dir, leaf] = split_last(path);
	NodeP parent = impl_->ensure_dir(dir);
	parent->remove_child(leaf);
	NodeP l = impl_->make(S_IFLNK, 0777);
	l->data = target;
	impl_->attach(parent, std::string(leaf), l);
}

void MemFs::set_xattr(std::string_view path, std::string_view name, std::string_view value)
{
	NodeP n = impl_->must(path);
	// An existing attribute is overwritten in place and so keeps its position in the list.
	for (auto &[k, v] : n->xattrs)
		if (k == name) {
			v = value;
			return;
		}
	n->xattrs.emplace_back(name, value);
}

void MemFs::remove_xattr(std::string_view path, std::string_view name)
{
	NodeP n = impl_->must(path);
	std::erase_if(n->xattrs, [&](const auto &e) { return e.first == name; });
}

void MemFs::add_snapshot_without_btime(std::string_view dir, std::string_view name,
				       std::string_view snapdir)
{
	std::string p(dir);
	if (!p.empty())
		p += '/';
	p += snapdir;
	p += '/';
	p += name;
	impl_->ensure_dir(p);
}

void MemFs::add_snapshot(std::string_view dir, std::string_view name, std::string_view btime,
			 std::string_view snapdir)
{
	add_snapshot_without_btime(dir, name, snapdir);
	std::string p(dir);
	if (!p.empty())
		p += '/';
	p += snapdir;
	p += '/';
	p += name;
	set_xattr(p, "ceph.snap.btime", btime);
}

void MemFs::set_mode(std::string_view path, mode_t mode)
{
	impl_->must(path)->perm = mode & 07777;
}

void MemFs::set_owner(std::string_view path, uid_t uid, gid_t gid)
{
	NodeP n = impl_->must(path);
	n->uid = uid;
	n->gid = gid;
}

bool MemFs::exists(std::string_view path) const
{
	return impl_->resolve(impl_->root, path.empty() ? "." : path, false, {}).node != nullptr;
}

// For a link this yields its target text, since a link keeps its target in data.
std::optional<std::string> MemFs::contents(std::string_view path) const
{
	Lookup l = impl_->resolve(impl_->root, path, false, {});
	if (!l.node)
		return std::nullopt;
	return l.node->data;
}

std::optional<std::string> MemFs::xattr(std::string_view path, std::string_view name) const
{
	Lookup l = impl_->resolve(impl_->root, path.empty() ? "." : path, false, {});
	if (!l.node)
		return std::nullopt;
	const std::string *v = l.node->find_xattr(name);
	if (!v)
		return std::nullopt;
	return *v;
}

std::optional<mode_t> MemFs::mode(std::string_view path) const
{
	Lookup l = impl_->resolve(impl_->root, path.empty() ? "." : path, false, {});
	if (!l.node)
		return std::nullopt;
	return l.node->fmt | l.node->perm;
}

std::vector<std::string> MemFs::list(std::string_view dir) const
{
	std::vector<std::string> out;
	for (const auto &[n, c] : impl_->must(dir)->children)
		out.push_back(n);
	return out;
}

std::string MemFs::cwd() const
{
	return impl_->path_of(impl_->cwd);
}

size_t MemFs::open_fds() const
{
	return impl_->fds.size();
}

std::vector<Call> MemFs::calls(std::string_view op) const
{
	std::vector<Call> out;
	for (const Call &c : calls_)
		if (c.op == op)
			out.push_back(c);
	return out;
}

size_t MemFs::count(std::string_view op) const
{
	return std::count_if(calls_.begin(), calls_.end(), [&](const Call &c) { return c.op == op; });
}

// The index stays valid until clear_rules, because rules are only ever appended or cleared
// together.
size_t MemFs::add_rule(Rule r)
{
	rules_.push_back(std::move(r));
	return rules_.size() - 1;
}

size_t MemFs::fail(std::string_view op, int err, When when, std::optional<std::string> path)
{
	return script(op, -1, err, when, std::move(path));
}

// An err of 0 leaves errno alone when the rule answers, which suits scripted successes.
size_t MemFs::script(std::string_view op, long long ret, int err, When when,
		     std::optional<std::string> path)
{
	Rule r;
	r.op = op;
	r.path = std::move(path);
	r.when = when;
	r.ret = ret;
	r.err = err;
	return add_rule(std::move(r));
}

// err stays 0 here, so the answering call returns status without touching errno.
size_t MemFs::script_status(std::string_view op, NTSTATUS status, When when,
			    std::optional<std::string> path)
{
	Rule r;
	r.op = op;
	r.path = std::move(path);
	r.when = when;
	r.status = status;
	return add_rule(std::move(r));
}

void MemFs::set_disk_free(uint64_t bsize, uint64_t dfree, uint64_t dsize)
{
	bsize_ = bsize;
	dfree_ = dfree;
	dsize_ = dsize;
}

const std::string &Call::base_name() const
{
	// The result is a reference, so the empty case needs a string that outlives the call.
	static const std::string none;
	return paths.empty() ? none : paths.front().base_name;
}

NTTIME Call::twrp() const
{
	return paths.empty() ? 0 : paths.front().twrp;
}

const smb_filename *Call::record() const
{
	return paths.empty() ? nullptr : paths.front().record;
}

std::string ptr_text(const void *p)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

} // namespace memfs
