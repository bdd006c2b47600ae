/*
 * Turns a stored birth time into a timespec and Unix seconds into a UTC label; the label has no
 * place for nanoseconds.
 */
#include "admin.hpp"

namespace cephtest {

timespec parse_btime(const std::string &text)
{
	size_t dot = text.find('.');
	timespec ts{};
	ts.tv_sec = std::stoll(text.substr(0, dot));
	if (dot != std::string::npos)
		ts.tv_nsec = std::stol(text.substr(dot + 1));
	return ts;
}

std::string gmt_label(time_t secs)
{
	struct tm tm {};
	gmtime_r(&secs, &tm);
	char buf[64];
	strftime(buf, sizeof buf, "@GMT-%Y.%m.%d-%H.%M.%S", &tm);
	return buf;
}

} // namespace cephtest
