// restore's target in the share's live tree: every step a request down the
// chain, files made under a temporary name and renamed over their target.
// The directory being filled is held open and its files are made in it by
// name, so it is resolved (and judged live) once, not once per file.
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include <kolvar/services.h>

#include "replace.hpp"
#include "restore_target.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {
namespace {

class SharePending : public PendingFile {
public:
	SharePending(Share &share, const SharePath &dest, OpenFile *dir)
		: share_(share), out_(share, dest, dir)
	{
	}

	void write(const char *data, size_t n, off_t offset) override
	{
		out_.file().write_all(data, n, offset);
	}

	void commit(const Keep &keep, bool sync) override
	{
		OpenFile &f = out_.file();
		try {
			f.set_owner(keep.st.st_uid, keep.st.st_gid);
		} catch (const ActionFailed &e) {
			if (!owner_not_ours(e.err()))
				throw;
		}
		f.set_mode(keep.st.st_mode);
		for (const auto &a : keep.xattrs)
			if (smb_vfs_call_fsetxattr(share_.top(), f.fsp(), a.name.c_str(), a.value.data(),
						   a.value.size(), 0) != 0)
				fail(errno, f.path(), std::string("cannot set ") + a.name + ": " +
							       strerror(errno));
		f.set_times(keep.st);
		out_.commit(sync);
	}

private:
	Share &share_;
	ReplaceFile out_;
};

class ShareTarget : public RestoreTarget {
public:
	ShareTarget(Share &share, const SharePath &root) : share_(share), root_(root) {}

	SharePath at(const std::string &rel) const
	{
		return rel == "." ? root_ : child_of(root_, rel);
	}

	std::string shown(const std::string &rel) const override { return at(rel).described(); }

	std::optional<struct stat> lstat_if_exists(const std::string &rel) override
	{
		return vfs_lstat_if_exists(share_, at(rel));
	}

	std::vector<std::string> list(const std::string &rel) override
	{
		return vfs_list(share_, at(rel));
	}

	void mkdir(const std::string &rel) override
	{
		SharePath p = at(rel);
		Frame frame;
		// Owner-only until the contents are in; the version's mode comes last.
		if (smb_vfs_call_mkdirat(share_.top(), share_.cwd(), share_.fname(frame.ctx(), p),
					 0700) != 0)
			fail(errno, p);
		made_here(p);
	}

	std::unique_ptr<PendingFile> create(const std::string &rel) override
	{
		return std::make_unique<SharePending>(share_, at(rel), dir_of(rel));
	}

	void symlink(const std::string &rel, const std::string &target, const Keep &keep) override
	{
		SharePath p = at(rel);
		replace_with_symlink(share_, p, target);
		Frame frame;
		if (smb_vfs_call_lchown(share_.top(), share_.fname(frame.ctx(), p), keep.st.st_uid,
					keep.st.st_gid) != 0 &&
		    !owner_not_ours(errno))
			fail(errno, p);
	}

	void hardlink(const std::string &existing, const std::string &rel) override
	{
		SharePath from = at(existing), to = at(rel), temp = temporary_beside(to);
		OpenFile *dir = dir_of(rel);
		Frame frame;
		Named there = named(share_, frame, temp, dir);
		if (smb_vfs_call_linkat(share_.top(), share_.cwd(), share_.fname(frame.ctx(), from),
					there.base, there.name, 0) != 0)
			fail(errno, to);
		rename_over(share_, temp, to, dir);
	}

	void set_attributes(const std::string &rel, const Keep &keep) override
	{
		SharePath p = at(rel);
		Frame frame;
		smb_filename *name = share_.fname(frame.ctx(), p);
		if (smb_vfs_call_lchown(share_.top(), name, keep.st.st_uid, keep.st.st_gid) != 0 &&
		    !owner_not_ours(errno))
			fail(errno, p);
		if (smb_vfs_call_chmod(share_.top(), name, keep.st.st_mode & 07777) != 0)
			fail(errno, p);
		for (const auto &a : keep.xattrs)
			if (smb_vfs_call_setxattr(share_.top(), name, a.name.c_str(), a.value.data(),
						  a.value.size(), 0) != 0)
				fail(errno, p, std::string("cannot set ") + a.name + ": " +
						       strerror(errno));
		smb_file_time ft = file_times(keep.st.st_atim, keep.st.st_mtim);
		if (smb_vfs_call_ntimes(share_.top(), name, &ft) != 0)
			fail(errno, p);
	}

	void rename(const std::string &from, const std::string &to) override
	{
		SharePath a = at(from), b = at(to);
		forget_held(); // it may be the one renamed
		Frame frame;
		if (smb_vfs_call_renameat(share_.top(), share_.cwd(), share_.fname(frame.ctx(), a),
					  share_.cwd(), share_.fname(frame.ctx(), b)) != 0)
			fail(errno, a);
	}

	void remove_tree(const std::string &rel) override
	{
		SharePath p = at(rel);
		forget_held(); // it may be the one removed
		struct stat st = vfs_lstat(share_, p);
		if (S_ISDIR(st.st_mode))
			for (const auto &name : vfs_list(share_, p))
				if (name != share_.snapdir())
					remove_tree(rel_child(rel, name));
		Frame frame;
		if (smb_vfs_call_unlinkat(share_.top(), share_.cwd(), share_.fname(frame.ctx(), p),
					  S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
			fail(errno, p);
	}

private:
	// The directory rel is made in, held open while entries are made
	// there (the one last asked for); null where the layer cannot hold
	// it, and the entries are then named from the share's root.
	OpenFile *dir_of(const std::string &rel)
	{
		std::string dir = parent_rel(rel);
		if (held_rel_ != dir || !tried_) {
			held_.reset();
			held_rel_ = dir;
			tried_ = true;
			try {
				held_ = std::make_unique<OpenFile>(share_, at(dir), O_PATH | O_DIRECTORY);
			} catch (const ActionFailed &) {
				// named by path: any failure of its own is reported there
			}
		}
		return held_.get();
	}

	void forget_held()
	{
		held_.reset();
		tried_ = false;
	}

	Share &share_;
	SharePath root_;
	std::string held_rel_;
	bool tried_ = false;
	std::unique_ptr<OpenFile> held_;
};

} // namespace

std::unique_ptr<RestoreTarget> share_target(Share &share, const SharePath &root)
{
	return std::make_unique<ShareTarget>(share, root);
}

} // namespace kolvar::cli
