// The authentication state machine on stdin and stdout, so an independent
// NTLM client (impacket, in test_auth_impacket.py) can run whole exchanges
// against it. One hex security buffer a line in; one line out per step:
//   more HEX | success USER UID GID guest|user|anonymous KEYHEX | failure REASON
//
//   smb_auth_probe CREDENTIALS [guest] [anonymous]
#include <iostream>
#include <string>

#include "hex.hpp"
#include "smb/auth.hpp"

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::cerr << "usage: smb_auth_probe CREDENTIALS [guest] [anonymous]\n";
		return 2;
	}
	smb::CredentialStore store;
	try {
		store = smb::CredentialStore::load(argv[1]);
	} catch (const smb::CredentialsError &e) {
		std::cerr << e.what() << "\n";
		return 1;
	}
	smb::AuthConfig cfg;
	for (int i = 2; i < argc; i++) {
		std::string opt = argv[i];
		cfg.allow_guest |= opt == "guest";
		cfg.allow_anonymous |= opt == "anonymous";
	}
	smb::AuthServer server(store, cfg);
	std::string line;
	while (std::getline(std::cin, line)) {
		smb::AuthResult r = server.step(smb::test::unhex(line));
		switch (r.kind) {
		case smb::AuthKind::more_processing:
			std::cout << "more " << smb::test::hex(r.out_token) << "\n";
			break;
		case smb::AuthKind::success:
			std::cout << "success " << (r.user.empty() ? "-" : r.user) << " " << r.uid << " "
				  << r.gid << " "
				  << (r.is_guest ? "guest" : r.is_anonymous ? "anonymous" : "user") << " "
				  << (r.session_key.empty() ? "-" : smb::test::hex(r.session_key)) << " "
				  << (r.out_token.empty() ? "-" : smb::test::hex(r.out_token)) << "\n";
			break;
		case smb::AuthKind::failure:
			std::cout << "failure " << r.reason << "\n";
			break;
		}
		std::cout.flush();
	}
	return 0;
}
