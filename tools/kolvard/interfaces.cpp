#include "interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace kolvard {
namespace {

// What an interface without a speed of its own (loopback, virtual ones)
// is given: 10 Gb/s.
constexpr uint64_t kDefaultSpeed = 10'000'000'000ull;

uint64_t link_speed(const std::string &name)
{
	std::ifstream in("/sys/class/net/" + name + "/speed");
	long long mbits = -1;
	if (in >> mbits && mbits > 0)
		return static_cast<uint64_t>(mbits) * 1'000'000ull;
	return kDefaultSpeed;
}

// More than one receive queue: the client may spread channels over them.
bool rss_capable(const std::string &name)
{
	std::error_code ec;
	size_t queues = 0;
	for (const auto &e : std::filesystem::directory_iterator("/sys/class/net/" + name + "/queues", ec))
		if (e.path().filename().string().rfind("rx-", 0) == 0)
			queues++;
	return queues > 1;
}

} // namespace

std::vector<smb::NetworkInterface> listening_interfaces(const ServerOptions &o)
{
	std::vector<smb::NetworkInterface> out;
	in_addr bound {};
	if (inet_pton(AF_INET, o.listen.c_str(), &bound) != 1)
		return out;
	const bool any = bound.s_addr == htonl(INADDR_ANY);
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return out;
	std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> held(list, freeifaddrs);
	for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
		if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP))
			continue;
		in_addr addr = reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr;
		if (any ? (a->ifa_flags & IFF_LOOPBACK) != 0 : addr.s_addr != bound.s_addr)
			continue;
		smb::NetworkInterface n;
		n.index = if_nametoindex(a->ifa_name);
		n.link_speed = link_speed(a->ifa_name);
		n.capability = rss_capable(a->ifa_name) ? smb::kInterfaceRssCapable : 0;
		std::memcpy(n.ipv4.data(), &addr, 4);
		out.push_back(n);
	}
	// 127.0.0.2 and the like answer on lo without being listed on it.
	if (out.empty() && !any && (ntohl(bound.s_addr) >> 24) == 127) {
		smb::NetworkInterface n;
		n.index = if_nametoindex("lo");
		n.link_speed = kDefaultSpeed;
		std::memcpy(n.ipv4.data(), &bound, 4);
		out.push_back(n);
	}
	return out;
}

} // namespace kolvard
