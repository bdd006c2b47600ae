/*
 * Turns stat results, names, times and attribute values into text for people and into ordered JSON
 * for scripts. stat_text and stat_json render the same struct stat for one object, long_entry_text
 * and entry_json for one line of a listing, and all four are put together from the small
 * formatters, so a change to octal or type_name shows in both forms. The text side sends names
 * through shown_name, the JSON side through put_name. Stat and listing times are local in text and
 * UTC in JSON. Nothing is remembered between calls.
 */
#include "output.hpp"

#include <cstdio>
#include <ctime>
#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <vector>

#include "names.hpp"

namespace kolvar::cli {

std::string type_name(mode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG: return "regular file";
	case S_IFDIR: return "directory";
	case S_IFLNK: return "symbolic link";
	case S_IFIFO: return "fifo";
	case S_IFSOCK: return "socket";
	case S_IFCHR: return "character device";
	case S_IFBLK: return "block device";
	default: return "unknown";
	}
}

std::string mode_string(mode_t mode)
{
	// Regular files have no entry here and keep the '-' that the text starts with, as does a type
	// that is not known.
	static constexpr std::pair<mode_t, char> types[] = {
		{S_IFDIR, 'd'}, {S_IFLNK, 'l'}, {S_IFIFO, 'p'}, {S_IFSOCK, 's'},
		{S_IFCHR, 'c'}, {S_IFBLK, 'b'}};
	std::string text = "-rwxrwxrwx";
	for (auto [type, ch] : types)
		if ((mode & S_IFMT) == type)
			text[0] = ch;
	// Bit 0 tests 0400 and owns text[1], bit 8 tests 0001 and owns text[9]: 0644 blanks positions
	// 3, 5, 6, 8 and 9, giving "-rw-r--r--".
	for (int bit = 0; bit < 9; bit++)
		if (!(mode & (0400 >> bit)))
			text[1 + bit] = '-';
	// Has to run after the loop above, because it reads whether the execute position still holds
	// 'x': 04755 gives "-rwsr-xr-x", but 04644 gives "-rwSr--r--".
	auto special = [&](int pos, mode_t flag, char set, char set_noexec) {
		if (mode & flag)
			text[pos] = text[pos] == 'x' ? set : set_noexec;
	};
	special(3, S_ISUID, 's', 'S');
	special(6, S_ISGID, 's', 'S');
	special(9, S_ISVTX, 't', 'T');
	return text;
}

namespace {

// A moment formatted in UTC or in local time.
std::string formatted(time_t secs, const char *format, bool utc)
{
	struct tm tm {};
	char buf[64];
	// The conversion returns null when the year does not fit struct tm, and strftime returns 0
	// when the text does not fit buf; both come out as "?".
	bool split = utc ? gmtime_r(&secs, &tm) != nullptr : localtime_r(&secs, &tm) != nullptr;
	if (!split || strftime(buf, sizeof buf, format, &tm) == 0)
		return "?";
	return buf;
}

std::string utc_text(time_t secs, const char *format)
{
	return formatted(secs, format, true);
}

std::string local_text(time_t secs, const char *format)
{
	return formatted(secs, format, false);
}

nlohmann::ordered_json time_json(const struct timespec &ts)
{
	return iso_time(ts);
}

} // namespace

std::string octal(mode_t mode)
{
	char buf[16];
	// The mask drops the file type bits but keeps setuid, setgid and sticky: 0100644 gives "0644",
	// 0104755 gives "4755".
	snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
	return buf;
}

std::string moment_text(time_t when, bool utc)
{
	return utc ? utc_text(when, "%Y-%m-%d %H:%M:%S +0000") : local_text(when, "%Y-%m-%d %H:%M:%S %z");
}

std::string iso_time(const struct timespec &ts)
{
	char nsec[16];
	// The zero padding to nine digits makes tv_nsec a true fraction: 5000000 gives ".005000000Z".
	snprintf(nsec, sizeof nsec, ".%09ldZ", ts.tv_nsec);
	return utc_text(ts.tv_sec, "%Y-%m-%dT%H:%M:%S") + nsec;
}

std::string user_name(uid_t uid)
{
	std::vector<char> buf(4096);
	struct passwd pw {}, *found = nullptr;
	// An unknown uid returns 0 with found left null. That, and a failed lookup such as an entry
	// too big for buf (ERANGE), both fall back to the number.
	if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
		return found->pw_name;
	return std::to_string(uid);
}

std::string group_name(gid_t gid)
{
	std::vector<char> buf(4096);
	struct group gr {}, *found = nullptr;
	if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
		return found->gr_name;
	return std::to_string(gid);
}

std::string time_text(const struct timespec &ts)
{
	char nsec[16];
	snprintf(nsec, sizeof nsec, ".%09ld", ts.tv_nsec);
	// strftime has no nanoseconds and the fraction belongs between seconds and zone, so the same
	// second is formatted twice around nsec.
	return local_text(ts.tv_sec, "%Y-%m-%d %H:%M:%S") + nsec + local_text(ts.tv_sec, " %z");
}

std::string short_time_text(const struct timespec &ts)
{
	return local_text(ts.tv_sec, "%Y-%m-%d %H:%M");
}

std::string value_text(std::string_view value)
{
	std::string_view text = value;
	// Only one NUL is dropped, and only from text. The hex form below walks the whole value, so
	// the bytes 61 0a 00 give "0x610a00".
	if (!text.empty() && text.back() == '\0')
		text.remove_suffix(1);
	bool printable = true;
	// Bytes from 0x80 up pass as printable, which keeps UTF-8 readable; an empty value gives an
	// empty string.
	for (unsigned char ch : text)
		if (ch < 0x20 || ch == 0x7f)
			printable = false;
	if (printable)
		return std::string(text);
	std::string hex = "0x";
	char buf[4];
	for (unsigned char ch : value) {
		snprintf(buf, sizeof buf, "%02x", ch);
		hex += buf;
	}
	return hex;
}

std::string human_size(double bytes)
{
	static constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
	int unit = 0;
	// 1572864 is divided twice and gives "1.5 MiB". The bound on unit keeps the index inside
	// units, so sizes past PiB just grow in that unit.
	while (bytes >= 1024 && unit < 5) {
		bytes /= 1024;
		unit++;
	}
	char buf[32];
	snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
	return buf;
}

std::string stat_text(const SharePath &path, const struct stat &st)
{
	std::string text = "path: " + shown_name(path.rel) + "\n";
	if (path.is_previous_version())
		text += "version: " + path.token + "\n";
	text += "type: " + type_name(st.st_mode) + "\n";
	text += "size: " + std::to_string(st.st_size) + "\n";
	text += "mode: " + octal(st.st_mode) + " (" + mode_string(st.st_mode) + ")\n";
	text += "links: " + std::to_string(st.st_nlink) + "\n";
	text += "uid: " + std::to_string(st.st_uid) + " (" + shown_name(user_name(st.st_uid)) + ")\n";
	text += "gid: " + std::to_string(st.st_gid) + " (" + shown_name(group_name(st.st_gid)) + ")\n";
	text += "inode: " + std::to_string(st.st_ino) + "\n";
	text += "access: " + time_text(st.st_atim) + "\n";
	text += "modify: " + time_text(st.st_mtim) + "\n";
	text += "change: " + time_text(st.st_ctim) + "\n";
	return text;
}

void print_json(const nlohmann::ordered_json &doc)
{
	// Every name went in through put_name; anything else that is not UTF-8
	// is shown replaced rather than failing the request.
	std::cout << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
		  << "\n";
}

void put_name(nlohmann::ordered_json &doc, const std::string &key, std::string_view name)
{
	nlohmann::ordered_json text = std::string(name);
	try {
		(void)text.dump(); // strict: throws on bytes that are not UTF-8
		// Reached only if dump did not throw, so text is still whole when the fallback below needs
		// it.
		doc[key] = std::move(text);
		return;
	} catch (const nlohmann::ordered_json::type_error &) {
	}
	// The replacing dump yields quoted JSON source, so it is parsed back to a plain string value;
	// stored as it is, it would be quoted twice.
	doc[key] = nlohmann::ordered_json::parse(
		text.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
	std::string hex;
	hex.reserve(name.size() * 2);
	static constexpr char digits[] = "0123456789abcdef";
	// The unsigned type matters: a negative char would index outside digits.
	for (unsigned char ch : name) {
		hex += digits[ch >> 4];
		hex += digits[ch & 0xf];
	}
	doc[key + "_bytes"] = hex;
}

nlohmann::ordered_json version_json(const SharePath &path)
{
	return path.is_previous_version() ? nlohmann::ordered_json(path.token) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json stat_json(const SharePath &path, const struct stat &st)
{
	// An ordered_json object keeps insertion order, so the order of these lines is the order
	// scripts see.
	nlohmann::ordered_json doc = nlohmann::ordered_json::object();
	put_name(doc, "path", path.rel);
	doc["version"] = version_json(path);
	doc["type"] = type_name(st.st_mode);
	doc["size"] = static_cast<long long>(st.st_size);
	doc["mode"] = octal(st.st_mode);
	doc["links"] = static_cast<unsigned long long>(st.st_nlink);
	doc["uid"] = st.st_uid;
	doc["gid"] = st.st_gid;
	put_name(doc, "owner", user_name(st.st_uid));
	put_name(doc, "group", group_name(st.st_gid));
	doc["inode"] = static_cast<unsigned long long>(st.st_ino);
	doc["atime"] = time_json(st.st_atim);
	doc["mtime"] = time_json(st.st_mtim);
	doc["ctime"] = time_json(st.st_ctim);
	return doc;
}

std::string long_entry_text(std::string_view name, const struct stat &st,
			    std::string_view link_target)
{
	char head[160];
	// The widths are minimums, so a longer name pushes the later columns right. The temporaries
	// behind the c_str() calls live until this whole statement ends.
	snprintf(head, sizeof head, "%s %3llu %-8s %-8s %10lld ", mode_string(st.st_mode).c_str(),
		 static_cast<unsigned long long>(st.st_nlink), shown_name(user_name(st.st_uid)).c_str(),
		 shown_name(group_name(st.st_gid)).c_str(), static_cast<long long>(st.st_size));
	std::string text = head + short_time_text(st.st_mtim) + " " + shown_name(name);
	if (S_ISLNK(st.st_mode))
		text += " -> " + shown_name(link_target);
	return text;
}

nlohmann::ordered_json entry_json(std::string_view name, const struct stat &st)
{
	nlohmann::ordered_json doc = nlohmann::ordered_json::object();
	put_name(doc, "name", name);
	doc["type"] = type_name(st.st_mode);
	doc["size"] = static_cast<long long>(st.st_size);
	doc["mode"] = octal(st.st_mode);
	doc["mtime"] = time_json(st.st_mtim);
	return doc;
}

} // namespace kolvar::cli
