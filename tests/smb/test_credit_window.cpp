// kolvard's message-id window: ids are good once, and only once granted.
#include <cstdint>

#include <gtest/gtest.h>

#include "credits.hpp"

namespace kolvard {
namespace {

TEST(CreditWindow, AnIdIsGoodOnceAndOnlyWhenGranted)
{
	CreditWindow w;
	EXPECT_FALSE(w.take(1, 1)); // not granted yet
	EXPECT_TRUE(w.take(0, 1));
	EXPECT_FALSE(w.take(0, 1)); // a replay
	EXPECT_EQ(w.outstanding(), 0u);
	w.grant(3); // ids 1, 2, 3
	EXPECT_TRUE(w.take(2, 1)); // out of order is fine
	EXPECT_FALSE(w.take(1, 2)); // 2 is spent: nothing of the request is
	EXPECT_EQ(w.outstanding(), 2u);
	EXPECT_TRUE(w.take(1, 1));
	EXPECT_TRUE(w.take(3, 0)); // a charge of 0 spends one id
	EXPECT_FALSE(w.take(4, 1));
	EXPECT_FALSE(w.take(2, 1));
	EXPECT_EQ(w.outstanding(), 0u);
}

TEST(CreditWindow, ChargedRequestsSpendEveryIdTheyCover)
{
	struct Case {
		const char *what;
		uint64_t id;
		unsigned charge;
		bool taken;
	};
	// Window after the first id: 1 .. 8.
	const Case cases[] = {
		{"whole window", 1, 8, true},
		{"past the top", 1, 9, false},
		{"ends past the top", 5, 5, false},
		{"below the window", 0, 2, false},
		{"far ahead", 1000, 1, false},
		{"wraps around", UINT64_MAX, 2, false},
		{"last id", 8, 1, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		CreditWindow w;
		ASSERT_TRUE(w.take(0, 1));
		w.grant(8);
		EXPECT_EQ(w.take(c.id, c.charge), c.taken);
		EXPECT_EQ(w.outstanding(), c.taken ? 8u - c.charge : 8u);
	}
}

TEST(CreditWindow, AnIdNeverUsedIsGivenUpInTime)
{
	// Id 1 is skipped while many later ones are used: the window does not
	// keep the hole for ever, and its count of unspent ids stays right.
	CreditWindow w;
	ASSERT_TRUE(w.take(0, 1));
	w.grant(2);
	uint64_t next = 2;
	for (int round = 0; round < 200000; round++) {
		ASSERT_TRUE(w.take(next++, 1));
		w.grant(1);
		ASSERT_LE(w.outstanding(), 2u);
	}
	EXPECT_FALSE(w.take(1, 1));
	EXPECT_EQ(w.outstanding(), 1u);
	EXPECT_TRUE(w.take(next, 1));
}

} // namespace
} // namespace kolvard
