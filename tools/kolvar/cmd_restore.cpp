// restore: copy a previous version of a file or a directory tree back into
// the live tree, reading it through the chain with its stamp and writing
// the live side as ordinary requests. Files are replaced whole (temporary
// and rename); directories get their mode and times after their contents,
// so writing the contents does not undo them. Live entries that the
// previous version does not have are left alone.
#include <cerrno>
#include <fcntl.h>
#include <iostream>

#include "commands.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "replace.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {
namespace {

class Restorer {
public:
	explicit Restorer(Share &share) : share_(share) {}

	// The bytes of regular files below path, or nothing when some part of
	// the tree cannot be sized up front.
	std::optional<uint64_t> size_of(const SharePath &path, const struct stat &st);
	void restore(const SharePath &src, const SharePath &dst, const struct stat &st,
		     Progress &progress);

private:
	void restore_file(const SharePath &src, const SharePath &dst, const struct stat &st,
			  Progress &progress);
	void restore_dir(const SharePath &src, const SharePath &dst, const struct stat &st,
			 Progress &progress);
	void set_dir_attributes(const SharePath &dst, const struct stat &st);

	Share &share_;
};

std::optional<uint64_t> Restorer::size_of(const SharePath &path, const struct stat &st)
{
	if (S_ISREG(st.st_mode))
		return static_cast<uint64_t>(st.st_size);
	if (!S_ISDIR(st.st_mode))
		return 0;
	uint64_t total = 0;
	try {
		for (const auto &name : vfs_list(share_, path)) {
			SharePath child = child_of(path, name);
			auto part = size_of(child, vfs_lstat(share_, child));
			if (!part)
				return std::nullopt;
			total += *part;
		}
	} catch (const ActionFailed &) {
		return std::nullopt;
	}
	return total;
}

void Restorer::restore(const SharePath &src, const SharePath &dst, const struct stat &st,
		       Progress &progress)
{
	if (S_ISREG(st.st_mode))
		restore_file(src, dst, st, progress);
	else if (S_ISDIR(st.st_mode))
		restore_dir(src, dst, st, progress);
	else if (S_ISLNK(st.st_mode))
		replace_with_symlink(share_, dst, vfs_readlink(share_, src));
	else
		std::cerr << "kolvar: restore: " << src.shown << ": skipped, a "
			  << type_name(st.st_mode) << " is not copied\n";
}

void Restorer::restore_file(const SharePath &src, const SharePath &dst, const struct stat &st,
			    Progress &progress)
{
	OpenFile in(share_, src, O_RDONLY);
	ReplaceFile out(share_, dst);
	off_t offset = 0;
	vfs_read_all(in, [&](const char *data, size_t n) {
		out.file().write_all(data, n, offset);
		offset += static_cast<off_t>(n);
		progress.advance(n);
	});
	in.close();
	out.file().set_mode(st.st_mode);
	out.file().set_times(st);
	out.commit();
}

void Restorer::restore_dir(const SharePath &src, const SharePath &dst, const struct stat &st,
			   Progress &progress)
{
	auto live = vfs_lstat_if_exists(share_, dst);
	if (live && !S_ISDIR(live->st_mode))
		fail(ENOTDIR, dst);
	if (!live) {
		Frame frame;
		// Owner-only until the contents are in; the version's mode comes last.
		if (smb_vfs_call_mkdirat(share_.top(), share_.cwd(), share_.fname(frame.ctx(), dst),
					 0700) != 0)
			fail(errno, dst);
	}
	for (const auto &name : vfs_list(share_, src)) {
		SharePath child = child_of(src, name);
		restore(child, child_of(dst, name), vfs_lstat(share_, child), progress);
	}
	set_dir_attributes(dst, st);
}

void Restorer::set_dir_attributes(const SharePath &dst, const struct stat &st)
{
	Frame frame;
	smb_filename *name = share_.fname(frame.ctx(), dst);
	if (smb_vfs_call_chmod(share_.top(), name, st.st_mode & 07777) != 0)
		fail(errno, dst);
	smb_file_time ft = file_times(st.st_atim, st.st_mtim);
	if (smb_vfs_call_ntimes(share_.top(), name, &ft) != 0)
		fail(errno, dst);
}

} // namespace

void cmd_restore(Context &c)
{
	SharePath src = c.path(0);
	if (!src.is_previous_version())
		throw UsageError(src.shown +
				 ": not a previous version (put an @GMT token in the path or use --at)");
	SharePath dst = c.inv.to.empty() ? live_of(src) : parse_share_path(c.inv.to);

	Restorer restorer(c.share);
	struct stat st = vfs_lstat(c.share, src);
	Progress progress(restorer.size_of(src, st));
	restorer.restore(src, dst, st, progress);
}

} // namespace kolvar::cli
