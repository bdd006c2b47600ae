// Number parsing and the string helpers.
#include <kolvar/services.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

namespace {

// Feeds one table of texts to smb_strtoull and smb_strtoul under both flag settings, comparing
// error, value and the place where parsing stopped. Two further tests check that errno survives an
// overflow and that strrchr_m copes with missing characters, empty text and null.
struct ParseCase {
	const char *text;
	int flags;
	int error;
	unsigned long long value; // when error is 0
	int consumed;             // characters before *endptr
};

// "1x" shows the difference between the flags: both stop after one character, but the full
// conversion reports EINVAL while the standard one yields 1. The 20-digit overflow is ULLONG_MAX
// plus one, and its digits still count as consumed.
constexpr ParseCase kCases[] = {
	{"", SMB_STR_FULL_STR_CONV, EINVAL, 0, 0},
	{"+1", SMB_STR_FULL_STR_CONV, EINVAL, 0, 0},
	{"-1", SMB_STR_FULL_STR_CONV, EINVAL, 0, 0},
	{" 1", SMB_STR_FULL_STR_CONV, EINVAL, 0, 0},
	{"1x", SMB_STR_FULL_STR_CONV, EINVAL, 0, 1},
	{"1 ", SMB_STR_FULL_STR_CONV, EINVAL, 0, 1},
	{"18446744073709551616", SMB_STR_FULL_STR_CONV, ERANGE, 0, 20},
	{"0", SMB_STR_FULL_STR_CONV, 0, 0, 1},
	{"18446744073709551615", SMB_STR_FULL_STR_CONV, 0, ULLONG_MAX, 20},
	{"1700000000", SMB_STR_FULL_STR_CONV, 0, 1700000000ULL, 10},
	{"", SMB_STR_STANDARD, EINVAL, 0, 0},
	{"+1", SMB_STR_STANDARD, 0, 1, 2},
	{"-1", SMB_STR_STANDARD, EINVAL, 0, 0},
	{" -1", SMB_STR_STANDARD, EINVAL, 0, 0},
	{" 1", SMB_STR_STANDARD, 0, 1, 2},
	{"1x", SMB_STR_STANDARD, 0, 1, 1},
	{"x", SMB_STR_STANDARD, EINVAL, 0, 0},
	{"18446744073709551616", SMB_STR_STANDARD, ERANGE, 0, 20},
	{"0", SMB_STR_STANDARD, 0, 0, 1},
	{"18446744073709551615", SMB_STR_STANDARD, 0, ULLONG_MAX, 20},
};

TEST(StrToUll, TableOfTexts)
{
	for (const auto &c : kCases) {
		// No row expects -1, so success has to store 0 explicitly.
		int err = -1;
		char *end = nullptr;
		unsigned long long v = smb_strtoull(c.text, &end, 10, &err, c.flags);
		EXPECT_EQ(err, c.error) << '"' << c.text << "\" flags " << c.flags;
		if (c.error == 0) {
			EXPECT_EQ(v, c.value) << '"' << c.text << '"';
		}
		EXPECT_EQ(end - c.text, c.consumed) << '"' << c.text << "\" flags " << c.flags;

		// Sharing the expected values requires a 64-bit unsigned long; a 32-bit one would overflow
		// on ULLONG_MAX.
		int err_ul = -1;
		unsigned long ul = smb_strtoul(c.text, nullptr, 10, &err_ul, c.flags);
		EXPECT_EQ(err_ul, c.error) << '"' << c.text << '"';
		if (c.error == 0) {
			EXPECT_EQ(ul, c.value) << '"' << c.text << '"';
		}
	}
}

TEST(StrToUll, LeavesErrnoAlone)
{
	errno = 1234;
	int err = 0;
	smb_strtoull("99999999999999999999999", nullptr, 10, &err, SMB_STR_FULL_STR_CONV);
	EXPECT_EQ(err, ERANGE);
	EXPECT_EQ(errno, 1234);
}

TEST(StrRChr, FindsTheLastOccurrence)
{
	const char *path = "a/b/c";
	EXPECT_EQ(strrchr_m(path, '/'), path + 3);
	EXPECT_EQ(strrchr_m("abc", '/'), nullptr);
	EXPECT_EQ(strrchr_m("", '/'), nullptr);
	EXPECT_EQ(strrchr_m(nullptr, '/'), nullptr);
}

} // namespace
