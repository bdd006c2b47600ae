/*
 * Converts between a fixed-width UTC token and a time_t. Parsing checks length and prefix, then
 * separators, then digits and calendar ranges, and only then builds the time, each step relying on
 * the ones before. Formatting goes back through gmtime_r and strftime, so neither direction
 * depends on the local time zone.
 */
#include "gmt_token.hpp"

#include <cstdio>

namespace kolvar::cli {
namespace {

// The number in text[pos, pos + n), which must be all digits, or -1.
int digits_at(std::string_view text, std::size_t pos, std::size_t n)
{
	int value = 0;
	// There is no bounds check here: the caller has already fixed the length at 24, so even the
	// last field, at 22 and 23, is in range.
	for (std::size_t i = pos; i < pos + n; i++) {
		if (text[i] < '0' || text[i] > '9')
			return -1;
		value = value * 10 + (text[i] - '0');
	}
	return value;
}

bool is_leap(int year)
{
	return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
	static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

} // namespace

std::optional<time_t> parse_gmt_token(std::string_view text)
{
	// "@GMT-" YYYY "." MM "." DD "-" HH "." MM "." SS
	if (text.size() != gmt_token_length || text.substr(0, 5) != "@GMT-")
		return std::nullopt;
	static constexpr std::pair<std::size_t, char> separators[] = {
		{9, '.'}, {12, '.'}, {15, '-'}, {18, '.'}, {21, '.'}};
	for (auto [pos, ch] : separators)
		if (text[pos] != ch)
			return std::nullopt;

	int year = digits_at(text, 5, 4), month = digits_at(text, 10, 2);
	int day = digits_at(text, 13, 2), hour = digits_at(text, 16, 2);
	int minute = digits_at(text, 19, 2), second = digits_at(text, 22, 2);
	// Order matters: month is known to be 1 to 12 before days_in_month indexes its table with it.
	// 2023.02.29 is refused because 29 > 28.
	if (year < 0 || month < 1 || month > 12 || day < 1 ||
	    day > days_in_month(year, month) || hour < 0 || hour > 23 ||
	    minute < 0 || minute > 59 || second < 0 || second > 59)
		return std::nullopt;

	struct tm tm {};
	tm.tm_year = year - 1900;
	tm.tm_mon = month - 1;
	tm.tm_mday = day;
	tm.tm_hour = hour;
	tm.tm_min = minute;
	tm.tm_sec = second;
	return timegm(&tm);
}

std::string format_gmt_token(time_t when)
{
	struct tm tm {};
	char buf[64];
	if (gmtime_r(&when, &tm) == nullptr ||
	    strftime(buf, sizeof buf, "@GMT-%Y.%m.%d-%H.%M.%S", &tm) == 0)
		return {};
	return buf;
}

} // namespace kolvar::cli
