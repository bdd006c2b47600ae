// The test and benchmark client's requests and replies, laid out as the protocol's
// message tables give them.
#include "smb_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "smb/ntlm.hpp"
#include "smb/wire.hpp"

namespace smbclient {
namespace {

using smb::Bytes;
using smb::ByteView;
using smb::Writer;

constexpr uint32_t status_more_processing = 0xC0000016;
constexpr uint32_t status_pending = 0x00000103;
constexpr uint32_t status_end_of_file = 0xC0000011;
constexpr uint32_t cap_large_mtu = 0x00000004;
constexpr uint32_t cap_encryption = 0x00000040;
constexpr uint16_t session_flag_encrypt = 0x0004;
// Asked for in every request header, whatever the request itself charges.
constexpr uint16_t credits_asked = 256;

Bytes cat(std::initializer_list<ByteView> parts)
{
	Bytes out;
	for (ByteView p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// An NTLM field descriptor: the length, the allocated length (the same here) and the payload's
// offset from the start of the message.
void field(Writer &w, size_t len, uint32_t off)
{
	w.u16(static_cast<uint16_t>(len));
	w.u16(static_cast<uint16_t>(len));
	w.u32(off);
}

// The client's NTLMv2 AUTHENTICATE for a CHALLENGE: key exchange, no MIC.
Bytes authenticate(ByteView challenge_msg, const SmbLogon &l, Bytes &exported)
{
	smb::Reader r(challenge_msg);
	if (smb::ntlm::message_type(challenge_msg) != smb::ntlm::message_challenge)
		throw SmbError("no NTLMSSP CHALLENGE");
	// In a CHALLENGE the flags sit at byte 20 with the 8-byte server challenge right behind them;
	// the descriptor of the target info starts at 40.
	r.seek(20);
	uint32_t flags = r.u32();
	std::array<uint8_t, 8> challenge;
	ByteView c = r.bytes(8);
	std::copy(c.begin(), c.end(), challenge.begin());
	r.seek(40);
	uint16_t info_len = r.u16();
	r.u16();
	uint32_t info_off = r.u32();
	ByteView info = r.at(info_off, info_len);

	auto key = smb::ntlm::ntowf_v2(smb::nt_hash_of_password(l.password), l.user, l.domain);
	std::array<uint8_t, 8> client_challenge;
	smb::crypto::random_bytes(client_challenge);
	auto ts = smb::ntlm::find_av(info, smb::ntlm::av_timestamp);
	// The blob the proof covers: version bytes, the time, our challenge and the server's target
	// info echoed whole. The server's own timestamp is used when the target info has one,
	// otherwise eight zero bytes hold its place.
	Bytes blob = cat({Bytes{1, 1, 0, 0, 0, 0, 0, 0}, ts ? *ts : ByteView(Bytes(8, 0)),
			  client_challenge, Bytes(4, 0), info, Bytes(4, 0)});
	auto proof = smb::ntlm::nt_proof(key, challenge, blob);
	Bytes nt = cat({proof, blob});
	auto base = smb::crypto::hmac_md5(key, proof);
	// The session key is random and travels RC4-encrypted under a key made from the proof. The
	// caller gets it in the clear through exported and derives its signing and sealing keys from
	// it.
	exported.assign(16, 0);
	smb::crypto::random_bytes(exported);
	Bytes enc = smb::crypto::rc4(base, exported);

	Bytes dom = smb::utf8_to_utf16(l.domain), usr = smb::utf8_to_utf16(l.user),
	      ws = smb::utf8_to_utf16("BENCH");
	Bytes out;
	Writer w(out);
	w.bytes(Bytes{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0});
	w.u32(smb::ntlm::message_authenticate);
	// The payload starts after the fixed part: signature 8, type 4, six descriptors of 8, flags 4
	// and version 8 make 72. The first descriptor, the LM response, is empty, so the NT response
	// has offset 72 too.
	uint32_t off = 72;
	for (ByteView f : {ByteView(), ByteView(nt), ByteView(dom), ByteView(usr), ByteView(ws),
			   ByteView(enc)}) {
		field(w, f.size(), off);
		off += static_cast<uint32_t>(f.size());
	}
	// The flag has to be set because an encrypted session key is sent; the other flags are the
	// server's, echoed.
	w.u32(flags | smb::ntlm::negotiate_key_exch);
	w.zeros(8); // version
	// Same order as the descriptors above, or their offsets would point at the wrong payload.
	for (ByteView f : {ByteView(nt), ByteView(dom), ByteView(usr), ByteView(ws), ByteView(enc)})
		w.bytes(f);
	return out;
}

} // namespace

// Connects to the loopback address. It closes the socket itself when connect fails, because the
// constructors call it before their try blocks.
void SmbClient::connect_to(uint16_t port)
{
	fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd_ < 0)
		throw SmbError(std::string("socket: ") + std::strerror(errno));
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
		// Saved first, since close may change errno.
		int err = errno;
		::close(fd_);
		throw SmbError(std::string("connect: ") + std::strerror(err));
	}
	int one = 1;
	::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	// Room for whole large requests and replies, as the server has.
	int room = 4 << 20;
	::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
	::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
}

SmbClient::SmbClient(const SmbLogon &logon)
{
	smb::crypto::random_bytes(client_guid_);
	connect_to(logon.port);
	// A constructor that throws never runs the destructor, so the socket must be closed here.
	try {
		negotiate(logon);
		if (logon.logon)
			session_setup(logon);
	} catch (...) {
		::close(fd_);
		throw;
	}
}

SmbClient::SmbClient(const SmbLogon &logon, const SmbClient &primary, const SmbBinding &faults)
{
	// The channels of one session present the same client GUID, so the new connection takes over
	// the primary's; the fault flips one byte to make it a different client.
	client_guid_ = primary.client_guid_;
	if (faults.other_client_guid)
		client_guid_[0] ^= 0xff;
	connect_to(logon.port);
	try {
		negotiate(logon);
		bind(logon, primary, faults);
	} catch (...) {
		::close(fd_);
		throw;
	}
}

SmbClient::~SmbClient()
{
	::close(fd_);
}

// Sends head and tail as one frame without joining them in memory. The prefix is a zero byte and a
// 24-bit big-endian length, so 0x012345 bytes go out behind 00 01 23 45, and a frame must stay
// below 16 MiB.
void SmbClient::send_frame(ByteView head, ByteView tail)
{
	const size_t size = head.size() + tail.size();
	uint8_t len[4] = {0, static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
			  static_cast<uint8_t>(size)};
	iovec iov[3] = {{len, 4},
			{const_cast<uint8_t *>(head.data()), head.size()},
			{const_cast<uint8_t *>(tail.data()), tail.size()}};
	size_t total = 4 + size, sent = 0;
	// sendmsg may take only part, so each round rebuilds the vector from what is left. With a head
	// of 100 and 54 bytes sent, the 4-byte prefix is dropped, 50 bytes of the head are skipped and
	// the tail goes whole. An empty tail is dropped by the same test.
	while (sent < total) {
		msghdr m{};
		iovec rest[3];
		int n = 0;
		size_t skip = sent;
		for (auto &v : iov) {
			if (skip >= v.iov_len) {
				skip -= v.iov_len;
				continue;
			}
			rest[n++] = {static_cast<uint8_t *>(v.iov_base) + skip, v.iov_len - skip};
			skip = 0;
		}
		m.msg_iov = rest;
		m.msg_iovlen = n;
		// MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
		// SIGPIPE that would end the process.
		ssize_t k = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0)
			throw SmbError(std::string("send: ") + std::strerror(errno));
		sent += static_cast<size_t>(k);
	}
}

void SmbClient::recv_exact(uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t k = ::recv(fd_, p, n, 0);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0)
			throw SmbError(k == 0 ? "the server closed the connection"
					      : std::string("recv: ") + std::strerror(errno));
		p += k;
		n -= static_cast<size_t>(k);
	}
}

void SmbClient::recv_frame()
{
	uint8_t len[4];
	recv_exact(len, 4);
	frame_len_ = (size_t(len[1]) << 16) | (size_t(len[2]) << 8) | len[3];
	finish_frame(0);
}

// Receives the rest of a frame whose first have bytes are already in frame_, then opens it if it
// is sealed. With open false a sealed frame stays as received, for recv_read to decrypt in its own
// way.
void SmbClient::finish_frame(size_t have, bool open)
{
	// The buffer grows but does not shrink here, so frame_len_, not frame_.size(), says where the
	// frame ends.
	if (frame_.size() < frame_len_)
		frame_.resize(frame_len_);
	recv_exact(frame_.data() + have, frame_len_ - have);
	frame_at_ = 0;
	std::span<uint8_t> whole(frame_.data(), frame_len_);
	if (open && smb::crypto::is_transform(whole)) {
		// The key names are the server's view: its replies open with keys_.encryption, and our
		// requests are sealed with keys_.decryption.
		if (!smb::crypto::decrypt_in_place(cipher_, keys_.encryption, whole))
			throw SmbError("a reply failed to decrypt");
		// The message begins behind the transform header; parse_frame starts from this offset.
		frame_at_ = smb::crypto::transform_header_size;
	}
}

std::vector<SmbClient::Reply> SmbClient::exchange(std::initializer_list<Request> requests,
						  uint32_t allowed, uint32_t credit_charge)
{
	send_requests(requests, credit_charge);
	return recv_replies(requests.size(), allowed);
}

// Builds all requests into msg_ as one compound frame, then signs or seals it and sends it without
// waiting, so that callers can keep several requests in flight and collect them later with
// recv_replies or recv_read.
void SmbClient::send_requests(std::initializer_list<Request> requests, uint32_t credit_charge)
{
	msg_.clear();
	// A sealed frame is authenticated by its encryption, so its members carry no signature.
	const bool sign_now = signing_ && !encrypting_ && !keys_.signing.empty();
	std::vector<std::pair<size_t, size_t>> members;
	ByteView tail; // the last request's data, sent after msg_ without a copy
	size_t i = 0;
	for (const Request &rq : requests) {
		size_t start = msg_.size();
		smb::Header h;
		h.credit_charge = static_cast<uint16_t>(dialect_ >= smb::kDialect210 ? credit_charge : 0);
		h.command = rq.command;
		h.credits = credits_asked;
		h.flags = i > 0 ? smb::kFlagRelated : 0;
		h.message_id = next_mid_;
		// A request uses as many message ids as the credits it charges: after a 1 MiB write
		// charging 16 the next id is 16 higher. A charge of zero still uses one.
		next_mid_ += std::max<uint32_t>(1, h.credit_charge);
		h.process_id = 0xfeff;
		h.tree_id = tree_id_;
		h.session_id = session_id_;
		Writer w(msg_);
		smb::encode_header(w, h);
		w.bytes(rq.body);
		if (++i < requests.size()) {
			w.bytes(rq.data);
			w.align(8);
			// Byte 20 of the header holds the distance to the next member. It counts the padding,
			// which keeps every member on an 8-byte boundary.
			smb::store32(msg_.data() + start + 20, static_cast<uint32_t>(msg_.size() - start));
		} else {
			tail = rq.data;
		}
		members.emplace_back(start, msg_.size() - start);
	}
	// Signing waits until msg_ is complete, because each signature covers its member's padding and
	// next offset. Only the last member's signature also covers tail.
	if (sign_now)
		for (auto [at, len] : members)
			smb::crypto::sign(signing_alg_, keys_.signing, std::span(msg_).subspan(at, len),
					  at + len == msg_.size() ? tail : ByteView());
	uint16_t first = requests.begin()->command;
	// Kept after signing, so that the preauthentication hash sees the very bytes sent, signature
	// included.
	if (first == smb::kNegotiate || first == smb::kSessionSetup)
		last_request_ = msg_;
	if (encrypting_) {
		sealed_.resize(smb::crypto::transform_header_size + msg_.size() + tail.size());
		smb::crypto::encrypt_parts(cipher_, keys_.decryption, session_id_, {ByteView(msg_), tail},
					   nonces_.next(cipher_), sealed_.span());
		send_frame(sealed_.view());
	} else {
		send_frame(msg_, tail);
	}
}

// Collects count final replies, from one compound frame or from several frames. The messages point
// into frame_ and held_, so they are good only until the next receive on this client.
std::vector<SmbClient::Reply> SmbClient::recv_replies(size_t count, uint32_t allowed)
{
	held_.clear();
	std::vector<Reply> replies;
	while (replies.size() < count) {
		if (!replies.empty()) {
			// Earlier replies point into this frame: keep it.
			held_.push_back(std::move(frame_));
			// A fresh buffer, so that the next frame cannot overwrite the one just put aside.
			frame_ = Bytes();
		}
		recv_frame();
		parse_frame(replies, allowed);
	}
	return replies;
}

namespace {

// The status also travels as a number in the exception, which lets a caller tell a server's
// refusal from a broken connection.
[[noreturn]] void throw_status(uint32_t status)
{
	char b[9];
	std::snprintf(b, sizeof b, "%08x", status);
	throw SmbError(std::string("status 0x") + b, status);
}

} // namespace

// Appends the final replies of the current frame, walking the compound chain. A status other than
// success or allowed throws; interim replies are passed over, so the call may add nothing.
void SmbClient::parse_frame(std::vector<Reply> &replies, uint32_t allowed)
{
	ByteView frame = ByteView(frame_.data(), frame_len_).subspan(frame_at_);
	size_t at = 0;
	for (;;) {
		smb::Header h = smb::decode_header(frame.subspan(at));
		// A next offset of zero marks the last member, which runs to the end of the frame.
		size_t len = h.next_command ? h.next_command : frame.size() - at;
		if (len > frame.size() - at)
			throw SmbError("a compound reply runs past its frame");
		ByteView one = frame.subspan(at, len);
		if (h.status == status_pending && (h.flags & smb::kFlagAsync)) {
			// An interim reply; the real one follows.
		} else {
			if (h.status != 0 && h.status != allowed)
				throw_status(h.status);
			// There is no key to check with during negotiate and the first session setup, and a
			// session that encrypts relies on the sealing instead.
			if ((h.flags & smb::kFlagSigned) && !keys_.signing.empty() && !encrypting_ &&
			    !smb::crypto::verify(signing_alg_, keys_.signing, one))
				throw SmbError("a reply's signature is wrong");
			credits_ = h.credits;
			replies.push_back({h, one});
		}
		if (!h.next_command)
			break;
		at += h.next_command;
	}
}

// Offers the single dialect asked for and takes from the reply the transfer limits, the cipher and
// the signing algorithm. For 3.1.1 it also starts the preauthentication hash that the session keys
// depend on.
void SmbClient::negotiate(const SmbLogon &l)
{
	const bool v311 = l.dialect == smb::kDialect311;
	Bytes body;
	Writer w(body);
	w.u16(36);
	w.u16(1);
	w.u16(l.sign ? 2 : 1);
	w.u16(0);
	w.u32(cap_large_mtu | (l.cipher != smb::crypto::Cipher::none ? cap_encryption : 0));
	w.bytes(client_guid_);
	// For 3.1.1 these fields are the offset, patched below, and the count of the negotiate
	// contexts; older dialects have zeros here.
	size_t ctx_at = body.size();
	w.u32(0);
	w.u16(v311 ? 3 : 0);
	w.u16(0);
	w.u16(l.dialect);
	if (v311) {
		// Contexts start 8-aligned from the header. Header 64 and body 38 make 102, so two bytes
		// of padding put the first at 104.
		while ((smb::kHeaderSize + body.size()) % 8)
			w.u8(0);
		smb::store32(body.data() + ctx_at, static_cast<uint32_t>(smb::kHeaderSize + body.size()));
		std::array<uint8_t, 32> salt;
		smb::crypto::random_bytes(salt);
		w.u16(1); // preauthentication integrity: SHA-512
		// The context's data length: two counts and the hash id at 2 bytes each, plus the 32-byte
		// salt.
		w.u16(38);
		w.u32(0);
		w.u16(1);
		w.u16(32);
		w.u16(1);
		w.bytes(salt);
		while ((smb::kHeaderSize + body.size()) % 8)
			w.u8(0);
		// A cipher is offered to a 3.1.1 server even when none was asked for, so that
		// session_setup can still encrypt if the server demands it.
		uint16_t cipher = static_cast<uint16_t>(l.cipher == smb::crypto::Cipher::none
								 ? smb::crypto::Cipher::aes128_gcm
								 : l.cipher);
		w.u16(2); // encryption
		w.u16(4);
		w.u32(0);
		w.u16(1);
		w.u16(cipher);
		while ((smb::kHeaderSize + body.size()) % 8)
			w.u8(0);
		w.u16(8); // signing: AES-GMAC first, as current clients ask
		w.u16(6);
		w.u32(0);
		w.u16(2);
		w.u16(static_cast<uint16_t>(smb::crypto::SigningAlg::aes_gmac));
		w.u16(static_cast<uint16_t>(smb::crypto::SigningAlg::aes_cmac));
	}
	auto replies = exchange({{smb::kNegotiate, body}});
	ByteView m = replies[0].message;
	smb::Reader r(m);
	r.seek(smb::kHeaderSize + 4);
	dialect_ = r.u16();
	uint16_t ctx_count = r.u16();
	r.skip(16);
	uint32_t caps = r.u32();
	r.u32();
	max_read_ = r.u32();
	max_write_ = r.u32();
	if (dialect_ != l.dialect)
		throw SmbError("the server chose another dialect");
	signing_alg_ = smb::crypto::default_signing(dialect_);
	// These dialects have no contexts: the server's capability bit alone announces encryption, and
	// the cipher is then AES-128-CCM.
	if (dialect_ == smb::kDialect300 || dialect_ == smb::kDialect302)
		cipher_ = caps & cap_encryption ? smb::crypto::Cipher::aes128_ccm : smb::crypto::Cipher::none;
	if (v311) {
		// Request first, then reply: the hash is a chain, and another order would give other keys
		// than the server's.
		smb::crypto::preauth_update(preauth_, last_request_);
		smb::crypto::preauth_update(preauth_, m);
		r.seek(smb::kHeaderSize + 60);
		uint32_t off = r.u32();
		r.seek(off);
		for (uint16_t i = 0; i < ctx_count; i++) {
			// Each context is padded to 8 bytes counted from the header, where the reader's
			// position starts too.
			while (r.pos() % 8)
				r.u8();
			uint16_t type = r.u16();
			uint16_t len = r.u16();
			r.u32();
			smb::Reader d(r.bytes(len));
			if (type == 2) {
				// Passes over the count, since the server answers with one choice.
				d.u16();
				cipher_ = static_cast<smb::crypto::Cipher>(d.u16());
			} else if (type == 8) {
				d.u16();
				signing_alg_ = static_cast<smb::crypto::SigningAlg>(d.u16());
			}
		}
	}
	// Below 3.1.1 a caller that asked for no cipher gets none, whatever the server can do.
	if (l.cipher == smb::crypto::Cipher::none && !v311)
		cipher_ = smb::crypto::Cipher::none;
}

namespace {

constexpr uint8_t setup_binding = 0x01;

// The token follows 24 fixed bytes, and its offset counts from the header. The structure size of
// 25 includes one byte of the variable part. flags is nonzero only for a binding.
Bytes setup_body(const SmbLogon &l, ByteView token, uint8_t flags = 0)
{
	Bytes body;
	Writer w(body);
	w.u16(25);
	w.u8(flags);
	w.u8(l.sign ? 2 : 1);
	w.u32(0);
	w.u32(0);
	w.u16(smb::kHeaderSize + 24);
	w.u16(static_cast<uint16_t>(token.size()));
	w.u64(0);
	w.bytes(token);
	return body;
}

Bytes ntlm_negotiate()
{
	Bytes neg;
	Writer w(neg);
	w.bytes(Bytes{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0});
	w.u32(smb::ntlm::message_negotiate);
	w.u32(0xe2088297);
	w.zeros(16);
	w.zeros(8);
	return neg;
}

// The NTLMSSP CHALLENGE a SESSION_SETUP reply carries.
ByteView challenge_of(ByteView reply)
{
	smb::Reader r(reply);
	// Token offset and length stand at byte 4 of the body; the offset counts from the header, as
	// the reader does.
	r.seek(smb::kHeaderSize + 4);
	uint16_t off = r.u16(), len = r.u16();
	return r.at(off, len);
}

} // namespace

// Joins this connection to the primary's session with an authentication of its own in two legs.
// encrypting_ is still off meanwhile, so both legs go out signed, or bare when the fault asks for
// it.
void SmbClient::bind(const SmbLogon &l, const SmbClient &primary, const SmbBinding &faults)
{
	session_id_ = faults.session_id != 0 ? faults.session_id : primary.session_id_;
	// Every leg is signed with the session's key; the final reply with this
	// channel's, which comes from this binding's own authentication (and,
	// for 3.1.1, this connection's hash of it).
	keys_.signing = primary.keys_.signing;
	if (faults.wrong_key)
		keys_.signing[0] ^= 0x5a;
	signing_ = !faults.unsigned_requests;
	// A copy, because the hash of the connection ends with negotiate while each session setup
	// extends its own.
	smb::crypto::Hash512 hash = preauth_;
	send_requests({{smb::kSessionSetup, setup_body(l, ntlm_negotiate(), setup_binding)}}, 1);
	smb::crypto::preauth_update(hash, last_request_);
	auto first = recv_replies(1, status_more_processing);
	smb::crypto::preauth_update(hash, first[0].message);
	Bytes exported;
	Bytes auth = authenticate(challenge_of(first[0].message), l, exported);
	send_requests({{smb::kSessionSetup, setup_body(l, auth, setup_binding)}}, 1);
	smb::crypto::preauth_update(hash, last_request_);
	// Has to stand between sending and receiving: the request above was signed with the session's
	// key, but the reply below is verified with the channel's own.
	keys_.signing = smb::crypto::derive_keys(dialect_, exported, hash, cipher_).signing;
	auto second = recv_replies(1, 0);
	// parse_frame verifies only replies flagged as signed, so the flag itself is required here.
	if (!(second[0].header.flags & smb::kFlagSigned))
		throw SmbError("the binding's reply is not signed");
	// Only the signing key belongs to the channel. The sealing keys and the tree id are the
	// session's, so requests here can use the primary's tree and open files at once.
	keys_.encryption = primary.keys_.encryption;
	keys_.decryption = primary.keys_.decryption;
	signing_ = primary.signing_;
	encrypting_ = primary.encrypting_;
	tree_id_ = primary.tree_id_;
}

// Runs the two-leg NTLM logon. signing_ and encrypting_ are set only at the end, so both requests
// leave unsigned and unsealed.
void SmbClient::session_setup(const SmbLogon &l)
{
	auto request = [&](ByteView token) { return setup_body(l, token); };
	Bytes neg = ntlm_negotiate();

	smb::crypto::Hash512 hash = preauth_;
	auto first = exchange({{smb::kSessionSetup, request(neg)}}, status_more_processing);
	smb::crypto::preauth_update(hash, last_request_);
	ByteView m1 = first[0].message;
	smb::crypto::preauth_update(hash, m1);
	// The server assigns the id in its first reply, and the second leg must carry it.
	session_id_ = first[0].header.session_id;
	Bytes exported;
	Bytes auth = authenticate(challenge_of(m1), l, exported);

	// The final reply is signed with the new key; derive it before reading it.
	Bytes body = request(auth);
	{
		// Hash the request as it will be sent: build it once to know its bytes.
		Bytes msg;
		// Has to match byte for byte what send_requests builds from the same body, next_mid_
		// included, because with 3.1.1 the keys depend on this hash. A header field changed there
		// must change here, and no request may come in between.
		Writer hw(msg);
		smb::Header h;
		h.credit_charge = dialect_ >= smb::kDialect210 ? 1 : 0;
		h.command = smb::kSessionSetup;
		h.credits = credits_asked;
		h.message_id = next_mid_;
		h.process_id = 0xfeff;
		h.session_id = session_id_;
		smb::encode_header(hw, h);
		hw.bytes(body);
		smb::crypto::preauth_update(hash, msg);
	}
	keys_ = smb::crypto::derive_keys(dialect_, exported, hash, cipher_);
	auto second = exchange({{smb::kSessionSetup, body}});
	smb::Reader r2(second[0].message);
	r2.seek(smb::kHeaderSize + 2);
	uint16_t flags = r2.u16();
	signing_ = l.sign;
	// Encrypts when the caller asked for a cipher or the server's session flags require it,
	// provided negotiate settled on one.
	encrypting_ = cipher_ != smb::crypto::Cipher::none &&
		      (l.cipher != smb::crypto::Cipher::none || (flags & session_flag_encrypt));
}

uint32_t SmbClient::tree_connect(const std::string &share)
{
	Bytes path = smb::utf8_to_utf16(share);
	Bytes body;
	Writer w(body);
	w.u16(9);
	w.u16(0);
	w.u16(smb::kHeaderSize + 8);
	w.u16(static_cast<uint16_t>(path.size()));
	w.bytes(path);
	auto replies = exchange({{smb::kTreeConnect, body}});
	// The id comes back in the reply's header and goes into every later request's header, so
	// connecting another share moves the whole client to it.
	tree_id_ = replies[0].header.tree_id;
	return tree_id_;
}

namespace {

// The name follows 56 fixed bytes. A twrp of zero opens the live file; any other value adds the
// context that selects a snapshot by its time.
Bytes create_body(const std::string &path, uint32_t access, uint32_t disposition, uint32_t options,
		  uint64_t twrp = 0)
{
	Bytes name = smb::utf8_to_utf16(path);
	Bytes body;
	Writer w(body);
	w.u16(57);
	w.u8(0);
	w.u8(0);     // no oplock
	w.u32(2);    // impersonation
	w.u64(0);
	w.u64(0);
	w.u32(access);
	w.u32(0);
	w.u32(7);    // share read, write, delete
	w.u32(disposition);
	w.u32(options);
	w.u16(smb::kHeaderSize + 56);
	w.u16(static_cast<uint16_t>(name.size()));
	size_t contexts_at = w.pos();
	w.u32(0);
	w.u32(0);
	w.bytes(name);
	// The structure size of 57 counts one variable byte, which an empty name, the share's root,
	// would leave out.
	if (name.empty())
		w.u8(0);
	if (twrp != 0) {
		// One create context, 8-aligned from the header: "TWrp" and the NT time.
		w.align(8);
		size_t start = w.pos();
		w.u32(0);   // next
		w.u16(16);  // name offset
		w.u16(4);   // name length
		w.u16(0);
		w.u16(24);  // data offset
		w.u32(8);   // data length
		w.bytes(smb::ByteView(reinterpret_cast<const uint8_t *>("TWrp"), 4));
		w.u32(0);
		w.u64(twrp);
		// The offset counts from the header. The context is 32 bytes long: 16 fixed, the name of 4
		// padded to 8, and the time of 8.
		w.patch32(contexts_at, static_cast<uint32_t>(smb::kHeaderSize + start));
		w.patch32(contexts_at + 4, static_cast<uint32_t>(w.pos() - start));
	}
	return body;
}

Bytes close_body(const FileId &id, uint16_t flags)
{
	Bytes body;
	Writer w(body);
	w.u16(24);
	w.u16(flags);
	w.u32(0);
	w.bytes(id);
	return body;
}

} // namespace

FileId SmbClient::create(const std::string &path, uint32_t access, uint32_t disposition,
			 uint32_t options, uint64_t twrp)
{
	auto replies = exchange({{smb::kCreate, create_body(path, access, disposition, options, twrp)}});
	FileId id;
	// The file id is the last fixed field but two in the reply, at byte 64 of the body.
	std::memcpy(id.data(), replies[0].message.data() + smb::kHeaderSize + 64, 16);
	return id;
}

void SmbClient::close(const FileId &id)
{
	exchange({{smb::kClose, close_body(id, 0)}});
}

// Gets the size in one round trip with a compound of open and close. The all-ones id means the
// file opened by the request before, and flag 1 makes the close return the attributes, with the
// size at byte 48 of its body. Disposition 1 opens only what exists.
uint64_t SmbClient::stat(const std::string &path)
{
	FileId related;
	related.fill(0xff);
	constexpr uint32_t read_attributes = 0x80;
	auto replies = exchange({{smb::kCreate, create_body(path, read_attributes, 1, 0)},
				 {smb::kClose, close_body(related, 1)}});
	return smb::load64(replies[1].message.data() + smb::kHeaderSize + 48);
}

namespace {

Bytes read_body(const FileId &id, uint64_t offset, size_t len)
{
	Bytes body;
	Writer w(body);
	w.u16(49);
	// Asks for the data at byte 80 of the reply, right behind the 64-byte header and 16 fixed
	// bytes, the layout recv_read takes straight into the caller's buffer.
	w.u8(0x50);
	w.u8(0);
	w.u32(static_cast<uint32_t>(len));
	w.u64(offset);
	w.bytes(id);
	w.u32(0);
	w.u32(0);
	w.u32(0);
	w.u16(0);
	w.u16(0);
	w.u8(0);
	return body;
}

// The fixed part of a WRITE; the data follows it.
Bytes write_body(const FileId &id, uint64_t offset, size_t len)
{
	Bytes body;
	Writer w(body);
	w.u16(49);
	// The data begins after 48 fixed bytes and is sent as the request's data part, which spares a
	// copy when unsealed.
	w.u16(smb::kHeaderSize + 48);
	w.u32(static_cast<uint32_t>(len));
	w.u64(offset);
	w.bytes(id);
	w.u32(0);
	w.u32(0);
	w.u16(0);
	w.u16(0);
	w.u32(0);
	return body;
}

// One credit for each 64 KiB begun, and at least one: 0 and 65536 bytes cost 1, 65537 cost 2, 1
// MiB costs 16.
uint32_t credits_for(size_t len)
{
	return static_cast<uint32_t>(std::max<size_t>(1, (len + 65535) / 65536));
}

// n bytes at off of a reply message, checked against the message and
// against the room the request gave; what names the reply.
ByteView reply_part(ByteView m, size_t off, size_t n, size_t room, const char *what)
{
	if (n > room || off + n > m.size())
		throw SmbError(std::string("a ") + what + " reply claims more than it holds");
	return m.subspan(off, n);
}

// The data of a READ reply, checked against the message.
ByteView read_data(ByteView m, size_t room)
{
	return reply_part(m, m[smb::kHeaderSize + 2], smb::load32(m.data() + smb::kHeaderSize + 4), room, "READ");
}

} // namespace

size_t SmbClient::read(const FileId &id, uint64_t offset, std::span<uint8_t> out)
{
	send_requests({{smb::kRead, read_body(id, offset, out.size())}}, credits_for(out.size()));
	return recv_read(out);
}

// Receives one READ reply and returns its byte count, zero at the end of the file. out must be as
// large as the length requested.
size_t SmbClient::recv_read(std::span<uint8_t> out)
{
	// A READ reply alone in its frame, its data right after the head, has
	// its data received (or decrypted) straight into out; anything else
	// takes the general road.
	constexpr size_t head = smb::kHeaderSize + 16;
	uint8_t len[4];
	recv_exact(len, 4);
	frame_len_ = (size_t(len[1]) << 16) | (size_t(len[2]) << 8) | len[3];
	if (frame_.size() < head)
		frame_.resize(head);
	// An error reply can be shorter than the head, so no more than the frame holds is read.
	size_t have = std::min(frame_len_, head);
	recv_exact(frame_.data(), have);
	const bool sealed = smb::crypto::is_transform(ByteView(frame_).first(have));
	constexpr size_t tf = smb::crypto::transform_header_size;
	if (sealed && frame_len_ > tf + head && frame_len_ - tf - head <= out.size()) {
		// Sealed: the head opens in place, the data straight into out.
		finish_frame(have, false);
		std::span<uint8_t> whole(frame_.data(), frame_len_);
		std::span<uint8_t> data = out.first(frame_len_ - tf - head);
		// The reply's kind is known only once decrypted, so out may receive bytes that are not
		// file data; they are moved back below in that case.
		if (!smb::crypto::decrypt_split(cipher_, keys_.encryption, whole, head, data))
			throw SmbError("a reply failed to decrypt");
		ByteView m(frame_.data() + tf, head);
		smb::Header h = smb::decode_header(m);
		if (h.command == smb::kRead && h.status == 0 && h.next_command == 0 &&
		    m[smb::kHeaderSize + 2] == head && smb::load32(m.data() + smb::kHeaderSize + 4) == data.size()) {
			credits_ = h.credits;
			return data.size();
		}
		// Another layout: put the message back together and read it as any other.
		std::memcpy(frame_.data() + tf + head, data.data(), data.size());
		// The frame is already open, so parse_frame only has to start behind the transform header.
		frame_at_ = tf;
	} else if (have == head && !sealed) {
		ByteView m(frame_.data(), head);
		smb::Header h = smb::decode_header(m);
		uint32_t n = smb::load32(m.data() + smb::kHeaderSize + 4);
		if (h.command == smb::kRead && h.status == 0 && h.next_command == 0 &&
		    m[smb::kHeaderSize + 2] == head && head + size_t(n) == frame_len_ && n <= out.size()) {
			// The header checks out, so the data goes from the socket into out without passing
			// through frame_. The signature then covers the two parts one after the other.
			recv_exact(out.data(), n);
			if ((h.flags & smb::kFlagSigned) && !keys_.signing.empty() &&
			    !smb::crypto::verify(signing_alg_, keys_.signing, m, out.first(n)))
				throw SmbError("a reply's signature is wrong");
			credits_ = h.credits;
			return n;
		}
		finish_frame(have);
	} else {
		finish_frame(have);
	}
	held_.clear();
	std::vector<Reply> replies;
	while (replies.empty()) {
		parse_frame(replies, status_end_of_file);
		if (replies.empty())
			recv_frame(); // past an interim reply
	}
	// Reading at or past the end is an answer, not an error.
	if (replies[0].header.status == status_end_of_file)
		return 0;
	ByteView data = read_data(replies[0].message, out.size());
	std::memcpy(out.data(), data.data(), data.size());
	return data.size();
}

Bytes SmbClient::fsctl(const FileId &id, uint32_t ctl_code, uint32_t max_output)
{
	Bytes body;
	Writer w(body);
	w.u16(57);
	w.u16(0);
	w.u32(ctl_code);
	w.bytes(id);
	w.u32(smb::kHeaderSize + 56); // input offset
	w.u32(0);                     // input count
	w.u32(0);                     // max input response
	w.u32(smb::kHeaderSize + 56); // output offset
	w.u32(0);                     // output count
	w.u32(max_output);
	w.u32(1);                     // an FSCTL
	w.u32(0);
	w.u8(0);
	// The charge follows the largest reply allowed, since nothing is sent as input.
	auto replies = exchange({{smb::kIoctl, body}}, 0, credits_for(max_output));
	ByteView m = replies[0].message;
	if (m.size() < smb::kHeaderSize + 48)
		throw SmbError("a short IOCTL reply");
	ByteView out = reply_part(m, smb::load32(m.data() + smb::kHeaderSize + 32),
				  smb::load32(m.data() + smb::kHeaderSize + 36), max_output, "IOCTL");
	return Bytes(out.begin(), out.end());
}

Bytes SmbClient::query_info(const FileId &id, uint8_t info_type, uint8_t info_class, uint32_t max_output)
{
	Bytes body;
	Writer w(body);
	w.u16(41);
	w.u8(info_type);
	w.u8(info_class);
	w.u32(max_output);
	w.u16(0); // no input
	w.u16(0);
	w.u32(0);
	w.u32(0); // additional information
	w.u32(0); // flags
	w.bytes(id);
	w.u8(0);
	auto replies = exchange({{smb::kQueryInfo, body}});
	ByteView m = replies[0].message;
	if (m.size() < smb::kHeaderSize + 8)
		throw SmbError("a short QUERY_INFO reply");
	ByteView out = reply_part(m, smb::load16(m.data() + smb::kHeaderSize + 2),
				  smb::load32(m.data() + smb::kHeaderSize + 4), max_output, "QUERY_INFO");
	return Bytes(out.begin(), out.end());
}

size_t SmbClient::write(const FileId &id, uint64_t offset, std::span<const uint8_t> data)
{
	auto replies = exchange({{smb::kWrite, write_body(id, offset, data.size()), data}}, 0,
				credits_for(data.size()));
	// The server's count, which may be less than was given; comparing it is the caller's task.
	return smb::load32(replies[0].message.data() + smb::kHeaderSize + 4);
}

uint64_t SmbClient::stream(const FileId &id, bool writing, uint64_t total, std::span<uint8_t> buf,
			   unsigned depth)
{
	uint64_t next = 0;
	return stream_pieces(id, writing, total, buf, depth, [&]() -> std::optional<uint64_t> {
		if (next >= total)
			return std::nullopt;
		uint64_t at = next;
		next += buf.size();
		return at;
	});
}

// Keeps up to depth requests in flight, taking offsets from next until it runs out. Writes send
// the start of buf for every piece, and reads land in it one over the other. After a throw,
// replies may still be on their way, so the connection should not be used for further requests.
uint64_t SmbClient::stream_pieces(const FileId &id, bool writing, uint64_t total, std::span<uint8_t> buf,
				  unsigned depth, const std::function<std::optional<uint64_t>()> &next)
{
	uint64_t done = 0, asked = 0;
	unsigned in_flight = 0;
	bool more = true;
	for (;;) {
		while (more && in_flight < depth) {
			auto at = next();
			if (!at || *at >= total) {
				more = false;
				break;
			}
			// The last piece may be short: 2.5 MiB with a 1 MiB buffer goes as 1, 1 and 0.5 MiB.
			size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - *at));
			if (writing)
				send_requests({{smb::kWrite, write_body(id, *at, n), buf.first(n)}},
					      credits_for(n));
			else
				send_requests({{smb::kRead, read_body(id, *at, n)}}, credits_for(n));
			asked += n;
			in_flight++;
		}
		if (in_flight == 0)
			break;
		// One reply is taken per round, and the window is then filled again before the next.
		in_flight--;
		size_t n;
		if (writing) {
			auto replies = recv_replies(1, 0);
			n = smb::load32(replies[0].message.data() + smb::kHeaderSize + 4);
		} else {
			n = recv_read(buf);
		}
		if (n == 0)
			throw SmbError("a transfer stopped short");
		done += n;
	}
	// Replies are not matched to their pieces, so a piece cut short shows only in the sum.
	if (done != asked)
		throw SmbError("a transfer moved other than it asked");
	return done;
}

void SmbClient::echo()
{
	const uint8_t body[4] = {4, 0, 0, 0};
	exchange({{smb::kEcho, body}});
}

// Ends the session on the server only. The session id and keys stay here, so later requests still
// name the ended session.
void SmbClient::logoff()
{
	const uint8_t body[4] = {4, 0, 0, 0};
	exchange({{smb::kLogoff, body}});
}

// Takes six words: port, user, password, dialect in hex ("311" gives 0x0311), "1" to sign, and the
// cipher's number. A number that does not parse throws from std::stoi.
SmbLogon logon_from_words(char *const *words)
{
	SmbLogon l;
	l.port = static_cast<uint16_t>(std::stoi(words[0]));
	l.user = words[1];
	l.password = words[2];
	l.dialect = static_cast<uint16_t>(std::stoi(words[3], nullptr, 16));
	l.sign = std::string(words[4]) == "1";
	l.cipher = static_cast<smb::crypto::Cipher>(std::stoi(words[5]));
	return l;
}

} // namespace smbclient
