// SESSION_SETUP and LOGOFF: authentication through smb::AuthServer, the
// session's keys, and whether it signs and encrypts.
#include <grp.h>
#include <pwd.h>

#include <kolvar/debug.h>

#include <smb/codec_header.hpp>
#include <smb/codec_negotiate.hpp>
#include <smb/codec_session.hpp>

#include "handlers.hpp"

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

} // namespace

Reply handle_session_setup(Client &c, Request &r)
{
	auto req = smb::decode_session_setup(r.message);
	if (req.flags & smb::kSetupBinding)
		return status_reply(NT_STATUS_REQUEST_NOT_ACCEPTED); // one channel per session

	Session *s;
	if (r.h.session_id == 0) {
		if (c.sessions.size() >= c.options().max_sessions)
			return status_reply(NT_STATUS_INSUFFICIENT_RESOURCES);
		auto fresh = std::make_unique<Session>();
		fresh->id = c.ids.next();
		fresh->preauth = c.preauth;
		fresh->preauth_lenient = {};
		s = fresh.get();
		c.sessions[s->id] = std::move(fresh);
	} else {
		auto it = c.sessions.find(r.h.session_id);
		if (it == c.sessions.end())
			return status_reply(NT_STATUS_USER_SESSION_DELETED);
		s = it->second.get();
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
			c.sessions.erase(s->id);
		return status_reply(NT_STATUS_LOGON_FAILURE);
	}

	const ServerOptions &o = c.options();
	bool wants_encrypt = o.encrypt == Encrypt::required ||
			     (o.encrypt == Encrypt::desired && c.cipher != crypto::Cipher::none);
	if ((res.is_guest || res.is_anonymous) &&
	    (o.signing_required || o.encrypt == Encrypt::required)) {
		// A guest has no key to sign or encrypt with.
		DBG_NOTICE("guest logon refused: signing or encryption is required\n");
		c.sessions.erase(s->id);
		return status_reply(NT_STATUS_LOGON_FAILURE);
	}
	if (o.encrypt == Encrypt::required && c.cipher == crypto::Cipher::none) {
		DBG_NOTICE("logon of \"%s\" refused: encryption is required and the client offers none\n",
			   res.user.c_str());
		c.sessions.erase(s->id);
		return status_reply(NT_STATUS_ACCESS_DENIED);
	}
	s->valid = true;
	s->user = res.user;
	s->guest = res.is_guest;
	s->anonymous = res.is_anonymous;
	s->who = identity_of(res.uid, res.gid);
	uint16_t flags = 0;
	if (s->guest || s->anonymous) {
		flags |= s->guest ? smb::kSessionFlagGuest : smb::kSessionFlagNull;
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
	Reply reply;
	reply.body = smb::encode_empty();
	return reply; // the client drops the session after the signed reply
}

} // namespace kolvard
