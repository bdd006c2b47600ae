// Authentication of one SESSION_SETUP exchange: SPNEGO around NTLMSSP
// (raw NTLMSSP is accepted too), NTLMv2 only. The client's first token
// (NEGOTIATE) gets the CHALLENGE back with MORE_PROCESSING; its second
// (AUTHENTICATE) is verified against the credentials store and gives
// success with the session key, or failure. LM and NTLMv1 responses,
// anonymous logons (unless allowed) and guest logons (unless allowed) fail.
// Nothing here logs; `reason` says why a logon failed, without secrets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "credentials.hpp"
#include "wire.hpp"

namespace smb {

struct AuthConfig {
	std::string netbios_name = "KOLVARD";  // the server, as in the target info
	std::string netbios_domain = "WORKGROUP";
	std::string dns_name = "localhost";
	std::string dns_domain = "localdomain";
	// A logon with an empty user name and empty responses.
	bool allow_anonymous = false;
	// Users not in the store (and a client asking for guest) become the
	// guest, acting as guest_uid/guest_gid, with no session key.
	bool allow_guest = false;
	uint32_t guest_uid = 65534;
	uint32_t guest_gid = 65534;
};

enum class AuthKind { more_processing, success, failure };

struct AuthResult {
	AuthKind kind = AuthKind::failure;
	Bytes out_token;        // the security buffer of the reply (may be empty)
	std::string user;       // the logged-on name as the store spells it
	std::string domain;     // as the client sent it
	uint32_t uid = 0;
	uint32_t gid = 0;
	bool is_guest = false;
	bool is_anonymous = false;
	Bytes session_key;      // 16 bytes after success, empty for guest/anonymous
	std::string reason;     // for failure: "unknown user", "wrong password", ...
};

class AuthServer {
public:
	// store must outlive the AuthServer.
	AuthServer(const CredentialStore &store, AuthConfig config);
	~AuthServer();
	AuthServer(const AuthServer &) = delete;
	AuthServer &operator=(const AuthServer &) = delete;

	// Take the client's security buffer; once a result is success or
	// failure, a further step fails. Never throws for bad input.
	AuthResult step(ByteView security_buffer);

private:
	struct State;
	std::unique_ptr<State> state_;
};

// The SPNEGO negTokenInit2 the NEGOTIATE response carries (mechanism NTLMSSP).
Bytes negotiate_token();

} // namespace smb
