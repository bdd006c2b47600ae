#include "replace.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include <kolvar/services.h>

namespace kolvar::cli {
namespace {

void remove_quietly(Share &share, const SharePath &path)
{
	int saved = errno;
	Frame frame;
	smb_vfs_call_unlinkat(share.top(), share.cwd(), share.fname(frame.ctx(), path), 0);
	errno = saved;
}

} // namespace

SharePath temporary_beside(const SharePath &path)
{
	static std::atomic<unsigned> counter {0};
	SharePath temp = path;
	std::string name = ".kolvar-" + std::to_string(getpid()) + "-" +
			   std::to_string(counter++) + ".tmp";
	std::string dir = parent_rel(path.rel);
	temp.rel = dir == "." ? name : dir + "/" + name;
	return temp;
}

ReplaceFile::ReplaceFile(Share &share, const SharePath &dest)
	: share_(share), dest_(dest), temp_(temporary_beside(dest))
{
	file_ = std::make_unique<OpenFile>(share, temp_, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

ReplaceFile::~ReplaceFile()
{
	if (committed_)
		return;
	file_.reset();
	remove_quietly(share_, temp_);
}

void ReplaceFile::commit()
{
	file_->sync();
	file_->close();
	rename_over(share_, temp_, dest_);
	committed_ = true;
}

void rename_over(Share &share, const SharePath &from, const SharePath &to)
{
	Frame frame;
	if (smb_vfs_call_renameat(share.top(), share.cwd(), share.fname(frame.ctx(), from),
				  share.cwd(), share.fname(frame.ctx(), to)) != 0) {
		int err = errno;
		remove_quietly(share, from);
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
