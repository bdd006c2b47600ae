// The kernel's rules for the privileged attribute namespaces, which a
// libcephfs client does not apply itself: it checks only the file's own
// permissions, so without these a user could read and set trusted.*
// attributes, set security.* ones, and see trusted names in a listing.
#pragma once

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/types.h>

namespace kolvar::cephfs {

enum class XattrUse { read, change };

inline bool has_prefix(std::string_view name, std::string_view prefix)
{
	return name.substr(0, prefix.size()) == prefix;
}

// 0 when an unprivileged user may use the attribute so, else the negated
// errno the kernel gives: trusted.* reads find nothing (ENODATA), and
// changing trusted.* or security.* is not permitted (EPERM).
inline int unprivileged_xattr_refusal(const char *name, XattrUse use)
{
	if (name == nullptr)
		return -EINVAL;
	std::string_view n(name);
	if (has_prefix(n, "trusted."))
		return use == XattrUse::read ? -ENODATA : -EPERM;
	if (use == XattrUse::change && has_prefix(n, "security."))
		return -EPERM;
	return 0;
}

// Drops the trusted.* names from a listing of len bytes in place; the new length.
inline size_t hide_trusted_names(char *list, size_t len)
{
	size_t out = 0;
	for (size_t at = 0; at < len;) {
		size_t n = strnlen(list + at, len - at);
		size_t whole = n + (at + n < len ? 1 : 0);
		if (!has_prefix(std::string_view(list + at, n), "trusted.")) {
			memmove(list + out, list + at, whole);
			out += whole;
		}
		at += whole;
	}
	return out;
}

} // namespace kolvar::cephfs
