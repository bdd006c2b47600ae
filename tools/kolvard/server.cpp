/*
 * Runs the daemon's main loop and keeps track of the connections it starts. One thread polls the
 * listening socket and a signal descriptor, accepts clients and gives each a detached thread,
 * while a registry lets shutdown stop them and wait. The settings live in one shared context that
 * a reload replaces whole. The context has to be published before the first accept, which reads
 * its limits from there.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <kolvar/config.hpp>
#include <kolvar/debug.h>
#include <kolvar/error.hpp>
#include <kolvar/logging.hpp>

#include <smb/crypto.hpp>

#include "reload.hpp"

namespace kolvard {
namespace {

constexpr int kSocketBuffer = 4 << 20;

// Guards the pointer alone. Readers copy it under the lock, so a context replaced by a reload
// lives on until its last holder lets go.
std::mutex ctx_mu;
std::shared_ptr<const ServerContext> ctx_now;

// Live connections, so shutdown can stop them and wait for them.
struct Registry {
	std::mutex mu;
	std::condition_variable idle;
	// Not owned: the connection's thread owns the Client and removes its entry here before
	// destroying it.
	std::map<uint64_t, Client *> clients;
	uint64_t last = 0;
} registry;

int listen_on(const ServerOptions &o)
{
	sockaddr_in addr {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(o.port);
	if (inet_pton(AF_INET, o.listen.c_str(), &addr.sin_addr) != 1)
		throw kolvar::Error("\"smb listen\": not an IPv4 address: " + o.listen);
	int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		throw kolvar::Error(std::string("socket: ") + strerror(errno));
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
		// Saved first, because close() may overwrite errno.
		int err = errno;
		::close(fd);
		throw kolvar::Error("cannot listen on " + o.listen + ":" + std::to_string(o.port) + ": " +
				    strerror(err));
	}
	return fd;
}

// Runs on the connection's own thread; the client was registered by the
// accepting thread, so shutdown never misses it.
void serve_connection(std::unique_ptr<Client> client, uint64_t id)
{
	client->run();
	// Held until the function returns, so stop_all() can neither call a Client being destroyed nor
	// see an empty registry before the thread's cleanup is done.
	std::lock_guard<std::mutex> held(registry.mu);
	registry.clients.erase(id);
	client.reset();
	smb::crypto::thread_done();
	registry.idle.notify_all();
}

void accept_one(int lfd)
{
	int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0)
		return;
	size_t live;
	{
		std::lock_guard<std::mutex> held(registry.mu);
		live = registry.clients.size();
	}
	// Only this thread adds clients, so the count can only fall between here and the registration
	// below. With a limit of 1024, the 1024th client gets in and the next is closed.
	if (live >= current_context()->options->max_connections) {
		DBG_NOTICE("refusing a connection: %zu are open\n", live);
		::close(fd);
		return;
	}
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	// Room for a whole large read or write in the socket, so one message
	// does not wait on the peer in many small steps.
	int room = kSocketBuffer;
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
	auto client = std::make_unique<Client>(fd, current_context());
	uint64_t id;
	{
		std::lock_guard<std::mutex> held(registry.mu);
		id = ++registry.last;
		registry.clients[id] = client.get();
	}
	try {
		std::thread(serve_connection, std::move(client), id).detach();
	} catch (const std::system_error &e) {
		// No thread: the client went with the failed start; forget it.
		DBG_ERR("cannot start a connection thread: %s\n", e.what());
		std::lock_guard<std::mutex> held(registry.mu);
		registry.clients.erase(id);
		registry.idle.notify_all();
	}
}

void reload(const std::string &config)
{
	// Waits for running requests to finish and holds new ones back until the load is over.
	std::unique_lock<std::shared_mutex> held(config_lock());
	try {
		// The guid carries over, so the server keeps its identity. The listening socket is not
		// reopened: a changed address or port waits for a restart, while a new connection limit
		// applies from the next accept.
		auto fresh = load_context(config, current_context()->guid);
		std::lock_guard<std::mutex> c(ctx_mu);
		ctx_now = fresh;
		DBG_NOTICE("configuration reloaded from %s\n", config.c_str());
	} catch (const std::exception &e) {
		DBG_ERR("reload failed, keeping the running configuration: %s\n", e.what());
	}
}

void stop_all()
{
	std::unique_lock<std::mutex> held(registry.mu);
	for (auto &[id, c] : registry.clients)
		c->stop();
	// Waiting releases the mutex, which the ending threads need to remove themselves. With no
	// clients it returns at once.
	registry.idle.wait(held, [] { return registry.clients.empty(); });
}

} // namespace

std::shared_mutex &config_lock()
{
	static std::shared_mutex mu;
	return mu;
}

std::shared_ptr<const ServerContext> current_context()
{
	std::lock_guard<std::mutex> held(ctx_mu);
	return ctx_now;
}

std::shared_ptr<const ServerContext> load_context(const std::string &config, const std::array<uint8_t, 16> &guid)
{
	// The file comes first: the options are read from what it loads, and they in turn name the
	// credentials file.
	kolvar::param::load_file(config);
	kolvar::log::apply_options();
	auto ctx = std::make_shared<ServerContext>();
	ctx->options = std::make_shared<const ServerOptions>(load_server_options());
	ctx->store = std::make_shared<const smb::CredentialStore>(
		smb::CredentialStore::load(ctx->options->credentials_file));
	ctx->guid = guid;
	return ctx;
}

int serve(const std::string &config, std::shared_ptr<const ServerContext> ctx, bool foreground)
{
	{
		std::lock_guard<std::mutex> held(ctx_mu);
		ctx_now = ctx;
	}
	// Bound before daemon() detaches, so a bad address or a busy port still fails in front of the
	// caller. daemon(1, 0) keeps the working directory, so a relative config path still resolves
	// on reload.
	int lfd = listen_on(*ctx->options);
	if (!foreground && ::daemon(1, 0) != 0)
		throw kolvar::Error(std::string("daemon: ") + strerror(errno));
	DBG_NOTICE("listening on %s:%u\n", ctx->options->listen.c_str(), ctx->options->port);

	sigset_t sigs;
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGTERM);
	sigaddset(&sigs, SIGINT);
	sigaddset(&sigs, SIGHUP);
	int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
	if (sfd < 0)
		throw kolvar::Error(std::string("signalfd: ") + strerror(errno));

	for (;;) {
		pollfd p[2] = {{lfd, POLLIN, 0}, {sfd, POLLIN, 0}};
		if (::poll(p, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (p[1].revents & POLLIN) {
			signalfd_siginfo si;
			if (::read(sfd, &si, sizeof si) == sizeof si) {
				if (si.ssi_signo == SIGHUP) {
					reload(config);
					// A connection waiting meanwhile is not lost: the next poll() reports it
					// again.
					continue;
				}
				DBG_NOTICE("shutting down on signal %u\n", si.ssi_signo);
				break;
			}
		}
		if (p[0].revents & POLLIN)
			accept_one(lfd);
	}
	::close(lfd);
	stop_all();
	::close(sfd);
	return 0;
}

} // namespace kolvard
