// kolvard -s CONFIG [--foreground]: serve the configuration's shares over
// SMB2/3 (see README for the options).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <kolvar/debug.h>
#include <kolvar/error.hpp>

#include <smb/credentials.hpp>
#include <smb/crypto.hpp>

#include "server.hpp"

namespace {

int usage()
{
	std::fprintf(stderr, "usage: kolvard -s CONFIG [--foreground]\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	std::string config;
	bool foreground = false;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if ((a == "-s" || a == "--config") && i + 1 < argc)
			config = argv[++i];
		else if (a == "--foreground" || a == "-F")
			foreground = true;
		else if (a == "-h" || a == "--help")
			return usage(), 0;
		else
			return usage();
	}
	if (config.empty())
		return usage();

	// Signals go to the main thread's signalfd only; a closed peer is an error, not a signal.
	sigset_t sigs;
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGTERM);
	sigaddset(&sigs, SIGINT);
	sigaddset(&sigs, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
	signal(SIGPIPE, SIG_IGN);

	try {
		std::array<uint8_t, 16> guid;
		smb::crypto::random_bytes(guid);
		auto ctx = kolvard::load_context(config, guid);
		return kolvard::serve(config, ctx, foreground);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "kolvard: %s\n", e.what());
		return 1;
	}
}
