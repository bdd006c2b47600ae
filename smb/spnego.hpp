// SPNEGO tokens in DER, as far as NTLMSSP inside SMB needs them: the
// client's negTokenInit and negTokenResp decoded (each length checked
// against its parent, nesting bounded by the structure), the server's
// negTokenInit2 and negTokenResp encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "wire.hpp"

namespace smb::spnego {

// The NTLMSSP mechanism, 1.3.6.1.4.1.311.2.2.10, as DER content bytes.
extern const Bytes ntlmssp_oid;

enum class NegState : uint8_t { accept_completed = 0, accept_incomplete = 1, reject = 2, request_mic = 3 };

struct InitToken {
	std::vector<ByteView> mech_types; // each OID's content bytes
	ByteView mech_types_der;          // the whole SEQUENCE OF, for the mechListMIC
	ByteView mech_token;              // empty when absent
	ByteView mech_list_mic;
};

struct RespToken {
	std::optional<NegState> neg_state;
	std::optional<ByteView> supported_mech;
	ByteView response_token;
	ByteView mech_list_mic;
};

// Whether buf is a negTokenInit (application tag 0x60) or a negTokenResp (0xa1).
bool is_init(ByteView buf);
bool is_resp(ByteView buf);

// Views point into buf; DecodeError on anything malformed.
InitToken decode_init(ByteView buf);
RespToken decode_resp(ByteView buf);

// The server's first token: negTokenInit2 naming NTLMSSP.
Bytes encode_init2();

Bytes encode_resp(std::optional<NegState> state, bool with_mech, ByteView response_token,
		  ByteView mech_list_mic);

} // namespace smb::spnego
