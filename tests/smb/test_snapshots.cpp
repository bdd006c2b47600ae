// The snapshot array the FSCTL_SRV_ENUMERATE_SNAPSHOTS answer carries:
// its layout byte by byte, newest first, the count-only answer for a small
// buffer (from the labels and from the count alone), and malformed labels
// refused.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "smb/codec_snapshots.hpp"

namespace smb {
namespace {

const std::string older = "@GMT-2020.09.13-12.26.40";
const std::string newer = "@GMT-2023.11.14-22.13.20";

std::string utf16z(const std::string &s)
{
	Bytes b = utf8_to_utf16(s);
	b.push_back(0);
	b.push_back(0);
	return test::hex(b);
}

TEST(SnapshotArray, TwoTokensNewestFirstWithTerminators)
{
	// Listing order is older first; the answer is newest first.
	Bytes out = encode_snapshot_array({older, newer}, 65536);
	ASSERT_EQ(out.size(), 12u + 102u);
	EXPECT_EQ(load32(out.data()), 2u);
	EXPECT_EQ(load32(out.data() + 4), 2u);
	EXPECT_EQ(load32(out.data() + 8), 102u);
	EXPECT_EQ(test::hex(std::span(out).subspan(12)), utf16z(newer) + utf16z(older) + "0000");
}

TEST(SnapshotArray, CountOnlyWhenTheArrayDoesNotFit)
{
	struct Case {
		size_t tokens;
		uint32_t max_output;
		bool full;
	} cases[] = {
		{1, 16, false},          // the first, small question
		{1, 12 + 52 - 1, false}, // one byte short
		{1, 12 + 52, true},      // exactly enough
		{3, 12 + 152, true},
		{3, 12 + 151, false},
		{0, 16, true},           // none: the lone terminator fits
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.tokens << " tokens, " << c.max_output << " bytes");
		std::vector<std::string> tokens;
		for (size_t i = 0; i < c.tokens; i++)
			tokens.push_back("@GMT-2024.01.0" + std::to_string(i + 1) + "-00.00.00");
		Bytes out = encode_snapshot_array(tokens, c.max_output);
		const uint32_t size = static_cast<uint32_t>(c.tokens * 50 + 2);
		EXPECT_EQ(load32(out.data()), c.tokens);
		EXPECT_EQ(load32(out.data() + 4), c.full ? c.tokens : 0u);
		EXPECT_EQ(load32(out.data() + 8), size);
		EXPECT_EQ(out.size(), c.full ? 12u + size : 12u);
		EXPECT_LE(out.size(), c.max_output);
	}
}

// kolvard answers a question with no room for a token from the count
// alone (the module's count-only mode); the bytes must be the same as from
// the labels, for none, one and many snapshots, up to the last size below
// one token's room.
TEST(SnapshotArray, CountsAloneAnswerAsTheLabelsWouldWhereNoTokenFits)
{
	for (size_t n : {0u, 1u, 2u, 100u})
		for (uint32_t max_output : {16u, 40u, 12u + 52u - 1u}) {
			SCOPED_TRACE(testing::Message() << n << " tokens, " << max_output << " bytes");
			ASSERT_TRUE(snapshot_counts_only(max_output));
			std::vector<std::string> tokens(n, older);
			EXPECT_EQ(test::hex(encode_snapshot_counts(static_cast<uint32_t>(n), max_output)),
				  test::hex(encode_snapshot_array(tokens, max_output)));
		}
	// With room for a token the labels decide.
	EXPECT_FALSE(snapshot_counts_only(12 + 52));
	EXPECT_THROW(encode_snapshot_counts(1, 12 + 52), std::invalid_argument);
}

TEST(SnapshotArray, EqualLabelsAreAllListed)
{
	// Two snapshots taken in the same second carry the same label; the
	// count stays the number of snapshots the chain reported.
	Bytes out = encode_snapshot_array({newer, older, newer}, 65536);
	EXPECT_EQ(load32(out.data()), 3u);
	EXPECT_EQ(test::hex(std::span(out).subspan(12)),
		  utf16z(newer) + utf16z(newer) + utf16z(older) + "0000");
}

TEST(SnapshotArray, MalformedLabelsAreRefused)
{
	const char *bad[] = {
		"", "@GMT-2023.11.14-22.13.2", "@GMT-2023.11.14-22.13.200", "@gmt-2023.11.14-22.13.20",
		"@GMT-2023.11.14_22.13.20", "@GMT-2023.1a.14-22.13.20", "GMT-2023.11.14-22.13.20x",
	};
	for (const char *b : bad) {
		SCOPED_TRACE(b);
		EXPECT_FALSE(is_gmt_token(b));
		EXPECT_THROW(encode_snapshot_array({newer, b}, 65536), std::invalid_argument);
	}
	EXPECT_TRUE(is_gmt_token(newer));
}

} // namespace
} // namespace smb
