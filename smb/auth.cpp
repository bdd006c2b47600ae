// The session-setup state machine. SPNEGO, when the client uses it, is
// unwrapped on the way in and put back on the way out; in between is
// NTLMSSP: NEGOTIATE -> CHALLENGE, AUTHENTICATE -> verdict.
#include "auth.hpp"

#include <algorithm>
#include <chrono>

#include "crypto.hpp"
#include "ntlm.hpp"
#include "spnego.hpp"

namespace smb {

namespace {

// Runs a logon one token at a time: step strips any SPNEGO framing, passes the inner message to
// the handler the current stage allows, and wraps the answer again. State keeps what later
// messages are checked against: the raw NEGOTIATE and CHALLENGE bytes, the random challenge and
// the client's mechanism list. Once the stage is done every further step fails, so one AuthServer
// yields at most one verdict.
enum class Stage { negotiate, authenticate, done };

constexpr uint64_t filetime_unix_epoch = 116444736000000000ULL; // 1601 to 1970 in 100 ns

uint64_t filetime_now()
{
	using namespace std::chrono;
	auto t = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
	// One second after the Unix epoch is 1000000000 / 100 = 10000000 ticks, giving
	// 116444736010000000.
	return filetime_unix_epoch + static_cast<uint64_t>(t / 100);
}

AuthResult failure(std::string reason)
{
	AuthResult r;
	r.kind = AuthKind::failure;
	r.reason = std::move(reason);
	return r;
}

bool is_ntlmssp_mech(ByteView oid)
{
	return std::ranges::equal(oid, spnego::ntlmssp_oid);
}

} // namespace

struct AuthServer::State {
	// Held by reference, so the store must outlive the AuthServer.
	const CredentialStore &store;
	AuthConfig config;
	Stage stage = Stage::negotiate;
	// Set by the first negTokenInit and not cleared: from then on replies are wrapped and raw
	// NTLMSSP is refused.
	bool spnego = false;
	Bytes mech_types_der;   // the client's list, for the mechListMIC
	Bytes negotiate_msg;    // kept for the MIC
	Bytes challenge_msg;
	std::array<uint8_t, 8> server_challenge{};

	State(const CredentialStore &s, AuthConfig c) : store(s), config(std::move(c)) {}

	AuthResult on_negotiate(ByteView msg);
	AuthResult on_authenticate(ByteView msg, ByteView mech_list_mic);
	AuthResult verdict(const ntlm::Authenticate &a, ByteView msg, ByteView mech_list_mic);
	AuthResult wrap(AuthResult r, bool first_reply);

	// A logon acting as the guest account, without a session key.
	AuthResult as_guest() const
	{
		AuthResult r;
		r.kind = AuthKind::success;
		r.uid = config.guest_uid;
		r.gid = config.guest_gid;
		return r;
	}
};

// Reads out_token by kind: an NTLMSSP message while the exchange goes on, the server's MIC on
// success. A failure leaves without any token, and a raw exchange passes through unframed.
AuthResult AuthServer::State::wrap(AuthResult r, bool first_reply)
{
	if (!spnego || r.kind == AuthKind::failure) {
		if (r.kind == AuthKind::failure)
			r.out_token.clear();
		return r;
	}
	auto state = r.kind == AuthKind::success ? spnego::NegState::accept_completed
						 : spnego::NegState::accept_incomplete;
	Bytes mic;
	if (r.kind == AuthKind::success)
		mic.swap(r.out_token); // on success out_token held the server's mechListMIC
	r.out_token = spnego::encode_resp(state, first_reply, r.out_token, mic);
	return r;
}

AuthResult AuthServer::State::on_negotiate(ByteView msg)
{
	ntlm::Negotiate n = ntlm::decode_negotiate(msg);
	// Kept byte for byte as received, because the client computes its MIC over these exact bytes.
	negotiate_msg.assign(msg.begin(), msg.end());
	crypto::random_bytes(server_challenge);
	uint32_t flags = ntlm::challenge_flags(n.flags);
	ntlm::TargetNames names{config.netbios_name, config.netbios_domain, config.dns_name,
				config.dns_domain};
	Bytes info = ntlm::encode_target_info(names, filetime_now());
	challenge_msg = ntlm::encode_challenge(flags, server_challenge, config.netbios_domain, info);
	stage = Stage::authenticate;
	AuthResult r;
	r.kind = AuthKind::more_processing;
	r.out_token = challenge_msg;
	return r;
}

AuthResult AuthServer::State::on_authenticate(ByteView msg, ByteView mech_list_mic)
{
	ntlm::Authenticate a = ntlm::decode_authenticate(msg);
	// Set before the verdict, so each challenge allows one attempt; another password needs a new
	// exchange.
	stage = Stage::done;
	return verdict(a, msg, mech_list_mic);
}

AuthResult AuthServer::State::verdict(const ntlm::Authenticate &a, ByteView msg,
				      ByteView mech_list_mic)
{
	// Anonymous: no user and no NT response (the LM response is empty or one zero byte).
	if (a.user.empty() && a.nt_response.empty() &&
	    (a.lm_response.empty() || (a.lm_response.size() == 1 && a.lm_response[0] == 0))) {
		if (!config.allow_anonymous)
			return failure("anonymous logon refused");
		AuthResult r = as_guest();
		r.is_anonymous = true;
		return r;
	}
	// Tested before the user lookup, so an unknown user needs a v2 response too, even where guests
	// are allowed.
	auto v2 = ntlm::split_v2_response(a.nt_response);
	if (!v2)
		return failure("LM or NTLMv1 response refused");

	const Credential *user = store.find(a.user);
	if (user == nullptr) {
		if (!config.allow_guest)
			return failure("unknown user");
		// No proof is checked here, so user and domain are merely what the client claimed. A known
		// user with a wrong password fails below and does not become a guest.
		AuthResult r = as_guest();
		r.is_guest = true;
		r.user = a.user;
		r.domain = a.domain;
		return r;
	}

	// Uses the names as the client sent them, since its own key was derived from them; the store's
	// spelling goes only into the result.
	auto key = ntlm::ntowf_v2(user->nt_hash, a.user, a.domain);
	auto proof = ntlm::nt_proof(key, server_challenge, v2->blob);
	if (!crypto::equal_secret(proof, v2->proof))
		return failure("wrong password");

	auto base = crypto::hmac_md5(key, proof);
	Bytes exported(base.begin(), base.end());
	const bool key_exch = a.flags & ntlm::negotiate_key_exch;
	// With key exchange the client picks the session key and sends it encrypted under base;
	// otherwise base itself is the session key.
	if (key_exch) {
		if (a.encrypted_session_key.size() != 16)
			return failure("key exchange without a 16-byte session key");
		exported = crypto::rc4(base, a.encrypted_session_key);
	}

	// The MIC, when the client says it sent one, binds all three messages.
	auto flags_av = ntlm::find_av(v2->pairs, ntlm::av_flags);
	// The size is tested first so that load32 has its four bytes.
	if (flags_av && flags_av->size() == 4 && (load32(flags_av->data()) & ntlm::av_flag_mic_present)) {
		if (!a.mic_offset)
			return failure("MIC announced but missing");
		Bytes all = negotiate_msg;
		all.insert(all.end(), challenge_msg.begin(), challenge_msg.end());
		// mic_offset counts from the start of msg. With 40 bytes of NEGOTIATE, 200 of CHALLENGE
		// and an offset of 72, the MIC occupies bytes 312 to 327 of all.
		size_t at = all.size() + *a.mic_offset;
		all.insert(all.end(), msg.begin(), msg.end());
		Bytes mic(all.begin() + at, all.begin() + at + 16);
		// The client computed the MIC with this field zeroed, so it is copied out first and then
		// cleared.
		std::fill(all.begin() + at, all.begin() + at + 16, 0);
		if (!crypto::equal_secret(crypto::hmac_md5(exported, all), mic))
			return failure("MIC mismatch");
	}

	AuthResult r;
	// Both directions cover the same mechanism list at sequence number 0, but with separate keys.
	// Without a client MIC out_token stays empty, and the final reply carries none.
	if (!mech_list_mic.empty()) {
		auto keys = ntlm::signing_keys(exported, a.flags);
		Bytes want = ntlm::mac(keys.sign_client, keys.seal_client, key_exch, 0, mech_types_der);
		if (!crypto::equal_secret(want, mech_list_mic))
			return failure("mechListMIC mismatch");
		r.out_token = ntlm::mac(keys.sign_server, keys.seal_server, key_exch, 0, mech_types_der);
	}
	r.kind = AuthKind::success;
	r.user = user->name;
	r.domain = a.domain;
	r.uid = user->uid;
	r.gid = user->gid;
	r.session_key = std::move(exported);
	return r;
}

AuthServer::AuthServer(const CredentialStore &store, AuthConfig config)
    : state_(std::make_unique<State>(store, std::move(config)))
{
}

// Defined here because unique_ptr needs the complete State to delete it.
AuthServer::~AuthServer() = default;

AuthResult AuthServer::step(ByteView buf)
{
	State &s = *state_;
	if (s.stage == Stage::done)
		return failure("authentication already finished");
	try {
		ByteView ntlm_msg = buf;
		ByteView mech_list_mic;
		bool first_reply = false;
		if (s.stage == Stage::negotiate && spnego::is_init(buf)) {
			spnego::InitToken t = spnego::decode_init(buf);
			s.spnego = true;
			// Copied because the MIC over the list is checked in a later call, on another buffer.
			s.mech_types_der.assign(t.mech_types_der.begin(), t.mech_types_der.end());
			first_reply = true;
			// An optimistic token of another mechanism is dropped; the
			// reply names NTLMSSP and the client starts it afresh.
			bool offered = std::ranges::any_of(t.mech_types, is_ntlmssp_mech);
			if (!offered)
				return s.wrap(failure("client offers no NTLMSSP"), false);
			// The first entry exists, as any_of found a match. If the client lists Kerberos first
			// and NTLMSSP second, the reply has an empty token and the stage stays negotiate, so
			// NEGOTIATE arrives in a negTokenResp.
			if (!is_ntlmssp_mech(t.mech_types[0]) || t.mech_token.empty()) {
				AuthResult r;
				r.kind = AuthKind::more_processing;
				return s.wrap(std::move(r), true);
			}
			ntlm_msg = t.mech_token;
		} else if (spnego::is_resp(buf)) {
			if (s.stage == Stage::negotiate && !s.spnego)
				return failure("negTokenResp before negTokenInit");
			spnego::RespToken t = spnego::decode_resp(buf);
			if (t.neg_state == spnego::NegState::reject)
				return s.stage = Stage::done, failure("client rejected the exchange");
			ntlm_msg = t.response_token;
			mech_list_mic = t.mech_list_mic;
		} else if (s.spnego) {
			// The comma operator closes the exchange before the failure is built and returned.
			return s.stage = Stage::done, failure("raw NTLMSSP inside a SPNEGO exchange");
		}

		uint32_t type = ntlm::message_type(ntlm_msg);
		AuthResult r;
		if (s.stage == Stage::negotiate && type == ntlm::message_negotiate)
			r = s.on_negotiate(ntlm_msg);
		else if (s.stage == Stage::authenticate && type == ntlm::message_authenticate)
			r = s.on_authenticate(ntlm_msg, mech_list_mic);
		else
			r = failure("NTLMSSP message out of order");
		// Read now, because r is moved into wrap below.
		const bool more = r.kind == AuthKind::more_processing;
		if (!more)
			s.stage = Stage::done;
		// Success cannot come from a first token, so the flag is true with the CHALLENGE and false
		// with the final acceptance.
		return s.wrap(std::move(r), first_reply || more);
	} catch (const DecodeError &) {
		// Ends the exchange, so a token that failed halfway cannot be followed by another on
		// partly updated state.
		s.stage = Stage::done;
		return failure("malformed security token");
	}
}

Bytes negotiate_token()
{
	return spnego::encode_init2();
}

} // namespace smb
