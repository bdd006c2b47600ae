// The credentials file: read with its owner and mode checked on the open
// descriptor, written whole through a temporary file and a rename.
#include "credentials.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto.hpp"
#include "wire.hpp"

namespace smb {
namespace {

// Compared with size(), so it counts bytes: a non-ASCII letter in UTF-8 uses two or more.
constexpr size_t max_name = 64;
// 4 MiB; load checks it before allocating a buffer of the file's size.
constexpr off_t max_file_size = 4 << 20; // far beyond any real user list

[[noreturn]] void fail(const std::string &path, const std::string &why)
{
	throw CredentialsError(path + ": " + why);
}

[[noreturn]] void fail_errno(const std::string &path, const char *what, int err)
{
	fail(path, std::string(what) + ": " + std::strerror(err));
}

// Owns one descriptor. Copying is deleted because two owners would close the same number twice; a
// negative value is never closed, so a failed open can be wrapped first and tested after.
struct Fd {
	int fd;
	explicit Fd(int f) : fd(f) {}
	~Fd()
	{
		if (fd >= 0)
			::close(fd);
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
};

// Folds A-Z only: "Bob" equals "BOB", while bytes outside ASCII must match exactly.
bool same_name(std::string_view a, std::string_view b)
{
	return std::ranges::equal(a, b, [](char x, char y) {
		auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
		return low(x) == low(y);
	});
}

// The whole field must be one decimal number: "12x" fails because parsing stops before the x, and
// 4294967296 fails as out of range.
bool parse_u32(std::string_view s, uint32_t &out)
{
	if (s.empty() || s[0] < '0' || s[0] > '9')
		return false;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
	return ec == std::errc() && end == s.data() + s.size();
}

// Each pair of digits makes one byte. The end test rejects a pair such as "7g", where from_chars
// would stop after the 7 and still report success.
bool parse_hash(std::string_view s, NtHash &out)
{
	if (s.size() != 32)
		return false;
	for (size_t i = 0; i < 16; i++) {
		auto [end, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, out[i], 16);
		if (ec != std::errc() || end != s.data() + 2 * i + 2)
			return false;
	}
	return true;
}

std::string hex(const NtHash &h)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (uint8_t b : h) {
		s += digits[b >> 4];
		s += digits[b & 15];
	}
	return s;
}

// write may take only part of the data, so the written prefix is dropped and the loop goes on; an
// interrupted call is retried.
void write_all(int fd, std::string_view data, const std::string &path)
{
	while (!data.empty()) {
		ssize_t n = ::write(fd, data.data(), data.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			fail_errno(path, "cannot write", errno);
		data.remove_prefix(static_cast<size_t>(n));
	}
}

// Wipes a string holding hashes before its memory goes back.
struct Wiped {
	std::string text;
	~Wiped() { std::fill(text.begin(), text.end(), '\0'); }
};

} // namespace

NtHash nt_hash_of_password(std::string_view password)
{
	Bytes utf16 = utf8_to_utf16(password);
	NtHash h = crypto::md4(utf16);
	std::fill(utf16.begin(), utf16.end(), 0);
	return h;
}

// These rules let a saved name be read back: a leading '#' would make its line a comment, a ':'
// would add a field and a newline would split the line.
bool valid_user_name(std::string_view name)
{
	if (name.empty() || name.size() > max_name || name.front() == ' ' || name.back() == ' ' ||
	    name.front() == '#')
		return false;
	return std::ranges::none_of(name, [](char c) {
		unsigned char u = static_cast<unsigned char>(c);
		return c == ':' || u < 0x20 || u == 0x7f;
	});
}

CredentialStore CredentialStore::parse(std::string_view text, const std::string &path)
{
	CredentialStore store;
	size_t lineno = 0;
	while (!text.empty()) {
		size_t nl = text.find('\n');
		std::string_view line = text.substr(0, nl);
		// A last line without a newline takes all that remains, which ends the loop.
		text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
		lineno++;
		// Without this a CRLF file would fail, its hash field being 33 characters long.
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (line.empty() || line[0] == '#')
			continue;
		// name:uid:gid:hash, the name being everything before the third colon from the end.
		size_t c3 = line.rfind(':');
		// A colon at 0 or none at all is carried down to c1 instead of searching from c3 - 1,
		// which would wrap at 0; the one test of c1 below then covers every case. In
		// "bob:1000:1000:" plus a hash, c3 is 13, c2 is 8 and c1 is 3.
		size_t c2 = c3 == 0 || c3 == std::string_view::npos ? c3 : line.rfind(':', c3 - 1);
		size_t c1 = c2 == 0 || c2 == std::string_view::npos ? c2 : line.rfind(':', c2 - 1);
		Credential c;
		if (c1 == std::string_view::npos || c1 == 0 ||
		    !parse_u32(line.substr(c1 + 1, c2 - c1 - 1), c.uid) ||
		    !parse_u32(line.substr(c2 + 1, c3 - c2 - 1), c.gid) ||
		    !parse_hash(line.substr(c3 + 1), c.nt_hash) ||
		    !valid_user_name(line.substr(0, c1)))
			fail(path, "line " + std::to_string(lineno) +
					   ": expected name:uid:gid:32 hex digits");
		c.name = std::string(line.substr(0, c1));
		// find ignores case, so "Bob" and "bob" count as the same user.
		if (store.find(c.name) != nullptr)
			fail(path, "line " + std::to_string(lineno) + ": user " + c.name + " listed twice");
		store.users_.push_back(std::move(c));
	}
	return store;
}

CredentialStore CredentialStore::load(const std::string &path)
{
	Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
	if (fd.fd < 0)
		fail_errno(path, "cannot open", errno);
	struct stat st;
	if (::fstat(fd.fd, &st) != 0)
		fail_errno(path, "cannot stat", errno);
	if (!S_ISREG(st.st_mode))
		fail(path, "not a regular file");
	if (st.st_uid != ::geteuid())
		fail(path, "owned by uid " + std::to_string(st.st_uid) + ", not by the reader (uid " +
				   std::to_string(::geteuid()) + ")");
	// Any group or other bit refuses the file: 0640 leaves 040 and fails, 0400 leaves 0 and
	// passes.
	if (st.st_mode & 077) {
		char mode[8];
		std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
		fail(path, std::string("mode ") + mode +
				   " lets group or others read it; refused (make it mode 0600)");
	}
	if (st.st_size > max_file_size)
		fail(path, "too large for a credentials file");
	Wiped buf;
	buf.text.resize(static_cast<size_t>(st.st_size));
	size_t got = 0;
	// Reads up to the size fstat gave. A file that shrank meanwhile ends the loop early, and the
	// buffer is cut to what arrived.
	while (got < buf.text.size()) {
		ssize_t n = ::read(fd.fd, buf.text.data() + got, buf.text.size() - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			fail_errno(path, "cannot read", errno);
		if (n == 0)
			break;
		got += static_cast<size_t>(n);
	}
	buf.text.resize(got);
	return parse(buf.text, path);
}

CredentialStore CredentialStore::load_or_empty(const std::string &path)
{
	// Only ENOENT gives an empty store; any other failure goes on to load, so it can be reported
	// instead of looking like a store without users.
	if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
		return {};
	return load(path);
}

// The pointer refers into users_, so a later put or remove may invalidate it.
const Credential *CredentialStore::find(std::string_view name) const
{
	for (const Credential &c : users_)
		if (same_name(c.name, name))
			return &c;
	return nullptr;
}

// A replaced entry keeps its place in the list but takes the new spelling of the name as well.
void CredentialStore::put(Credential c)
{
	if (!valid_user_name(c.name))
		throw CredentialsError("invalid user name: 1-64 characters, no ':' or control characters, "
				       "no leading '#' or surrounding spaces");
	for (Credential &old : users_)
		if (same_name(old.name, c.name)) {
			old = std::move(c);
			return;
		}
	users_.push_back(std::move(c));
}

bool CredentialStore::remove(std::string_view name)
{
	auto n = std::erase_if(users_, [&](const Credential &c) { return same_name(c.name, name); });
	return n > 0;
}

// The order matters: the data is written and synced before the rename, so path names either the
// old file or the complete new one.
void CredentialStore::save(const std::string &path) const
{
	Wiped text;
	text.text = "# kolvard users: name:uid:gid:NT hash. Keep this file mode 0600.\n";
	for (const Credential &c : users_)
		text.text += c.name + ":" + std::to_string(c.uid) + ":" + std::to_string(c.gid) + ":" +
			     hex(c.nt_hash) + "\n";

	// It sits beside path because rename cannot cross filesystems. mkstemp fills in the X's in
	// place, so tmp then holds the real name.
	std::string tmp = path + ".XXXXXX";
	Fd fd(::mkstemp(tmp.data()));
	if (fd.fd < 0)
		fail_errno(path, "cannot create a temporary file beside it", errno);
	// The error number comes in as an argument because unlink may change errno.
	auto discard = [&](const char *what, int err) {
		::unlink(tmp.c_str());
		fail_errno(path, what, err);
	};
	if (::fchmod(fd.fd, 0600) != 0)
		discard("cannot set mode 0600", errno);
	// write_all throws its own error, so the temporary file is removed here and the error passed
	// on.
	try {
		write_all(fd.fd, text.text, path);
	} catch (...) {
		::unlink(tmp.c_str());
		throw;
	}
	if (::fsync(fd.fd) != 0)
		discard("cannot sync", errno);
	if (::rename(tmp.c_str(), path.c_str()) != 0)
		discard("cannot replace", errno);
	// The rename itself reaches the disk with the directory.
	std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
	// "users" gives ".", "/etc/users" gives "/etc" and "/users" gives an empty string, hence "/".
	// A failure here is not reported: the new file is already in place.
	Fd d(::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (d.fd >= 0)
		::fsync(d.fd);
}

} // namespace smb
