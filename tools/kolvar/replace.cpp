#include "replace.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <set>
#include <string>
#include <unistd.h>

#include <kolvar/services.h>

namespace kolvar::cli {
namespace {

constexpr std::string_view temp_prefix = ".kolvar-";
constexpr std::string_view temp_suffix = ".tmp";
constexpr time_t stale_after = 24 * 3600;

void remove_quietly(Share &share, const SharePath &path, OpenFile *dir = nullptr)
{
	int saved = errno;
	Frame frame;
	Named at = named(share, frame, path, dir);
	smb_vfs_call_unlinkat(share.top(), at.base, at.name, 0);
	errno = saved;
}

const std::string &host_name()
{
	static const std::string name = [] {
		char buf[256] = {};
		if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0')
			return std::string("localhost");
		std::string text = buf;
		for (char &ch : text)
			if (ch == '/' || ch == '-')
				ch = '_';
		return text;
	}();
	return name;
}

bool parse_number(std::string_view text, long long &value)
{
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
	return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

} // namespace

Named named(Share &share, Frame &frame, const SharePath &path, OpenFile *dir)
{
	if (dir == nullptr)
		return {share.cwd(), share.fname(frame.ctx(), path)};
	smb_filename *name = synthetic_smb_fname(frame.ctx(), last_component(path.rel).c_str(),
						 nullptr, nullptr, 0, 0);
	if (name == nullptr)
		throw std::bad_alloc();
	return {dir->fsp(), name};
}

SharePath temporary_beside(const SharePath &path)
{
	static std::atomic<unsigned> counter {0};
	SharePath temp = path;
	static const std::string stem = std::string(temp_prefix) + host_name() + "-" +
					std::to_string(getpid()) + "-";
	std::string name = stem + std::to_string(counter++) + std::string(temp_suffix);
	std::string dir = parent_rel(path.rel);
	temp.rel = dir == "." ? name : dir + "/" + name;
	return temp;
}

bool is_stale_temporary(std::string_view name, const struct stat &st)
{
	if (!name.starts_with(temp_prefix) || !name.ends_with(temp_suffix) ||
	    (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)))
		return false;
	std::string_view body = name.substr(temp_prefix.size(),
					    name.size() - temp_prefix.size() - temp_suffix.size());
	// HOST-PID-N: the host holds no '-' (temporary_beside replaces them).
	auto last = body.rfind('-');
	if (last == std::string_view::npos)
		return false;
	auto middle = body.rfind('-', last - 1);
	long long pid = 0, n = 0;
	if (middle == std::string_view::npos || last == 0 ||
	    !parse_number(body.substr(middle + 1, last - middle - 1), pid) ||
	    !parse_number(body.substr(last + 1), n) || pid <= 0)
		return false;
	if (time(nullptr) - st.st_mtime > stale_after)
		return true;
	if (body.substr(0, middle) != host_name() || pid == getpid())
		return false;
	return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

namespace {

std::set<std::string> &cleaned_dirs()
{
	static std::set<std::string> cleaned;
	return cleaned;
}

} // namespace

void made_here(const SharePath &dir)
{
	cleaned_dirs().insert(dir.rel);
}

void clean_stale_temporaries(Share &share, const SharePath &path)
{
	SharePath dir = path;
	dir.rel = parent_rel(path.rel);
	if (path.is_previous_version() || !cleaned_dirs().insert(dir.rel).second)
		return;
	try {
		for (const auto &name : vfs_list(share, dir)) {
			if (!name.starts_with(temp_prefix))
				continue;
			SharePath entry = child_of(dir, name);
			auto st = vfs_lstat_if_exists(share, entry);
			if (st && is_stale_temporary(name, *st))
				remove_quietly(share, entry);
		}
	} catch (const ActionFailed &) {
		// A directory that cannot be listed is the request's own failure
		// to report, a moment later.
	}
}

namespace {

// The errors of a layer that cannot make an unnamed file (libcephfs gives
// EOPNOTSUPP or EISDIR, FUSE EOPNOTSUPP, old kernels EISDIR or EINVAL).
bool no_unnamed_files(int err)
{
	return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

} // namespace

ReplaceFile::ReplaceFile(Share &share, const SharePath &dest, OpenFile *dir)
	: share_(share), dest_(dest), dir_(dir)
{
	clean_stale_temporaries(share_, dest_);
	file_ = open_unnamed();
	unnamed_ = file_ != nullptr;
	if (!unnamed_)
		open_named();
}

// An unnamed file in dest's directory, or null when the layer has none.
std::unique_ptr<OpenFile> ReplaceFile::open_unnamed()
{
	SharePath dir = dest_; // messages name dest
	dir.rel = parent_rel(dest_.rel);
	constexpr int flags = O_TMPFILE | O_WRONLY;
	try {
		if (dir_ != nullptr)
			return std::make_unique<OpenFile>(share_, *dir_, ".", dest_, flags, 0600);
		return std::make_unique<OpenFile>(share_, dir, flags, 0600);
	} catch (const ActionFailed &e) {
		if (no_unnamed_files(e.err()))
			return nullptr;
		throw;
	}
}

void ReplaceFile::open_named()
{
	temp_ = temporary_beside(dest_);
	constexpr int flags = O_WRONLY | O_CREAT | O_EXCL;
	file_ = dir_ != nullptr ? std::make_unique<OpenFile>(share_, *dir_, last_component(temp_.rel),
							     temp_, flags, 0600)
				: std::make_unique<OpenFile>(share_, temp_, flags, 0600);
}

ReplaceFile::~ReplaceFile()
{
	if (committed_)
		return;
	file_.reset(); // an unnamed file goes with its descriptor
	if (!temp_.rel.empty())
		remove_quietly(share_, temp_, dir_);
}

bool ReplaceFile::link_in(const SharePath &path)
{
	Frame frame;
	smb_filename *here = synthetic_smb_fname(frame.ctx(), "", nullptr, nullptr, 0, 0);
	if (here == nullptr)
		throw std::bad_alloc();
	Named at = named(share_, frame, path, dir_);
	if (smb_vfs_call_linkat(share_.top(), file_->fsp(), here, at.base, at.name, AT_EMPTY_PATH) == 0)
		return true;
	if (errno == EEXIST)
		return false;
	fail(errno, dest_);
}

void ReplaceFile::commit(bool sync)
{
	if (sync)
		file_->sync();
	if (unnamed_) {
		// Nothing there yet: the file takes the name itself, and no other
		// name ever exists (a name there makes the link fail, unchanged).
		if (link_in(dest_)) {
			file_->close();
			committed_ = true;
			return;
		}
		// Something to replace: linked in under a hidden name and renamed
		// over it at once. Only between these two calls does a name
		// exist a client could see (and SIGKILL just then leaves it, for
		// the next run to remove as any stale temporary).
		SharePath temp = temporary_beside(dest_);
		if (!link_in(temp))
			fail(EEXIST, dest_);
		temp_ = temp;
	}
	file_->close();
	rename_over(share_, temp_, dest_, dir_);
	committed_ = true;
}

void rename_over(Share &share, const SharePath &from, const SharePath &to, OpenFile *dir)
{
	Frame frame;
	Named a = named(share, frame, from, dir), b = named(share, frame, to, dir);
	if (smb_vfs_call_renameat(share.top(), a.base, a.name, b.base, b.name) != 0) {
		int err = errno;
		remove_quietly(share, from, dir);
		fail(err, to);
	}
}

void replace_with_symlink(Share &share, const SharePath &dest, std::string_view target)
{
	SharePath temp = temporary_beside(dest);
	Frame frame;
	smb_filename *contents = synthetic_smb_fname(frame.ctx(), std::string(target).c_str(),
						     nullptr, nullptr, 0, 0);
	if (contents == nullptr)
		throw std::bad_alloc();
	if (smb_vfs_call_symlinkat(share.top(), contents, share.cwd(),
				   share.fname(frame.ctx(), temp)) != 0)
		fail(errno, dest);
	rename_over(share, temp, dest);
}

} // namespace kolvar::cli
