// Any bytes as the NTLMSSP messages of a session setup: decoded on their
// own, then given to the authentication state machine as the client's
// first token and as its AUTHENTICATE after a real NEGOTIATE. The first
// byte chooses whether guest and anonymous logons are allowed. Whatever
// the input, decoded fields lie inside it, and a logon succeeds only as the
// guest or anonymously where allowed (a user's proof cannot be guessed).
#include <cstdint>

#include "fuzz_check.hpp"
#include "smb/auth.hpp"
#include "smb/ntlm.hpp"

namespace {

bool inside(smb::ByteView part, smb::ByteView whole)
{
	return part.empty() ||
	       (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

const smb::CredentialStore &store()
{
	static const smb::CredentialStore s = [] {
		smb::CredentialStore c;
		c.put({"alice", 1000, 1000, smb::nt_hash_of_password("secret")});
		return c;
	}();
	return s;
}

void check_result(const smb::AuthResult &r, const smb::AuthConfig &cfg)
{
	if (r.kind != smb::AuthKind::success)
		return;
	FUZZ_CHECK((r.is_guest && cfg.allow_guest) || (r.is_anonymous && cfg.allow_anonymous));
	FUZZ_CHECK(r.session_key.empty());
}

// A NEGOTIATE with the usual flags, raw.
const uint8_t negotiate[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0,
			     0x97, 0x82, 0x08, 0xe2, 0, 0, 0, 0, 0, 0, 0, 0,
			     0, 0, 0, 0, 0, 0, 0, 0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	smb::AuthConfig cfg;
	cfg.allow_guest = data[0] & 1;
	cfg.allow_anonymous = data[0] & 2;
	smb::ByteView in(data + 1, size - 1);

	try {
		smb::ntlm::Authenticate a = smb::ntlm::decode_authenticate(in);
		for (smb::ByteView f : {a.lm_response, a.nt_response, a.encrypted_session_key})
			FUZZ_CHECK(inside(f, in));
		if (a.mic_offset)
			FUZZ_CHECK(*a.mic_offset + 16 <= in.size());
		if (auto v2 = smb::ntlm::split_v2_response(a.nt_response)) {
			FUZZ_CHECK(inside(v2->pairs, a.nt_response));
			(void)smb::ntlm::find_av(v2->pairs, smb::ntlm::av_flags);
		}
	} catch (const smb::DecodeError &) {
	}
	try {
		(void)smb::ntlm::decode_negotiate(in);
	} catch (const smb::DecodeError &) {
	}

	{
		smb::AuthServer first(store(), cfg);
		smb::AuthResult r = first.step(in);
		FUZZ_CHECK(r.kind != smb::AuthKind::success);
	}
	smb::AuthServer server(store(), cfg);
	smb::AuthResult r = server.step(smb::ByteView(negotiate, sizeof negotiate));
	FUZZ_CHECK(r.kind == smb::AuthKind::more_processing);
	check_result(server.step(in), cfg);
	return 0;
}
