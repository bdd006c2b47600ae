// A session, its tree connections and each tree's opens. Owners are
// nested (destroying a session closes its trees, a tree closes its opens
// and its host connection). A session is shared by its channels, the
// connections bound to it (session_table.hpp); its own allocator hands
// out its tree and open ids.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kolvar/connection.hpp>
#include <kolvar/memctx.h>
#include <kolvar/vfs.h>

#include <smb/auth.hpp>
#include <smb/codec_file.hpp>
#include <smb/crypto.hpp>

#include "locks.hpp"
#include "options.hpp"
#include "rpc_pipe.hpp"

namespace kolvard {

// Ids are never reused within their owner, so a stale id never names a new object.
class IdAllocator {
public:
	uint64_t next() { return ++last_; }

private:
	uint64_t last_ = 0;
};

struct Tree;

// An open file or directory: the file record the chain opened, owned by
// its own memory context. Closing releases the descriptor through the chain.
struct Open {
	Open(Tree &tree, uint64_t id) : tree(tree), id(id) {}
	~Open() { finish(); }
	// Close the descriptor and carry out delete-on-close; 0 or the errno
	// of the removal. Later calls do nothing.
	int finish();
	Open(const Open &) = delete;
	Open &operator=(const Open &) = delete;

	Tree &tree;
	uint64_t id;
	std::string path;          // relative to the share root, "." for the root
	NTTIME twrp = 0;
	MEM_CTX *mem = nullptr;    // owns fsp and its name
	files_struct *fsp = nullptr;
	uint32_t access = 0;       // granted access mask
	bool delete_on_close = false;
	// Directory listing state.
	bool listed = false;
	std::vector<std::string> names;
	size_t next_name = 0;
	std::string pattern;
	std::unique_ptr<RpcPipe> pipe; // an IPC$ pipe instead of a file
	locks::Key file_key {};     // for the lock table
	bool holds_locks = false;
	bool is_directory = false;
};

struct Tree {
	uint32_t id = 0;
	ShareOptions share;
	bool ipc = false;
	bool read_only = true;
	bool encrypt = false;
	std::unique_ptr<kolvar::Connection> host; // null for IPC$
	std::map<uint64_t, std::unique_ptr<Open>> opens;
};

struct Session {
	uint64_t id = 0;
	// Fixed when the session is created on its first connection: what a
	// channel binding to it must match.
	uint16_t dialect = 0;
	std::array<uint8_t, 16> client_guid {};
	smb::crypto::Cipher cipher = smb::crypto::Cipher::none;
	smb::crypto::SigningAlg signing_alg = smb::crypto::SigningAlg::hmac_sha256;

	// Serialises the session's requests over all its channels: its trees,
	// their opens and their host connections are used by one request at a
	// time. Socket I/O, signing and encryption stay outside, on each
	// channel's own threads.
	std::mutex work;
	// Guards what the channels read outside `work` to verify, decrypt, sign
	// and encrypt: valid, keys, lenient_keys, signing_required, encrypt and
	// nonces. Written under both locks, so a handler may read them under
	// `work` alone.
	std::mutex state;
	// Channel count and the end of the session: under the session table's lock.
	unsigned channels = 0;
	std::atomic<bool> ended {false};

	bool valid = false;        // authentication finished
	std::unique_ptr<smb::AuthServer> auth; // during SESSION_SETUP
	std::string user;
	kolvar::Identity who {};
	bool guest = false;
	bool anonymous = false;
	smb::crypto::SessionKeys keys;
	bool signing_required = false;
	bool encrypt = false;
	smb::crypto::Hash512 preauth {};
	// The same hash over this session's SESSION_SETUP messages alone, and
	// the keys it gives, for "smb311 lenient preauth"; dropped once the
	// client shows which keys it holds.
	smb::crypto::Hash512 preauth_lenient {};
	std::optional<smb::crypto::SessionKeys> lenient_keys;
	smb::crypto::NonceSequence nonces; // one key encrypts on every channel: one sequence
	IdAllocator ids;           // trees and opens, under work
	std::map<uint32_t, std::unique_ptr<Tree>> trees;

	// Opens on all the session's trees (under work).
	size_t open_count() const;
};

} // namespace kolvard
