// kolvard over loopback, driven by the compiled client of tests/smb/client:
// sequential write and read of one file (1 GiB by default,
// KOLVAR_BENCH_SMB_MB to change) against pwrite/pread of the same file on the same tmpfs, plain,
// signed and AES-128-GCM encrypted, over one connection and over several
// channels of one session (the pieces spread over them); a stat (CREATE+CLOSE compounded)
// against a local stat plus one loopback round trip; and the daemon's
// resident memory per idle logged-on connection, 1000 of them. The bare
// loopback TCP transfer of the same file, against the same local write,
// shows the ceiling any protocol over one connection has on this machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bench_main.hpp"
#include "channels.hpp"
#include "measure.hpp"
#include "smb_client.hpp"
#include "smb_daemon.hpp"

namespace bench {
namespace {

namespace fs = std::filesystem;
using smb::crypto::Cipher;
using smbclient::FileId;
using smbclient::SmbClient;
using smbclient::SmbError;
using smbclient::SmbLogon;

constexpr size_t chunk = 1 << 20; // what common clients ask per READ/WRITE
constexpr unsigned idle_connections = 1000;

struct SmbWorld : World {
	Kolvard daemon;
	fs::path share = daemon.dir() / "share";
	size_t file_bytes = size_t(1024) << 20;

	SmbLogon logon(bool sign, Cipher cipher) const { return daemon.logon(sign, cipher); }
	long rss_kib() const { return daemon.rss_kib(); }
};

std::unique_ptr<SmbWorld> start_daemon()
{
	auto w = std::make_unique<SmbWorld>();
	if (const char *mb = std::getenv("KOLVAR_BENCH_SMB_MB"))
		w->file_bytes = std::stoull(mb) << 20;
	fs::create_directory(w->share);
	w->daemon.start("[data]\npath = " + w->share.string() + "\nread only = no\nvfs objects = posix\n",
			idle_connections + 100);
	return w;
}

struct Mode {
	const char *name;
	bool sign;
	Cipher cipher;
};
constexpr Mode modes[] = {
	{"plain", false, Cipher::none},
	{"signed", true, Cipher::none},
	{"aes128gcm", false, Cipher::aes128_gcm},
};

// depth requests in flight on each of `channels` connections of one session.
void sequential(benchmark::State &state, SmbWorld &w, const Mode &m, bool writing, unsigned depth,
		unsigned channels = 1)
{
	SmbClient c(w.logon(m.sign, m.cipher));
	c.tree_connect("\\\\127.0.0.1\\data");
	std::vector<std::unique_ptr<SmbClient>> bound;
	std::vector<SmbClient *> all {&c};
	for (unsigned i = 1; i < channels; i++) {
		bound.push_back(std::make_unique<SmbClient>(w.logon(m.sign, m.cipher), c));
		all.push_back(bound.back().get());
	}
	const std::string name = "seq.bin";
	const fs::path local = w.share / name;
	std::vector<uint8_t> buf(chunk, 0x5a);
	{
		// Both sides read the same full file.
		int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		for (size_t off = 0; off < w.file_bytes; off += chunk)
			if (::pwrite(fd, buf.data(), chunk, static_cast<off_t>(off)) != ssize_t(chunk))
				throw std::runtime_error("local write");
		::close(fd);
	}
	constexpr uint32_t generic_rw = 0x0012019f;
	FileId id = c.create(name, generic_rw, 3 /* open if */);
	auto over_smb = [&] {
		uint64_t moved = channels == 1 ? c.stream(id, writing, w.file_bytes, buf, depth)
					       : smbclient::stream_channels(all, id, writing, w.file_bytes, buf, depth);
		if (moved != w.file_bytes)
			throw std::runtime_error("short transfer over SMB");
	};
	auto locally = [&] {
		int fd = ::open(local.c_str(), writing ? O_WRONLY : O_RDONLY);
		for (size_t off = 0; off < w.file_bytes; off += chunk) {
			ssize_t n = writing ? ::pwrite(fd, buf.data(), chunk, static_cast<off_t>(off))
					    : ::pread(fd, buf.data(), chunk, static_cast<off_t>(off));
			if (n != ssize_t(chunk))
				throw std::runtime_error("short local transfer");
		}
		::close(fd);
	};
	Pair pair;
	for (auto _ : state)
		pair.round(locally, over_smb);
	c.close(id);
	pair.report(state, "local", "smb");
	// Throughput as a share of the local one: the figure the targets name.
	state.counters["speed_vs_local"] = pair.subject_ns() > 0 ? pair.ref_ns() / pair.subject_ns() : 0;
	state.counters["smb_MiB_per_s"] = double(w.file_bytes >> 20) / (pair.subject_ns() / 1e9);
	// Targets for plain and encrypted transfers; signing has none of its own.
	state.counters["target"] = m.cipher != Cipher::none ? 0.4 : m.sign ? 0 : 0.7;
}

// A connected loopback TCP pair with the daemon's socket buffers: the
// transport alone, no protocol.
std::pair<int, int> tcp_pair()
{
	sockaddr_in sa;
	int lst = bound_socket(sa);
	::listen(lst, 1);
	int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (::connect(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
		throw std::runtime_error("loopback connect");
	int b = ::accept(lst, nullptr, nullptr);
	::close(lst);
	int room = 4 << 20;
	for (int fd : {a, b}) {
		::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
		::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
	}
	return {a, b};
}

// A thread answering one byte with one byte: the loopback round trip.
class Pinger {
public:
	Pinger()
	{
		// A TCP pair, as the SMB connection is.
		auto [client, server] = tcp_pair();
		client_ = client;
		int one = 1;
		::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
		::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
		thread_ = std::thread([server = server] {
			char b;
			while (::read(server, &b, 1) == 1 && b != 'q')
				if (::write(server, &b, 1) != 1)
					break;
			::close(server);
		});
	}
	~Pinger()
	{
		char q = 'q';
		(void)::write(client_, &q, 1);
		thread_.join();
		::close(client_);
	}
	void ping()
	{
		char b = 'p';
		if (::write(client_, &b, 1) != 1 || ::read(client_, &b, 1) != 1)
			throw std::runtime_error("ping");
	}

private:
	int client_ = -1;
	std::thread thread_;
};

// The ceiling for any protocol over one connection: the file's bytes sent
// through loopback TCP in 1 MiB writes to a thread receiving them, against
// the local write of the same file.
void tcp_bench(benchmark::State &state, SmbWorld &w)
{
	auto [tx, rx] = tcp_pair();
	const uint64_t total = w.file_bytes;
	std::atomic<uint64_t> received {0};
	std::thread sink([rx = rx, &received] {
		std::vector<uint8_t> in(chunk);
		for (;;) {
			ssize_t n = ::recv(rx, in.data(), in.size(), 0);
			if (n <= 0)
				break;
			received += static_cast<uint64_t>(n);
		}
		::close(rx);
	});
	uint64_t sent = 0;
	std::vector<uint8_t> buf(chunk, 0x5a);
	const fs::path local = w.share / "tcp-ref.bin";
	auto over_tcp = [&, tx = tx] {
		for (uint64_t off = 0; off < total; off += chunk) {
			size_t put = 0;
			while (put < chunk) {
				ssize_t n = ::send(tx, buf.data() + put, chunk - put, MSG_NOSIGNAL);
				if (n <= 0)
					throw std::runtime_error("loopback send");
				put += static_cast<size_t>(n);
			}
		}
		// Done when the sink has every byte, as an SMB write is when answered.
		sent += total;
		while (received < sent)
			std::this_thread::yield();
	};
	auto locally = [&] {
		int fd = ::open(local.c_str(), O_WRONLY | O_CREAT, 0644);
		for (uint64_t off = 0; off < total; off += chunk)
			if (::pwrite(fd, buf.data(), chunk, static_cast<off_t>(off)) != ssize_t(chunk))
				throw std::runtime_error("local write");
		::close(fd);
	};
	locally(); // the file exists before the first timed round, as for the SMB rows
	Pair pair;
	for (auto _ : state)
		pair.round(locally, over_tcp);
	::shutdown(tx, SHUT_WR);
	sink.join();
	::close(tx);
	std::error_code ec;
	fs::remove(local, ec);
	pair.report(state, "local", "tcp");
	state.counters["speed_vs_local"] = pair.subject_ns() > 0 ? pair.ref_ns() / pair.subject_ns() : 0;
	state.counters["tcp_MiB_per_s"] = double(w.file_bytes >> 20) / (pair.subject_ns() / 1e9);
}

void stat_bench(benchmark::State &state, SmbWorld &w)
{
	SmbClient c(w.logon(false, Cipher::none));
	c.tree_connect("\\\\127.0.0.1\\data");
	std::ofstream((w.share / "small.txt").string()) << "twelve bytes";
	const std::string local = (w.share / "small.txt").string();
	Pinger pinger;
	Pair pair(50);
	for (auto _ : state)
		pair.round(
			[&] {
				struct stat st;
				::stat(local.c_str(), &st);
				pinger.ping();
			},
			[&] {
				if (c.stat("small.txt") != 12)
					throw std::runtime_error("stat over SMB gave a wrong size");
			});
	pair.report(state, "local_plus_rtt", "smb");
	state.counters["target"] = 3;
}

void idle_bench(benchmark::State &state, SmbWorld &w)
{
	for (auto _ : state) {
		long before = w.rss_kib();
		std::vector<std::unique_ptr<SmbClient>> conns;
		for (unsigned i = 0; i < idle_connections; i++)
			conns.push_back(std::make_unique<SmbClient>(w.logon(false, Cipher::none)));
		// Every connection is logged on and answered; give the daemon a moment to settle.
		conns.back()->echo();
		::usleep(200000);
		long after = w.rss_kib();
		state.counters["connections"] = idle_connections;
		state.counters["rss_added_KiB"] = double(after - before);
		state.counters["KiB_per_connection"] = double(after - before) / idle_connections;
		state.counters["target_KiB"] = 1024;
		conns.clear();
	}
}

} // namespace

std::unique_ptr<World> register_benchmarks()
{
	std::unique_ptr<SmbWorld> w = start_daemon();
	SmbWorld *world = w.get();
	// One request in flight, and eight as clients keep with enough credits.
	for (unsigned depth : {1u, 8u})
		for (const Mode &m : modes)
			for (bool writing : {true, false}) {
				std::string name = std::string("smb/") + (writing ? "write/" : "read/") +
						   m.name + "/depth:" + std::to_string(depth);
				const Mode *mode = &m;
				benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) {
					sequential(s, *world, *mode, writing, depth);
				})->Iterations(3)->Unit(benchmark::kMillisecond);
			}
	// Several channels of one session, a few requests in flight on each.
	for (unsigned channels : {2u, 4u})
		for (const Mode &m : modes)
			for (bool writing : {true, false}) {
				if (m.sign)
					continue; // the targets name plain and encrypted transfers
				std::string name = std::string("smb/") + (writing ? "write/" : "read/") + m.name +
						   "/channels:" + std::to_string(channels) + "/depth:4";
				const Mode *mode = &m;
				benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) {
					sequential(s, *world, *mode, writing, 4, channels);
				})->Iterations(3)->Unit(benchmark::kMillisecond);
			}
	benchmark::RegisterBenchmark("smb/loopback_tcp_only",
				     [world](benchmark::State &s) { tcp_bench(s, *world); })
		->Iterations(3)
		->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("smb/stat", [world](benchmark::State &s) { stat_bench(s, *world); })
		->Iterations(40);
	benchmark::RegisterBenchmark("smb/idle_connections",
				     [world](benchmark::State &s) { idle_bench(s, *world); })
		->Iterations(1);
	return w;
}

} // namespace bench
