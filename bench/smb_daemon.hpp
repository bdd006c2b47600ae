// kolvard for the SMB benchmarks: started on 127.0.0.1 and a free port from
// a throwaway configuration and credentials file (one user, acting as the
// invoking one), stopped and cleaned up with the object.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "smb_client.hpp"

namespace bench {

// A TCP socket bound to a free loopback port, and its address.
int bound_socket(sockaddr_in &sa);

class Kolvard {
public:
	// A private directory under /dev/shm for the configuration (and what
	// the caller puts beside it); the daemon is not running yet.
	Kolvard();
	~Kolvard();
	Kolvard(const Kolvard &) = delete;
	Kolvard &operator=(const Kolvard &) = delete;

	// Start the daemon serving share_sections ("[name]\npath = …\n…") and
	// wait until it answers a NEGOTIATE.
	void start(const std::string &share_sections, unsigned max_connections = 100);

	const std::filesystem::path &dir() const { return dir_; }
	smbclient::SmbLogon logon(bool sign, smb::crypto::Cipher cipher) const;
	// The daemon's resident memory.
	long rss_kib() const;

private:
	std::filesystem::path dir_;
	uint16_t port_ = 0;
	pid_t pid_ = -1;
};

} // namespace bench
