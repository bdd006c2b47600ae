// The daemon's sessions by id, shared by the connections (channels) bound
// to them. A session lives while it has a channel and was not logged off;
// the table is the one place that counts its channels and ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "state.hpp"

namespace kolvard {

class SessionTable {
public:
	// Channels one session may have; a binding past it is refused.
	static constexpr unsigned kMaxChannels = 32;

	// A fresh session with an id unique in the daemon, listed, with the
	// creating connection as its one channel.
	std::shared_ptr<Session> create();
	// The listed session of that id, or null.
	std::shared_ptr<Session> find(uint64_t id);
	// Another channel for s; false when it ended or has kMaxChannels.
	bool attach(Session &s);
	// A channel leaves s; true when it was the last one. The session is
	// then unlisted and ended, and the caller closes its trees.
	bool detach(Session &s);
	// LOGOFF or a failed logon: unlisted and ended, whatever channels remain.
	void end(Session &s);
	unsigned channels(Session &s);

private:
	std::mutex mu_;
	std::unordered_map<uint64_t, std::shared_ptr<Session>> map_;
	uint64_t last_ = 0;
};

// The daemon's one table.
SessionTable &session_table();

} // namespace kolvard
