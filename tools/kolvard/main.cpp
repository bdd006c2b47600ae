// kolvard -s CONFIG [--foreground]: serve the configuration's shares over
// SMB2/3 (see README for the options).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include <kolvar/debug.h>
#include <kolvar/error.hpp>

#include <smb/credentials.hpp>
#include <smb/crypto.hpp>

#include "server.hpp"

namespace {

// The configuration named on the command line, else by KOLVAR_CONFIG, else
// the installed default, as kolvar reads it.
std::string default_config()
{
	const char *env = getenv("KOLVAR_CONFIG");
	return env != nullptr && *env != '\0' ? env : KOLVAR_DEFAULT_CONFIG;
}

} // namespace

int main(int argc, char **argv)
{
	std::string config;
	bool foreground = false;
	CLI::App app("Serve the configuration's shares to SMB 2 and 3 clients, every file\n"
		     "operation through the share's chain of VFS layers.",
		     "kolvard");
	app.add_option("-s,--config", config,
		       "smb.conf-style configuration file (default: $KOLVAR_CONFIG, else "
		       KOLVAR_DEFAULT_CONFIG ")");
	app.add_flag("-F,--foreground", foreground, "stay in the foreground, logging to stderr");
	app.set_version_flag("--version", "kolvard " KOLVAR_VERSION);
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		return app.exit(e);
	}
	if (config.empty())
		config = default_config();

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
