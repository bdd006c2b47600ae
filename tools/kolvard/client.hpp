// One client connection: reads transport frames, decrypts and verifies,
// splits compounds, dispatches each request to its handler and sends the
// replies back signed or encrypted as the session requires. A malformed
// message ends this connection only.
#pragma once

#include <atomic>
#include <map>
#include <memory>

#include <smb/codec_header.hpp>
#include <smb/credentials.hpp>
#include <smb/crypto.hpp>

#include "state.hpp"

namespace kolvard {

// What every connection shares: the options and credentials in force
// (replaced as a whole on reload) and the server's identity.
struct ServerContext {
	std::shared_ptr<const ServerOptions> options;
	std::shared_ptr<const smb::CredentialStore> store;
	std::array<uint8_t, 16> guid {};
};

struct Request {
	const smb::Header &h;
	smb::ByteView message; // this request: header and body
	bool encrypted = false;
	Session *session = nullptr; // the request's session, when valid
	Tree *tree = nullptr;       // the request's tree, when it names one
};

struct Reply {
	NTSTATUS status = NT_STATUS_OK;
	smb::Bytes body;              // empty: the error body is sent
	size_t head_room = 0;         // bytes before the body kept free for the header (0 or 64)
	bool none = false;            // no reply at all (CANCEL)
	uint64_t session_id = 0;      // SESSION_SETUP: the session it names
	uint32_t tree_id = 0;         // TREE_CONNECT: the new tree
	bool close_connection = false;
};

class Client {
public:
	Client(int fd, std::shared_ptr<const ServerContext> ctx);
	~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	// Serve until the client leaves, the idle time passes, a malformed
	// message arrives or stop() is called.
	void run();
	// From another thread: make run() return soon.
	void stop();

	// State the handlers use.
	const ServerOptions &options() const { return *ctx_->options; }
	const ServerContext &context() const { return *ctx_; }
	std::shared_ptr<const ServerContext> context_ptr() const { return ctx_; }
	IdAllocator ids;
	std::map<uint64_t, std::unique_ptr<Session>> sessions;
	// Opens on all sessions and trees of the connection.
	size_t open_count() const;

	// Negotiated state.
	bool negotiated = false;
	uint16_t dialect = 0;
	uint16_t client_security_mode = 0;
	uint32_t client_capabilities = 0;
	uint32_t server_capabilities = 0;
	uint16_t server_security_mode = 0;
	std::array<uint8_t, 16> client_guid {};
	std::vector<uint16_t> client_dialects;
	smb::crypto::Cipher cipher = smb::crypto::Cipher::none;
	smb::crypto::SigningAlg signing_alg = smb::crypto::SigningAlg::hmac_sha256;
	smb::crypto::Hash512 preauth {};   // the connection's, 3.1.1

	// The open a FileId names on the request's tree (the compound's last
	// create for the related id), or null.
	Open *find_open(const Request &r, const smb::FileId &id);
	// An empty buffer that keeps the capacity of earlier replies, so large
	// reads do not allocate (and map) fresh memory each time.
	smb::Bytes spare_buffer();
	// Remember the open a related compound's later requests refer to.
	void set_compound_open(uint64_t id) { compound_open_ = id; }

private:
	bool read_frame(smb::Bytes &out);
	bool send_frame(const smb::Bytes &msg);
	// Handle one whole message (after the transport length); false ends the connection.
	bool handle_message(smb::Bytes &msg);
	bool handle_smb1(const smb::Bytes &msg);
	uint16_t grant_credits(const smb::Header &h);

	int fd_;
	std::shared_ptr<const ServerContext> ctx_;
	std::atomic<bool> stopping_ {false};
	unsigned credit_balance_ = 1;
	uint64_t compound_open_ = 0;
	smb::Bytes out_;   // the reply compound, reused
	smb::Bytes spare_; // a reply body's buffer, handed back for reuse
	smb::Bytes plain_; // the last decrypted message
	smb::Bytes sealed_; // the last encrypted reply
};

} // namespace kolvard
