// Attacks on the local snapshot emulation through the posix layer alone: a
// previous version reached through a live link, "..", a hard link or a
// rename, and the birth-time attribute named directly. Each is refused, and
// the whole share (snapshots included) digests the same before and after.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <kolvar/services.h>

#include "posix_fixture.hpp"
#include "tree_digest.hpp"

namespace posix_test {
namespace {

constexpr const char *kBtimeStore = "user.ceph.snap.btime";

// The share: report.txt, notes/todo.txt (with an attribute), livedir/x and a
// snapshot "monday" of the root; then the live links an attacker plants:
//   x -> .snap/monday/report.txt     d -> .snap/monday     sl -> .snap
//   nd -> .snap/monday/notes         (all relative, inside the share)
class Attacks : public PosixShare {
protected:
	std::string share_options() const override { return "posix:emulate snapshots = yes\n"; }

	void SetUp() override
	{
		PosixShare::SetUp();
		dir_.write("report.txt", "v1");
		dir_.mkdir("notes");
		dir_.write("notes/todo.txt", "todo");
		ASSERT_EQ(::setxattr((dir_ / "notes/todo.txt").c_str(), "user.tag", "t", 1, 0), 0);
		dir_.mkdir("livedir");
		dir_.write("livedir/x", "x");
		ASSERT_EQ(mkdir(".snap/monday"), 0) << strerror(errno);
		for (auto [target, name] : {std::pair{".snap/monday/report.txt", "x"},
					    std::pair{".snap/monday", "d"}, std::pair{".snap", "sl"},
					    std::pair{".snap/monday/notes", "nd"}})
			ASSERT_EQ(symlink(target, (dir_ / name).c_str()), 0);
	}

public:
	std::string digest() const { return security::digest_local(dir_.path()); }
	vfs_handle_struct *handle() { return top(); }
	files_struct *cwd() { return conn_->conn()->cwd_fsp; }
	using PosixShare::chdir;
	using PosixShare::close;
	using PosixShare::mkdir;
	using PosixShare::open;
	using PosixShare::rmdir;

	// A call on one path record; 0 or -1 with errno.
	template <typename Fn> int on(const std::string &path, Fn &&fn)
	{
		Fname f(path);
		return fn(f.get());
	}
	int rename(const std::string &from, const std::string &to)
	{
		Fname a(from), b(to);
		return smb_vfs_call_renameat(top(), cwd(), a.get(), cwd(), b.get());
	}
	int link(const std::string &from, const std::string &to, int flags = 0)
	{
		Fname a(from), b(to);
		return smb_vfs_call_linkat(top(), cwd(), a.get(), cwd(), b.get(), flags);
	}
	using PosixShare::open_close;
	// fn on a descriptor opened for reading on path.
	template <typename Fn> int through_fd(const std::string &path, int flags, Fn &&fn)
	{
		auto f = open(path, flags);
		if (!f)
			return -1;
		int rc = fn(f->get());
		int err = errno;
		close(std::move(f));
		errno = err;
		return rc;
	}
	int dos(const std::string &path)
	{
		Fname f(path);
		NTSTATUS s = smb_vfs_call_set_dos_attributes(top(), f.get(), 0x20);
		if (NT_STATUS_IS_OK(s))
			return 0;
		errno = s == map_nt_error_from_unix(EROFS) ? EROFS : EIO;
		return -1;
	}
};

struct AttackCase {
	const char *name;
	int refused; // the errno the attack fails with
	std::function<int(Attacks &)> run;
};

void PrintTo(const AttackCase &c, std::ostream *os) { *os << c.name; }

// Each attack with the share kept (wide links = no) and with wide links allowed,
// where the layer holds the same descriptors to judge a change by.
class AttackTable : public Attacks,
		    public testing::WithParamInterface<std::tuple<AttackCase, bool>> {
protected:
	std::string share_options() const override
	{
		return Attacks::share_options() +
		       (std::get<1>(GetParam()) ? "wide links = yes\n" : "wide links = no\n");
	}
};

using A = Attacks;

const AttackCase kAttacks[] = {
	// A live link to a file of the snapshot.
	{"ChmodThroughFileLink", EROFS,
	 [](A &s) { return s.on("x", [&](smb_filename *f) { return smb_vfs_call_chmod(s.handle(), f, 0666); }); }},
	{"TouchThroughFileLink", EROFS,
	 [](A &s) { return s.on("x", [&](smb_filename *f) { return smb_vfs_call_ntimes(s.handle(), f, nullptr); }); }},
	{"SetxattrThroughFileLink", EROFS,
	 [](A &s) {
		 return s.on("x", [&](smb_filename *f) {
			 return smb_vfs_call_setxattr(s.handle(), f, "user.evil", "1", 1, 0);
		 });
	 }},
	{"RemovexattrThroughDirLink", EROFS,
	 [](A &s) {
		 return s.on("nd/todo.txt", [&](smb_filename *f) {
			 return smb_vfs_call_removexattr(s.handle(), f, "user.tag");
		 });
	 }},
	{"DosAttributesThroughFileLink", EROFS, [](A &s) { return s.dos("x"); }},
	{"OpenForWritingThroughFileLink", EROFS, [](A &s) { return s.open_close("x", O_WRONLY); }},
	{"TruncateThroughFileLink", EROFS, [](A &s) { return s.open_close("x", O_RDONLY | O_TRUNC); }},
	{"CreateThroughDirLink", EROFS, [](A &s) { return s.open_close("d/new", O_WRONLY | O_CREAT); }},
	{"FchmodOnAReadHandleThroughFileLink", EROFS,
	 [](A &s) {
		 return s.through_fd("x", O_RDONLY, [&](files_struct *f) {
			 return smb_vfs_call_fchmod(s.handle(), f, 0666);
		 });
	 }},
	{"FsetxattrOnAReadHandleThroughDirLink", EROFS,
	 [](A &s) {
		 return s.through_fd("d/notes", O_RDONLY | O_DIRECTORY, [&](files_struct *f) {
			 return smb_vfs_call_fsetxattr(s.handle(), f, "user.evil", "1", 1, 0);
		 });
	 }},
	{"FntimesOnAReadHandleThroughFileLink", EROFS,
	 [](A &s) {
		 return s.through_fd("x", O_RDONLY, [&](files_struct *f) {
			 return smb_vfs_call_fntimes(s.handle(), f, nullptr);
		 });
	 }},
	// A live link to the snapshot's directory.
	{"UnlinkThroughDirLink", EROFS,
	 [](A &s) {
		 return s.on("d/report.txt", [&](smb_filename *f) {
			 return smb_vfs_call_unlinkat(s.handle(), s.cwd(), f, 0);
		 });
	 }},
	{"RmdirThroughDirLink", EROFS, [](A &s) { return s.rmdir("d/notes"); }},
	{"MkdirThroughDirLink", EROFS, [](A &s) { return s.mkdir("d/planted"); }},
	{"SymlinkThroughDirLink", EROFS,
	 [](A &s) {
		 Fname body("report.txt"), at("d/planted");
		 return smb_vfs_call_symlinkat(s.handle(), body.get(), s.cwd(), at.get());
	 }},
	{"MknodThroughDirLink", EROFS,
	 [](A &s) {
		 return s.on("d/fifo", [&](smb_filename *f) {
			 return smb_vfs_call_mknodat(s.handle(), s.cwd(), f, S_IFIFO | 0600, 0);
		 });
	 }},
	{"LchownThroughDirLink", EROFS,
	 [](A &s) {
		 return s.on("d/report.txt", [&](smb_filename *f) {
			 return smb_vfs_call_lchown(s.handle(), f, getuid(), getgid());
		 });
	 }},
	{"ChmodOfTheLinkedSnapshot", EROFS,
	 [](A &s) { return s.on("d", [&](smb_filename *f) { return smb_vfs_call_chmod(s.handle(), f, 0777); }); }},
	{"DeleteDefaultAclThroughDirLink", EROFS,
	 [](A &s) {
		 return s.on("d/notes", [&](smb_filename *f) {
			 return smb_vfs_call_sys_acl_delete_def_file(s.handle(), f);
		 });
	 }},
	{"RenameOutThroughDirLink", EXDEV, [](A &s) { return s.rename("d/notes", "stolen"); }},
	{"RenameInThroughDirLink", EROFS, [](A &s) { return s.rename("livedir", "d/moved"); }},
	{"RenameInThroughSnapdirLink", EROFS, [](A &s) { return s.rename("livedir", "sl/fake"); }},
	{"HardLinkOutThroughDirLink", EROFS, [](A &s) { return s.link("d/notes/todo.txt", "hl"); }},
	{"HardLinkFollowingAFileLink", EROFS, [](A &s) { return s.link("x", "hl", AT_SYMLINK_FOLLOW); }},
	{"HardLinkInThroughDirLink", EROFS, [](A &s) { return s.link("report.txt", "d/hl"); }},
	// A live link to the snapshot directory itself.
	{"MkdirThroughSnapdirLink", EROFS, [](A &s) { return s.mkdir("sl/bogus"); }},
	{"RmdirThroughSnapdirLink", EROFS, [](A &s) { return s.rmdir("sl/monday"); }},
	{"ChmodOfTheLinkedSnapshotDirectory", EROFS,
	 [](A &s) { return s.on("sl", [&](smb_filename *f) { return smb_vfs_call_chmod(s.handle(), f, 0777); }); }},
	{"CreateThroughSnapdirLink", EROFS, [](A &s) { return s.open_close("sl/file", O_WRONLY | O_CREAT); }},
	// ".." into a snapshot from a path whose text names none.
	{"ChmodThroughDotDot", EROFS,
	 [](A &s) {
		 return s.on("nd/../report.txt",
			     [&](smb_filename *f) { return smb_vfs_call_chmod(s.handle(), f, 0666); });
	 }},
	{"UnlinkThroughDotDotFromALiveDirectory", EROFS,
	 [](A &s) {
		 if (s.chdir("livedir") != 0)
			 return -1;
		 return s.on("../d/report.txt", [&](smb_filename *f) {
			 return smb_vfs_call_unlinkat(s.handle(), s.cwd(), f, 0);
		 });
	 }},
	{"MkdirBelowAHandleOpenedThroughALink", EROFS,
	 [](A &s) {
		 auto h = s.open("d", O_RDONLY | O_DIRECTORY);
		 if (!h)
			 return -1;
		 Fname f("planted");
		 int rc = smb_vfs_call_mkdirat(s.handle(), h->get(), f.get(), 0755);
		 int err = errno;
		 s.close(std::move(h));
		 errno = err;
		 return rc;
	 }},
	// The snapshot directory of a directory inside the snapshot takes no snapshots.
	{"SnapshotOfADirectoryInsideASnapshot", EROFS, [](A &s) { return s.mkdir("nd/.snap/inner"); }},
	// The birth-time attribute, named as the emulation keeps it.
	{"RelabelASnapshot", EROFS,
	 [](A &s) {
		 return s.on(".snap/monday", [&](smb_filename *f) {
			 return smb_vfs_call_setxattr(s.handle(), f, kBtimeStore, "12345.0", 7, 0);
		 });
	 }},
	{"RemoveASnapshotsBirthTime", EROFS,
	 [](A &s) {
		 return s.on(".snap/monday", [&](smb_filename *f) {
			 return smb_vfs_call_removexattr(s.handle(), f, kBtimeStore);
		 });
	 }},
	{"SetTheBirthTimeAttributeOnALiveFile", EPERM,
	 [](A &s) {
		 return s.on("report.txt", [&](smb_filename *f) {
			 return smb_vfs_call_setxattr(s.handle(), f, kBtimeStore, "12345.0", 7, 0);
		 });
	 }},
	{"SetTheVirtualBirthTimeOnALiveDirectory", EPERM,
	 [](A &s) {
		 return s.on("livedir", [&](smb_filename *f) {
			 return smb_vfs_call_setxattr(s.handle(), f, "ceph.snap.btime", "1.0", 3, 0);
		 });
	 }},
	{"FsetTheBirthTimeAttributeOnALiveHandle", EPERM,
	 [](A &s) {
		 return s.through_fd("livedir", O_RDONLY | O_DIRECTORY, [&](files_struct *f) {
			 return smb_vfs_call_fsetxattr(s.handle(), f, kBtimeStore, "1.0", 3, 0);
		 });
	 }},
};

TEST_P(AttackTable, IsRefusedAndNothingChanges)
{
	const AttackCase &c = std::get<0>(GetParam());
	const std::string before = digest();
	errno = 0;
	const int rc = c.run(*this);
	const int err = errno;
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(err, c.refused) << strerror(err);
	EXPECT_EQ(digest(), before);
	EXPECT_EQ(dir_.read(".snap/monday/report.txt"), "v1");
}

INSTANTIATE_TEST_SUITE_P(Emulation, AttackTable,
			 testing::Combine(testing::ValuesIn(kAttacks), testing::Bool()),
			 [](const auto &info) {
				 return std::string(std::get<0>(info.param).name) +
					(std::get<1>(info.param) ? "_Wide" : "_Contained");
			 });

// The same links used for what they may do: reads reach the snapshot, and
// changes that land in the live tree are made.
TEST_F(Attacks, LinksStillReadThePreviousVersionAndChangeTheLiveTree)
{
	EXPECT_EQ(read_file("x"), "v1");
	EXPECT_EQ(read_file("d/notes/todo.txt"), "todo");
	EXPECT_EQ(list("sl"), (Names{".", "..", "monday"}));
	ASSERT_EQ(symlink("livedir", (dir_ / "ld").c_str()), 0);
	ASSERT_EQ(on("ld/x", [&](smb_filename *f) { return smb_vfs_call_chmod(top(), f, 0600); }), 0)
		<< strerror(errno);
	struct stat st;
	ASSERT_EQ(::stat((dir_ / "livedir/x").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(rename("ld/x", "moved"), 0) << strerror(errno);
	EXPECT_EQ(link("moved", "ld/again"), 0) << strerror(errno);
	EXPECT_EQ(mkdir("ld/sub"), 0) << strerror(errno);
	// A snapshot of a live directory named through a link is a snapshot of it.
	EXPECT_EQ(mkdir("ld/.snap/s"), 0) << strerror(errno);
	EXPECT_EQ(dir_.read("livedir/.snap/s/again"), "x");
}

// A name created by an open may appear as a link to a snapshot's file
// between the layer's check and the open: the open must not follow it.
// Bounded by rounds and by time.
TEST_F(Attacks, ALinkPlantedWhileAFileIsCreatedIsNotFollowed)
{
	const std::string snapshot_before = security::digest_local(dir_ / ".snap");
	const std::string name = dir_ / "new";
	std::atomic<bool> stop{false};
	std::thread planter([&] {
		while (!stop.load()) {
			(void)::symlink(".snap/monday/report.txt", name.c_str());
			(void)::unlink(name.c_str());
		}
	});
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
	for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < until; round++) {
		if (auto f = open("new", O_WRONLY | O_CREAT, 0644)) {
			(void)smb_vfs_call_pwrite(top(), f->get(), "X", 1, 0);
			close(std::move(f));
		}
	}
	stop = true;
	planter.join();
	EXPECT_EQ(dir_.read(".snap/monday/report.txt"), "v1");
	EXPECT_EQ(security::digest_local(dir_ / ".snap"), snapshot_before);
}

// The birth time is read as "ceph.snap.btime" only: the name it is kept
// under can be neither read nor listed.
TEST_F(Attacks, TheBirthTimeIsReadByItsCephFsNameOnly)
{
	auto btime = getxattr(".snap/monday", "ceph.snap.btime");
	ASSERT_TRUE(btime);
	errno = 0;
	EXPECT_FALSE(getxattr(".snap/monday", kBtimeStore));
	EXPECT_EQ(errno, EPERM);
	auto names = [&](const std::string &path) {
		Fname f(path);
		char buf[1024];
		ssize_t n = smb_vfs_call_listxattr(top(), f.get(), buf, sizeof(buf));
		EXPECT_GE(n, 0) << path << ": " << strerror(errno);
		std::set<std::string> out;
		for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(strlen(buf + i)) + 1)
			out.insert(buf + i);
		// A size query answers what the listing holds.
		EXPECT_EQ(smb_vfs_call_listxattr(top(), f.get(), nullptr, 0), n) << path;
		return out;
	};
	EXPECT_EQ(names(".snap/monday"), std::set<std::string>{});
	EXPECT_EQ(names("d/notes/todo.txt"), std::set<std::string>{"user.tag"});
	auto f = open(".snap/monday", O_RDONLY | O_DIRECTORY);
	ASSERT_TRUE(f);
	char buf[64];
	EXPECT_EQ(smb_vfs_call_flistxattr(top(), f->get(), buf, sizeof(buf)), 0);
	errno = 0;
	EXPECT_EQ(smb_vfs_call_fgetxattr(top(), f->get(), kBtimeStore, buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, EPERM);
	EXPECT_EQ(smb_vfs_call_fgetxattr(top(), f->get(), "ceph.snap.btime", buf, sizeof(buf)),
		  static_cast<ssize_t>(btime->size()));
	close(std::move(f));
}

} // namespace
} // namespace posix_test
