// Descriptors made from a file's mode, and the access check against them.
#include <kolvar/memctx.h>
#include <kolvar/security.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds security descriptors from a file's mode or from a POSIX ACL blob and asks
// security_token_has_access whether a token gets the rights in a mask. file_stat supplies the stat
// record throughout with a fixed owner and group, so the table rows differ in mode, ACL, token and
// mask. The remaining tests look at the descriptor's entries, its release, failed allocations and
// malformed blobs. They compare memctx_live_count with a reading taken beforehand, so that reading
// has to precede the first allocation under test.
constexpr uid_t kOwner = 1000;
constexpr gid_t kGroup = 2000;

struct stat file_stat(mode_t mode)
{
	// Zeroed first, so the fields not set below never hold stack bytes.
	struct stat st {};
	st.st_mode = mode;
	st.st_uid = kOwner;
	st.st_gid = kGroup;
	return st;
}

// uid, gid and groups become the token; the rights in mask are asked for together in one call.
struct AccessCase {
	const char *who;
	mode_t mode;
	uid_t uid;
	gid_t gid;
	std::vector<gid_t> groups;
	uint32_t mask;
	bool granted;
};

TEST(Security, AccessFollowsTheFirstMatchingClass)
{
	// The first class that matches decides alone. With mode 0077 the owner is refused although
	// group and other could both list, and with 0704 a group member is refused although other may.
	// SEC_STD_WRITE_DAC follows ownership and not mode bits: the owner has it on 0000, another
	// user lacks it on 0777.
	const AccessCase cases[] = {
		{"owner r", S_IFDIR | 0700, kOwner, 1, {}, FILE_LIST_DIRECTORY, true},
		{"owner without r", S_IFDIR | 0077, kOwner, kGroup, {}, FILE_LIST_DIRECTORY, false},
		{"group r", S_IFDIR | 0050, 1, kGroup, {}, FILE_LIST_DIRECTORY, true},
		{"group by supplementary gid", S_IFDIR | 0040, 1, 7, {5, kGroup}, FILE_LIST_DIRECTORY, true},
		{"group without r, other r", S_IFDIR | 0704, 1, kGroup, {}, FILE_LIST_DIRECTORY, false},
		{"other r", S_IFDIR | 0004, 1, 7, {5}, FILE_LIST_DIRECTORY, true},
		{"other none", S_IFDIR | 0770, 1, 7, {}, FILE_LIST_DIRECTORY, false},
		{"root mode 000", S_IFDIR | 0000, 0, 0, {}, FILE_LIST_DIRECTORY | FILE_WRITE_DATA, true},
		{"owner write on read-only", S_IFREG | 0444, kOwner, kGroup, {}, FILE_WRITE_DATA, false},
		{"owner rw", S_IFREG | 0600, kOwner, kGroup, {}, FILE_READ_DATA | FILE_WRITE_DATA, true},
		{"other execute", S_IFREG | 0001, 1, 7, {}, FILE_EXECUTE, true},
		{"other delete child", S_IFDIR | 0007, 1, 7, {}, FILE_DELETE_CHILD, true},
		{"owner may change the mode", S_IFREG | 0000, kOwner, 7, {}, SEC_STD_WRITE_DAC, true},
		{"other may not", S_IFREG | 0777, 1, 7, {}, SEC_STD_WRITE_DAC, false},
	};
	MEM_CTX *ctx = memctx_new(nullptr);
	for (const auto &c : cases) {
		struct stat st = file_stat(c.mode);
		security_descriptor *sd = make_sd_from_stat(ctx, &st);
		ASSERT_NE(sd, nullptr);
		// The token holds just a pointer to the groups, so this copy has to outlive the check;
		// copying also gives a non-const pointer from a const case.
		std::vector<gid_t> groups = c.groups;
		security_unix_token token{c.uid, c.gid, static_cast<uint32_t>(groups.size()), groups.data()};
		EXPECT_EQ(security_token_has_access(&token, sd, c.mask), c.granted) << c.who;
	}
	memctx_free(ctx);
}

TEST(Security, DescriptorIsOwnedAndHoldsThreeEntries)
{
	// Read before the context exists, so the later comparison covers the context as well as the
	// descriptor.
	size_t live = memctx_live_count();
	MEM_CTX *ctx = memctx_new(nullptr);
	// 0640 gives the owner read and write, the group read, and others nothing, which the mask
	// checks below follow entry by entry.
	struct stat st = file_stat(S_IFREG | 0640);
	security_descriptor *sd = make_sd_from_stat(ctx, &st);
	ASSERT_NE(sd, nullptr);
	EXPECT_EQ(sd->owner_uid, kOwner);
	EXPECT_EQ(sd->group_gid, kGroup);
	// Fatal on mismatch, because the next lines index entries 0 to 2.
	ASSERT_EQ(sd->num_aces, 3u);
	EXPECT_EQ(sd->aces[0].trustee, SEC_TRUSTEE_OWNER);
	EXPECT_EQ(sd->aces[1].trustee, SEC_TRUSTEE_GROUP);
	EXPECT_EQ(sd->aces[2].trustee, SEC_TRUSTEE_EVERYONE);
	EXPECT_TRUE(sd->aces[0].access_mask & FILE_WRITE_DATA);
	EXPECT_FALSE(sd->aces[1].access_mask & FILE_WRITE_DATA);
	EXPECT_TRUE(sd->aces[1].access_mask & FILE_READ_DATA);
	EXPECT_FALSE(sd->aces[2].access_mask & FILE_READ_DATA);
	// The descriptor is not freed by itself; the count matches again only if it and its entries
	// were allocated beneath the context.
	memctx_free(ctx);
	EXPECT_EQ(memctx_live_count(), live);

	// Each allocation failure gives NULL and leaves nothing behind.
	for (unsigned long n = 1; n <= 2; n++) {
		// With a null parent no context can sweep up a half-built descriptor. At n = 2 the first
		// allocation has succeeded, so make_sd_from_stat must release it itself.
		memctx_fail_nth(n);
		EXPECT_EQ(make_sd_from_stat(nullptr, &st), nullptr) << n;
		EXPECT_TRUE(memctx_fault_fired());
		EXPECT_EQ(memctx_live_count(), live) << n;
	}
	// Disarms the fault so that it cannot hit an allocation in a later test.
	memctx_fail_nth(0);
}

// A POSIX access ACL as the kernel stores it: {tag, perm, id} per entry.
struct AclEntry {
	uint16_t tag, perm;
	uint32_t id;
};

// Writes a 4-byte version and then 8 bytes per entry, in the order given. {kGroupObj, 5, 0}
// becomes 04 00 05 00 00 00 00 00, and three entries make 4 + 3 * 8 = 28 bytes.
std::vector<unsigned char> acl_blob(const std::vector<AclEntry> &entries, uint32_t version = 2)
{
	std::vector<unsigned char> out;
	// Shifting emits the lowest byte first whatever the host's byte order.
	auto put = [&](uint32_t v, int bytes) {
		for (int i = 0; i < bytes; i++)
			out.push_back(static_cast<unsigned char>(v >> (8 * i)));
	};
	put(version, 4);
	for (const auto &e : entries) {
		put(e.tag, 2);
		put(e.perm, 2);
		put(e.id, 4);
	}
	return out;
}

constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kNamedGroup = 0x08,
		   kMask = 0x10, kOther = 0x20;
constexpr uid_t kNamed = 65534;
constexpr gid_t kNamedGid = 3000;

struct AclCase {
	const char *what;
	std::vector<AclEntry> acl;
	uid_t uid;
	std::vector<gid_t> groups;
	uint32_t mask;
	bool granted;
};

TEST(Security, PosixAclEntriesCount)
{
	// Directory 0750-like: owner rwx, owning group r-x, other none.
	const std::vector<AclEntry> base{{kUserObj, 7, 0}, {kGroupObj, 5, 0}, {kOther, 0, 0}};
	// Extra entries land after the kOther entry, so these blobs are not sorted by tag.
	auto with = [&](std::vector<AclEntry> more) {
		auto acl = base;
		acl.insert(acl.end(), more.begin(), more.end());
		return acl;
	};
	// A named entry counts only as far as the mask allows: 7 under mask 4 leaves 4, which lists
	// but does not traverse. A matching entry with no rights refuses without falling through to
	// other, while among several matching groups one that grants is enough.
	const AclCase cases[] = {
		{"named user granted r-x lists", with({{kUser, 5, kNamed}, {kMask, 7, 0}}), kNamed, {}, FILE_LIST_DIRECTORY, true},
		{"named user granted r-x traverses", with({{kUser, 5, kNamed}, {kMask, 7, 0}}), kNamed, {}, FILE_TRAVERSE, true},
		{"named user without the entry", with({{kUser, 5, kNamed + 1}, {kMask, 7, 0}}), kNamed, {}, FILE_LIST_DIRECTORY, false},
		{"the mask limits a named user", with({{kUser, 7, kNamed}, {kMask, 4, 0}}), kNamed, {}, FILE_TRAVERSE, false},
		{"the mask leaves what it allows", with({{kUser, 7, kNamed}, {kMask, 4, 0}}), kNamed, {}, FILE_LIST_DIRECTORY, true},
		{"a named user's empty entry refuses though other may", {{kUserObj, 7, 0}, {kGroupObj, 0, 0}, {kOther, 5, 0}, {kUser, 0, kNamed}, {kMask, 7, 0}}, kNamed, {}, FILE_LIST_DIRECTORY, false},
		{"named group granted", with({{kNamedGroup, 5, kNamedGid}, {kMask, 7, 0}}), 1, {kNamedGid}, FILE_LIST_DIRECTORY, true},
		{"any matching group that grants suffices", {{kUserObj, 7, 0}, {kGroupObj, 0, 0}, {kOther, 0, 0}, {kNamedGroup, 5, kNamedGid}, {kMask, 7, 0}}, 1, {kGroup, kNamedGid}, FILE_LIST_DIRECTORY, true},
		{"matching groups none granting refuses", {{kUserObj, 7, 0}, {kGroupObj, 0, 0}, {kOther, 5, 0}, {kNamedGroup, 0, kNamedGid}, {kMask, 7, 0}}, 1, {kNamedGid}, FILE_LIST_DIRECTORY, false},
		{"the mask limits the owning group", with({{kUser, 7, kNamed}, {kMask, 0, 0}}), 1, {kGroup}, FILE_LIST_DIRECTORY, false},
		{"the owner's entry decides for the owner", {{kUserObj, 0, 0}, {kGroupObj, 7, 0}, {kOther, 7, 0}, {kUser, 7, kOwner}, {kMask, 7, 0}}, kOwner, {kGroup}, FILE_LIST_DIRECTORY, false},
		{"a minimal ACL is the mode", base, 1, {kGroup}, FILE_LIST_DIRECTORY, true},
		{"a minimal ACL: other", base, 1, {}, FILE_LIST_DIRECTORY, false},
	};
	MEM_CTX *ctx = memctx_new(nullptr);
	for (const auto &c : cases) {
		// The mode stays 0750 even where a row's ACL disagrees, so the row with an empty owner
		// entry shows that the ACL decides and not the mode.
		struct stat st = file_stat(S_IFDIR | 0750);
		auto blob = acl_blob(c.acl);
		security_descriptor *sd = make_sd_from_posix_acl(ctx, &st, blob.data(), blob.size());
		ASSERT_NE(sd, nullptr) << c.what;
		std::vector<gid_t> groups = c.groups;
		// 9999 is the group of no entry and not kGroup either, so a row without groups matches no
		// group class.
		security_unix_token token{c.uid, groups.empty() ? 9999 : groups[0],
					  static_cast<uint32_t>(groups.size()), groups.data()};
		EXPECT_EQ(security_token_has_access(&token, sd, c.mask), c.granted) << c.what;
	}
	memctx_free(ctx);
}

TEST(Security, MalformedAclsAreRefused)
{
	const std::vector<AclEntry> good{{kUserObj, 7, 0}, {kGroupObj, 5, 0}, {kOther, 0, 0}};
	struct Bad {
		const char *what;
		std::vector<unsigned char> blob;
	};
	auto truncated = acl_blob(good);
	// 27 bytes remain; less the 4-byte version that is 23, not a multiple of the 8-byte entry
	// size.
	truncated.pop_back();
	const Bad cases[] = {
		{"empty", {}},
		{"wrong version", acl_blob(good, 1)},
		{"cut inside an entry", truncated},
		{"no other entry", acl_blob({{kUserObj, 7, 0}, {kGroupObj, 5, 0}})},
		{"unknown tag", acl_blob({{kUserObj, 7, 0}, {kGroupObj, 5, 0}, {kOther, 0, 0}, {0x40, 7, 0}})},
	};
	size_t live = memctx_live_count();
	struct stat st = file_stat(S_IFREG | 0640);
	for (const auto &c : cases) {
		// Cleared for each row, otherwise EINVAL left by the previous row would satisfy the check.
		errno = 0;
		EXPECT_EQ(make_sd_from_posix_acl(nullptr, &st, c.blob.data(), c.blob.size()), nullptr) << c.what;
		EXPECT_EQ(errno, EINVAL) << c.what;
	}
	EXPECT_EQ(memctx_live_count(), live);
}

} // namespace
