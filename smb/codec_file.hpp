// CREATE, CLOSE, FLUSH, READ, WRITE and LOCK: requests on one open.
#pragma once

#include <string>
#include <vector>

#include "wire.hpp"

namespace smb {

struct FileId {
	uint64_t persistent = 0;
	uint64_t volatile_id = 0;
	bool operator==(const FileId &) const = default;
	// All ones: the previous create's open in a related compound.
	bool is_related() const { return persistent == ~0ull && volatile_id == ~0ull; }
};

// Create dispositions.
constexpr uint32_t kSupersede = 0, kOpen = 1, kCreateNew = 2, kOpenIf = 3, kOverwrite = 4, kOverwriteIf = 5;
// Create options.
constexpr uint32_t kOptDirectory = 0x00000001;
constexpr uint32_t kOptWriteThrough = 0x00000002;
constexpr uint32_t kOptNonDirectory = 0x00000040;
constexpr uint32_t kOptDeleteOnClose = 0x00001000;
constexpr uint32_t kOptOpenReparsePoint = 0x00200000;
// Create actions.
constexpr uint32_t kSuperseded = 0, kOpened = 1, kCreated = 2, kOverwritten = 3;

struct CreateContext {
	std::string name; // 4-character tags such as "TWrp", "MxAc"
	ByteView data;
};

struct CreateRequest {
	uint8_t oplock = 0;
	uint32_t impersonation = 0;
	uint32_t desired_access = 0;
	uint32_t file_attributes = 0;
	uint32_t share_access = 0;
	uint32_t disposition = 0;
	uint32_t options = 0;
	std::string name; // UTF-8, as the client wrote it (backslashes)
	std::vector<CreateContext> contexts;
};
CreateRequest decode_create(ByteView message);

// Times, sizes and attributes as CREATE, CLOSE and the information classes report them.
struct FileAttrs {
	uint64_t creation = 0, last_access = 0, last_write = 0, change = 0; // NT times
	uint64_t allocation = 0, end_of_file = 0;
	uint32_t attributes = 0;
	uint32_t links = 1;
	uint64_t index = 0;
	bool directory = false;
	bool delete_pending = false;
};

struct CreateResponse {
	uint32_t action = kOpened;
	FileAttrs attrs;
	FileId id;
	Bytes contexts; // encoded create contexts, already chained
};
Bytes encode_create(const CreateResponse &r);
// One response create context for a chain; last marks the chain's end.
void encode_create_context(Bytes &chain, std::string_view name, ByteView data);

constexpr uint16_t kClosePostQuery = 0x0001;
struct CloseRequest {
	uint16_t flags = 0;
	FileId id;
};
CloseRequest decode_close(ByteView message);
// attrs is reported only when given (the post-query flag was set).
Bytes encode_close(uint16_t flags, const FileAttrs *attrs);

FileId decode_flush(ByteView message);

struct ReadRequest {
	uint32_t length = 0;
	uint64_t offset = 0;
	FileId id;
	uint32_t minimum = 0;
};
ReadRequest decode_read(ByteView message);
// The response body up to the data, which the caller appends (a 1 GiB read
// is not copied twice); the data starts at header + 80.
Bytes encode_read_head(uint32_t data_length);
constexpr size_t kReadDataOffset = 80;

struct WriteRequest {
	uint64_t offset = 0;
	FileId id;
	uint32_t flags = 0;
	ByteView data; // points into the message
};
WriteRequest decode_write(ByteView message);
Bytes encode_write(uint32_t count);

constexpr uint32_t kLockShared = 0x01, kLockExclusive = 0x02, kLockUnlock = 0x04, kLockFailImmediately = 0x10;
struct LockElement {
	uint64_t offset = 0, length = 0;
	uint32_t flags = 0;
};
struct LockRequest {
	FileId id;
	std::vector<LockElement> locks;
};
LockRequest decode_lock(ByteView message);

FileId read_file_id(Reader &r);
void write_file_id(Writer &w, const FileId &id);

} // namespace smb
