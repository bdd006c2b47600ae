/*
 * Runs a kolvard process for the life of a Kolvard object. The constructor only makes the
 * directory; start writes the credentials and configuration into it, forks the daemon and polls it
 * with connection attempts until one succeeds. logon builds client settings from the same user,
 * password and port that start used, so it needs start to have run. The destructor ends the
 * process before removing its files.
 */
#include "smb_daemon.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "smb/credentials.hpp"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr const char *user = "bench";
constexpr const char *password = "bench-password";

uint16_t free_port()
{
	sockaddr_in sa;
	::close(bound_socket(sa));
	return ntohs(sa.sin_port);
}

} // namespace

int bound_socket(sockaddr_in &sa)
{
	int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// The zeroed address leaves the port 0, so bind lets the kernel pick one and getsockname
	// writes it back into sa.
	sa = {};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sa;
	if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
	    ::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
		throw std::runtime_error(std::string("loopback socket: ") + std::strerror(errno));
	return s;
}

Kolvard::Kolvard()
{
	char tmpl[] = "/dev/shm/kolvard-bench.XXXXXX";
	if (::mkdtemp(tmpl) == nullptr)
		throw std::runtime_error("mkdtemp");
	dir_ = tmpl;
}

Kolvard::~Kolvard()
{
	// pid_ is -1 until start has forked, and kill with -1 would signal every process the user may
	// signal.
	if (pid_ > 0) {
		::kill(pid_, SIGTERM);
		::waitpid(pid_, nullptr, 0);
	}
	std::error_code ec;
	fs::remove_all(dir_, ec);
}

void Kolvard::start(const std::string &share_sections, unsigned max_connections)
{
	smb::CredentialStore store;
	store.put({user, ::geteuid(), ::getegid(), smb::nt_hash_of_password(password)});
	store.save((dir_ / "credentials").string());
	port_ = free_port();
	std::string conf = (dir_ / "smb.conf").string();
	std::ofstream(conf) << "[global]\nsmb listen = 127.0.0.1\nsmb port = " << port_
			    << "\nsmb credentials file = " << (dir_ / "credentials").string()
			    << "\nmax connections = " << max_connections << "\nlog level = 0\n\n"
			    << share_sections;

	// Many connections need as many descriptors on each side.
	rlimit lim;
	::getrlimit(RLIMIT_NOFILE, &lim);
	// Raised before the fork, so that the daemon inherits the limit too.
	lim.rlim_cur = lim.rlim_max;
	::setrlimit(RLIMIT_NOFILE, &lim);

	pid_ = ::fork();
	if (pid_ == 0) {
		int null = ::open("/dev/null", O_WRONLY);
		::dup2(null, 1);
		::dup2(null, 2);
		::execl(KOLVAR_BENCH_KOLVARD, KOLVAR_BENCH_KOLVARD, "-s", conf.c_str(), "--foreground",
			static_cast<char *>(nullptr));
		::_exit(127);
	}
	// 200 tries with 50 ms between them give the daemon at least 10 seconds; an exception other
	// than SmbError ends the wait at once.
	for (int i = 0; i < 200; i++) {
		try {
			smbclient::SmbLogon l = logon(false, smb::crypto::Cipher::none);
			l.logon = false;
			smbclient::SmbClient probe(l);
			return;
		} catch (const smbclient::SmbError &) {
			::usleep(50000);
		}
	}
	throw std::runtime_error("kolvard did not start");
}

smbclient::SmbLogon Kolvard::logon(bool sign, smb::crypto::Cipher cipher) const
{
	smbclient::SmbLogon l;
	l.port = port_;
	l.user = user;
	l.password = password;
	l.sign = sign;
	l.cipher = cipher;
	return l;
}

long Kolvard::rss_kib() const
{
	std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
	std::string key;
	long value = 0;
	while (f >> key) {
		if (key == "VmRSS:") {
			f >> value;
			return value;
		}
		// Skips the rest of the line, using key as scratch space.
		std::getline(f, key);
	}
	return -1;
}

} // namespace bench
