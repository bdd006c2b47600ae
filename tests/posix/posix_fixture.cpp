/*
 * Builds a share over a fresh temporary directory and drives file operations through a
 * connection's VFS chain. SetUp loads the configuration before it opens the connection, because
 * the open finds the share by name; TearDown drops the connection before it resets that
 * configuration. The helpers wrap a path in a record, pass it to the chain's top handle and return
 * the call's result. TempDir goes to the disk directly, so a test can change or check files behind
 * the chain's back.
 */
#include "posix_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <kolvar/config.hpp>
#include <kolvar/services.h>

#include "vfs_posix.hpp"

namespace posix_test {

TempDir::TempDir()
{
	// mkdtemp replaces the X's in place, so the template must be a writable string. It creates the
	// directory with mode 0700, hence the chmod afterwards, which the umask does not cut.
	std::string tmpl = (std::filesystem::temp_directory_path() / "posix-test.XXXXXX").string();
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	path_ = tmpl;
	::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir()
{
	// With an error code remove_all reports failure without throwing, which a destructor must not
	// do.
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string &rel, const std::string &text) const
{
	// The temporary stream is closed at the end of the statement, so the text is in the file on
	// return.
	std::ofstream(*this / rel, std::ios::binary) << text;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string TempDir::read(const std::string &rel) const
{
	std::ifstream in(*this / rel, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void TempDir::mkdir(const std::string &rel) const
{
	std::filesystem::create_directories(*this / rel);
}

void PosixShare::SetUp()
{
	ASSERT_EQ(vfs_posix_register(), NT_STATUS_OK);
	// KOLVAR_TEST_POSIX_TIMEOUT runs every request on the connection's worker.
	const char *timeout = getenv("KOLVAR_TEST_POSIX_TIMEOUT");
	// A share that sets its own timeout keeps it: with "posix:timeout = 1" in share_options() the
	// environment's value is ignored.
	std::string bound = timeout != nullptr && share_options().find("posix:timeout") == std::string::npos
				    ? std::string("posix:timeout = ") + timeout + "\n"
				    : "";
	kolvar::param::load_string("[share]\npath = " + dir_.path() +
				   "\nvfs objects = posix\n" + share_options() + bound);
	mem_ = memctx_new(nullptr);
	conn_ = connect(kolvar::Identity::current());
}

void PosixShare::TearDown()
{
	conn_.reset();
	memctx_free(mem_);
	kolvar::param::reset();
}

std::unique_ptr<kolvar::Connection> PosixShare::connect(const kolvar::Identity &who)
{
	return kolvar::Connection::open("share", who);
}

vfs_handle_struct *PosixShare::top(kolvar::Connection *c)
{
	return (c != nullptr ? c : conn_.get())->top();
}

int PosixShare::stat(const std::string &path, struct stat *st, kolvar::Connection *c)
{
	Fname f(path);
	int rc = smb_vfs_call_stat(top(c), f.get());
	// On failure the caller's struct stays as it was.
	if (rc == 0 && st != nullptr)
		*st = f->st;
	return rc;
}

int PosixShare::lstat(const std::string &path, struct stat *st)
{
	Fname f(path);
	int rc = smb_vfs_call_lstat(top(), f.get());
	if (rc == 0 && st != nullptr)
		*st = f->st;
	return rc;
}

std::unique_ptr<OpenFile> PosixShare::open(const std::string &path, int flags, mode_t mode,
					   kolvar::Connection *c)
{
	auto f = std::make_unique<OpenFile>(path);
	connection_struct *conn = (c != nullptr ? c : conn_.get())->conn();
	f->fsp.conn = conn;
	// The name is resolved from the connection's current directory: after chdir("a"), "x" means
	// a/x.
	int fd = smb_vfs_call_openat(top(c), conn->cwd_fsp, f->name.get(), f->get(), flags, mode);
	if (fd < 0)
		return nullptr;
	f->fsp.fd = fd;
	return f;
}

// OpenFile does not close its descriptor when destroyed, so an opened file has to come through
// here or be closed by hand.
void PosixShare::close(std::unique_ptr<OpenFile> f)
{
	if (f) {
		EXPECT_EQ(smb_vfs_call_close(top(), f->get()), 0);
	}
}

int PosixShare::open_close(const std::string &path, int flags)
{
	auto f = open(path, flags, 0644);
	if (!f)
		return -1;
	close(std::move(f));
	return 0;
}

// The fixture's mkdir and rmdir are an administrator's: in a snapshot
// directory they take and remove snapshots (a client's connection may not).
int PosixShare::mkdir(const std::string &path, mode_t mode, kolvar::Connection *c)
{
	Fname f(path);
	kolvar::Connection *on = c != nullptr ? c : conn_.get();
	bool was = smb_conn_snapshot_changes_allowed(on->conn());
	on->allow_snapshot_changes(true);
	int rc = smb_vfs_call_mkdirat(top(c), on->conn()->cwd_fsp, f.get(), mode);
	// Restoring the permission must not disturb the errno the caller will look at.
	int err = errno;
	on->allow_snapshot_changes(was);
	errno = err;
	return rc;
}

int PosixShare::rmdir(const std::string &path)
{
	Fname f(path);
	conn_->allow_snapshot_changes(true);
	int rc = smb_vfs_call_unlinkat(top(), conn_->conn()->cwd_fsp, f.get(), AT_REMOVEDIR);
	int err = errno;
	conn_->allow_snapshot_changes(false);
	errno = err;
	return rc;
}

int PosixShare::chdir(const std::string &path, kolvar::Connection *c)
{
	Fname f(path);
	return smb_vfs_call_chdir(top(c), f.get());
}

int PosixShare::write_file(const std::string &path, const std::string &text)
{
	auto f = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (!f)
		return -1;
	// One write at offset 0; a short count gives -1 too.
	ssize_t n = smb_vfs_call_pwrite(top(), f->get(), text.data(), text.size(), 0);
	int err = errno;
	close(std::move(f));
	errno = err;
	return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

std::optional<std::string> PosixShare::read_file(const std::string &path, kolvar::Connection *c)
{
	auto f = open(path, O_RDONLY, 0, c);
	if (!f)
		return std::nullopt;
	std::string out;
	char buf[4096];
	ssize_t n;
	// The bytes gathered so far are the next offset: 5000 bytes are read as 4096 at 0, 904 at
	// 4096, then 0 at 5000, which ends the loop.
	while ((n = smb_vfs_call_pread(top(c), f->get(), buf, sizeof(buf),
				       static_cast<off_t>(out.size()))) > 0)
		out.append(buf, static_cast<size_t>(n));
	// Closed on the connection that opened it; close() would use the fixture's own.
	EXPECT_EQ(smb_vfs_call_close(top(c), f->get()), 0);
	if (n < 0)
		return std::nullopt;
	return out;
}

std::optional<Names> PosixShare::list(const std::string &path, kolvar::Connection *c)
{
	Fname f(path);
	smb_Dir *dir = OpenDir(mem_, (c != nullptr ? c : conn_.get())->conn(), f.get(), nullptr, 0);
	if (dir == nullptr)
		return std::nullopt;
	Names names;
	long offset = 0;
	while (const char *name = ReadDirName(dir, &offset, nullptr, nullptr))
		names.emplace_back(name);
	memctx_free(dir);
	// Directory order is unspecified, so sorting makes listings comparable.
	std::sort(names.begin(), names.end());
	return names;
}

std::optional<std::string> PosixShare::getxattr(const std::string &path, const char *name)
{
	Fname f(path);
	char buf[256];
	ssize_t n = smb_vfs_call_getxattr(top(), f.get(), name, buf, sizeof(buf));
	if (n < 0)
		return std::nullopt;
	return std::string(buf, static_cast<size_t>(n));
}

// The iterator's own descriptor is counted as well, so compare two counts rather than rely on one.
size_t open_fd_count()
{
	size_t n = 0;
	for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
		n++;
	return n;
}

} // namespace posix_test
