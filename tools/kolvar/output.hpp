// How results are shown: text for people, JSON (--json) for scripts.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "share_path.hpp"

namespace kolvar::cli {

// "regular file", "directory", "symbolic link", ...
std::string type_name(mode_t mode);
// ls-style permission text, e.g. "-rw-r--r--".
std::string mode_string(mode_t mode);
// A moment in local time with its zone, "2023-11-14 23:13:20.000000000 +0100".
std::string time_text(const struct timespec &ts);
// ls -l's short form, "2023-11-14 22:13" (local time).
std::string short_time_text(const struct timespec &ts);
// A moment for people, local time with its zone or UTC:
// "2023-11-14 23:13:20 +0100".
std::string moment_text(time_t when, bool utc);
// A moment for scripts: ISO 8601 in UTC with nanoseconds,
// "2023-11-14T22:13:20.000000000Z".
std::string iso_time(const struct timespec &ts);
// Permission bits as octal text, "0644".
std::string octal(mode_t mode);
// A user's or group's name, or the number when it has none.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);
// An attribute value as text when it is printable (a trailing NUL dropped),
// else "0x" and hex digits.
std::string value_text(std::string_view value);
// A byte count for people, e.g. "1.5 MiB".
std::string human_size(double bytes);

// The stat command's output.
std::string stat_text(const SharePath &path, const struct stat &st);
nlohmann::ordered_json stat_json(const SharePath &path, const struct stat &st);
// One entry of ls -l and ls --json; names are shown escaped as needed.
std::string long_entry_text(std::string_view name, const struct stat &st,
			    std::string_view link_target);
nlohmann::ordered_json entry_json(std::string_view name, const struct stat &st);
// Print a document on stdout.
void print_json(const nlohmann::ordered_json &doc);
// Set doc[key] to a name (or path) of the file system, which may be any
// bytes. JSON strings are UTF-8: a name that is not valid UTF-8 is set with
// each invalid byte as U+FFFD, for display, and doc[key + "_bytes"] then
// holds its exact bytes as lowercase hex, so that scripts can get it back.
void put_name(nlohmann::ordered_json &doc, const std::string &key, std::string_view name);

// The previous-version token of a path, or JSON null for the live object.
nlohmann::ordered_json version_json(const SharePath &path);

} // namespace kolvar::cli
