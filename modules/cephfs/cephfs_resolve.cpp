#include "cephfs_resolve.hpp"

#include "cephfs_lane.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <deque>

namespace kolvar::cephfs {
namespace {

constexpr int max_links = 40; // as the kernel allows in one path

// The components of text, empty ones left out ("." and ".." kept).
std::vector<std::string> components(std::string_view text)
{
	std::vector<std::string> out;
	size_t pos = 0;
	while (pos <= text.size()) {
		size_t end = text.find('/', pos);
		if (end == std::string_view::npos)
			end = text.size();
		if (end > pos)
			out.emplace_back(text.substr(pos, end - pos));
		pos = end + 1;
	}
	return out;
}

void push_front(std::deque<std::string> &todo, std::string_view text)
{
	auto parts = components(text);
	todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string path_of(const WalkBase &base, const std::vector<Step> &chain, std::string_view last)
{
	std::string out = base.root_path == "/" ? std::string() : base.root_path;
	for (const Step &s : chain) {
		out += '/';
		out += s.name;
	}
	if (!last.empty()) {
		out += '/';
		out += last;
	}
	return out.empty() ? std::string("/") : out;
}

} // namespace

Inode *Resolved::target() const
{
	if (!exists)
		return nullptr;
	return chain.empty() ? root : chain.back().in.get();
}

Inode *Resolved::parent() const
{
	if (name.empty())
		return nullptr;
	size_t held = exists ? 1 : 0; // the entry itself, when it is in the chain
	return chain.size() > held ? chain[chain.size() - 1 - held].in.get() : root;
}

int resolve(const WalkBase &base, std::string_view abs, Last last, Resolved &out)
{
	out = Resolved{};
	out.root = base.root;
	if (abs.empty() || abs.front() != '/')
		return -EINVAL;

	// Below the share root by its text: the root's own path is canonical,
	// and what follows it is walked.
	auto parts = components(abs);
	auto root_parts = components(base.root_path);
	if (parts.size() < root_parts.size() ||
	    !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
		return base.wide ? -EINVAL : -EACCES;
	std::deque<std::string> todo(parts.begin() + static_cast<long>(root_parts.size()), parts.end());
	const bool want_dir = abs.back() == '/';

	std::vector<Step> &chain = out.chain;
	int links = 0;
	bool named = false; // the last component taken was an entry's name
	while (!todo.empty()) {
		std::string name = std::move(todo.front());
		todo.pop_front();
		const bool is_last = todo.empty();
		if (name == ".") {
			named = false;
			continue;
		}
		if (name == "..") {
			if (!chain.empty())
				chain.pop_back();
			else if (!base.wide)
				return -EACCES;
			named = false;
			continue;
		}
		Inode *dir = chain.empty() ? base.root : chain.back().in.get();
		Inode *found = nullptr;
		struct ceph_statx stx {};
		// Only the type is looked at, which an inode never changes: the
		// client's cache may answer it.
		int rc = blocking(ceph_ll_lookup, base.m, dir, name.c_str(), &found, &stx,
				  CEPH_STATX_MODE, AT_STATX_DONT_SYNC, base.perms);
		if (rc == -ENOENT && is_last) {
			out.name = std::move(name);
			out.exists = false;
			out.path = path_of(base, chain, out.name);
			return 0;
		}
		if (rc < 0)
			return rc;
		InodeRef in(base.m, found);
		if (S_ISLNK(stx.stx_mode) && (!is_last || last == Last::follow || want_dir)) {
			if (++links > max_links)
				return -ELOOP;
			char text[PATH_MAX];
			int n = blocking(ceph_ll_readlink, base.m, in.get(), text, sizeof text,
					 base.perms);
			if (n < 0)
				return n;
			if (n == 0)
				return -ENOENT;
			std::string_view target(text, static_cast<size_t>(n));
			if (target.front() == '/') {
				if (!base.wide)
					return -EACCES;
				chain.clear(); // with wide links the root is the file system's
			}
			push_front(todo, target);
			if (is_last)
				out.through_link = true;
			named = false;
			continue;
		}
		if ((!is_last || want_dir) && !S_ISDIR(stx.stx_mode))
			return -ENOTDIR;
		chain.push_back(Step{std::move(name), std::move(in)});
		named = true;
	}
	out.exists = true;
	if (named)
		out.name = chain.back().name;
	out.path = path_of(base, chain, {});
	return 0;
}

} // namespace kolvar::cephfs
