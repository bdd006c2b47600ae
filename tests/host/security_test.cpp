// Descriptors made from a file's mode, and the access check against them.
#include <kolvar/memctx.h>
#include <kolvar/security.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uid_t kOwner = 1000;
constexpr gid_t kGroup = 2000;

struct stat file_stat(mode_t mode)
{
	struct stat st {};
	st.st_mode = mode;
	st.st_uid = kOwner;
	st.st_gid = kGroup;
	return st;
}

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
		std::vector<gid_t> groups = c.groups;
		security_unix_token token{c.uid, c.gid, static_cast<uint32_t>(groups.size()), groups.data()};
		EXPECT_EQ(security_token_has_access(&token, sd, c.mask), c.granted) << c.who;
	}
	memctx_free(ctx);
}

TEST(Security, DescriptorIsOwnedAndHoldsThreeEntries)
{
	size_t live = memctx_live_count();
	MEM_CTX *ctx = memctx_new(nullptr);
	struct stat st = file_stat(S_IFREG | 0640);
	security_descriptor *sd = make_sd_from_stat(ctx, &st);
	ASSERT_NE(sd, nullptr);
	EXPECT_EQ(sd->owner_uid, kOwner);
	EXPECT_EQ(sd->group_gid, kGroup);
	ASSERT_EQ(sd->num_aces, 3u);
	EXPECT_EQ(sd->aces[0].trustee, SEC_TRUSTEE_OWNER);
	EXPECT_EQ(sd->aces[1].trustee, SEC_TRUSTEE_GROUP);
	EXPECT_EQ(sd->aces[2].trustee, SEC_TRUSTEE_EVERYONE);
	EXPECT_TRUE(sd->aces[0].access_mask & FILE_WRITE_DATA);
	EXPECT_FALSE(sd->aces[1].access_mask & FILE_WRITE_DATA);
	EXPECT_TRUE(sd->aces[1].access_mask & FILE_READ_DATA);
	EXPECT_FALSE(sd->aces[2].access_mask & FILE_READ_DATA);
	memctx_free(ctx);
	EXPECT_EQ(memctx_live_count(), live);

	// Each allocation failure gives NULL and leaves nothing behind.
	for (unsigned long n = 1; n <= 2; n++) {
		memctx_fail_nth(n);
		EXPECT_EQ(make_sd_from_stat(nullptr, &st), nullptr) << n;
		EXPECT_TRUE(memctx_fault_fired());
		EXPECT_EQ(memctx_live_count(), live) << n;
	}
	memctx_fail_nth(0);
}

} // namespace
