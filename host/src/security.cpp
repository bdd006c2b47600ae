// Security descriptors synthesised from a file's owner, group and mode (and
// its POSIX access ACL), and the POSIX check of a user's rights against them.
#include <kolvar/security.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace {

// Rights every class holds: a file's attributes and descriptor are readable
// without any rwx bit, as stat needs no permission.
constexpr uint32_t kAlways = FILE_READ_ATTRIBUTES | SEC_STD_READ_CONTROL | SEC_STD_SYNCHRONIZE;
constexpr uint32_t kRead = FILE_READ_DATA | FILE_READ_EA;
constexpr uint32_t kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA;
// The owner may change the mode, the times and the owner.
constexpr uint32_t kOwner = FILE_WRITE_ATTRIBUTES | SEC_STD_WRITE_DAC | SEC_STD_WRITE_OWNER;

bool in_group(const security_unix_token &t, gid_t gid)
{
	// The primary gid is compared on its own, so it need not be repeated in the supplementary
	// list. A null list counts as empty whatever ngroups says.
	if (t.gid == gid)
		return true;
	for (uint32_t i = 0; i < t.ngroups; i++) {
		if (t.groups && t.groups[i] == gid)
			return true;
	}
	return false;
}

// The kernel's POSIX ACL extended-attribute format.
constexpr uint32_t kAclVersion = 2;
// Sizes in bytes: a version word, then entries of tag (2), permissions (2) and id (4). An ACL of
// three entries is 4 + 3 * 8 = 28 bytes.
constexpr size_t kAclHeader = 4, kAclEntry = 8;
enum AclTag : uint16_t {
	kUserObj = 0x01,
	kUser = 0x02,
	kGroupObj = 0x04,
	kGroup = 0x08,
	kMask = 0x10,
	kOther = 0x20,
};

// Reads little-endian on a host of either byte order by folding in the last byte first: 02 00 00
// 00 gives 2. Spans may be at most four bytes long.
uint32_t le(std::span<const unsigned char> b)
{
	uint32_t v = 0;
	for (size_t i = b.size(); i-- > 0;)
		v = (v << 8) | b[i];
	return v;
}

// The entry array is allocated with the descriptor as its context. num_aces is left to the caller,
// which sets it once the entries are filled in.
security_descriptor *new_sd(MEM_CTX *mem_ctx, const struct stat &st, uint32_t entries)
{
	auto *sd = static_cast<security_descriptor *>(memctx_zalloc(mem_ctx, sizeof(security_descriptor)));
	if (!sd)
		return nullptr;
	auto *aces = static_cast<security_ace *>(memctx_zalloc(sd, entries * sizeof(security_ace)));
	if (!aces) {
		memctx_free(sd);
		return nullptr;
	}
	sd->owner_uid = st.st_uid;
	sd->group_gid = st.st_gid;
	sd->aces = aces;
	return sd;
}

} // namespace

extern "C" {

// Takes one class's bits already shifted down to 0..7. An owner with no bits at all still gets
// kAlways and kOwner, and so can change the mode back.
uint32_t unix_perms_to_access_mask(mode_t rwx_bits, bool is_directory, bool is_owner)
{
	uint32_t mask = kAlways;
	if (rwx_bits & 04)
		mask |= kRead;
	if (rwx_bits & 02) {
		mask |= kWrite;
		// Writing a directory is adding and removing its entries.
		if (is_directory)
			mask |= FILE_DELETE_CHILD;
	}
	if (rwx_bits & 01)
		mask |= FILE_EXECUTE;
	if (is_owner)
		mask |= kOwner;
	return mask;
}

struct security_descriptor *make_sd_from_stat(MEM_CTX *mem_ctx, const struct stat *st)
{
	if (!st)
		return nullptr;
	constexpr uint32_t kEntries = 3;
	security_descriptor *sd = new_sd(mem_ctx, *st, kEntries);
	if (!sd)
		return nullptr;
	bool dir = S_ISDIR(st->st_mode);
	// Mode 0750 yields 7 for the owner, 5 for the group and 0 for everyone.
	sd->aces[0] = {SEC_TRUSTEE_OWNER, unix_perms_to_access_mask((st->st_mode >> 6) & 07, dir, true), 0};
	sd->aces[1] = {SEC_TRUSTEE_GROUP, unix_perms_to_access_mask((st->st_mode >> 3) & 07, dir, false), 0};
	sd->aces[2] = {SEC_TRUSTEE_EVERYONE, unix_perms_to_access_mask(st->st_mode & 07, dir, false), 0};
	sd->num_aces = kEntries;
	return sd;
}

// Works in two passes, because the mask may stand after the entries it limits: the first validates
// and finds it, the second builds. Nothing is allocated until the whole ACL is accepted, and each
// failure sets errno.
struct security_descriptor *make_sd_from_posix_acl(MEM_CTX *mem_ctx, const struct stat *st,
						   const void *acl, size_t acl_len)
{
	if (!st || (!acl && acl_len > 0)) {
		errno = EINVAL;
		return nullptr;
	}
	std::span<const unsigned char> bytes(static_cast<const unsigned char *>(acl), acl_len);
	// The length test must come first: it keeps the unsigned subtraction from wrapping and the
	// version read inside the buffer.
	if (bytes.size() < kAclHeader || (bytes.size() - kAclHeader) % kAclEntry != 0 ||
	    le(bytes.first(4)) != kAclVersion) {
		errno = EINVAL;
		return nullptr;
	}
	const size_t n = (bytes.size() - kAclHeader) / kAclEntry;
	// The mask limits named users and every group entry; without one (a
	// minimal ACL) nothing is limited.
	uint32_t mask = 07;
	bool have_owner = false, have_group = false, have_other = false;
	for (size_t i = 0; i < n; i++) {
		auto e = bytes.subspan(kAclHeader + i * kAclEntry, kAclEntry);
		switch (le(e.first(2))) {
		case kMask: mask = le(e.subspan(2, 2)) & 07; break;
		case kUserObj: have_owner = true; break;
		case kGroupObj: have_group = true; break;
		case kOther: have_other = true; break;
		case kUser:
		case kGroup: break;
		default: errno = EINVAL; return nullptr;
		}
	}
	if (!have_owner || !have_group || !have_other) {
		errno = EINVAL;
		return nullptr;
	}
	// n counts a mask entry too, so the array can have a slot more than num_aces reports.
	security_descriptor *sd = new_sd(mem_ctx, *st, static_cast<uint32_t>(n));
	if (!sd) {
		errno = ENOMEM;
		return nullptr;
	}
	const bool dir = S_ISDIR(st->st_mode);
	uint32_t out = 0;
	for (size_t i = 0; i < n; i++) {
		auto e = bytes.subspan(kAclHeader + i * kAclEntry, kAclEntry);
		const uint32_t perm = le(e.subspan(2, 2)) & 07, id = le(e.subspan(4, 4));
		switch (le(e.first(2))) {
		case kUserObj:
			sd->aces[out++] = {SEC_TRUSTEE_OWNER, unix_perms_to_access_mask(perm, dir, true), 0};
			break;
		case kUser:
			// A named user with 7 under a mask of 5 gets 5; the owner and other entries ignore the
			// mask.
			sd->aces[out++] = {SEC_TRUSTEE_USER, unix_perms_to_access_mask(perm & mask, dir, false), id};
			break;
		case kGroupObj:
			sd->aces[out++] = {SEC_TRUSTEE_GROUP, unix_perms_to_access_mask(perm & mask, dir, false), 0};
			break;
		case kGroup:
			sd->aces[out++] = {SEC_TRUSTEE_NAMED_GROUP,
					   unix_perms_to_access_mask(perm & mask, dir, false), id};
			break;
		case kOther:
			sd->aces[out++] = {SEC_TRUSTEE_EVERYONE, unix_perms_to_access_mask(perm, dir, false), 0};
			break;
		default: break; // the mask: applied above
		}
	}
	sd->num_aces = out;
	return sd;
}

// A single entry must hold every requested bit; rights from several entries are never added up.
bool security_token_has_access(const struct security_unix_token *token,
			       const struct security_descriptor *sd, uint32_t access_mask)
{
	if (!token || !sd)
		return false;
	if (token->uid == 0)
		return true;
	std::span<const security_ace> aces(sd->aces, sd->aces ? sd->num_aces : 0);
	auto holds = [&](const security_ace &ace) {
		return (ace.access_mask & access_mask) == access_mask;
	};
	// The first class that matches decides, as POSIX ACLs are judged.
	if (token->uid == sd->owner_uid) {
		for (const auto &ace : aces)
			if (ace.trustee == SEC_TRUSTEE_OWNER)
				return holds(ace);
		// An owner is never judged as group or other: with mode 0077 the owner is refused read
		// data.
		return false;
	}
	for (const auto &ace : aces)
		if (ace.trustee == SEC_TRUSTEE_USER && ace.id == token->uid)
			return holds(ace);
	// Group entries are all tried, and one that suffices grants. If one group gives read and
	// another write, a request for both fails, and a member is then refused without a look at the
	// everyone entry.
	bool matched = false;
	for (const auto &ace : aces) {
		bool member = (ace.trustee == SEC_TRUSTEE_GROUP && in_group(*token, sd->group_gid)) ||
			      (ace.trustee == SEC_TRUSTEE_NAMED_GROUP && in_group(*token, ace.id));
		if (member && holds(ace))
			return true;
		matched = matched || member;
	}
	if (matched)
		return false;
	for (const auto &ace : aces)
		if (ace.trustee == SEC_TRUSTEE_EVERYONE)
			return holds(ace);
	return false;
}

} // extern "C"
