/*
 * Gives each test a directory named after it and two ways to reach it: the chain under test,
 * through a connection, and the Admin that prepares the files and supplies the expected answers.
 * The road's main connection is kept in the Site and shared by its tests; the memory contexts, the
 * snapshots and the second user's connection belong to one test and go in TearDown. The chain
 * helpers allocate on mem_, so they work only after a SetUp that did not skip.
 */
#include "road_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cephtest {
namespace {

// Removes what the test's name holds that a path should not.
std::string dir_name(const testing::TestInfo *info)
{
	// The slashes of parameterized names would add directory levels:
	// "Roads/PreviousVersions.EachStampReachesItsOwnSnapshot/posix" becomes
	// "Roads_PreviousVersions.EachStampReachesItsOwnSnapshot_posix".
	std::string name = std::string(info->test_suite_name()) + "." + info->name();
	std::replace(name.begin(), name.end(), '/', '_');
	return name;
}

} // namespace

const char *share_of(Road road)
{
	switch (road) {
	case Road::cephfs:
		return "cephfs";
	case Road::posix:
		return "posix";
	case Road::emulation:
		return "emulation";
	case Road::cephfs_alone:
		break;
	}
	return "cephfs_alone";
}

std::string road_name(const testing::TestParamInfo<Road> &info) { return share_of(info.param); }

// Must stay in Road's namespace, where GoogleTest finds it by argument-dependent lookup.
void PrintTo(Road road, std::ostream *os) { *os << share_of(road); }

Site *Site::instance = nullptr;

void Site::TearDown()
{
	// Connections close first, so none is still open on the tree when the admin removes it.
	conns.clear();
	if (admin)
		admin->remove_tree(base);
	admin.reset();
}

void RoadTest::SetUp()
{
	std::string why = Site::instance->unavailable(GetParam());
	// GTEST_SKIP returns from SetUp, but TearDown still runs; it relies on frame_ and mem_ being
	// null and dir_ empty in that case.
	if (!why.empty())
		GTEST_SKIP() << why;
	frame_ = memctx_stackframe();
	mem_ = memctx_new(nullptr);
	dir_ = dir_name(testing::UnitTest::GetInstance()->current_test_info());
	// The name is the same on every run, so a run that was cut short may have left a tree here.
	admin().remove_tree(real());
	admin().mkdirs(real());
}

void RoadTest::TearDown()
{
	other_.reset();
	if (mem_ != nullptr)
		memctx_free(mem_);
	if (frame_ != nullptr)
		memctx_free(frame_);
	if (dir_.empty())
		return;
	// Newest first, and before the tree: CephFS refuses to remove a directory that still has
	// snapshots.
	for (auto it = snaps_.rbegin(); it != snaps_.rend(); ++it)
		admin().rmsnap(it->first, it->second);
	admin().remove_tree(real());
}

Admin &RoadTest::admin() { return *Site::instance->admin; }

kolvar::Connection &RoadTest::conn()
{
	// A reference into the map, so the connection opened below is stored for later tests.
	auto &c = Site::instance->conns[GetParam()];
	if (!c)
		c = kolvar::Connection::open(share_of(GetParam()), kolvar::Identity::current());
	return *c;
}

// A second call in one test closes the earlier connection, and references to it end there.
kolvar::Connection &RoadTest::conn_as(uid_t uid, gid_t gid)
{
	other_ = kolvar::Connection::open(share_of(GetParam()), kolvar::Identity{uid, gid, {gid}});
	return *other_;
}

std::string RoadTest::rel(const std::string &name) const
{
	return name.empty() ? dir_ : dir_ + "/" + name;
}

std::string RoadTest::real(const std::string &name) const
{
	return Site::instance->base + "/" + rel(name);
}

timespec RoadTest::snap(const std::string &dir, const std::string &name)
{
	std::string path = real(dir);
	admin().mksnap(path, name);
	// Recorded before the birth time is read, so TearDown removes the snapshot even if btime()
	// throws.
	snaps_.emplace_back(path, name);
	return admin().btime(path + "/.snap/" + name);
}

NTTIME RoadTest::twrp_of(timespec btime) { return unix_timespec_to_nt_time(btime); }

smb_filename *RoadTest::fname(const std::string &path, NTTIME twrp)
{
	smb_filename *f = synthetic_smb_fname(mem_, path.c_str(), nullptr, nullptr, twrp, 0);
	if (f == nullptr)
		throw std::bad_alloc();
	return f;
}

files_struct *RoadTest::open_fsp(kolvar::Connection &c, const std::string &path, NTTIME twrp,
				 bool is_dir, Outcome *out)
{
	auto *fsp = static_cast<files_struct *>(memctx_zalloc(mem_, sizeof(files_struct)));
	if (fsp == nullptr)
		throw std::bad_alloc();
	fsp->conn = c.conn();
	// Zeroed memory would say descriptor 0, which is a valid one; -1 marks the object as not open.
	fsp->fd = -1;
	fsp->fsp_flags.is_directory = is_dir;
	fsp->fsp_flags.can_read = true;
	fsp->fsp_name = synthetic_smb_fname(fsp, path.c_str(), nullptr, nullptr, twrp, 0);
	fsp->fsp_name->fsp = fsp;
	errno = 0;
	int fd = smb_vfs_call_openat(c.top(), c.conn()->cwd_fsp, fsp->fsp_name, fsp,
				     O_RDONLY | (is_dir ? O_DIRECTORY : 0), 0);
	if (out != nullptr)
		*out = {fd, errno};
	if (fd < 0)
		return nullptr;
	fsp->fd = fd;
	return fsp;
}

// Closes the descriptor but leaves the memory to mem_. A null or unopened fsp is accepted.
void RoadTest::close_fsp(kolvar::Connection &c, files_struct *fsp)
{
	if (fsp != nullptr && fsp->fd >= 0) {
		EXPECT_EQ(smb_vfs_call_close(c.top(), fsp), 0) << std::strerror(errno);
	}
}

Outcome RoadTest::stat(const std::string &path, NTTIME twrp, struct stat *st)
{
	smb_filename *f = fname(path, twrp);
	errno = 0;
	int rc = smb_vfs_call_stat(conn().top(), f);
	Outcome out{rc, errno};
	if (rc == 0)
		*st = f->st;
	return out;
}

std::optional<std::string> RoadTest::read(const std::string &path, NTTIME twrp, int *err)
{
	Outcome opened{};
	files_struct *fsp = open_fsp(conn(), path, twrp, false, &opened);
	if (fsp == nullptr) {
		if (err != nullptr)
			*err = opened.err;
		return std::nullopt;
	}
	std::string data;
	char buf[4096];
	ssize_t n;
	// The offset is the number of bytes held so far, so a short read just continues: with full
	// reads, 5000 bytes arrive as 4096 at offset 0 and 904 at 4096, then 0 ends the loop.
	while ((n = smb_vfs_call_pread(conn().top(), fsp, buf, sizeof buf,
				       static_cast<off_t>(data.size()))) > 0)
		data.append(buf, static_cast<size_t>(n));
	// Saved before the close, which may change errno.
	int read_err = errno;
	close_fsp(conn(), fsp);
	if (n < 0) {
		if (err != nullptr)
			*err = read_err;
		return std::nullopt;
	}
	return data;
}

std::optional<std::vector<std::string>> RoadTest::list(const std::string &path, NTTIME twrp,
						       int *err)
{
	smb_Dir *d = OpenDir(mem_, conn().conn(), fname(path, twrp), nullptr, 0);
	if (d == nullptr) {
		if (err != nullptr)
			*err = errno;
		return std::nullopt;
	}
	std::vector<std::string> names;
	long offset = 0;
	char *talloced = nullptr;
	while (const char *name = ReadDirName(d, &offset, nullptr, &talloced)) {
		if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
			names.emplace_back(name);
		// The name may live in this allocation, so it is freed after the copy above.
		memctx_free(talloced);
	}
	memctx_free(d);
	std::sort(names.begin(), names.end());
	return names;
}

std::optional<std::vector<std::string>> RoadTest::labels(kolvar::Connection &c,
							 const std::string &path, bool is_dir,
							 int *err)
{
	files_struct *fsp = open_fsp(c, path, 0, is_dir);
	if (fsp == nullptr) {
		// A failed open is a test failure and leaves *err alone; a failed label call below is
		// reported through *err instead.
		ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
		return std::nullopt;
	}
	auto *sc = static_cast<shadow_copy_data *>(memctx_zalloc(mem_, sizeof(shadow_copy_data)));
	errno = 0;
	int rc = smb_vfs_call_get_shadow_copy_data(c.top(), fsp, sc, true);
	int saved = errno;
	close_fsp(c, fsp);
	if (rc != 0) {
		if (err != nullptr)
			*err = saved;
		return std::nullopt;
	}
	std::vector<std::string> out;
	// The length is capped at the label's size, in case no terminating NUL lies within it.
	for (uint32_t i = 0; i < sc->num_volumes; i++)
		out.emplace_back(sc->labels[i], strnlen(sc->labels[i], sizeof(SHADOW_COPY_LABEL)));
	std::sort(out.begin(), out.end());
	return out;
}

std::vector<std::string> RoadTest::expected_labels(const std::string &real_snapdir)
{
	std::vector<std::string> out;
	for (const auto &entry : admin().list(real_snapdir))
		out.push_back(gmt_label(admin().btime(real_snapdir + "/" + entry).tv_sec));
	std::sort(out.begin(), out.end());
	return out;
}

} // namespace cephtest
