// Registration of layers by name.
#include <gtest/gtest.h>

#include <kolvar/vfs.h>

namespace {

// Exercises the table of layers that is kept by name for the whole process. Nothing here
// unregisters a layer, so a name that one test registers stays taken, and each test uses names of
// its own. The function tables are empty because they are never called: a lookup is judged by the
// address it returns. Refused registrations are always followed by a lookup where there is a name
// to look up, to show that they left no trace.
const vfs_fn_pointers first_fns{};
// A different address from first_fns, so a lookup can tell which of two registrations was kept.
const vfs_fn_pointers second_fns{};

// One registration that must fail, with the status it must fail with; what labels the case in
// messages.
struct RefusedCase {
	const char *what;
	int version;
	const char *name;
	const vfs_fn_pointers *fns;
	NTSTATUS expected;
};

// Named by what it shows: gtest would otherwise print the raw bytes,
// padding included, which memcheck reports as unset.
void PrintTo(const RefusedCase &c, std::ostream *os)
{
	*os << c.what;
}

class RegistryRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RegistryRefuses, AndLeavesNothingRegistered)
{
	const RefusedCase &c = GetParam();
	EXPECT_EQ(smb_register_vfs(c.version, c.name, c.fns), c.expected) << c.what;
	// The case without a name has nothing to look up.
	if (c.name != nullptr) {
		EXPECT_EQ(smb_vfs_find_backend(c.name), nullptr) << c.what;
	}
}

// Apart from the one thing it tests, each row is valid, so the status can be traced to a single
// cause. 43 and 45 are literals and must both differ from SMB_VFS_INTERFACE_VERSION; if that
// constant moves to either, these rows have to move too.
INSTANTIATE_TEST_SUITE_P(
	Cases, RegistryRefuses,
	::testing::Values(
		RefusedCase{"older version", 43, "hc_reg_v43", &first_fns, NT_STATUS_REVISION_MISMATCH},
		RefusedCase{"newer version", 45, "hc_reg_v45", &first_fns, NT_STATUS_REVISION_MISMATCH},
		RefusedCase{"empty name", SMB_VFS_INTERFACE_VERSION, "", &first_fns,
			    NT_STATUS_INVALID_PARAMETER},
		RefusedCase{"no name", SMB_VFS_INTERFACE_VERSION, nullptr, &first_fns,
			    NT_STATUS_INVALID_PARAMETER},
		RefusedCase{"no table", SMB_VFS_INTERFACE_VERSION, "hc_reg_notable", nullptr,
			    NT_STATUS_INVALID_PARAMETER}));

TEST(Registry, FindsExactlyTheRegisteredName)
{
	ASSERT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "hc_reg_found", &first_fns), NT_STATUS_OK);
	EXPECT_EQ(smb_vfs_find_backend("hc_reg_found"), &first_fns);
	// Near misses: other case, one character short, one blank too many. Each would be found by a
	// lookup that folds case, compares prefixes or trims.
	EXPECT_EQ(smb_vfs_find_backend("HC_REG_FOUND"), nullptr);
	EXPECT_EQ(smb_vfs_find_backend("hc_reg_foun"), nullptr);
	EXPECT_EQ(smb_vfs_find_backend("hc_reg_found "), nullptr);
	EXPECT_EQ(smb_vfs_find_backend(nullptr), nullptr);
}

TEST(Registry, DuplicateNameIsRefusedAndFirstTableKept)
{
	ASSERT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "hc_reg_dup", &first_fns), NT_STATUS_OK);
	EXPECT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "hc_reg_dup", &second_fns),
		  NT_STATUS_OBJECT_NAME_COLLISION);
	// Even the identical table is refused the second time, so registering is not a call that may
	// simply be repeated.
	EXPECT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "hc_reg_dup", &first_fns),
		  NT_STATUS_OBJECT_NAME_COLLISION);
	EXPECT_EQ(smb_vfs_find_backend("hc_reg_dup"), &first_fns);
}

// A bottom layer is found by the ordinary lookup too; being a bottom is an extra property of the
// entry. Asking about an unknown or null name answers false, the same as for an ordinary layer.
TEST(Registry, KnowsItsBottomLayers)
{
	ASSERT_EQ(smb_register_vfs_bottom(SMB_VFS_INTERFACE_VERSION, "hc_reg_bottom", &first_fns),
		  NT_STATUS_OK);
	ASSERT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "hc_reg_middle", &second_fns),
		  NT_STATUS_OK);
	EXPECT_EQ(smb_vfs_find_backend("hc_reg_bottom"), &first_fns);
	EXPECT_TRUE(smb_vfs_backend_is_bottom("hc_reg_bottom"));
	EXPECT_FALSE(smb_vfs_backend_is_bottom("hc_reg_middle"));
	EXPECT_FALSE(smb_vfs_backend_is_bottom("hc_reg_absent"));
	EXPECT_FALSE(smb_vfs_backend_is_bottom(nullptr));
	// The bottom registration is held to the same rules, and a refused
	// one changes nothing.
	EXPECT_EQ(smb_register_vfs_bottom(SMB_VFS_INTERFACE_VERSION - 1, "hc_reg_old", &first_fns),
		  NT_STATUS_REVISION_MISMATCH);
	EXPECT_EQ(smb_vfs_find_backend("hc_reg_old"), nullptr);
	// Both kinds of registration share one set of names. The refused call must neither mark the
	// existing entry as a bottom nor swap its table, which the next two checks confirm.
	EXPECT_EQ(smb_register_vfs_bottom(SMB_VFS_INTERFACE_VERSION, "hc_reg_middle", &first_fns),
		  NT_STATUS_OBJECT_NAME_COLLISION);
	EXPECT_FALSE(smb_vfs_backend_is_bottom("hc_reg_middle"));
	EXPECT_EQ(smb_vfs_find_backend("hc_reg_middle"), &second_fns);
}

} // namespace
