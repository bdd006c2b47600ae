// The bounded connection: its option, its lane, and the line that says a
// request was not answered.
#include "posix_bound.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include <kolvar/debug.h>
#include <kolvar/param.h>

#include "posix_ops.hpp"

namespace kolvar::posix {

// posix_syscalls.cpp
void mark_on_worker(bool on);
void mark_own_close(bool on);

namespace {

// A mount point of /proc/self/mountinfo with its octal escapes undone.
std::string unescape(std::string_view text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] == '\\' && i + 3 < text.size()) {
			int v = 0;
			auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 4, v, 8);
			if (ec == std::errc() && end == text.data() + i + 4) {
				out += static_cast<char>(v);
				i += 3;
				continue;
			}
		}
		out += text[i];
	}
	return out;
}

// Whether mount point dir holds path (by their text).
bool holds(const std::string &dir, std::string_view path)
{
	if (dir == "/")
		return true;
	return path.substr(0, dir.size()) == dir && (path.size() == dir.size() || path[dir.size()] == '/');
}

// The type of the file system mounted where path lies, as
// /proc/self/mountinfo gives it (the longest mount point holding it by
// text): nothing on the mount itself is asked, which may not answer.
std::string mount_type(std::string_view path)
{
	std::ifstream in("/proc/self/mountinfo");
	std::string best_dir, best_type;
	for (std::string line; std::getline(in, line);) {
		std::istringstream fields(line);
		std::string id, parent, devno, root, dir;
		fields >> id >> parent >> devno >> root >> dir;
		auto dash = line.find(" - ");
		if (dash == std::string::npos)
			continue;
		dir = unescape(dir);
		if (!holds(dir, path) || dir.size() < best_dir.size())
			continue;
		std::istringstream rest(line.substr(dash + 3));
		best_dir = dir;
		rest >> best_type;
	}
	return best_type;
}

} // namespace

int Bound::of_share(const vfs_handle_struct *handle, const char *service, std::unique_ptr<Bound> &out)
{
	out.reset();
	const connection_struct *conn = handle != nullptr ? handle->conn : nullptr;
	int snum = conn != nullptr && conn->params != nullptr ? conn->params->service : -1;
	const char *text = lp_parm_const_string(snum, "posix", "timeout", "0");
	std::string_view v(text);
	int secs = -1;
	auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
	if (ec != std::errc() || end != v.data() + v.size() || secs < 0 || secs > 86400) {
		DBG_ERR("\"posix:timeout = %s\" is not a number of seconds (0 to 86400)\n", text);
		return -EINVAL;
	}
	if (secs == 0)
		return 0;
	auto b = std::make_unique<Bound>();
	b->share = service != nullptr ? service : "";
	b->timeout = secs;
	b->lane = std::make_unique<lane::Lane>();
	b->pid = getpid();
	out = std::move(b);
	return 0;
}

void Bound::report(Waits w) const
{
	DBG_ERR("share \"%s\": no answer from the %s within %d s\n", share.c_str(),
		w == Waits::data ? data : metadata, timeout);
}

bool Bound::ready()
{
	if (getpid() != pid) {
		// A child of fork: the worker stayed in the parent. Its lane is
		// left alone (its lock may have been held at the fork).
		(void)lane.release();
		lane = std::make_unique<lane::Lane>();
		pid = getpid();
		return true;
	}
	if (!lane->abandoned())
		return true;
	if (!lane->finished())
		return false;
	// Made here, on the caller's thread, which is in no user's identity
	// between requests: the worker starts with the process's own.
	lane = std::make_unique<lane::Lane>();
	return true;
}

void Bound::learn_names(const char *path)
{
	if (path == nullptr)
		return;
	const std::string type = mount_type(path);
	if (type == "ceph" || type.rfind("fuse.ceph", 0) == 0) {
		metadata = "MDS";
		data = "OSD";
	}
}

Bound::OnWorker::OnWorker()
{
	mark_on_worker(true);
}

Bound::OnWorker::~OnWorker()
{
	mark_on_worker(false);
}

int bounded_close(vfs_handle_struct *handle, files_struct *fsp)
{
	auto *st = handle != nullptr ? static_cast<ConnState *>(handle->data) : nullptr;
	Bound *b = st != nullptr ? st->bound.get() : nullptr;
	if (b == nullptr || lane::Lane::on_worker())
		return posix_close(handle, fsp);
	return b->run(Waits::data, -1, [&] {
		mark_own_close(true);
		int rc = posix_close(handle, fsp);
		mark_own_close(false);
		return rc;
	});
}

int bounded_connect(vfs_handle_struct *handle, const char *service, const char *user)
{
	std::unique_ptr<Bound> b;
	try {
		if (int rc = Bound::of_share(handle, service, b)) {
			errno = -rc;
			return -1;
		}
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		return -1;
	} catch (...) {
		errno = EIO;
		return -1;
	}
	if (b == nullptr)
		return posix_connect(handle, service, user);
	b->learn_names(handle->conn != nullptr ? handle->conn->connectpath : nullptr);
	int rc = b->run(Waits::metadata, -1, [&] { return posix_connect(handle, service, user); });
	if (rc == 0)
		static_cast<ConnState *>(handle->data)->bound = std::move(b);
	return rc;
}

} // namespace kolvar::posix
