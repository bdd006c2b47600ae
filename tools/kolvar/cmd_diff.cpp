// diff A B: what changed between two states of an object, each the live
// object or a previous version. Two files: a unified diff by the system's
// diff -u, run on copies of both in a private temporary directory. Two
// trees: one line per path that was added, removed or changed. Exit 0 when
// they are the same, 1 when they differ (as diff does) or on a failure.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands.hpp"
#include "local_file.hpp"
#include "names.hpp"
#include "output.hpp"
#include "vfs_calls.hpp"

extern char **environ;

namespace kolvar::cli {
namespace {

// A private temporary directory, removed with what it holds.
class ScratchDir {
public:
	ScratchDir()
	{
		const char *tmp = getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kolvar-diff-XXXXXX";
		if (mkdtemp(tmpl.data()) == nullptr)
			throw ActionFailed(errno, tmpl);
		path_ = tmpl;
	}
	~ScratchDir()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path_, ignored);
	}
	ScratchDir(const ScratchDir &) = delete;
	ScratchDir &operator=(const ScratchDir &) = delete;
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

void copy_out(Share &share, const SharePath &from, const std::string &to)
{
	auto file = open_regular(share, from);
	AtomicLocalFile out(to);
	vfs_read_all(*file, [&](const char *data, size_t n) { out.write(data, n); });
	out.commit(0600);
}

// diff -u of two files of the share; true when they differ.
bool diff_files(Share &share, const SharePath &a, const SharePath &b)
{
	ScratchDir scratch;
	std::string fa = scratch.path() + "/a", fb = scratch.path() + "/b";
	copy_out(share, a, fa);
	copy_out(share, b, fb);
	std::string la = shown_name(a.described()), lb = shown_name(b.described());
	std::vector<const char *> argv = {"diff", "-u", "--label", la.c_str(), "--label",
					  lb.c_str(), fa.c_str(), fb.c_str(), nullptr};
	std::cout.flush();
	pid_t pid;
	int rc = posix_spawnp(&pid, "diff", nullptr, nullptr, const_cast<char **>(argv.data()),
			      environ);
	if (rc != 0)
		throw ActionFailed(rc, "diff");
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			throw ActionFailed(errno, "diff");
	if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
		throw ActionFailed(EIO, "diff", "the diff program failed");
	return WEXITSTATUS(status) == 1;
}

class TreeDiff {
public:
	explicit TreeDiff(Share &share) : share_(share) {}

	// Compare a and b below rel (for the lines shown); counts what differs.
	void compare(const SharePath &a, const SharePath &b, const std::string &rel);
	int differences() const { return differences_; }

private:
	void line(const char *what, const std::string &rel, const std::string &detail = {})
	{
		std::cout << what << " " << shown_name(rel) << detail << "\n";
		differences_++;
	}
	void compare_entry(const SharePath &a, const struct stat &sa, const SharePath &b,
			   const struct stat &sb, const std::string &rel);

	Share &share_;
	int differences_ = 0;
};

void TreeDiff::compare(const SharePath &a, const SharePath &b, const std::string &rel)
{
	std::vector<std::string> na = vfs_list(share_, a), nb = vfs_list(share_, b);
	std::set<std::string> names(na.begin(), na.end());
	names.insert(nb.begin(), nb.end());
	for (const auto &name : names) {
		std::string child = rel.empty() ? name : rel + "/" + name;
		bool in_a = std::find(na.begin(), na.end(), name) != na.end();
		bool in_b = std::find(nb.begin(), nb.end(), name) != nb.end();
		if (!in_a) {
			line("added", child);
			continue;
		}
		if (!in_b) {
			line("removed", child);
			continue;
		}
		SharePath ca = child_of(a, name), cb = child_of(b, name);
		compare_entry(ca, vfs_lstat(share_, ca), cb, vfs_lstat(share_, cb), child);
	}
}

void TreeDiff::compare_entry(const SharePath &a, const struct stat &sa, const SharePath &b,
			     const struct stat &sb, const std::string &rel)
{
	if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) {
		line("changed", rel, " (" + type_name(sa.st_mode) + " -> " + type_name(sb.st_mode) + ")");
		return;
	}
	if (S_ISDIR(sa.st_mode)) {
		compare(a, b, rel);
	} else if (S_ISLNK(sa.st_mode)) {
		std::string ta = vfs_readlink(share_, a), tb = vfs_readlink(share_, b);
		if (ta != tb)
			line("changed", rel, " (link " + shown_name(ta) + " -> " + shown_name(tb) + ")");
		return;
	} else if (S_ISREG(sa.st_mode)) {
		if (sa.st_size != sb.st_size || !same_content(share_, a, b)) {
			line("changed", rel);
			return;
		}
	}
	if ((sa.st_mode & 07777) != (sb.st_mode & 07777))
		line("changed", rel, " (mode " + octal(sa.st_mode) + " -> " + octal(sb.st_mode) + ")");
	else if (sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid)
		line("changed", rel, " (owner " + user_name(sa.st_uid) + ":" + group_name(sa.st_gid) +
					     " -> " + user_name(sb.st_uid) + ":" + group_name(sb.st_gid) + ")");
}

} // namespace

void cmd_diff(Context &c)
{
	SharePath a = c.path(0), b = c.path(1);
	struct stat sa = vfs_stat(c.share, a), sb = vfs_stat(c.share, b);
	if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) {
		c.status = diff_files(c.share, a, b) ? 1 : 0;
		return;
	}
	if (S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode)) {
		TreeDiff diff(c.share);
		diff.compare(a, b, "");
		c.status = diff.differences() > 0 ? 1 : 0;
		return;
	}
	fail(EINVAL, b, "cannot compare a " + type_name(sa.st_mode) + " with a " +
				type_name(sb.st_mode));
}

} // namespace kolvar::cli
