// The message ids a connection's client may use next: each credit granted
// adds one id at the top of the window, and a request spends the ids it is
// charged, once. A request whose ids were never granted, or were spent
// before (a replay of a captured signed or sealed message), is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace kolvard {

class CreditWindow {
public:
	// A new connection may send message id 0 alone.
	CreditWindow() : used_(1, false) {}

	// Spend ids [id, id + charge) (a charge of 0 counts as 1): false, and
	// nothing spent, unless all of them are granted and unspent.
	bool take(uint64_t id, unsigned charge);
	// Grant n more ids.
	void grant(unsigned n);
	// Granted ids not yet spent.
	uint64_t outstanding() const { return unspent_; }

private:
	uint64_t low_ = 0;       // the first id of the window
	std::deque<bool> used_;  // by id from low_: spent already
	uint64_t unspent_ = 1;
};

} // namespace kolvard
