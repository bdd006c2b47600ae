// kolvard's options, read from the configuration's [global] section and
// each share's section. Every limit is a named option with its default
// here, so an administrator finds them in one place (README lists them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kolvard {

enum class Encrypt { off, desired, required };

struct ServerOptions {
	std::string listen = "127.0.0.1";       // "smb listen"
	uint16_t port = 445;                   // "smb port"
	std::string credentials_file;          // "smb credentials file"
	bool signing_required = false;         // "server signing = mandatory"
	Encrypt encrypt = Encrypt::off;        // "smb encrypt" in [global]
	bool map_to_guest = false;             // "map to guest = bad user"
	std::string guest_account = "nobody";  // "guest account"
	std::string netbios_name = "KOLVARD";  // "netbios name"
	std::string workgroup = "WORKGROUP";   // "workgroup"
	// "server multi channel support": SMB 3 clients may bind further
	// connections to a session (and learn the interfaces to use). On by
	// default, as clients only use it when they see the capability.
	bool multi_channel = true;
	// Limits.
	unsigned max_connections = 1024;       // "max connections": more are closed at once
	unsigned max_credits = 512;            // "smb max credits": outstanding per connection
	uint32_t max_io = 8u << 20;            // "smb max io size": read/write/transact size offered
	unsigned idle_seconds = 900;           // "smb idle timeout": a silent connection is closed
	unsigned max_sessions = 64;            // "smb max sessions": per connection, bound ones included
	unsigned max_opens = 4096;             // "smb max open files": per session
	// "smb311 lenient preauth": also accept 3.1.1 clients whose session keys
	// leave NEGOTIATE out of the preauthentication hash (python3-impacket
	// 0.10 does). Off by default: it gives up 3.1.1's protection of the
	// negotiation for those clients.
	bool lenient_preauth = false;
};

// The largest message the daemon reads: one maximal read/write plus room
// for headers and a compound's small requests.
inline uint32_t max_message(const ServerOptions &o) { return o.max_io + 64 * 1024; }

// The [global] options of the loaded configuration. Throws kolvar::Error
// for a value that does not parse.
ServerOptions load_server_options();

struct ShareOptions {
	int snum = -1;
	std::string name;
	bool read_only = true;                 // "read only" (default yes)
	std::vector<std::string> valid_users;  // "valid users": empty means everyone
	bool guest_ok = false;                 // "guest ok"
	Encrypt encrypt = Encrypt::off;        // "smb encrypt"
};

// The share's options, or nullopt-like snum -1 when no such share.
ShareOptions load_share_options(const std::string &share);

// Whether user may connect to the share by its "valid users" list
// (ASCII case ignored).
bool user_allowed(const ShareOptions &share, const std::string &user);

} // namespace kolvard
