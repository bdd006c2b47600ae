// Byte-range locks held by opens, in one table for the whole process so
// opens on different connections see each other's ranges. A file is known
// by its device and inode.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace kolvard::locks {

struct Key {
	dev_t dev;
	ino_t ino;
	auto operator<=>(const Key &) const = default;
};

// How many ranges one owner, and all owners of one file, may hold: every
// lock request looks through the file's ranges under the table's one
// mutex, so a client piling up ranges would slow every client's locks.
constexpr size_t kMaxRangesPerOwner = 1024;
constexpr size_t kMaxRangesPerFile = 16384;

enum class Taken { granted, conflict, too_many };

// Take a range for owner; conflict when another owner holds an overlapping
// range that conflicts (an exclusive one, or any one against an exclusive
// request), too_many past the limits above. Zero-length ranges never conflict.
Taken lock(const Key &file, const void *owner, uint64_t offset, uint64_t length, bool exclusive);
// Release exactly that range of owner's; false when owner holds no such range.
bool unlock(const Key &file, const void *owner, uint64_t offset, uint64_t length);
// Release every range owner holds on file.
void release_all(const Key &file, const void *owner);

} // namespace kolvard::locks
