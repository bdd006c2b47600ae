#include "credits.hpp"

namespace kolvard {
namespace {

// Ids spent past one a client never uses that the window keeps track of,
// before that unused id is given up (the window's memory stays bounded).
constexpr size_t kMaxSpan = 1 << 16;

} // namespace

bool CreditWindow::take(uint64_t id, unsigned charge)
{
	uint64_t n = charge == 0 ? 1 : charge;
	if (id < low_ || id - low_ > used_.size() || n > used_.size() - (id - low_))
		return false;
	size_t at = static_cast<size_t>(id - low_);
	for (size_t k = 0; k < n; k++)
		if (used_[at + k])
			return false;
	for (size_t k = 0; k < n; k++)
		used_[at + k] = true;
	unspent_ -= n;
	while (!used_.empty() && (used_.front() || used_.size() > kMaxSpan)) {
		if (!used_.front())
			unspent_--;
		used_.pop_front();
		low_++;
	}
	return true;
}

void CreditWindow::grant(unsigned n)
{
	used_.insert(used_.end(), n, false);
	unspent_ += n;
}

} // namespace kolvard
