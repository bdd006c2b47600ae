// The answer to FSCTL_SRV_ENUMERATE_SNAPSHOTS: SRV_SNAPSHOT_ARRAY, the
// previous versions of an open file or directory as @GMT tokens. Pure: the
// ioctl handler asks the chain for the labels (get_shadow_copy_data) and
// hands them here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire.hpp"

namespace smb {

inline constexpr uint32_t kFsctlSrvEnumerateSnapshots = 0x00144064;

// A request whose maximum output is below this fails with
// STATUS_INVALID_PARAMETER: the array's three counts do not fit.
inline constexpr uint32_t kSnapshotArrayMinOutput = 16;

// Counts before the tokens: NumberOfSnapShots, NumberOfSnapShotsReturned,
// SnapShotArraySize.
inline constexpr size_t kSnapshotArrayHeader = 12;

// "@GMT-YYYY.MM.DD-HH.MM.SS"
inline constexpr size_t kGmtTokenLength = 24;

// Whether text is one well-formed token (digits where digits belong,
// the separators in place; the calendar is not checked).
bool is_gmt_token(std::string_view text);

// SnapShotArraySize for n tokens: each in UTF-16 with its terminator, then
// one more terminator (2 tokens: 102 bytes; none: 2).
uint32_t snapshot_array_size(size_t n);

// The SRV_SNAPSHOT_ARRAY for these tokens, newest first (the chain gives
// them in listing order). When the whole array does not fit max_output,
// the answer is the counts alone, with 0 returned and the size the client
// needs, so it can ask again with room. Throws std::invalid_argument for a
// token that is not well formed. The caller refuses max_output below
// kSnapshotArrayMinOutput before calling.
Bytes encode_snapshot_array(std::vector<std::string> tokens, uint32_t max_output);

// Whether max_output is too small for even one token: then the answer is
// the counts alone (or, for no snapshots, the empty array), which the
// number of snapshots decides without their labels.
inline bool snapshot_counts_only(uint32_t max_output)
{
	return max_output < kSnapshotArrayHeader + snapshot_array_size(1);
}

// The answer encode_snapshot_array gives for n tokens and this max_output,
// where snapshot_counts_only(max_output) holds; throws std::invalid_argument
// where it does not.
Bytes encode_snapshot_counts(uint32_t n, uint32_t max_output);

} // namespace smb
