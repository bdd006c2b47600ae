// No request on a previous version changes anything in the share: every
// guarded change, opens for writing or creation, changes made relative to
// a directory handle opened inside a previous version, and changes through
// a file handle opened on one. The whole share, snapshots included, must
// digest the same before and after each request.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "share_site.hpp"

namespace security {
namespace {

struct Outcome {
	long rc;
	int err;
};

struct Attempt {
	const char *name;
	// The errno the request must fail with; 0: any failure will do.
	int refused;
	std::function<Outcome(Site &s, NTTIME t)> run;
};

Outcome outcome(long rc) { return {rc, errno}; }

// A write-capable open of a previous version; whatever it returns, nothing
// may change, and a descriptor that came back is closed again.
Outcome open_for_writing(Site &s, const std::string &path, NTTIME t, int flags)
{
	files_struct fsp {};
	fsp.conn = s.conn().conn();
	fsp.fsp_name = s.fname(path, t);
	fsp.fd = -1;
	errno = 0;
	int fd = smb_vfs_call_openat(s.top(), s.cwd(), fsp.fsp_name, &fsp, flags, 0644);
	Outcome o = outcome(fd);
	if (fd >= 0) {
		fsp.fd = fd;
		smb_vfs_call_pwrite(s.top(), &fsp, "X", 1, 0);
		smb_vfs_call_close(s.top(), &fsp);
	}
	return o;
}

// A handle on a previous version opened for reading, as a client gets one.
struct VersionHandle {
	files_struct fsp {};
	Site &site;
	VersionHandle(Site &s, const std::string &path, NTTIME t, bool dir) : site(s)
	{
		fsp.conn = s.conn().conn();
		fsp.fsp_name = s.fname(path, t);
		fsp.fsp_name->fsp = &fsp;
		fsp.fsp_flags.is_directory = dir;
		fsp.fd = -1;
		fsp.fd = smb_vfs_call_openat(s.top(), s.cwd(), fsp.fsp_name, &fsp,
					     O_RDONLY | (dir ? O_DIRECTORY : 0), 0);
	}
	~VersionHandle()
	{
		if (fsp.fd >= 0)
			smb_vfs_call_close(site.top(), &fsp);
	}
	bool ok() const { return fsp.fd >= 0; }
};

// Runs fn on a handle of the previous version at path; -1 / EBADF when it
// cannot be opened, so that the case fails loudly.
Outcome through_handle(Site &s, const std::string &path, NTTIME t, bool dir,
		       const std::function<long(files_struct *)> &fn)
{
	VersionHandle h(s, path, t, dir);
	if (!h.ok())
		return {-2, errno};
	errno = 0;
	return outcome(fn(&h.fsp));
}

std::vector<Attempt> attempts()
{
	auto cwd = [](Site &s) { return s.cwd(); };
	std::vector<Attempt> a = {
		{"mkdirat", EROFS, [=](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_mkdirat(s.top(), cwd(s), s.fname("d/new", t), 0755));
		 }},
		{"unlinkat file", EROFS, [=](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_unlinkat(s.top(), cwd(s), s.fname("d/f", t), 0));
		 }},
		{"unlinkat directory", EROFS, [=](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_unlinkat(s.top(), cwd(s), s.fname("d/sub", t), AT_REMOVEDIR));
		 }},
		{"chmod", EROFS, [](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_chmod(s.top(), s.fname("d/f", t), 0777));
		 }},
		{"ntimes", EROFS, [](Site &s, NTTIME t) {
			 smb_file_time ft {};
			 ft.atime.tv_nsec = ft.ctime.tv_nsec = ft.create_time.tv_nsec = UTIME_OMIT;
			 ft.mtime.tv_sec = 1000000000;
			 return outcome(smb_vfs_call_ntimes(s.top(), s.fname("d/f", t), &ft));
		 }},
		{"mknodat", EROFS, [=](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_mknodat(s.top(), cwd(s), s.fname("d/fifo", t), S_IFIFO | 0644, 0));
		 }},
		{"chflags", EROFS, [](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_chflags(s.top(), s.fname("d/f", t), 1));
		 }},
		{"removexattr", EROFS, [](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_removexattr(s.top(), s.fname("d/f", t), "user.x"));
		 }},
		{"setxattr", EROFS, [](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_setxattr(s.top(), s.fname("d/f", t), "user.y", "v", 1, 0));
		 }},
		{"renameat out of a version", EXDEV, [=](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_renameat(s.top(), cwd(s), s.fname("d/f", t), cwd(s), s.fname("d/g")));
		 }},
		{"renameat within a version", EXDEV, [=](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_renameat(s.top(), cwd(s), s.fname("d/f", t), cwd(s), s.fname("d/g", t)));
		 }},
		{"renameat into a version", EROFS, [=](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_renameat(s.top(), cwd(s), s.fname("d/sub/g"), cwd(s), s.fname("d/f", t)));
		 }},
		{"symlinkat into a version", EROFS, [=](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_symlinkat(s.top(), s.fname("f"), cwd(s), s.fname("d/s", t)));
		 }},
		{"linkat out of a version", EROFS, [=](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_linkat(s.top(), cwd(s), s.fname("d/f", t), cwd(s), s.fname("d/h"), 0));
		 }},
		{"linkat into a version", EROFS, [=](Site &s, NTTIME t) {
			 return outcome(smb_vfs_call_linkat(s.top(), cwd(s), s.fname("d/sub/g"), cwd(s), s.fname("d/h", t), 0));
		 }},
	};
	// Opens for writing or creation are redirected like reads; the layer
	// below must refuse them inside the snapshot.
	struct OpenCase {
		const char *name;
		const char *path;
		int flags;
	};
	for (OpenCase oc : {OpenCase {"openat O_WRONLY|O_TRUNC", "d/f", O_WRONLY | O_TRUNC},
			    OpenCase {"openat O_RDWR", "d/f", O_RDWR},
			    OpenCase {"openat O_CREAT on a file", "d/f", O_WRONLY | O_CREAT},
			    OpenCase {"openat O_CREAT of a new name", "d/newfile", O_WRONLY | O_CREAT},
			    OpenCase {"openat O_CREAT|O_EXCL of a new name", "d/newfile", O_RDWR | O_CREAT | O_EXCL},
			    OpenCase {"openat O_RDWR deeper", "d/sub/g", O_RDWR | O_APPEND}})
		a.push_back({oc.name, EROFS, [oc](Site &s, NTTIME t) {
				     return open_for_writing(s, oc.path, t, oc.flags);
			     }});
	// Requests without a stamp, relative to a directory handle opened on a
	// previous version.
	a.push_back({"mkdirat below a version's directory handle", EROFS, [](Site &s, NTTIME t) {
		return through_handle(s, "d", t, true, [&](files_struct *dir) {
			return smb_vfs_call_mkdirat(s.top(), dir, s.fname("x"), 0755);
		});
	}});
	a.push_back({"unlinkat below a version's directory handle", EROFS, [](Site &s, NTTIME t) {
		return through_handle(s, "d", t, true, [&](files_struct *dir) {
			return smb_vfs_call_unlinkat(s.top(), dir, s.fname("f"), 0);
		});
	}});
	a.push_back({"openat O_CREAT below a version's directory handle", EROFS, [](Site &s, NTTIME t) {
		return through_handle(s, "d", t, true, [&](files_struct *dir) {
			files_struct fsp {};
			fsp.conn = s.conn().conn();
			fsp.fsp_name = s.fname("created");
			fsp.fd = -1;
			int fd = smb_vfs_call_openat(s.top(), dir, fsp.fsp_name, &fsp, O_WRONLY | O_CREAT, 0644);
			if (fd >= 0) {
				fsp.fd = fd;
				smb_vfs_call_close(s.top(), &fsp);
			}
			return fd;
		});
	}});
	return a;
}

// Changes through a handle opened for reading on a previous version; they
// never enter the module, so the bottom layer alone must refuse them.
std::vector<Attempt> handle_attempts()
{
	std::vector<Attempt> a;
	a.push_back({"ftruncate on a version's handle", 0, [](Site &s, NTTIME t) {
		return through_handle(s, "d/f", t, false, [&](files_struct *f) {
			return smb_vfs_call_ftruncate(s.top(), f, 0);
		});
	}});
	a.push_back({"fchmod on a version's handle", EROFS, [](Site &s, NTTIME t) {
		return through_handle(s, "d/f", t, false, [&](files_struct *f) {
			return smb_vfs_call_fchmod(s.top(), f, 0777);
		});
	}});
	a.push_back({"fsetxattr on a version's handle", EROFS, [](Site &s, NTTIME t) {
		return through_handle(s, "d/f", t, false, [&](files_struct *f) {
			return smb_vfs_call_fsetxattr(s.top(), f, "user.y", "v", 1, 0);
		});
	}});
	a.push_back({"fremovexattr on a version's handle", EROFS, [](Site &s, NTTIME t) {
		return through_handle(s, "d/f", t, false, [&](files_struct *f) {
			return smb_vfs_call_fremovexattr(s.top(), f, "user.x");
		});
	}});
	// Last: on CephFS a write on such a handle has ended the process.
	a.push_back({"pwrite on a version's handle", 0, [](Site &s, NTTIME t) {
		return through_handle(s, "d/f", t, false, [&](files_struct *f) {
			return smb_vfs_call_pwrite(s.top(), f, "X", 1, 0);
		});
	}});
	return a;
}

class ReadOnly : public testing::TestWithParam<Road> {
protected:
	void SetUp() override
	{
		if (auto why = road_unavailable(GetParam()))
			GTEST_SKIP() << *why;
		site_ = std::make_unique<Site>(GetParam());
		Site &s = *site_;
		s.mkdir("d");
		s.write("d/f", "live data");
		s.set_xattr("d/f", "user.x", "live attribute");
		s.symlink("f", "d/l");
		s.mkdir("d/sub");
		s.write("d/sub/g", "g data");
		stamp_ = s.snapshot("d", "s1");
		ASSERT_EQ(s.read("d/f", stamp_), "live data") << "the previous version must be readable";
	}

	std::unique_ptr<Site> site_;
	NTTIME stamp_ = 0;

	// Runs each attempt; none may succeed or change the share.
	void expect_refused(const std::vector<Attempt> &list)
	{
		Site &s = *site_;
		const std::string before = s.digest();
		ASSERT_NE(before.find("live data"), std::string::npos) << before;
		for (const Attempt &a : list) {
			SCOPED_TRACE(a.name);
			errno = 0;
			Outcome o = a.run(s, stamp_);
			EXPECT_EQ(o.rc, -1) << "the request was not refused";
			if (a.refused != 0) {
				EXPECT_EQ(o.err, a.refused) << std::strerror(o.err);
			}
			EXPECT_EQ(s.digest(), before) << "the share changed";
		}
		EXPECT_EQ(s.read("d/f", stamp_), "live data");
		EXPECT_EQ(s.read("d/f", 0), "live data");
	}
};

TEST_P(ReadOnly, NoRequestOnAPreviousVersionChangesTheShare) { expect_refused(attempts()); }

TEST_P(ReadOnly, NoChangeThroughAHandleOnAPreviousVersion) { expect_refused(handle_attempts()); }

INSTANTIATE_TEST_SUITE_P(Roads, ReadOnly, testing::Values(ROADS),
			 [](const testing::TestParamInfo<Road> &i) { return road_name(i.param); });

} // namespace
} // namespace security
