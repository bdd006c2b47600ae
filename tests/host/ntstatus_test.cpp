// Status codes: errno conversions and names.
#include <kolvar/ntstatus.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Checks the conversions between errno values and NTSTATUS codes and the names given to codes. One
// loop sends every table row through both conversions and nt_errstr, so no errno or status may
// appear in two rows: it could not map back to both. Values without such a partner, among them
// EPERM and unknown codes, are checked apart from the table.
struct Pair {
	int error;
	NTSTATUS status;
	const char *name;
};

// The errno values layers report, each with the status that carries it.
constexpr Pair kPairs[] = {
	{ENOMEM, NT_STATUS_NO_MEMORY, "NT_STATUS_NO_MEMORY"},
	{EINVAL, NT_STATUS_INVALID_PARAMETER, "NT_STATUS_INVALID_PARAMETER"},
	{ENOENT, NT_STATUS_OBJECT_NAME_NOT_FOUND, "NT_STATUS_OBJECT_NAME_NOT_FOUND"},
	{EACCES, NT_STATUS_ACCESS_DENIED, "NT_STATUS_ACCESS_DENIED"},
	{EROFS, NT_STATUS_MEDIA_WRITE_PROTECTED, "NT_STATUS_MEDIA_WRITE_PROTECTED"},
	{EXDEV, NT_STATUS_NOT_SAME_DEVICE, "NT_STATUS_NOT_SAME_DEVICE"},
	{ENAMETOOLONG, NT_STATUS_NAME_TOO_LONG, "NT_STATUS_NAME_TOO_LONG"},
	{ENOSYS, NT_STATUS_NOT_IMPLEMENTED, "NT_STATUS_NOT_IMPLEMENTED"},
	{ERANGE, NT_STATUS_BUFFER_TOO_SMALL, "NT_STATUS_BUFFER_TOO_SMALL"},
	{ENODATA, NT_STATUS_NOT_FOUND, "NT_STATUS_NOT_FOUND"},
	{ENOTDIR, NT_STATUS_NOT_A_DIRECTORY, "NT_STATUS_NOT_A_DIRECTORY"},
	{EEXIST, NT_STATUS_OBJECT_NAME_COLLISION, "NT_STATUS_OBJECT_NAME_COLLISION"},
	{ENOTEMPTY, NT_STATUS_DIRECTORY_NOT_EMPTY, "NT_STATUS_DIRECTORY_NOT_EMPTY"},
	{ENOSPC, NT_STATUS_DISK_FULL, "NT_STATUS_DISK_FULL"},
	{ETIMEDOUT, NT_STATUS_IO_TIMEOUT, "NT_STATUS_IO_TIMEOUT"},
	{EBUSY, NT_STATUS_SHARING_VIOLATION, "NT_STATUS_SHARING_VIOLATION"},
	{EAGAIN, NT_STATUS_LOCK_NOT_GRANTED, "NT_STATUS_LOCK_NOT_GRANTED"},
};

TEST(NtStatus, ErrnoValuesMapBothWays)
{
	for (const auto &p : kPairs) {
		EXPECT_EQ(map_nt_error_from_unix(p.error), p.status) << p.name;
		EXPECT_EQ(map_errno_from_nt_status(p.status), p.error) << p.name;
		EXPECT_STREQ(nt_errstr(p.status), p.name);
	}
}

TEST(NtStatus, SuccessAndUnknownCodes)
{
	EXPECT_EQ(map_nt_error_from_unix(0), NT_STATUS_OK);
	EXPECT_EQ(map_errno_from_nt_status(NT_STATUS_OK), 0);
	EXPECT_STREQ(nt_errstr(NT_STATUS_OK), "NT_STATUS_OK");
	// A status that is not known still becomes an error, never 0.
	EXPECT_EQ(map_errno_from_nt_status(0xC0DEC0DE), EINVAL);
	// EPERM shares this status with EACCES. The way back gives EACCES, so EPERM cannot have a row
	// in the table.
	EXPECT_EQ(map_nt_error_from_unix(EPERM), NT_STATUS_ACCESS_DENIED);
	// Only requires that an errno outside the table does not turn into success.
	EXPECT_NE(map_nt_error_from_unix(EHOSTDOWN), NT_STATUS_OK);
	EXPECT_EQ(std::string(nt_errstr(0xC0DEC0DE)), "NT_STATUS_0xc0dec0de");
}

} // namespace
