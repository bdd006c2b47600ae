// One client connection, a channel of each of its sessions: reads transport frames, decrypts and verifies,
// splits compounds, dispatches each request to its handler and sends the
// replies back signed or encrypted as the session requires. A malformed
// message ends this connection only. Three threads share the work
// (pipeline.hpp): the receiver reads frames ahead, the handler (the thread
// that calls run(), the only one that touches the connection's state)
// handles them in order, and the sender writes the replies out. The
// sessions themselves are shared with their other channels (state.hpp).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>

#include <smb/codec_header.hpp>
#include <smb/credentials.hpp>
#include <smb/buffer.hpp>
#include <smb/crypto.hpp>

#include "credits.hpp"
#include "pipeline.hpp"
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
	// What the reply's body and data may take: the replies of a compound
	// share one frame, and what came before uses part of it.
	size_t reply_room = SIZE_MAX;
};

struct Reply {
	NTSTATUS status = NT_STATUS_OK;
	smb::Bytes body;              // empty: the error body is sent
	smb::Buffer payload;          // data after the body, sent without being joined to it (READ)
	bool none = false;            // no reply at all (CANCEL)
	uint64_t session_id = 0;      // SESSION_SETUP: the session it names
	uint32_t tree_id = 0;         // TREE_CONNECT: the new tree
	bool close_connection = false;
};

// A session as this connection carries it.
struct ChannelSession {
	std::shared_ptr<Session> session;
	// This channel's signing key; empty on the session's first connection,
	// which signs with the session's own.
	smb::Bytes signing;
};

// A channel binding in progress on this connection: the session it binds,
// the authentication, and the 3.1.1 hash of the binding's own exchange.
struct PendingBinding {
	std::shared_ptr<Session> session;
	std::unique_ptr<smb::AuthServer> auth;
	smb::crypto::Hash512 preauth {};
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
	// The sessions this connection is a channel of, and those it is being bound to.
	std::map<uint64_t, ChannelSession> sessions;
	std::map<uint64_t, PendingBinding> bindings;
	// The session of that id on this connection, or null (also once it ended on another channel).
	Session *find_session(uint64_t id);
	// This connection stops being a channel of the session once the
	// message is answered; the last channel closes the session's trees.
	void leave_session(uint64_t id) { leaving_.push_back(id); }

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
	// An empty buffer that keeps the capacity of earlier frames, so large
	// reads do not allocate (and map) fresh memory each time.
	smb::Buffer payload_buffer() { return buffers_.take(); }
	// Remember the open a related compound's later requests refer to.
	void set_compound_open(uint64_t id) { compound_open_ = id; }

private:
	// The receiver's and the sender's loops.
	void receive_frames();
	void send_frames();
	// Write one frame to the socket; false when the connection is gone.
	bool write_frame(const OutFrame &f);
	// Queue a frame for the sender (or write a small one at once when the
	// sender has nothing to do); false when the connection is gone.
	bool send_frame(OutFrame &&f);
	// Give a sent frame's buffers back.
	void recycle(OutFrame &&f);
	// Serve the frames the receiver queues, in order.
	void handle_frames();
	// Handle one whole message (after the transport length); false ends
	// the connection. held (the configuration, shared) is let go before
	// the reply is sent: a peer that does not read must not hold it.
	bool handle_message(smb::Buffer &msg, std::shared_lock<std::shared_mutex> &held);
	bool handle_smb1(smb::ByteView msg, std::shared_lock<std::shared_mutex> &held);
	uint16_t grant_credits(const smb::Header &h);
	// Let go of the sessions leave_session() named, and of those ended on another channel.
	void drop_sessions();
	// What a channel reads of its session to check and protect one message.
	struct Seal {
		bool valid = false;
		bool encrypt = false;
		bool signing_required = false;
		smb::Bytes signing;         // this channel's key
		smb::Bytes lenient_signing; // the key of "smb311 lenient preauth", while undecided
	};
	Seal seal_of(uint64_t session_id);

	int fd_;
	std::shared_ptr<const ServerContext> ctx_;
	std::atomic<bool> stopping_ {false};
	// Set by the handler once a session setup succeeded: until then the
	// receiver takes small frames only, and only for a short while.
	std::atomic<bool> logged_on_ {false};
	CreditWindow credits_;
	uint64_t compound_open_ = 0;
	std::vector<uint64_t> leaving_;
	smb::Bytes plain_; // the last message decrypted out of place (lenient keys)
	// Frames read ahead, and replies not yet sent: a few, so one stage
	// works on the next message while another copies the last.
	Channel<smb::Buffer> inbound_ {4};
	Channel<OutFrame> outbound_ {4};
	Pool<smb::Buffer> buffers_; // frames, payloads, sealed replies
	Pool<smb::Bytes> heads_;    // reply compounds
};

} // namespace kolvard
