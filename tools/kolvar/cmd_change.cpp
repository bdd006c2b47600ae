// Changes: put, rm, rmdir, mkdir, mv, chmod, touch, ln, setxattr, rmxattr.
// On a previous version they reach the chain like any other request, and
// the chain's refusal is what the user sees.
#include <cerrno>
#include <ctime>
#include <new>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include <kolvar/services.h>

#include "commands.hpp"
#include "local_file.hpp"
#include "replace.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {
namespace {

// Run one path call with the path's record; a non-zero result fails.
template <typename Call> void path_call(Context &c, const SharePath &path, Call &&call)
{
	// The name record that fname builds is allocated on this frame, so the frame has to outlive
	// both the call and the errno check that follows it.
	Frame frame;
	if (call(c.share.fname(frame.ctx(), path)) != 0)
		fail(errno, path);
}

mode_t parse_mode(const std::string &text)
{
	// At most four octal digits keeps the result within 07777, the permission bits plus setuid,
	// setgid and sticky. Checking the characters first also keeps signs, blanks and a 0x prefix
	// away from stoul, which would otherwise accept some of them.
	if (text.empty() || text.size() > 4 ||
	    text.find_first_not_of("01234567") != std::string::npos)
		throw UsageError(text + ": not an octal mode (e.g. 644)");
	// Base 8 is explicit, so "644" and "0644" both give 6*64 + 4*8 + 4 = 420.
	return static_cast<mode_t>(std::stoul(text, nullptr, 8));
}

} // namespace

void cmd_put(Context &c)
{
	LocalReader in(c.inv.operand(0));
	SharePath dest = c.path(1);
	ReplaceFile out(c.share, dest);
	auto buf = copy_buffer();
	off_t offset = 0;
	// A read of 0 bytes ends the copy. An empty source therefore skips the loop but still gets its
	// mode set and is committed.
	while (size_t got = in.read(buf.get(), kCopyChunk)) {
		check_interrupted();
		out.file().write_all(buf.get(), got, offset);
		offset += static_cast<off_t>(got);
	}
	// The mode goes on before commit, so contents and permissions are both complete when the new
	// file takes its place.
	out.file().set_mode(in.mode());
	out.commit();
}

void cmd_rm(Context &c)
{
	path_call(c, c.path(0), [&](smb_filename *name) {
		return smb_vfs_call_unlinkat(c.share.top(), c.share.cwd(), name, 0);
	});
}

void cmd_rmdir(Context &c)
{
	path_call(c, c.path(0), [&](smb_filename *name) {
		// AT_REMOVEDIR turns the call cmd_rm makes into a directory removal; as in unlinkat(2),
		// the directory has to be empty.
		return smb_vfs_call_unlinkat(c.share.top(), c.share.cwd(), name, AT_REMOVEDIR);
	});
}

void cmd_mkdir(Context &c)
{
	path_call(c, c.path(0), [&](smb_filename *name) {
		return smb_vfs_call_mkdirat(c.share.top(), c.share.cwd(), name, 0777);
	});
}

void cmd_mv(Context &c)
{
	SharePath src = c.path(0), dst = c.path(1);
	// Name the previous version when only the destination is one: that is
	// what a refusal is about.
	const SharePath &shown = !src.is_previous_version() && dst.is_previous_version() ? dst : src;
	// One frame carries both name records. A rename needs two paths, so it can't go through
	// path_call.
	Frame frame;
	if (smb_vfs_call_renameat(c.share.top(), c.share.cwd(), c.share.fname(frame.ctx(), src),
				  c.share.cwd(), c.share.fname(frame.ctx(), dst)) != 0)
		fail(errno, shown);
}

void cmd_chmod(Context &c)
{
	// Parsed before the chain is called, so a malformed mode ends as a usage error with nothing
	// changed.
	mode_t mode = parse_mode(c.inv.operand(0));
	path_call(c, c.path(1), [&](smb_filename *name) {
		return smb_vfs_call_chmod(c.share.top(), name, mode);
	});
}

void cmd_touch(Context &c)
{
	SharePath path = c.path(0);
	struct timespec now {};
	clock_gettime(CLOCK_REALTIME, &now);
	smb_file_time ft = file_times(now, now);
	Frame frame;
	if (smb_vfs_call_ntimes(c.share.top(), c.share.fname(frame.ctx(), path), &ft) == 0)
		return;
	// Only a missing object leads on to creation; a refusal such as EROFS or EACCES is reported as
	// it stands.
	if (errno != ENOENT)
		fail(errno, path);
	OpenFile created(c.share, path, O_WRONLY | O_CREAT, 0666);
	created.close();
}

void cmd_ln(Context &c)
{
	SharePath link = c.path(1);
	Frame frame;
	int rc;
	if (c.inv.symbolic) {
		// The link text is stored as typed instead of being resolved with c.path, so a symbolic
		// link may be relative or point at nothing.
		smb_filename *contents = synthetic_smb_fname(
			frame.ctx(), c.inv.operand(0).c_str(), nullptr, nullptr, 0, 0);
		if (contents == nullptr)
			throw std::bad_alloc();
		rc = smb_vfs_call_symlinkat(c.share.top(), contents, c.share.cwd(),
					    c.share.fname(frame.ctx(), link));
	} else {
		SharePath target = c.path(0);
		rc = smb_vfs_call_linkat(c.share.top(), c.share.cwd(),
					 c.share.fname(frame.ctx(), target), c.share.cwd(),
					 c.share.fname(frame.ctx(), link), 0);
	}
	if (rc != 0)
		fail(errno, link);
}

void cmd_setxattr(Context &c)
{
	const std::string &attr = c.inv.operand(1), &value = c.inv.operand(2);
	path_call(c, c.path(0), [&](smb_filename *name) {
		// The length is passed separately, so an empty value is stored as zero bytes and no
		// terminator is included. Flags 0 creates the attribute or replaces it, as in setxattr(2).
		return smb_vfs_call_setxattr(c.share.top(), name, attr.c_str(), value.data(),
					     value.size(), 0);
	});
}

void cmd_rmxattr(Context &c)
{
	const std::string &attr = c.inv.operand(1);
	path_call(c, c.path(0), [&](smb_filename *name) {
		return smb_vfs_call_removexattr(c.share.top(), name, attr.c_str());
	});
}

} // namespace kolvar::cli
