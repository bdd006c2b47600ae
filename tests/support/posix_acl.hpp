// POSIX access ACLs in the form the kernel and CephFS store them in
// "system.posix_acl_access": a little-endian version 2 header, then a tag,
// a permission and an id per entry.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kolvar_test {

enum AclTag : uint16_t {
	kAclUserObj = 0x01,
	kAclUser = 0x02,
	kAclGroupObj = 0x04,
	kAclGroup = 0x08,
	kAclMask = 0x10,
	kAclOther = 0x20,
};

struct AclEntry {
	uint16_t tag, perm;
	uint32_t id;
};

inline std::string posix_acl(std::initializer_list<AclEntry> entries, uint32_t version = 2)
{
	std::string out;
	auto put = [&](uint32_t v, int bytes) {
		for (int i = 0; i < bytes; i++)
			out.push_back(static_cast<char>(v >> (8 * i)));
	};
	put(version, 4);
	for (const auto &e : entries) {
		put(e.tag, 2);
		put(e.perm, 2);
		put(e.id, 4);
	}
	return out;
}

// Owner rwx, user r-x, owning group and other nothing, mask r-x: what
// `setfacl -m u:USER:rx` makes of a 0700 directory.
inline std::string acl_granting_rx(uint32_t user)
{
	return posix_acl({{kAclUserObj, 7, 0}, {kAclUser, 5, user}, {kAclGroupObj, 0, 0},
			  {kAclMask, 5, 0}, {kAclOther, 0, 0}});
}

} // namespace kolvar_test
