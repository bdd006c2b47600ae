/*
 * Keeps each session's channel count, ended flag and place in the id map in step under one mutex;
 * shared pointers keep an unlisted session alive while a caller holds one.
 */
#include "session_table.hpp"

namespace kolvard {

std::shared_ptr<Session> SessionTable::create()
{
	auto s = std::make_shared<Session>();
	std::lock_guard<std::mutex> held(mu_);
	s->id = ++last_;
	s->channels = 1;
	map_[s->id] = s;
	return s;
}

std::shared_ptr<Session> SessionTable::find(uint64_t id)
{
	std::lock_guard<std::mutex> held(mu_);
	auto it = map_.find(id);
	return it == map_.end() ? nullptr : it->second;
}

bool SessionTable::attach(Session &s)
{
	std::lock_guard<std::mutex> held(mu_);
	// The session may have ended since find returned it.
	if (s.ended || s.channels >= kMaxChannels)
		return false;
	s.channels++;
	return true;
}

bool SessionTable::detach(Session &s)
{
	std::lock_guard<std::mutex> held(mu_);
	// After end() with two channels left, detach still counts down: false, then true.
	if (s.channels > 0)
		s.channels--;
	if (s.channels > 0)
		return false;
	s.ended = true;
	map_.erase(s.id);
	return true;
}

void SessionTable::end(Session &s)
{
	std::lock_guard<std::mutex> held(mu_);
	s.ended = true;
	map_.erase(s.id);
}

unsigned SessionTable::channels(Session &s)
{
	std::lock_guard<std::mutex> held(mu_);
	return s.channels;
}

SessionTable &session_table()
{
	static SessionTable table;
	return table;
}

} // namespace kolvard
