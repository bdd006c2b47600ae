// The access check over a layer that hands out a fixed descriptor: owner
// 1000 may list, group 2000 may read attributes, everyone else nothing.
#include <string>

#include <ostream>

#include <gtest/gtest.h>

#include <kolvar/services.h>

#include "hand_chain.hpp"

namespace {

// Runs pelkd_check_access_rights over a hand-built chain whose lower layer answers from this
// shared record. A test resets the record, sets the status and whether a descriptor is given, and
// puts a token on the connection. The layer notes what it was asked and returns a descriptor with
// three entries, which the check then judges against the token. Afterwards the test reads the
// notes back and compares the count of live allocations.
struct AclLayer {
	NTSTATUS status = NT_STATUS_OK;
	bool give_sd = true;
	uint32_t asked = 0;
	const files_struct *dirfsp = nullptr;
	std::string name;
} acl;

NTSTATUS acl_get_nt_acl_at(vfs_handle_struct *h, files_struct *dirfsp, const smb_filename *f,
			   uint32_t security_info, MEM_CTX *mem_ctx, security_descriptor **ppdesc)
{
	// Noted before the early return, so the cases with a failing status can verify the request
	// too.
	acl.asked = security_info;
	acl.dirfsp = dirfsp;
	acl.name = f->base_name;
	// With give_sd false and an OK status this reports success while leaving *ppdesc untouched.
	if (!NT_STATUS_IS_OK(acl.status) || !acl.give_sd)
		return acl.status;
	auto *sd = static_cast<security_descriptor *>(memctx_zalloc(mem_ctx, sizeof(security_descriptor)));
	// Allocated beneath the descriptor, so releasing that releases the entries as well.
	auto *aces = static_cast<security_ace *>(memctx_zalloc(sd, 3 * sizeof(security_ace)));
	if (sd == nullptr || aces == nullptr)
		return NT_STATUS_NO_MEMORY;
	sd->owner_uid = 1000;
	sd->group_gid = 2000;
	sd->num_aces = 3;
	sd->aces = aces;
	aces[0] = {SEC_TRUSTEE_OWNER, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES};
	aces[1] = {SEC_TRUSTEE_GROUP, FILE_READ_ATTRIBUTES};
	aces[2] = {SEC_TRUSTEE_EVERYONE, 0};
	*ppdesc = sd;
	return NT_STATUS_OK;
}

const vfs_fn_pointers acl_fns = {.get_nt_acl_at_fn = acl_get_nt_acl_at};
// Has no members, so a call has to pass through this layer to reach the one below.
const vfs_fn_pointers empty_fns{};

struct AccessCase {
	const char *what;
	uid_t uid;
	gid_t gid;
	uint32_t mask;
	NTSTATUS layer_status;
	bool give_sd;
	NTSTATUS expected;
};

// gtest would otherwise print the record's raw bytes, padding included.
void PrintTo(const AccessCase &c, std::ostream *os)
{
	*os << c.what;
}

class AccessCheck : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessCheck, JudgesTheLayersDescriptor)
{
	const AccessCase &c = GetParam();
	// Without the reset, notes from the previous case could satisfy the checks at the end.
	acl = AclLayer{};
	acl.status = c.layer_status;
	acl.give_sd = c.give_sd;
	hostchain::HandChain chain{{"upper", &empty_fns}, {"acl", &acl_fns}};
	security_unix_token token{c.uid, c.gid, 0, nullptr};
	chain.conn.session_info = &token;
	char base[] = "dir/.snap";
	smb_filename f{};
	f.base_name = base;

	// Taken once the chain stands, so it measures the check alone, which must release the layer's
	// descriptor whether it grants or denies.
	const size_t live = memctx_live_count();
	EXPECT_EQ(pelkd_check_access_rights(&chain.conn, chain.conn.cwd_fsp, &f, false, c.mask), c.expected)
		<< c.what;
	EXPECT_EQ(memctx_live_count(), live) << c.what;
	EXPECT_EQ(acl.asked, static_cast<uint32_t>(SECINFO_OWNER | SECINFO_GROUP | SECINFO_DACL));
	EXPECT_EQ(acl.dirfsp, chain.conn.cwd_fsp);
	EXPECT_EQ(acl.name, "dir/.snap");
}

// The owner holds FILE_LIST_DIRECTORY but not FILE_WRITE_DATA, so asking for both is denied as a
// whole. A layer's error comes back unchanged, whereas success without a descriptor turns into a
// denial.
INSTANTIATE_TEST_SUITE_P(
	Cases, AccessCheck,
	::testing::Values(
		AccessCase{"owner may list", 1000, 1, FILE_LIST_DIRECTORY, NT_STATUS_OK, true, NT_STATUS_OK},
		AccessCase{"group may not list", 3000, 2000, FILE_LIST_DIRECTORY, NT_STATUS_OK, true,
			   NT_STATUS_ACCESS_DENIED},
		AccessCase{"group may read attributes", 3000, 2000, FILE_READ_ATTRIBUTES, NT_STATUS_OK,
			   true, NT_STATUS_OK},
		AccessCase{"others may not", 3000, 3000, FILE_READ_ATTRIBUTES, NT_STATUS_OK, true,
			   NT_STATUS_ACCESS_DENIED},
		AccessCase{"owner lacks one right asked", 1000, 1, FILE_LIST_DIRECTORY | FILE_WRITE_DATA,
			   NT_STATUS_OK, true, NT_STATUS_ACCESS_DENIED},
		AccessCase{"no descriptor", 1000, 1, FILE_LIST_DIRECTORY, NT_STATUS_OBJECT_NAME_NOT_FOUND,
			   true, NT_STATUS_OBJECT_NAME_NOT_FOUND},
		AccessCase{"success without a descriptor", 1000, 1, FILE_LIST_DIRECTORY, NT_STATUS_OK,
			   false, NT_STATUS_ACCESS_DENIED}),
	[](const auto &info) {
		// gtest accepts only letters, digits and underscores here, so "owner may list" becomes
		// owner_may_list.
		std::string name = info.param.what;
		for (char &ch : name)
			if (ch == ' ')
				ch = '_';
		return name;
	});

TEST(AccessCheckRecords, NoSessionIsDenied)
{
	// The layer would hand out a descriptor, but no token is set on the connection, so there is no
	// identity to judge.
	acl = AclLayer{};
	hostchain::HandChain chain{{"acl", &acl_fns}};
	smb_filename f{};
	char base[] = "d";
	f.base_name = base;
	EXPECT_EQ(pelkd_check_access_rights(&chain.conn, chain.conn.cwd_fsp, &f, true, FILE_LIST_DIRECTORY),
		  NT_STATUS_ACCESS_DENIED);
}

TEST(AccessCheckRecords, ChainWithoutAclMemberIsNotImplemented)
{
	hostchain::HandChain chain{{"upper", &empty_fns}};
	// A token is present, so the result stems from the chain and not from a missing session.
	security_unix_token token{1000, 1000, 0, nullptr};
	chain.conn.session_info = &token;
	smb_filename f{};
	char base[] = "d";
	f.base_name = base;
	EXPECT_EQ(pelkd_check_access_rights(&chain.conn, chain.conn.cwd_fsp, &f, false, FILE_LIST_DIRECTORY),
		  NT_STATUS_NOT_IMPLEMENTED);
}

} // namespace
