/*
 * Holds byte-range locks as a list of ranges per file, with a count of ranges per owner beside it.
 * One mutex covers both maps, and taking or releasing a range updates them together, since the
 * owner limit is tested against the count alone. Entries left empty are erased, so the maps do not
 * grow with files and owners that hold nothing.
 */
#include "locks.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace kolvard::locks {
namespace {

struct Range {
	const void *owner;
	uint64_t offset, length;
	bool exclusive;
};

std::mutex mu;
std::map<Key, std::vector<Range>> table;
std::map<const void *, size_t> held_by; // ranges per owner

// Compares half-open ranges, so neighbours do not overlap: 0+10 ends at 10, where 10+5 starts. The
// end is clamped to UINT64_MAX because a wrapped sum would look like a small end and miss
// conflicts.
bool overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen)
{
	if (alen == 0 || blen == 0)
		return false;
	uint64_t a_end = alen > UINT64_MAX - a ? UINT64_MAX : a + alen;
	uint64_t b_end = blen > UINT64_MAX - b ? UINT64_MAX : b + blen;
	return a < b_end && b < a_end;
}

} // namespace

Taken lock(const Key &file, const void *owner, uint64_t offset, uint64_t length, bool exclusive)
{
	std::lock_guard<std::mutex> held(mu);
	// Indexing creates missing entries, hence the erasing on each refusal.
	auto &ranges = table[file];
	size_t &mine = held_by[owner];
	if (ranges.size() >= kMaxRangesPerFile || mine >= kMaxRangesPerOwner) {
		if (ranges.empty())
			table.erase(file);
		if (mine == 0)
			held_by.erase(owner);
		return Taken::too_many;
	}
	for (const Range &r : ranges)
		if (r.owner != owner && (r.exclusive || exclusive) && overlap(r.offset, r.length, offset, length)) {
			if (mine == 0)
				held_by.erase(owner);
			return Taken::conflict;
		}
	ranges.push_back({owner, offset, length, exclusive});
	mine++;
	return Taken::granted;
}

bool unlock(const Key &file, const void *owner, uint64_t offset, uint64_t length)
{
	std::lock_guard<std::mutex> held(mu);
	auto it = table.find(file);
	if (it == table.end())
		return false;
	auto &ranges = it->second;
	// Only the first match goes: a range its owner locked twice needs two unlocks.
	for (auto r = ranges.begin(); r != ranges.end(); ++r) {
		if (r->owner == owner && r->offset == offset && r->length == length) {
			ranges.erase(r);
			if (--held_by[owner] == 0)
				held_by.erase(owner);
			if (ranges.empty())
				table.erase(it);
			return true;
		}
	}
	return false;
}

void release_all(const Key &file, const void *owner)
{
	std::lock_guard<std::mutex> held(mu);
	auto it = table.find(file);
	if (it == table.end())
		return;
	std::erase_if(it->second, [&](const Range &r) { return r.owner == owner; });
	held_by.erase(owner); // an owner holds ranges on one file only: its open's
	if (it->second.empty())
		table.erase(it);
}

} // namespace kolvard::locks
