// The credentials file: the users the server knows, each with the local
// uid/gid it acts as and the NT hash of its password (the server never
// needs the clear password). One user a line:
//
//     name:uid:gid:NTHASH
//
// NTHASH is 32 hex digits (MD4 of the UTF-16LE password). Blank lines and
// lines starting with '#' are ignored. Names are 1-64 characters, no ':',
// no control characters, no leading or trailing white space; they compare
// without regard to ASCII case, as NTLM user names do. The file must be the
// reader's own and mode 0600 or stricter: a group- or world-accessible file
// is refused. Rewrites are atomic (a temporary file in the same directory,
// fsync, rename). No function here logs, and no message carries a hash.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace smb {

// The file cannot be read or written, or a line is malformed; the message
// names the file and, for a malformed line, its number (never its text,
// which holds a hash).
class CredentialsError : public std::runtime_error {
public:
	explicit CredentialsError(const std::string &what) : std::runtime_error(what) {}
};

using NtHash = std::array<uint8_t, 16>;

struct Credential {
	std::string name;
	uint32_t uid = 0;
	uint32_t gid = 0;
	NtHash nt_hash{};
};

// MD4 of the password as UTF-16LE (the password given as UTF-8).
NtHash nt_hash_of_password(std::string_view password);

// Whether name can be stored (the rules above).
bool valid_user_name(std::string_view name);

class CredentialStore {
public:
	CredentialStore() = default;

	// Read path; throws CredentialsError (missing file, wrong owner or mode,
	// malformed line, a name twice).
	static CredentialStore load(const std::string &path);
	// Like load, but a missing file gives an empty store (for `user add`).
	static CredentialStore load_or_empty(const std::string &path);

	// The user of that name (ASCII case ignored), or null.
	const Credential *find(std::string_view name) const;
	// Add or replace (by name); throws CredentialsError for an invalid name.
	void put(Credential c);
	// Remove by name; false when there was none.
	bool remove(std::string_view name);
	const std::vector<Credential> &users() const { return users_; }

	// Write the whole store to path atomically with mode 0600.
	void save(const std::string &path) const;

private:
	static CredentialStore parse(std::string_view text, const std::string &path);
	std::vector<Credential> users_;
};

} // namespace smb
