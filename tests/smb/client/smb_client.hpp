// A small SMB2/3 client for the daemon tests and the benchmarks: one TCP
// connection per SmbClient, NTLMv2 logon (raw NTLMSSP), signing and
// encryption with the dialect's keys; a further SmbClient may bind its
// connection to another's session as a channel of it (SMB 3). It speaks to kolvard only;
// written against the protocol's message layouts, sharing the header codec
// and the crypto with the server.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "smb/buffer.hpp"
#include "smb/codec_header.hpp"
#include "smb/crypto.hpp"

namespace smbclient {

class SmbError : public std::runtime_error {
public:
	SmbError(const std::string &what, uint32_t status = 0)
	    : std::runtime_error(what), status(status) {}
	uint32_t status;
};

struct SmbLogon {
	uint16_t port = 445;
	uint16_t dialect = smb::kDialect311; // the one dialect offered
	std::string user, password, domain = "WORKGROUP";
	bool sign = false;
	smb::crypto::Cipher cipher = smb::crypto::Cipher::none; // offered for 3.1.1; CCM for 3.0
	bool logon = true; // false: connect and negotiate only
};

// A logon from six words of a probe's command line, in this order: PORT
// USER PASSWORD DIALECT (hex) SIGN (1 or 0) CIPHER (its number).
SmbLogon logon_from_words(char *const *words);

using FileId = std::array<uint8_t, 16>;

// Faults a test asks of a channel binding; none by default.
struct SmbBinding {
	bool wrong_key = false;      // sign with a key that is not the session's
	bool unsigned_requests = false;
	uint64_t session_id = 0;     // name this session instead of the primary's
	bool other_client_guid = false;
};

class SmbClient {
public:
	explicit SmbClient(const SmbLogon &logon);
	// A further channel of primary's session: a new connection with the
	// primary's client guid, bound by logon's user (the session's own, for
	// a binding that is to succeed). It uses the primary's tree.
	SmbClient(const SmbLogon &logon, const SmbClient &primary, const SmbBinding &faults = {});
	~SmbClient();
	SmbClient(const SmbClient &) = delete;
	SmbClient &operator=(const SmbClient &) = delete;

	// \\127.0.0.1\share; returns the tree id and uses it from then on.
	uint32_t tree_connect(const std::string &share);
	// twrp, when not 0, goes with the request as a timewarp create context
	// (an NT time): the open is of that previous version.
	FileId create(const std::string &path, uint32_t access, uint32_t disposition,
		      uint32_t options = 0, uint64_t twrp = 0);
	void close(const FileId &id);
	// Path-based status in one round trip: CREATE and CLOSE compounded, the
	// close returning the attributes; the file's size.
	uint64_t stat(const std::string &path);
	size_t read(const FileId &id, uint64_t offset, std::span<uint8_t> out);
	// An FSCTL without input on the open; the output, at most max_output bytes.
	smb::Bytes fsctl(const FileId &id, uint32_t ctl_code, uint32_t max_output);
	// QUERY_INFO of an information class (info_type 1: a file's); its output.
	smb::Bytes query_info(const FileId &id, uint8_t info_type, uint8_t info_class, uint32_t max_output);
	size_t write(const FileId &id, uint64_t offset, std::span<const uint8_t> data);
	// Move total bytes from offset 0 in requests of buf.size(), with up to
	// depth of them in flight: a write sends buf each time, a read copies
	// each reply's data into buf. Returns the bytes moved.
	uint64_t stream(const FileId &id, bool writing, uint64_t total, std::span<uint8_t> buf,
			unsigned depth);
	// The same for the pieces next() hands out (their offsets; nothing
	// when all are taken), each of buf.size() bytes or up to total: what one
	// channel of several does with a shared next().
	uint64_t stream_pieces(const FileId &id, bool writing, uint64_t total, std::span<uint8_t> buf,
			       unsigned depth, const std::function<std::optional<uint64_t>()> &next);
	void echo();
	void logoff();
	uint64_t session_id() const { return session_id_; }
	uint32_t tree_id() const { return tree_id_; }

	uint32_t max_read() const { return max_read_; }
	uint32_t max_write() const { return max_write_; }
	// What the logon settled on: the signing algorithm when signing, and the
	// cipher when encrypting (none otherwise).
	std::optional<smb::crypto::SigningAlg> signing() const
	{
		return signing_ ? std::optional(signing_alg_) : std::nullopt;
	}
	smb::crypto::Cipher cipher() const { return encrypting_ ? cipher_ : smb::crypto::Cipher::none; }

private:
	struct Request {
		uint16_t command;
		smb::ByteView body;
		smb::ByteView data = {}; // appended to body (a WRITE's payload)
	};
	struct Reply {
		smb::Header header;
		smb::ByteView message; // header and body; valid until the next exchange
	};
	void connect_to(uint16_t port);
	void negotiate(const SmbLogon &logon);
	void session_setup(const SmbLogon &logon);
	void bind(const SmbLogon &logon, const SmbClient &primary, const SmbBinding &faults);
	// Send one request (or a compound of them) and read the responses;
	// throws SmbError for a status other than success, except `allowed`.
	// The buffers are kept from call to call, so a transfer allocates
	// nothing once they have grown.
	std::vector<Reply> exchange(std::initializer_list<Request> requests, uint32_t allowed = 0,
				    uint32_t credit_charge = 1);
	void send_requests(std::initializer_list<Request> requests, uint32_t credit_charge);
	std::vector<Reply> recv_replies(size_t count, uint32_t allowed);
	// The replies of the frame in frame_, appended to replies.
	void parse_frame(std::vector<Reply> &replies, uint32_t allowed);
	// One READ reply, its data received (plain) or copied (sealed) into out;
	// the bytes, 0 at end of file.
	size_t recv_read(std::span<uint8_t> out);
	// A frame of head, then tail, without joining them.
	void send_frame(smb::ByteView head, smb::ByteView tail = {});
	void recv_exact(uint8_t *p, size_t n);
	// The next frame, in frame_ (its first frame_len_ bytes); a sealed one
	// is opened in place and frame_at_ set past its transform header.
	void recv_frame();
	// The first `have` bytes of a frame are in frame_: read the rest, and
	// open it in place when sealed and open is set.
	void finish_frame(size_t have, bool open = true);

	int fd_ = -1;
	uint16_t dialect_ = 0;
	uint64_t next_mid_ = 0;
	uint64_t session_id_ = 0;
	uint32_t tree_id_ = 0;
	uint32_t max_read_ = 65536, max_write_ = 65536;
	uint16_t credits_ = 1;
	bool signing_ = false;
	bool encrypting_ = false;
	smb::crypto::SigningAlg signing_alg_ = smb::crypto::SigningAlg::hmac_sha256;
	smb::crypto::Cipher cipher_ = smb::crypto::Cipher::none;
	smb::crypto::SessionKeys keys_;
	smb::crypto::NonceSequence nonces_;
	smb::crypto::Hash512 preauth_{};
	std::array<uint8_t, 16> client_guid_{};
	smb::Bytes last_request_; // NEGOTIATE and SESSION_SETUP, for the preauth hash
	smb::Bytes msg_;          // the request being sent
	smb::Bytes frame_;        // the frame being read
	smb::Buffer sealed_;      // encrypted request
	size_t frame_len_ = 0;
	size_t frame_at_ = 0;     // where the message starts in frame_
	std::vector<smb::Bytes> held_; // earlier frames of one exchange's replies
};

} // namespace smbclient
