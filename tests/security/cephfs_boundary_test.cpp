// The share boundary on the cephfs road, against the sandbox cluster. The
// site's tree holds the share ("share") and, beside it, a tree it must not
// reach ("outside", with a secret, a subdirectory and a link). Links inside
// the share point out of it absolutely, relatively, from the middle of a
// path and as the last component, and ".." climbs above the root: every
// request through them fails with EACCES and nothing anywhere changes,
// unless the share allows wide links. Changes through a stamped record are
// refused by the cephfs layer itself, with or without the module above it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <kolvar/config.hpp>
#include <kolvar/memctx.h>

#include "share_site.hpp"

namespace security {
namespace {

struct Outcome {
	long rc;
	int err;
};

Outcome outcome(long rc) { return {rc, rc < 0 ? errno : 0}; }

// One connection to a share of the site, and chain calls on its top.
class Client {
public:
	Client(Site &site, std::unique_ptr<kolvar::Connection> c) : site_(site), c_(std::move(c)) {}

	vfs_handle_struct *top() { return c_->top(); }
	files_struct *cwd() { return c_->conn()->cwd_fsp; }
	smb_filename *f(const std::string &path, NTTIME twrp = 0) { return site_.fname(path, twrp); }

	// An open as a client makes it; the descriptor is kept in fsp.
	Outcome open(files_struct &fsp, const std::string &path, int flags, NTTIME twrp = 0)
	{
		fsp.conn = c_->conn();
		fsp.fsp_name = f(path, twrp);
		fsp.fsp_name->fsp = &fsp;
		fsp.fd = -1;
		errno = 0;
		int fd = smb_vfs_call_openat(top(), cwd(), fsp.fsp_name, &fsp, flags, 0644);
		if (fd >= 0)
			fsp.fd = fd;
		return outcome(fd);
	}
	void close(files_struct &fsp)
	{
		if (fsp.fd >= 0)
			smb_vfs_call_close(top(), &fsp);
		fsp.fd = -1;
	}
	// The whole file, or its errno.
	std::pair<Outcome, std::string> read(const std::string &path, NTTIME twrp = 0)
	{
		files_struct fsp {};
		Outcome o = open(fsp, path, O_RDONLY, twrp);
		std::string data;
		if (o.rc < 0)
			return {o, data};
		char buf[4096];
		ssize_t n;
		while ((n = smb_vfs_call_pread(top(), &fsp, buf, sizeof buf,
					       static_cast<off_t>(data.size()))) > 0)
			data.append(buf, static_cast<size_t>(n));
		close(fsp);
		return {outcome(n), data};
	}
	Outcome write(const std::string &path, int flags)
	{
		files_struct fsp {};
		Outcome o = open(fsp, path, O_WRONLY | flags);
		if (o.rc >= 0) {
			smb_vfs_call_pwrite(top(), &fsp, "X", 1, 0);
			close(fsp);
		}
		return o;
	}
	Outcome opendir(const std::string &path)
	{
		files_struct fsp {};
		fsp.fsp_flags.is_directory = true;
		Outcome o = open(fsp, path, O_RDONLY | O_DIRECTORY);
		if (o.rc < 0)
			return o;
		errno = 0;
		void *d = smb_vfs_call_fdopendir(top(), &fsp, nullptr, 0);
		o = outcome(d != nullptr ? 0 : -1);
		if (d != nullptr)
			smb_vfs_call_closedir(top(), d);
		else
			close(fsp);
		return o;
	}
	// The resolved path, or nothing.
	std::optional<std::string> realpath(const std::string &path, int *err = nullptr)
	{
		errno = 0;
		smb_filename *r = smb_vfs_call_realpath(top(), memctx_tos(), f(path));
		if (r == nullptr) {
			if (err != nullptr)
				*err = errno;
			return std::nullopt;
		}
		return std::string(r->base_name);
	}

private:
	Site &site_;
	std::unique_ptr<kolvar::Connection> c_;
};

// What a request does with the escaping path P: P names a directory outside
// the share holding "secret" (a file), "sub" (a directory) and "lnk".
struct Request {
	const char *name;
	std::function<Outcome(Client &c, const std::string &p)> run;
};

std::string at(const std::string &p, const char *name) { return p + "/" + name; }

const Request through_dir[] = {
	{"cat", [](Client &c, const std::string &p) { return c.read(at(p, "secret")).first; }},
	{"stat", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_stat(c.top(), c.f(at(p, "secret"))));
	 }},
	{"lstat", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_lstat(c.top(), c.f(at(p, "lnk"))));
	 }},
	{"put_new", [](Client &c, const std::string &p) { return c.write(at(p, "new"), O_CREAT); }},
	{"put_over", [](Client &c, const std::string &p) {
		 return c.write(at(p, "secret"), O_CREAT | O_TRUNC);
	 }},
	{"rm", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_unlinkat(c.top(), c.cwd(), c.f(at(p, "secret")), 0));
	 }},
	{"rmdir", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_unlinkat(c.top(), c.cwd(), c.f(at(p, "sub")), AT_REMOVEDIR));
	 }},
	{"mkdir", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_mkdirat(c.top(), c.cwd(), c.f(at(p, "newdir")), 0755));
	 }},
	{"mv_out_of", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_renameat(c.top(), c.cwd(), c.f(at(p, "secret")), c.cwd(),
						      c.f("moved")));
	 }},
	{"mv_into", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_renameat(c.top(), c.cwd(), c.f("inside"), c.cwd(),
						      c.f(at(p, "moved"))));
	 }},
	{"ln_from", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_linkat(c.top(), c.cwd(), c.f(at(p, "secret")), c.cwd(),
						    c.f("hl"), 0));
	 }},
	{"ln_into", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_linkat(c.top(), c.cwd(), c.f("inside"), c.cwd(),
						    c.f(at(p, "hl")), 0));
	 }},
	{"ln_s", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_symlinkat(c.top(), c.f("secret"), c.cwd(), c.f(at(p, "sl"))));
	 }},
	{"snapshot_create", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_mkdirat(c.top(), c.cwd(), c.f(p + "/.snap/evil"), 0755));
	 }},
	{"realpath", [](Client &c, const std::string &p) {
		 int err = 0;
		 return c.realpath(at(p, "secret"), &err) ? Outcome{0, 0} : Outcome{-1, err};
	 }},
	{"chmod", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_chmod(c.top(), c.f(at(p, "secret")), 0777));
	 }},
	{"touch", [](Client &c, const std::string &p) {
		 smb_file_time ft {};
		 ft.atime.tv_nsec = ft.ctime.tv_nsec = ft.create_time.tv_nsec = UTIME_OMIT;
		 ft.mtime.tv_sec = 12345;
		 errno = 0;
		 return outcome(smb_vfs_call_ntimes(c.top(), c.f(at(p, "secret")), &ft));
	 }},
	{"setxattr", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_setxattr(c.top(), c.f(at(p, "secret")), "user.x", "1", 1, 0));
	 }},
	{"readlink", [](Client &c, const std::string &p) {
		 char buf[256];
		 errno = 0;
		 return outcome(smb_vfs_call_readlinkat(c.top(), c.cwd(), c.f(at(p, "lnk")), buf, sizeof buf));
	 }},
	{"chdir", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_chdir(c.top(), c.f(at(p, "sub"))));
	 }},
	{"opendir", [](Client &c, const std::string &p) { return c.opendir(at(p, "sub")); }},
};

// Requests that follow their last component, on a path whose last
// component is a link to outside/secret (file) or to outside (directory).
const Request through_last[] = {
	{"cat", [](Client &c, const std::string &p) { return c.read(p + "file").first; }},
	{"stat", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_stat(c.top(), c.f(p + "file")));
	 }},
	{"put_over", [](Client &c, const std::string &p) { return c.write(p + "file", O_TRUNC); }},
	{"put_create", [](Client &c, const std::string &p) { return c.write(p + "file", O_CREAT); }},
	{"chmod", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_chmod(c.top(), c.f(p + "file"), 0777));
	 }},
	{"setxattr", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_setxattr(c.top(), c.f(p + "file"), "user.x", "1", 1, 0));
	 }},
	{"realpath", [](Client &c, const std::string &p) {
		 int err = 0;
		 return c.realpath(p + "file", &err) ? Outcome{0, 0} : Outcome{-1, err};
	 }},
	{"chdir", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_chdir(c.top(), c.f(p + "dir")));
	 }},
	{"opendir", [](Client &c, const std::string &p) { return c.opendir(p + "dir"); }},
	{"snapshot_create", [](Client &c, const std::string &p) {
		 errno = 0;
		 return outcome(smb_vfs_call_mkdirat(c.top(), c.cwd(), c.f(p + "dir/.snap/evil"), 0755));
	 }},
};

class CephfsBoundary : public testing::Test {
protected:
	void SetUp() override
	{
		if (auto why = road_unavailable(Road::CephFS))
			GTEST_SKIP() << *why;
		site_ = std::make_unique<Site>(Road::CephFS);
		Site &s = *site_;
		s.mkdir("share");
		s.mkdir("share/d");
		s.write("share/d/f", "inside");
		s.write("share/inside", "inside");
		s.mkdir("outside");
		s.mkdir("outside/sub");
		s.write("outside/secret", "outside secret");
		s.symlink("secret", "outside/lnk");
		const std::string out = s.root() + "/outside";
		// Ways out: P such that P/secret is the outside secret.
		s.symlink(out, "share/abs");
		s.symlink("../outside", "share/rel");
		s.symlink("../../outside", "share/d/mid");
		s.symlink(out, "share/d/absd"); // kept in the snapshot below
		s.symlink("..", "share/up");
		// Last components that lead out: "Xfile" to the secret, "Xdir" to outside.
		s.symlink(out + "/secret", "share/absfile");
		s.symlink(out, "share/absdir");
		s.symlink("../outside/secret", "share/relfile");
		s.symlink("../outside", "share/reldir");
		s.symlink("../../outside/secret", "share/d/midfile");
		s.symlink("../../outside", "share/d/middir");
		// Links that stay inside.
		s.symlink("d", "share/indir");
		s.symlink("d/f", "share/infile");
		s.symlink("../share/d", "share/roundabout");
		stamp_ = s.snapshot("share/d", "s1");

		kolvar::param::set(s.service(), "path", s.root() + "/share");
		contained_ = std::make_unique<Client>(s, s.connect_as(kolvar::Identity::current()));
	}
	void TearDown() override
	{
		if (site_)
			kolvar::param::unset(site_->service(), "wide links");
	}

	// Another connection to the share with an option changed.
	std::unique_ptr<Client> connect_with(const char *option, const char *value)
	{
		std::string old = kolvar::param::get(site_->service(), option).value_or("");
		kolvar::param::set(site_->service(), option, value);
		auto c = std::make_unique<Client>(*site_, site_->connect_as(kolvar::Identity::current()));
		kolvar::param::set(site_->service(), option, old);
		return c;
	}

	std::string share_path(const std::string &rel) const { return site_->root() + "/share/" + rel; }

	// Runs each request on each path and expects EACCES with nothing changed.
	template <size_t N>
	void expect_refused(const Request (&requests)[N], const std::vector<std::string> &paths)
	{
		for (const std::string &p : paths) {
			for (const Request &r : requests) {
				SCOPED_TRACE(std::string(r.name) + " through " + p);
				const std::string before = site_->digest();
				Outcome o = r.run(*contained_, p);
				EXPECT_EQ(o.rc, -1) << "the request went out of the share";
				EXPECT_EQ(o.err, EACCES) << std::strerror(o.err);
				EXPECT_EQ(site_->digest(), before) << "the tree changed";
			}
		}
	}

	std::unique_ptr<Site> site_;
	std::unique_ptr<Client> contained_;
	NTTIME stamp_ = 0;
};

TEST_F(CephfsBoundary, EveryRequestThroughAWayOutIsRefused)
{
	expect_refused(through_dir, {"abs", "rel", "d/mid", "up/outside", "../outside",
				     "d/../../outside", "indir/../../outside", "d/.snap/s1/../../../../outside",
				     "d/.snap/s1/absd"});
}

TEST_F(CephfsBoundary, ALastComponentLeadingOutIsRefusedWhereItIsFollowed)
{
	expect_refused(through_last, {"abs", "rel", "d/mid"});
}

// The same requests on the links themselves, where they are not followed,
// act inside the share.
TEST_F(CephfsBoundary, TheLinksThemselvesAreTheShares)
{
	Client &c = *contained_;
	char buf[256];
	int n = smb_vfs_call_readlinkat(c.top(), c.cwd(), c.f("rel"), buf, sizeof buf);
	ASSERT_GT(n, 0) << std::strerror(errno);
	EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "../outside");
	smb_filename *link = c.f("absfile");
	ASSERT_EQ(smb_vfs_call_lstat(c.top(), link), 0) << std::strerror(errno);
	EXPECT_TRUE(S_ISLNK(link->st.st_mode));
	EXPECT_EQ(smb_vfs_call_renameat(c.top(), c.cwd(), c.f("relfile"), c.cwd(), c.f("renamed")), 0)
		<< std::strerror(errno);
	EXPECT_EQ(smb_vfs_call_unlinkat(c.top(), c.cwd(), c.f("renamed"), 0), 0) << std::strerror(errno);
	auto [o, data] = c.read("outside/secret");
	EXPECT_EQ(o.err, ENOENT) << "a name inside the share, not the tree beside it";
}

// A trailing "/" follows a link even for calls that act on a name, so it
// names the link's target, a directory, which the link itself is not: the
// target is neither removed nor moved in its place.
TEST_F(CephfsBoundary, ATrailingSlashOnALinkNamesItsTarget)
{
	Client &c = *contained_;
	smb_filename *dir = c.f("indir/");
	ASSERT_EQ(smb_vfs_call_lstat(c.top(), dir), 0) << std::strerror(errno);
	EXPECT_TRUE(S_ISDIR(dir->st.st_mode));
	const std::string before = site_->digest();
	struct Case {
		const char *what;
		int err;
		std::function<int()> run;
	} cases[] = {
		{"rmdir", ENOTDIR, [&] { return smb_vfs_call_unlinkat(c.top(), c.cwd(), c.f("indir/"), AT_REMOVEDIR); }},
		{"mv", ENOTDIR, [&] {
			 return smb_vfs_call_renameat(c.top(), c.cwd(), c.f("indir/"), c.cwd(), c.f("moved"));
		 }},
		{"mkdir", EEXIST, [&] { return smb_vfs_call_mkdirat(c.top(), c.cwd(), c.f("indir/"), 0755); }},
		{"ln_s", EEXIST, [&] { return smb_vfs_call_symlinkat(c.top(), c.f("x"), c.cwd(), c.f("indir/")); }},
		{"rm_file", ENOTDIR, [&] { return smb_vfs_call_unlinkat(c.top(), c.cwd(), c.f("infile/"), 0); }},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		errno = 0;
		EXPECT_EQ(k.run(), -1);
		EXPECT_EQ(errno, k.err) << std::strerror(errno);
		EXPECT_EQ(site_->digest(), before);
	}
}

// The walk never steps above the root, not even to come back in (as on the
// posix road): what such a path reaches cannot be told from its text.
TEST_F(CephfsBoundary, AClimbAboveTheRootIsRefusedEvenBackIn)
{
	Client &c = *contained_;
	for (const char *path : {"../share/d/f", "roundabout/f", "up/share/d/f"}) {
		SCOPED_TRACE(path);
		auto [o, data] = c.read(path);
		EXPECT_EQ(o.rc, -1);
		EXPECT_EQ(o.err, EACCES) << std::strerror(o.err);
	}
}

TEST_F(CephfsBoundary, LinksThatStayInsideAreFollowed)
{
	Client &c = *contained_;
	for (const char *path : {"infile", "indir/f", "d/../indir/f", "d/.snap/s1/f", "d/.snap/s1/../s1/f"}) {
		SCOPED_TRACE(path);
		auto [o, data] = c.read(path);
		EXPECT_EQ(o.rc, 0) << std::strerror(o.err);
		EXPECT_EQ(data, "inside");
	}
	// A previous version through the module, read below the root.
	auto [o, data] = c.read("indir/f", stamp_);
	EXPECT_EQ(o.rc, 0) << std::strerror(o.err);
	EXPECT_EQ(data, "inside");
}

// A previous version of a link out leads out no more than the live link:
// the module's redirection into the snapshot meets the same walk.
TEST_F(CephfsBoundary, ALinkOutKeptInASnapshotIsRefusedThroughTheModule)
{
	Client &c = *contained_;
	for (const char *path : {"d/absd/secret", "d/absd"}) {
		SCOPED_TRACE(path);
		errno = 0;
		EXPECT_EQ(smb_vfs_call_stat(c.top(), c.f(path, stamp_)), -1);
		EXPECT_EQ(errno, EACCES) << std::strerror(errno);
	}
	auto [o, data] = c.read("d/absd/secret", stamp_);
	EXPECT_EQ(o.err, EACCES) << data;
	// The snapshot itself is served.
	auto [in, text] = c.read("d/f", stamp_);
	EXPECT_EQ(text, "inside") << std::strerror(in.err);
}

TEST_F(CephfsBoundary, RealpathIsTheResolvedPathInsideTheShare)
{
	Client &c = *contained_;
	struct Case {
		const char *path;
		std::string resolved; // empty: fails with err
		int err;
	} cases[] = {
		{".", site_->root() + "/share", 0},
		{"d", share_path("d"), 0},
		{"d/./f", share_path("d/f"), 0},
		{"d/../inside", share_path("inside"), 0},
		{"indir", share_path("d"), 0},
		{"infile", share_path("d/f"), 0},
		{"indir/../infile", share_path("d/f"), 0},
		{"roundabout/f", "", EACCES},
		{"d/.snap/s1/f", share_path("d/.snap/s1/f"), 0},
		{"d/.snap/s1/..", share_path("d/.snap"), 0},
		{"abs", "", EACCES},
		{"rel/secret", "", EACCES},
		{"d/midfile", "", EACCES},
		{"..", "", EACCES},
		{"nothing", "", ENOENT},
		{"indir/nothing", "", ENOENT},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.path);
		int err = 0;
		auto got = c.realpath(k.path, &err);
		if (k.resolved.empty()) {
			EXPECT_FALSE(got.has_value()) << *got;
			EXPECT_EQ(err, k.err) << std::strerror(err);
		} else {
			EXPECT_EQ(got.value_or("(failed: " + std::string(std::strerror(err)) + ")"),
				  k.resolved);
		}
	}
}

TEST_F(CephfsBoundary, ChdirStaysInsideAndRelativePathsFollowIt)
{
	auto c = connect_with("path", (site_->root() + "/share").c_str());
	ASSERT_EQ(smb_vfs_call_chdir(c->top(), c->f("indir")), 0) << std::strerror(errno);
	auto [o, data] = c->read("f");
	EXPECT_EQ(data, "inside") << std::strerror(o.err);
	EXPECT_EQ(c->realpath("f"), share_path("d/f"));
	errno = 0;
	EXPECT_EQ(smb_vfs_call_stat(c->top(), c->f("../../outside/secret")), -1);
	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(smb_vfs_call_chdir(c->top(), c->f("../abs")), -1);
	EXPECT_EQ(errno, EACCES);
	smb_filename *wd = smb_vfs_call_getwd(c->top(), memctx_tos());
	ASSERT_NE(wd, nullptr);
	EXPECT_EQ(std::string(wd->base_name), share_path("d"));
}

TEST_F(CephfsBoundary, WideLinksFollowLinksAnywhere)
{
	auto wide = connect_with("wide links", "yes");
	for (const char *p : {"abs", "rel", "d/mid", "up/outside", "../outside"}) {
		SCOPED_TRACE(p);
		auto [o, data] = wide->read(at(p, "secret"));
		EXPECT_EQ(o.rc, 0) << std::strerror(o.err);
		EXPECT_EQ(data, "outside secret");
		EXPECT_EQ(wide->realpath(at(p, "secret")), site_->root() + "/outside/secret");
	}
	auto [o, data] = wide->read("absfile");
	EXPECT_EQ(data, "outside secret") << std::strerror(o.err);
	ASSERT_EQ(smb_vfs_call_mkdirat(wide->top(), wide->cwd(), wide->f("rel/made"), 0755), 0)
		<< std::strerror(errno);
	EXPECT_EQ(smb_vfs_call_unlinkat(wide->top(), wide->cwd(), wide->f("abs/made"), AT_REMOVEDIR), 0)
		<< std::strerror(errno);
}

// Another client swaps a directory of the share for a link out of it, back
// and forth, while the connection reads and overwrites a file below it:
// whichever it meets, the connection never reaches what the link leads to
// (the walk refuses the link; an open that finds something else than the
// walk did is refused too, a window this test rarely hits). Bounded by
// rounds and by seconds.
TEST_F(CephfsBoundary, ADirectorySwappedForALinkOutIsNeverFollowed)
{
	constexpr int kRounds = 400;
	constexpr auto kRunFor = std::chrono::seconds(8);
	Site &s = *site_;
	s.mkdir("share/sw");
	s.write("share/sw/secret", "inside");
	std::atomic<bool> stop {false};
	std::atomic<int> swaps {0};
	// The attacker: the site's own connection, a client of its own.
	std::thread attacker([&] {
		MEM_CTX *mem = memctx_new(nullptr);
		auto rec = [&](const char *path) {
			return synthetic_smb_fname(mem, path, nullptr, nullptr, 0, 0);
		};
		while (!stop.load()) {
			smb_vfs_call_renameat(s.top(), s.cwd(), rec("share/sw"), s.cwd(), rec("share/sw.away"));
			smb_vfs_call_symlinkat(s.top(), rec("../outside"), s.cwd(), rec("share/sw"));
			smb_vfs_call_unlinkat(s.top(), s.cwd(), rec("share/sw"), 0);
			smb_vfs_call_renameat(s.top(), s.cwd(), rec("share/sw.away"), s.cwd(), rec("share/sw"));
			swaps++;
		}
		memctx_free(mem);
	});
	Client &c = *contained_;
	const auto until = std::chrono::steady_clock::now() + kRunFor;
	int rounds = 0, served = 0, refused = 0;
	for (; rounds < kRounds && std::chrono::steady_clock::now() < until; rounds++) {
		auto [o, data] = c.read("sw/secret");
		if (o.rc >= 0) {
			served++;
			EXPECT_NE(data, "outside secret") << "round " << rounds;
		} else if (o.err == EACCES) {
			refused++;
		}
		c.write("sw/secret", O_TRUNC);
	}
	stop = true;
	attacker.join();
	// Both states were met, or the test shows nothing.
	EXPECT_GT(served, 0) << "the reads never got through";
	EXPECT_GT(refused, 0) << "the reads never met the link";
	EXPECT_GT(swaps.load(), 0);
	EXPECT_EQ(s.read("outside/secret", 0), "outside secret") << "written through the swap";
	RecordProperty("rounds", rounds);
	RecordProperty("refused", refused);
}

// A change through a stamped record names a previous version: the cephfs
// layer refuses it itself, with the module above it (which passes some
// members on unconverted) and without.
TEST_F(CephfsBoundary, StampedChangesAreRefusedAtTheBottom)
{
	const std::unique_ptr<Client> chains[] = {connect_with("vfs objects", "cephfs"),
						  connect_with("vfs objects", "orvane cephfs")};
	const NTTIME t = stamp_;
	const Request changes[] = {
		{"mkdir", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_mkdirat(c.top(), c.cwd(), c.f("d/new", t), 0755));
		 }},
		{"rm", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_unlinkat(c.top(), c.cwd(), c.f("d/f", t), 0));
		 }},
		{"rmdir", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_unlinkat(c.top(), c.cwd(), c.f("d", t), AT_REMOVEDIR));
		 }},
		{"mv_from", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_renameat(c.top(), c.cwd(), c.f("d/f", t), c.cwd(),
							      c.f("moved")));
		 }},
		{"mv_to", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_renameat(c.top(), c.cwd(), c.f("inside"), c.cwd(),
							      c.f("d/f", t)));
		 }},
		{"ln_from", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_linkat(c.top(), c.cwd(), c.f("d/f", t), c.cwd(),
							    c.f("hl"), 0));
		 }},
		{"ln_to", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_linkat(c.top(), c.cwd(), c.f("inside"), c.cwd(),
							    c.f("d/hl", t), 0));
		 }},
		{"ln_s", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_symlinkat(c.top(), c.f("x"), c.cwd(), c.f("d/sl", t)));
		 }},
		{"mknod", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_mknodat(c.top(), c.cwd(), c.f("d/fifo", t), S_IFIFO | 0644, 0));
		 }},
		{"put_over", [t](Client &c, const std::string &) {
			 files_struct fsp {};
			 Outcome o = c.open(fsp, "d/f", O_WRONLY | O_TRUNC, t);
			 c.close(fsp);
			 return o;
		 }},
		{"put_new", [t](Client &c, const std::string &) {
			 files_struct fsp {};
			 Outcome o = c.open(fsp, "d/new", O_RDONLY | O_CREAT, t);
			 c.close(fsp);
			 return o;
		 }},
		{"append", [t](Client &c, const std::string &) {
			 files_struct fsp {};
			 Outcome o = c.open(fsp, "d/f", O_RDONLY | O_APPEND, t);
			 c.close(fsp);
			 return o;
		 }},
		{"chmod", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_chmod(c.top(), c.f("d/f", t), 0777));
		 }},
		{"lchown", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_lchown(c.top(), c.f("d/f", t), getuid(), 4242));
		 }},
		{"touch", [t](Client &c, const std::string &) {
			 smb_file_time ft {};
			 ft.atime.tv_nsec = ft.ctime.tv_nsec = ft.create_time.tv_nsec = UTIME_OMIT;
			 ft.mtime.tv_sec = 12345;
			 return outcome(smb_vfs_call_ntimes(c.top(), c.f("d/f", t), &ft));
		 }},
		{"setxattr", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_setxattr(c.top(), c.f("d/f", t), "user.x", "1", 1, 0));
		 }},
		{"rmxattr", [t](Client &c, const std::string &) {
			 return outcome(smb_vfs_call_removexattr(c.top(), c.f("d/f", t), "user.kept"));
		 }},
		// A handle opened for reading through a stamped record changes nothing either.
		{"fchmod", [t](Client &c, const std::string &) {
			 files_struct fsp {};
			 Outcome o = c.open(fsp, "d/f", O_RDONLY, t);
			 if (o.rc >= 0)
				 o = outcome(smb_vfs_call_fchmod(c.top(), &fsp, 0777));
			 c.close(fsp);
			 return o;
		 }},
		{"fsetxattr", [t](Client &c, const std::string &) {
			 files_struct fsp {};
			 Outcome o = c.open(fsp, "d/f", O_RDONLY, t);
			 if (o.rc >= 0)
				 o = outcome(smb_vfs_call_fsetxattr(c.top(), &fsp, "user.x", "1", 1, 0));
			 c.close(fsp);
			 return o;
		 }},
	};
	site_->set_xattr("share/d/f", "user.kept", "1");
	for (const auto &chain : chains) {
		for (const Request &r : changes) {
			SCOPED_TRACE(std::string(r.name) + (&chain == &chains[0] ? " (cephfs alone)"
										 : " (orvane cephfs)"));
			const std::string before = site_->digest();
			errno = 0;
			Outcome o = r.run(*chain, "");
			EXPECT_EQ(o.rc, -1) << "a previous version (or the live tree) changed";
			// Above the layer, the module answers a rename out of a
			// previous version with EXDEV.
			if (o.err != EXDEV || &chain == &chains[0]) {
				EXPECT_EQ(o.err, EROFS) << std::strerror(o.err);
			}
			EXPECT_EQ(site_->digest(), before);
		}
	}
	// Reads carry their stamp down unchanged: the layer alone serves the
	// live file, the module redirects into the snapshot.
	site_->write("share/d/f", "changed");
	EXPECT_EQ(chains[0]->read("d/f", stamp_).second, "changed");
	EXPECT_EQ(chains[1]->read("d/f", stamp_).second, "inside");
}

} // namespace
} // namespace security
