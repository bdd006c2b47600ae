#include "client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <kolvar/debug.h>
#include <kolvar/error.hpp>

#include <smb/codec_packet.hpp>
#include <smb/codec_session.hpp>

#include "handlers.hpp"
#include "reload.hpp"
#include "session_table.hpp"

namespace kolvard {
namespace {

namespace crypto = smb::crypto;

struct Dispatch {
	Handler handler;
	bool needs_session;
	bool needs_tree;
};

// By command code; commands past the table are refused.
const Dispatch kDispatch[smb::kCommandCount] = {
	/* NEGOTIATE */       {handle_negotiate, false, false},
	/* SESSION_SETUP */   {handle_session_setup, false, false},
	/* LOGOFF */          {handle_logoff, true, false},
	/* TREE_CONNECT */    {handle_tree_connect, true, false},
	/* TREE_DISCONNECT */ {handle_tree_disconnect, true, true},
	/* CREATE */          {handle_create, true, true},
	/* CLOSE */           {handle_close, true, true},
	/* FLUSH */           {handle_flush, true, true},
	/* READ */            {handle_read, true, true},
	/* WRITE */           {handle_write, true, true},
	/* LOCK */            {handle_lock, true, true},
	/* IOCTL */           {handle_ioctl, true, true},
	/* CANCEL */          {handle_cancel, false, false},
	/* ECHO */            {handle_echo, false, false},
	/* QUERY_DIRECTORY */ {handle_query_directory, true, true},
	/* CHANGE_NOTIFY */   {handle_change_notify, true, true},
	/* QUERY_INFO */      {handle_query_info, true, true},
	/* SET_INFO */        {handle_set_info, true, true},
	/* OPLOCK_BREAK */    {nullptr, true, true},
};

// The largest frame the transport's 24-bit length can carry.
constexpr size_t kMaxFrame = 0xFFFFFF;
// What the receiver reads at once; a smaller frame arrives in one piece.
constexpr size_t kStageBytes = 16 << 10;
// Before any session is set up: the largest frame taken (NEGOTIATE and
// NTLMSSP's messages are far smaller), and how long the peer may take in
// all to log on, so peers that never do hold neither memory nor
// connections for long.
constexpr uint32_t kLogonFrame = kStageBytes - 4;
constexpr unsigned kLogonSeconds = 60;
// How long a quiet connection keeps its large buffers.
constexpr int kBufferKeepMs = 1000;
// How long the handler watches for the next request before it sleeps:
// about a loopback client's turn-around, so a client that sends each
// request on the last reply does not wait on a thread wake-up every time.
constexpr int kSpinUs = 100;

bool read_all(int fd, uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t got = ::recv(fd, p, n, 0);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return false;
		p += got;
		n -= static_cast<size_t>(got);
	}
	return true;
}

// The client holds the keys of the hash without NEGOTIATE: use those from now on.
void adopt_lenient_keys(Session &s)
{
	DBG_NOTICE("session %llu: the client's keys leave NEGOTIATE out of the preauthentication hash\n",
		   static_cast<unsigned long long>(s.id));
	s.keys = std::move(*s.lenient_keys);
	s.lenient_keys.reset();
}

} // namespace

Reply errno_reply(int err)
{
	return status_reply(map_nt_error_from_unix(err));
}

Client::Client(int fd, std::shared_ptr<const ServerContext> ctx) : fd_(fd), ctx_(std::move(ctx)) {}

Client::~Client()
{
	// Opens and trees go first, while the sessions' identities still hold,
	// inside a frame for the layers' temporary memory.
	MEM_CTX *frame = memctx_stackframe();
	bindings.clear();
	for (auto &[id, ch] : sessions)
		leave_session(id);
	drop_sessions();
	memctx_free(frame);
	::close(fd_);
}

void Client::stop()
{
	stopping_ = true;
	::shutdown(fd_, SHUT_RDWR);
}

void Client::receive_frames()
{
	// A connection quiet for the idle time is closed: every receive waits
	// at most that long (SO_RCVTIMEO), so no poll precedes it.
	const unsigned idle = options().idle_seconds;
	const unsigned logon = idle > 0 ? std::min(idle, kLogonSeconds) : kLogonSeconds;
	auto wait_at_most = [&](unsigned seconds) {
		timeval tv {static_cast<time_t>(seconds), 0};
		::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	};
	wait_at_most(logon);
	const auto logon_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(logon);
	bool waiting_logon = true;
	// What arrived past the last frame. One receive into it takes a small
	// request whole, length and all; a large one's rest goes straight into
	// its frame.
	std::unique_ptr<uint8_t[]> stage(new uint8_t[kStageBytes]);
	size_t staged = 0, at = 0;
	auto fill = [&]() -> bool {
		if (waiting_logon && logged_on_) {
			waiting_logon = false;
			wait_at_most(idle);
		}
		if (waiting_logon && std::chrono::steady_clock::now() >= logon_deadline) {
			DBG_NOTICE("closing a connection that did not log on within %u seconds\n", logon);
			return false;
		}
		ssize_t got;
		do
			got = ::recv(fd_, stage.get() + staged, kStageBytes - staged, 0);
		while (got < 0 && errno == EINTR);
		if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			DBG_NOTICE("closing a connection idle for %u seconds\n", waiting_logon ? logon : idle);
		if (got <= 0)
			return false;
		staged += static_cast<size_t>(got);
		return true;
	};
	while (!stopping_) {
		if (at > 0) {
			std::memmove(stage.get(), stage.get() + at, staged - at);
			staged -= at;
			at = 0;
		}
		bool ok = true;
		while (ok && staged < 4)
			ok = fill();
		if (!ok)
			break;
		// Direct TCP: a zero byte, then a 24-bit length.
		const uint8_t *len = stage.get();
		uint32_t n = static_cast<uint32_t>(len[1]) << 16 | len[2] << 8 | len[3];
		if (len[0] != 0 || n > (logged_on_ ? max_message(options()) : kLogonFrame) || n < 4) {
			DBG_NOTICE("refusing a frame of %u bytes\n", n);
			break;
		}
		if (n <= kStageBytes - 4)
			while (ok && staged < 4 + n)
				ok = fill();
		if (!ok)
			break;
		smb::Buffer frame = buffers_.take();
		frame.resize(n);
		size_t have = std::min<size_t>(n, staged - 4);
		std::memcpy(frame.data(), stage.get() + 4, have);
		at = 4 + have;
		if (have < n && !read_all(fd_, frame.data() + have, n - have))
			break;
		if (!inbound_.push(std::move(frame)))
			break;
	}
	inbound_.close();
}

bool Client::write_frame(const OutFrame &f)
{
	const size_t size = f.head.size() + f.payload.size();
	if (size > kMaxFrame) {
		// Its length would not fit the transport's 24 bits: the peer would
		// read the rest as further frames.
		DBG_ERR("closing a connection: a reply of %zu bytes does not fit one frame\n", size);
		return false;
	}
	uint8_t len[4] = {0, static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
			  static_cast<uint8_t>(size)};
	iovec iov[3] = {{len, 4},
			{const_cast<uint8_t *>(f.head.data()), f.head.size()},
			{const_cast<uint8_t *>(f.payload.data()), f.payload.size()}};
	msghdr mh {};
	mh.msg_iov = iov;
	mh.msg_iovlen = 3;
	size_t left = 4 + size;
	while (left > 0) {
		ssize_t put = ::sendmsg(fd_, &mh, MSG_NOSIGNAL);
		if (put < 0 && errno == EINTR)
			continue;
		if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			DBG_NOTICE("closing a connection whose peer took no reply for %u seconds\n",
				   options().idle_seconds);
		if (put <= 0)
			return false;
		left -= static_cast<size_t>(put);
		size_t skip = static_cast<size_t>(put);
		while (skip > 0 && mh.msg_iovlen > 0) {
			if (skip >= mh.msg_iov->iov_len) {
				skip -= mh.msg_iov->iov_len;
				mh.msg_iov++;
				mh.msg_iovlen--;
			} else {
				mh.msg_iov->iov_base = static_cast<uint8_t *>(mh.msg_iov->iov_base) + skip;
				mh.msg_iov->iov_len -= skip;
				skip = 0;
			}
		}
	}
	return true;
}

void Client::recycle(OutFrame &&f)
{
	heads_.give(std::move(f.head));
	buffers_.give(std::move(f.payload));
}

void Client::send_frames()
{
	for (;;) {
		bool closed = false;
		auto f = outbound_.pop(std::chrono::seconds(60), &closed);
		if (!f) {
			if (closed)
				break;
			continue;
		}
		bool ok = write_frame(*f);
		recycle(std::move(*f));
		outbound_.done();
		if (!ok) {
			// The peer is gone: stop the handler's queueing and the receiver.
			outbound_.close();
			::shutdown(fd_, SHUT_RDWR);
			break;
		}
	}
}

bool Client::send_frame(OutFrame &&f)
{
	// A small reply with nothing ahead of it goes out at once: handing it to
	// the sender would add a thread's wake-up to every short request.
	constexpr size_t kInlineBytes = 64 << 10;
	if (f.head.size() + f.payload.size() <= kInlineBytes && outbound_.idle()) {
		bool ok = write_frame(f);
		recycle(std::move(f));
		if (!ok) {
			outbound_.close();
			::shutdown(fd_, SHUT_RDWR);
		}
		return ok;
	}
	return outbound_.push(std::move(f));
}

Open *Client::find_open(const Request &r, const smb::FileId &id)
{
	if (r.tree == nullptr)
		return nullptr;
	uint64_t key = id.is_related() ? compound_open_ : id.volatile_id;
	auto it = r.tree->opens.find(key);
	return it == r.tree->opens.end() ? nullptr : it->second.get();
}

uint16_t Client::grant_credits(const smb::Header &h)
{
	// The request spent its charge on arrival; the reply grants what was
	// asked, keeping the outstanding total within the limit and never at zero.
	unsigned want = h.credits == 0 ? 1 : h.credits;
	uint64_t outstanding = credits_.outstanding();
	unsigned room = options().max_credits > outstanding ? options().max_credits - static_cast<unsigned>(outstanding) : 0;
	unsigned grant = std::min(want, room);
	if (grant == 0 && outstanding == 0)
		grant = 1;
	credits_.grant(grant);
	return static_cast<uint16_t>(grant);
}

void Client::run()
{
	// A peer that takes none of its replies for the idle time is dropped
	// too: the sender's writes wait at most that long.
	if (unsigned idle = options().idle_seconds; idle > 0) {
		timeval tv {static_cast<time_t>(idle), 0};
		::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
	}
	try {
		std::thread receiver(&Client::receive_frames, this);
		std::thread sender;
		try {
			sender = std::thread(&Client::send_frames, this);
		} catch (...) {
			::shutdown(fd_, SHUT_RDWR);
			inbound_.close();
			receiver.join();
			throw;
		}
		handle_frames();
		// Wake the receiver, and let the sender finish what is queued.
		inbound_.close();
		::shutdown(fd_, SHUT_RD);
		outbound_.close();
		receiver.join();
		sender.join();
	} catch (const std::system_error &e) {
		DBG_ERR("cannot start a connection's threads: %s\n", e.what());
	}
}

void Client::handle_frames()
{
	for (;;) {
		bool closed = false;
		auto frame = inbound_.pop(std::chrono::milliseconds(kBufferKeepMs), &closed,
					  std::chrono::microseconds(kSpinUs));
		if (!frame) {
			if (closed)
				return;
			// Quiet for a moment: give the large buffers back.
			buffers_.drop();
			heads_.drop();
			plain_ = {};
			continue;
		}
		bool go_on;
		try {
			std::shared_lock<std::shared_mutex> held(config_lock());
			// The layers' temporary memory (memctx_tos) for this message.
			MEM_CTX *mem = memctx_stackframe();
			try {
				go_on = handle_message(*frame, held);
			} catch (...) {
				memctx_free(mem);
				throw;
			}
			memctx_free(mem);
		} catch (const smb::DecodeError &e) {
			DBG_NOTICE("closing a connection after a malformed message: %s\n", e.what());
			go_on = false;
		} catch (const std::exception &e) {
			DBG_ERR("closing a connection after a failure: %s\n", e.what());
			go_on = false;
		}
		buffers_.give(std::move(*frame));
		if (!go_on || stopping_)
			return;
	}
}

bool Client::handle_smb1(smb::ByteView msg, std::shared_lock<std::shared_mutex> &held)
{
	if (negotiated || !credits_.take(0, 1))
		return false;
	credits_.grant(1); // the answer's one credit: the next request is message 1
	auto answer = answer_smb1_negotiate(*this, msg);
	held.unlock();
	return answer && send_frame(OutFrame {std::move(*answer), {}});
}

bool Client::handle_message(smb::Buffer &frame, std::shared_lock<std::shared_mutex> &held)
{
	std::span<uint8_t> raw = frame.span();
	if (raw.size() >= 4 && smb::load32(raw.data()) == smb::kProtocolSmb1)
		return handle_smb1(raw, held);

	// Decrypt a transform message with its session's key.
	bool encrypted = false;
	Session *enc_session = nullptr;
	smb::ByteView msg = raw;
	if (crypto::is_transform(raw)) {
		auto sid = crypto::transform_session_id(raw);
		Session *es = sid ? find_session(*sid) : nullptr;
		if (es == nullptr || cipher == crypto::Cipher::none)
			return false;
		smb::Bytes key, lenient;
		{
			std::lock_guard<std::mutex> session_held(es->state);
			if (!es->valid || es->keys.decryption.empty())
				return false;
			key = es->keys.decryption;
			if (es->lenient_keys)
				lenient = es->lenient_keys->decryption;
		}
		bool dec;
		if (!lenient.empty()) {
			// Two keys to try: the first attempt must leave the message intact.
			dec = crypto::decrypt_into(cipher, key, raw, plain_);
			bool adopt = false;
			if (!dec)
				dec = adopt = crypto::decrypt_into(cipher, lenient, raw, plain_);
			msg = plain_;
			std::scoped_lock session_held(es->work, es->state);
			if (adopt && es->lenient_keys)
				adopt_lenient_keys(*es);
			es->lenient_keys.reset();
		} else {
			// In place: a large WRITE is then written from where it was received.
			dec = crypto::decrypt_in_place(cipher, key, raw);
			msg = raw.subspan(crypto::transform_header_size);
		}
		if (!dec) {
			DBG_NOTICE("closing a connection after a message that does not decrypt\n");
			return false;
		}
		encrypted = true;
		enc_session = es;
	}

	auto parts = smb::split_compound(msg);
	smb::Bytes out = heads_.take(); // the reply compound
	smb::Buffer tail;         // the last reply's payload, kept apart from out
	size_t last_start = 0;    // where the previous reply starts in out
	Session *reply_session = nullptr; // whose key encrypts the whole reply
	NTSTATUS prev_status = NT_STATUS_OK;
	uint64_t prev_session = 0;
	uint32_t prev_tree = 0;
	std::vector<bool> request_signed; // by reply, for the signing pass

	for (size_t i = 0; i < parts.size(); i++) {
		const smb::PacketPart &part = parts[i];
		smb::Header h = part.header;
		bool related = (h.flags & smb::kFlagRelated) && i > 0;
		if (related) {
			h.session_id = prev_session;
			h.tree_id = prev_tree;
		} else {
			compound_open_ = 0;
		}
		if (h.flags & smb::kFlagResponse)
			return false;
		if (encrypted && !related && h.session_id != enc_session->id) {
			// One session's key must not carry another session's requests.
			DBG_NOTICE("closing a connection: a message sealed for session %llu names session %llu\n",
				   static_cast<unsigned long long>(enc_session->id),
				   static_cast<unsigned long long>(h.session_id));
			return false;
		}
		if (!negotiated && h.command != smb::kNegotiate)
			return false;
		// A message id is good once, and only when granted: a captured
		// request sent again, signature and all, ends the connection.
		unsigned charge = dialect == smb::kDialect202 || !negotiated ? 1 : h.credit_charge;
		if (h.command != smb::kCancel && !credits_.take(h.message_id, charge)) {
			DBG_NOTICE("closing a connection: message id %llu (charge %u) was not granted or was used\n",
				   static_cast<unsigned long long>(h.message_id), charge);
			return false;
		}

		Request req {h, part.message, encrypted};
		{
			size_t used = (out.size() + tail.size() + 7) / 8 * 8 + smb::kHeaderSize;
			size_t limit = max_message(options());
			req.reply_room = limit > used ? limit - used : 0;
		}
		Reply reply;
		const Dispatch *d = h.command < smb::kCommandCount ? &kDispatch[h.command] : nullptr;
		Session *s = find_session(h.session_id);
		Seal k = seal_of(h.session_id);

		bool signed_ok = true;
		DBG_DEBUG("request %u flags 0x%x encrypted %d session %p\n", h.command, h.flags, encrypted, (void *)s);
		if (k.valid && !encrypted && !k.signing.empty()) {
			if (h.flags & smb::kFlagSigned) {
				signed_ok = crypto::verify(signing_alg, k.signing, part.message);
				if (!k.lenient_signing.empty()) {
					bool adopt = !signed_ok && crypto::verify(signing_alg, k.lenient_signing, part.message);
					std::scoped_lock session_held(s->work, s->state);
					if (adopt && s->lenient_keys)
						adopt_lenient_keys(*s);
					s->lenient_keys.reset();
					signed_ok = signed_ok || adopt;
				}
			}
			else if (k.signing_required && h.command != smb::kCancel)
				signed_ok = false;
		}

		if (related && prev_status != NT_STATUS_OK) {
			reply = status_reply(prev_status);
		} else if (d == nullptr || d->handler == nullptr) {
			reply = status_reply(NT_STATUS_INVALID_PARAMETER);
		} else if (!signed_ok) {
			DBG_NOTICE("refusing %s request %u: bad or missing signature\n",
				   (h.flags & smb::kFlagSigned) ? "a signed" : "an unsigned", h.command);
			reply = status_reply(NT_STATUS_ACCESS_DENIED);
		} else if (d->needs_session && !k.valid) {
			reply = status_reply(NT_STATUS_USER_SESSION_DELETED);
		} else if (d->needs_session && (k.encrypt && !encrypted)) {
			reply = status_reply(NT_STATUS_ACCESS_DENIED);
		} else {
			// One request of the session at a time, over all its channels.
			std::unique_lock<std::mutex> work;
			if (s != nullptr)
				work = std::unique_lock<std::mutex>(s->work);
			req.session = k.valid ? s : nullptr;
			if (d->needs_tree && !s->ended) {
				auto tit = req.session->trees.find(h.tree_id);
				req.tree = tit == req.session->trees.end() ? nullptr : tit->second.get();
			}
			if (d->needs_session && s->ended) // logged off on another channel meanwhile
				reply = status_reply(NT_STATUS_USER_SESSION_DELETED);
			else if (d->needs_tree && req.tree == nullptr)
				reply = status_reply(NT_STATUS_NETWORK_NAME_DELETED);
			else if (d->needs_tree && req.tree->encrypt && !encrypted)
				reply = status_reply(NT_STATUS_ACCESS_DENIED);
			else
				reply = d->handler(*this, req);
		}
		if (reply.close_connection)
			return false;
		if (reply.none)
			continue;

		// The reply's header.
		smb::Header rh;
		rh.command = h.command;
		rh.status = reply.status;
		rh.flags = smb::kFlagResponse | (h.flags & smb::kFlagRelated);
		rh.message_id = h.message_id;
		rh.credit_charge = h.credit_charge;
		rh.credits = grant_credits(h);
		rh.process_id = h.process_id;
		rh.tree_id = reply.tree_id != 0 ? reply.tree_id : h.tree_id;
		rh.session_id = reply.session_id != 0 ? reply.session_id : h.session_id;
		if (reply.body.empty())
			reply.body = smb::encode_error();

		// Chain it after the previous reply, 8-aligned; a payload kept apart
		// joins its reply now that another follows.
		if (!tail.empty()) {
			out.insert(out.end(), tail.data(), tail.data() + tail.size());
			buffers_.give(std::move(tail));
		}
		if (!out.empty()) {
			while (out.size() % 8 != 0)
				out.push_back(0);
			smb::store32(out.data() + last_start + 20, static_cast<uint32_t>(out.size() - last_start));
		}
		last_start = out.size();
		{
			smb::Writer hw(out);
			smb::encode_header(hw, rh);
		}
		out.insert(out.end(), reply.body.begin(), reply.body.end());
		if (!reply.payload.empty())
			tail = std::move(reply.payload);

		Session *sess = find_session(rh.session_id);
		Seal rk = seal_of(rh.session_id);
		if (h.command == smb::kSessionSetup && dialect == smb::kDialect311 &&
		    reply.status == NT_STATUS_MORE_PROCESSING_REQUIRED) {
			smb::ByteView sent = smb::ByteView(out).subspan(last_start);
			if (auto b = bindings.find(rh.session_id); b != bindings.end()) {
				crypto::preauth_update(b->second.preauth, sent);
			} else if (sess != nullptr && !rk.valid) {
				crypto::preauth_update(sess->preauth, sent);
				crypto::preauth_update(sess->preauth_lenient, sent);
			}
		}
		// The reply that completes a session setup goes signed, not encrypted:
		// the client derives its keys from it.
		if (rk.valid && (encrypted || (rk.encrypt && h.command != smb::kSessionSetup)))
			reply_session = sess;
		if (h.command == smb::kSessionSetup && reply.status == NT_STATUS_OK)
			logged_on_ = true;
		prev_status = reply.status;
		prev_session = rh.session_id;
		prev_tree = rh.tree_id;
		if (h.command == smb::kNegotiate && reply.status == NT_STATUS_OK && dialect == smb::kDialect311)
			crypto::preauth_update(preauth, smb::ByteView(out).subspan(last_start));
		request_signed.push_back((h.flags & smb::kFlagSigned) != 0);
	}
	if (out.empty()) {
		heads_.give(std::move(out));
		drop_sessions();
		return true;
	}

	// Sign each reply of the chain (padding included), unless it is
	// encrypted, with the key of this channel.
	if (reply_session == nullptr && enc_session != nullptr)
		reply_session = enc_session;
	if (reply_session == nullptr) {
		size_t at = 0;
		for (size_t k = 0;; k++) {
			smb::Header rh = smb::decode_header(smb::ByteView(out).subspan(at));
			size_t len = rh.next_command != 0 ? rh.next_command : out.size() - at;
			Seal rk = seal_of(rh.session_id);
			bool sign = rk.valid && !rk.signing.empty() && rh.status != NT_STATUS_PENDING &&
				    (rk.signing_required || rh.command == smb::kSessionSetup || request_signed[k]);
			if (sign)
				crypto::sign(signing_alg, rk.signing, std::span<uint8_t>(out).subspan(at, len),
					     rh.next_command == 0 ? tail.view() : smb::ByteView());
			if (rh.next_command == 0)
				break;
			at += len;
		}
	}

	std::optional<OutFrame> sealed;
	if (reply_session != nullptr) {
		std::array<uint8_t, 16> nonce;
		smb::Bytes key;
		{
			// One key on every channel: the nonces come from one sequence.
			std::lock_guard<std::mutex> keys_held(reply_session->state);
			nonce = reply_session->nonces.next(cipher);
			key = reply_session->keys.encryption;
		}
		sealed = OutFrame {heads_.take(), buffers_.take()};
		sealed->payload.resize(crypto::transform_header_size + out.size() + tail.size());
		crypto::encrypt_parts(cipher, key, reply_session->id, {smb::ByteView(out), tail.view()}, nonce,
				      sealed->payload.span());
		recycle(OutFrame {std::move(out), std::move(tail)});
	}
	// The replies are signed and sealed: the configuration may change while
	// they wait for a peer that is slow to take them.
	held.unlock();
	bool ok = send_frame(sealed ? std::move(*sealed) : OutFrame {std::move(out), std::move(tail)});
	drop_sessions();
	return ok;
}

Session *Client::find_session(uint64_t id)
{
	// An ended session stays until the message is answered (a LOGOFF's
	// reply is signed); the handlers see its end under its work lock.
	auto it = sessions.find(id);
	return it == sessions.end() ? nullptr : it->second.session.get();
}

Client::Seal Client::seal_of(uint64_t session_id)
{
	Seal k;
	auto it = sessions.find(session_id);
	if (it == sessions.end())
		return k;
	Session &s = *it->second.session;
	std::lock_guard<std::mutex> held(s.state);
	k.valid = s.valid;
	k.encrypt = s.encrypt;
	k.signing_required = s.signing_required;
	k.signing = it->second.signing.empty() ? s.keys.signing : it->second.signing;
	if (s.lenient_keys && it->second.signing.empty())
		k.lenient_signing = s.lenient_keys->signing;
	return k;
}

void Client::drop_sessions()
{
	for (auto it = sessions.begin(); it != sessions.end();) {
		bool leaving = std::find(leaving_.begin(), leaving_.end(), it->first) != leaving_.end();
		if (!leaving && !it->second.session->ended) {
			++it;
			continue;
		}
		std::shared_ptr<Session> s = std::move(it->second.session);
		it = sessions.erase(it);
		if (session_table().detach(*s)) {
			std::lock_guard<std::mutex> held(s->work);
			s->trees.clear();
		}
	}
	leaving_.clear();
	for (auto it = bindings.begin(); it != bindings.end();)
		it = it->second.session->ended ? bindings.erase(it) : std::next(it);
}

} // namespace kolvard
