// SESSION_SETUP and LOGOFF: authentication through smb::AuthServer, the
// session's keys, and whether it signs and encrypts; the binding of a
// further channel to a session of another connection.
#include <grp.h>
#include <pwd.h>

#include <kolvar/debug.h>

#include <smb/codec_header.hpp>
#include <smb/codec_negotiate.hpp>
#include <smb/codec_session.hpp>

#include "handlers.hpp"
#include "session_table.hpp"

namespace kolvard {
namespace {

namespace crypto = smb::crypto;

// The identity a session's user acts as: the uid and gid the credentials
// file gives, with the groups the system database lists for that uid.
kolvar::Identity identity_of(uint32_t uid, uint32_t gid)
{
	kolvar::Identity who {uid, gid, {gid}};
	std::vector<char> buf(16384);
	passwd pw;
	passwd *found = nullptr;
	if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
		int n = 64;
		std::vector<gid_t> groups(static_cast<size_t>(n));
		if (getgrouplist(pw.pw_name, gid, groups.data(), &n) >= 0) {
			groups.resize(static_cast<size_t>(n));
			who.groups = groups;
		}
	}
	return who;
}

std::optional<std::pair<uint32_t, uint32_t>> guest_ids(const std::string &account)
{
	std::vector<char> buf(16384);
	passwd pw;
	passwd *found = nullptr;
	if (getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
		return std::make_pair(pw.pw_uid, pw.pw_gid);
	return std::nullopt;
}

smb::AuthConfig auth_config(const ServerOptions &o)
{
	smb::AuthConfig cfg;
	cfg.netbios_name = o.netbios_name;
	cfg.netbios_domain = o.workgroup;
	cfg.allow_guest = o.map_to_guest;
	if (auto ids = guest_ids(o.guest_account)) {
		cfg.guest_uid = ids->first;
		cfg.guest_gid = ids->second;
	}
	return cfg;
}

// Whether session s may take this connection as a further channel, before
// any authentication: the refusal's status, or OK.
NTSTATUS may_bind(const Client &c, Session &s)
{
	if (s.dialect != c.dialect)
		return NT_STATUS_INVALID_PARAMETER;
	// Another client's session is not this client's to name.
	if (s.client_guid != c.client_guid)
		return NT_STATUS_USER_SESSION_DELETED;
	// The channel must sign and seal as the session's first one does.
	if (s.signing_alg != c.signing_alg || s.cipher != c.cipher)
		return NT_STATUS_INVALID_PARAMETER;
	std::lock_guard<std::mutex> held(s.state);
	if (!s.valid)
		return NT_STATUS_REQUEST_NOT_ACCEPTED;
	if (s.guest || s.anonymous || s.keys.signing.empty())
		return NT_STATUS_NOT_SUPPORTED;
	return NT_STATUS_OK;
}

// One leg of a channel binding: SESSION_SETUP with the binding flag, naming
// a session of another connection. Each leg is signed with the session's
// signing key; the same user authenticates afresh, and the channel's
// signing key comes from that authentication's key (for 3.1.1 with the hash
// of this binding's own exchange). A refusal touches nothing of the session.
Reply bind_channel(Client &c, Request &r, const smb::SessionSetupRequest &req)
{
	const uint64_t id = r.h.session_id;
	if (!c.options().multi_channel || c.dialect < smb::kDialect300 || id == 0)
		return status_reply(NT_STATUS_REQUEST_NOT_ACCEPTED);
	if (c.sessions.count(id) != 0)
		return status_reply(NT_STATUS_REQUEST_NOT_ACCEPTED); // already a channel of it
	auto pending = c.bindings.find(id);
	std::shared_ptr<Session> s;
	if (pending != c.bindings.end()) {
		s = pending->second.session;
	} else {
		s = session_table().find(id);
		if (s == nullptr)
			return status_reply(NT_STATUS_USER_SESSION_DELETED);
		if (NTSTATUS refusal = may_bind(c, *s); refusal != NT_STATUS_OK)
			return status_reply(refusal);
		if (c.sessions.size() + c.bindings.size() >= c.options().max_sessions)
			return status_reply(NT_STATUS_INSUFFICIENT_RESOURCES);
	}
	auto refuse = [&](NTSTATUS status) {
		c.bindings.erase(id);
		return status_reply(status);
	};
	if (s->ended)
		return refuse(NT_STATUS_USER_SESSION_DELETED);
	if (!(r.h.flags & smb::kFlagSigned))
		return refuse(NT_STATUS_INVALID_PARAMETER);
	smb::Bytes key;
	{
		std::lock_guard<std::mutex> held(s->state);
		key = s->keys.signing;
	}
	if (!crypto::verify(s->signing_alg, key, r.message)) {
		DBG_NOTICE("refusing to bind session %llu: bad signature\n", static_cast<unsigned long long>(id));
		return refuse(NT_STATUS_ACCESS_DENIED);
	}
	if (pending == c.bindings.end()) {
		PendingBinding fresh;
		fresh.session = s;
		fresh.auth = std::make_unique<smb::AuthServer>(*c.context().store, auth_config(c.options()));
		fresh.preauth = c.preauth;
		pending = c.bindings.emplace(id, std::move(fresh)).first;
	}
	PendingBinding &b = pending->second;
	if (c.dialect == smb::kDialect311)
		crypto::preauth_update(b.preauth, r.message);

	smb::AuthResult res = b.auth->step(req.security_buffer);
	Reply reply;
	reply.session_id = id;
	if (res.kind == smb::AuthKind::more_processing) {
		reply.status = NT_STATUS_MORE_PROCESSING_REQUIRED;
		reply.body = smb::encode_session_setup(0, res.out_token);
		return reply;
	}
	if (res.kind == smb::AuthKind::failure) {
		DBG_NOTICE("binding refused for \"%s\": %s\n", res.user.c_str(), res.reason.c_str());
		return refuse(NT_STATUS_LOGON_FAILURE);
	}
	// The user of the session, and no other, may add a channel to it.
	bool same_user;
	{
		std::lock_guard<std::mutex> held(s->state);
		same_user = res.user == s->user && res.uid == s->who.uid;
	}
	if (res.is_guest || res.is_anonymous || res.session_key.empty() || !same_user) {
		DBG_NOTICE("binding refused: \"%s\" is not the user of session %llu\n", res.user.c_str(),
			   static_cast<unsigned long long>(id));
		return refuse(NT_STATUS_ACCESS_DENIED);
	}
	smb::Bytes signing = crypto::derive_keys(c.dialect, res.session_key, b.preauth, c.cipher).signing;
	if (!session_table().attach(*s))
		return refuse(s->ended ? NT_STATUS_USER_SESSION_DELETED : NT_STATUS_INSUFFICIENT_RESOURCES);
	c.sessions[id] = ChannelSession {s, std::move(signing)};
	c.bindings.erase(id);
	bool encrypt;
	{
		std::lock_guard<std::mutex> held(s->state);
		encrypt = s->encrypt;
	}
	DBG_NOTICE("session %llu for \"%s\": a further channel\n", static_cast<unsigned long long>(id),
		   res.user.c_str());
	reply.body = smb::encode_session_setup(encrypt ? smb::kSessionFlagEncrypt : 0, res.out_token);
	return reply;
}

} // namespace

Reply handle_session_setup(Client &c, Request &r)
{
	auto req = smb::decode_session_setup(r.message);
	if (req.flags & smb::kSetupBinding)
		return bind_channel(c, r, req);

	Session *s;
	if (r.h.session_id == 0) {
		if (c.sessions.size() + c.bindings.size() >= c.options().max_sessions)
			return status_reply(NT_STATUS_INSUFFICIENT_RESOURCES);
		auto fresh = session_table().create();
		fresh->dialect = c.dialect;
		fresh->client_guid = c.client_guid;
		fresh->cipher = c.cipher;
		fresh->signing_alg = c.signing_alg;
		fresh->preauth = c.preauth;
		fresh->preauth_lenient = {};
		s = fresh.get();
		c.sessions[s->id] = ChannelSession {std::move(fresh), {}};
	} else {
		// Held under its work lock by the caller.
		s = c.find_session(r.h.session_id);
		if (s == nullptr || s->ended)
			return status_reply(NT_STATUS_USER_SESSION_DELETED);
		if (s->valid && !s->auth) {
			s->preauth = c.preauth; // re-authentication starts a fresh exchange
			s->preauth_lenient = {};
		}
	}
	if (!s->auth)
		s->auth = std::make_unique<smb::AuthServer>(*c.context().store, auth_config(c.options()));
	if (c.dialect == smb::kDialect311) {
		crypto::preauth_update(s->preauth, r.message);
		crypto::preauth_update(s->preauth_lenient, r.message);
	}

	smb::AuthResult res = s->auth->step(req.security_buffer);
	Reply reply;
	reply.session_id = s->id;
	if (res.kind == smb::AuthKind::more_processing) {
		reply.status = NT_STATUS_MORE_PROCESSING_REQUIRED;
		reply.body = smb::encode_session_setup(0, res.out_token);
		return reply;
	}
	s->auth.reset();
	if (res.kind == smb::AuthKind::failure) {
		DBG_NOTICE("logon refused for \"%s\": %s\n", res.user.c_str(), res.reason.c_str());
		if (!s->valid)
			c.leave_session(s->id);
		return status_reply(NT_STATUS_LOGON_FAILURE);
	}

	const ServerOptions &o = c.options();
	bool wants_encrypt = o.encrypt == Encrypt::required ||
			     (o.encrypt == Encrypt::desired && c.cipher != crypto::Cipher::none);
	if ((res.is_guest || res.is_anonymous) &&
	    (o.signing_required || o.encrypt == Encrypt::required)) {
		// A guest has no key to sign or encrypt with.
		DBG_NOTICE("guest logon refused: signing or encryption is required\n");
		c.leave_session(s->id);
		return status_reply(NT_STATUS_LOGON_FAILURE);
	}
	if (o.encrypt == Encrypt::required && c.cipher == crypto::Cipher::none) {
		DBG_NOTICE("logon of \"%s\" refused: encryption is required and the client offers none\n",
			   res.user.c_str());
		c.leave_session(s->id);
		return status_reply(NT_STATUS_ACCESS_DENIED);
	}
	if (s->valid && (res.user != s->user || res.uid != s->who.uid || res.is_guest != s->guest ||
			 res.is_anonymous != s->anonymous)) {
		// A session's trees act as the user who connected them: a session
		// changes hands by a new logon, never by re-authentication.
		DBG_NOTICE("re-authentication of session %llu as \"%s\" refused: it is \"%s\"'s\n",
			   static_cast<unsigned long long>(s->id), res.user.c_str(), s->user.c_str());
		return status_reply(NT_STATUS_ACCESS_DENIED);
	}
	std::lock_guard<std::mutex> held(s->state);
	const bool was_valid = s->valid;
	s->valid = true;
	s->user = res.user;
	s->guest = res.is_guest;
	s->anonymous = res.is_anonymous;
	s->who = identity_of(res.uid, res.gid);
	uint16_t flags = 0;
	if (s->guest || s->anonymous) {
		flags |= s->guest ? smb::kSessionFlagGuest : smb::kSessionFlagNull;
	} else if (was_valid && (!c.sessions[s->id].signing.empty() || session_table().channels(*s) > 1)) {
		// Re-authentication of a session with further channels: its keys
		// stay those the other channels use.
		if (s->encrypt)
			flags |= smb::kSessionFlagEncrypt;
	} else {
		s->keys = crypto::derive_keys(c.dialect, res.session_key, s->preauth, c.cipher);
		if (c.dialect == smb::kDialect311 && o.lenient_preauth)
			s->lenient_keys = crypto::derive_keys(c.dialect, res.session_key, s->preauth_lenient, c.cipher);
		s->signing_required = o.signing_required || (c.client_security_mode & smb::kSigningRequired);
		s->encrypt = wants_encrypt && c.cipher != crypto::Cipher::none;
		if (s->encrypt)
			flags |= smb::kSessionFlagEncrypt;
	}
	DBG_NOTICE("session %llu for \"%s\"%s%s%s\n", static_cast<unsigned long long>(s->id), s->user.c_str(),
		   s->guest ? ", guest" : "", s->signing_required ? ", signing" : "", s->encrypt ? ", encrypted" : "");
	reply.body = smb::encode_session_setup(flags, res.out_token);
	return reply;
}

Reply handle_logoff(Client &c, Request &r)
{
	smb::decode_empty(r.message);
	r.session->trees.clear();
	session_table().end(*r.session); // on every channel; each lets it go
	Reply reply;
	reply.body = smb::encode_empty();
	return reply; // the client drops the session after the signed reply
}

} // namespace kolvard
