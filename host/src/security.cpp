// Security descriptors synthesised from a file's owner, group and mode, and
// the POSIX-like check of a user's rights against them.
#include <kolvar/security.h>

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
	if (t.gid == gid)
		return true;
	for (uint32_t i = 0; i < t.ngroups; i++) {
		if (t.groups && t.groups[i] == gid)
			return true;
	}
	return false;
}

} // namespace

extern "C" {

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
	auto *sd = static_cast<security_descriptor *>(memctx_zalloc(mem_ctx, sizeof(security_descriptor)));
	if (!sd)
		return nullptr;
	constexpr uint32_t kEntries = 3;
	auto *aces = static_cast<security_ace *>(memctx_zalloc(sd, kEntries * sizeof(security_ace)));
	if (!aces) {
		memctx_free(sd);
		return nullptr;
	}
	bool dir = S_ISDIR(st->st_mode);
	aces[0] = {SEC_TRUSTEE_OWNER, unix_perms_to_access_mask((st->st_mode >> 6) & 07, dir, true)};
	aces[1] = {SEC_TRUSTEE_GROUP, unix_perms_to_access_mask((st->st_mode >> 3) & 07, dir, false)};
	aces[2] = {SEC_TRUSTEE_EVERYONE, unix_perms_to_access_mask(st->st_mode & 07, dir, false)};
	sd->owner_uid = st->st_uid;
	sd->group_gid = st->st_gid;
	sd->num_aces = kEntries;
	sd->aces = aces;
	return sd;
}

bool security_token_has_access(const struct security_unix_token *token,
			       const struct security_descriptor *sd, uint32_t access_mask)
{
	if (!token || !sd)
		return false;
	if (token->uid == 0)
		return true;
	// Only the first class that matches decides, as with POSIX modes.
	security_trustee who = SEC_TRUSTEE_EVERYONE;
	if (token->uid == sd->owner_uid)
		who = SEC_TRUSTEE_OWNER;
	else if (in_group(*token, sd->group_gid))
		who = SEC_TRUSTEE_GROUP;
	uint32_t granted = 0;
	for (uint32_t i = 0; i < sd->num_aces && sd->aces; i++) {
		if (sd->aces[i].trustee == who)
			granted |= sd->aces[i].access_mask;
	}
	return (granted & access_mask) == access_mask;
}

} // extern "C"
