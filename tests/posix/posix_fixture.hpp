// A share on a private temporary directory, served by the posix layer, and
// small helpers that call operations through the connection's chain.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kolvar/connection.hpp>
#include <kolvar/memctx.h>
#include <kolvar/vfs.h>

namespace posix_test {

// A private temporary directory (mode 0755, so other users may enter),
// removed with everything in it.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }
	void write(const std::string &rel, const std::string &text) const;
	std::string read(const std::string &rel) const;
	void mkdir(const std::string &rel) const;

private:
	std::string path_;
};

// A path record naming text; the text lives as long as the record.
class Fname {
public:
	explicit Fname(std::string text) : text_(std::move(text)) { rec_.base_name = text_.data(); }
	Fname(const Fname &) = delete;
	Fname &operator=(const Fname &) = delete;
	smb_filename *get() { return &rec_; }
	smb_filename *operator->() { return &rec_; }

private:
	std::string text_;
	smb_filename rec_{};
};

// A file opened through the chain.
struct OpenFile {
	explicit OpenFile(std::string path) : name(std::move(path)) { fsp.fsp_name = name.get(); }
	Fname name;
	files_struct fsp{};
	files_struct *get() { return &fsp; }
};

// The entry names of a directory listing, sorted.
using Names = std::vector<std::string>;

class PosixShare : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Extra option lines of the share; the default adds none.
	virtual std::string share_options() const { return {}; }

	// Another connection to the share, as who.
	std::unique_ptr<kolvar::Connection> connect(const kolvar::Identity &who);

	vfs_handle_struct *top(kolvar::Connection *c = nullptr);

	// Calls through a connection (the fixture's own by default); errno on failure.
	int stat(const std::string &path, struct stat *st, kolvar::Connection *c = nullptr);
	int lstat(const std::string &path, struct stat *st);
	std::unique_ptr<OpenFile> open(const std::string &path, int flags, mode_t mode = 0644,
				       kolvar::Connection *c = nullptr);
	void close(std::unique_ptr<OpenFile> f);
	// Opens path (mode 0644 when created) and closes it again; 0 or -1 with errno.
	int open_close(const std::string &path, int flags);
	int mkdir(const std::string &path, mode_t mode = 0755, kolvar::Connection *c = nullptr);
	int rmdir(const std::string &path);
	int chdir(const std::string &path, kolvar::Connection *c = nullptr);
	// Writes a whole file through the chain; 0 or -1 with errno.
	int write_file(const std::string &path, const std::string &text);
	// A whole file read through the chain; nothing on failure.
	std::optional<std::string> read_file(const std::string &path, kolvar::Connection *c = nullptr);
	// A listing through the host's directory handle; nothing on failure.
	std::optional<Names> list(const std::string &path, kolvar::Connection *c = nullptr);
	// An attribute's value read through the chain; nothing on failure.
	std::optional<std::string> getxattr(const std::string &path, const char *name);

	TempDir dir_;
	MEM_CTX *mem_ = nullptr;
	std::unique_ptr<kolvar::Connection> conn_;
};

// The number of descriptors the process holds.
size_t open_fd_count();

} // namespace posix_test
