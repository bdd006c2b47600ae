// Any bytes as the client's SPNEGO tokens: negTokenInit and negTokenResp
// either throw DecodeError or give fields inside the input; a decoded
// negTokenResp encoded again decodes to the same fields.
#include <algorithm>
#include <cstdint>

#include "fuzz_check.hpp"
#include "smb/spnego.hpp"

namespace {

bool inside(smb::ByteView part, smb::ByteView whole)
{
	return part.empty() ||
	       (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	smb::ByteView in(data, size);
	try {
		smb::spnego::InitToken t = smb::spnego::decode_init(in);
		FUZZ_CHECK(!t.mech_types.empty());
		for (smb::ByteView m : t.mech_types)
			FUZZ_CHECK(inside(m, t.mech_types_der));
		FUZZ_CHECK(inside(t.mech_types_der, in));
		FUZZ_CHECK(inside(t.mech_token, in));
		FUZZ_CHECK(inside(t.mech_list_mic, in));
	} catch (const smb::DecodeError &) {
	}
	try {
		smb::spnego::RespToken t = smb::spnego::decode_resp(in);
		FUZZ_CHECK(inside(t.response_token, in));
		FUZZ_CHECK(inside(t.mech_list_mic, in));
		// Only the NTLMSSP mechanism is encoded back, so compare with it.
		bool ntlm = t.supported_mech &&
			    std::ranges::equal(*t.supported_mech, smb::spnego::ntlmssp_oid);
		smb::Bytes again = smb::spnego::encode_resp(t.neg_state, ntlm, t.response_token,
							    t.mech_list_mic);
		smb::spnego::RespToken u = smb::spnego::decode_resp(again);
		FUZZ_CHECK(u.neg_state == t.neg_state);
		FUZZ_CHECK(u.supported_mech.has_value() == ntlm);
		FUZZ_CHECK(std::ranges::equal(u.response_token, t.response_token));
		FUZZ_CHECK(std::ranges::equal(u.mech_list_mic, t.mech_list_mic));
	} catch (const smb::DecodeError &) {
	}
	return 0;
}
