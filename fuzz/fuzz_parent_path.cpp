// Any connect path and path through the parent-path function. The input is
// the connect path, a newline, and the path (which may hold further
// newlines). Each call is made twice, with and without the trimmed part.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include "orvane_private.h"
}

#include "fuzz_check.hpp"

namespace {

// The share at connectpath holds parent: a prefix ending at a component boundary.
bool within_share(std::string_view parent, std::string_view connectpath)
{
	return parent.starts_with(connectpath) &&
	       (parent.size() == connectpath.size() || parent[connectpath.size()] == '/');
}

// Whether the function must refuse path: the root, a parent beyond the
// buffer, or an absolute parent outside the share.
bool must_refuse(std::string_view connectpath, std::string_view path)
{
	if (path == "/")
		return true;
	std::size_t slash = path.rfind('/');
	if (slash == std::string_view::npos)
		return false;
	std::string_view parent = path.substr(0, slash);
	if (parent.size() >= ORVANE_PATH_BUF)
		return true;
	return !parent.empty() && parent[0] == '/' && !within_share(parent, connectpath);
}

// C texts end at their first zero byte; so does what the oracle sees.
std::string c_text(std::string_view bytes)
{
	return std::string(bytes.substr(0, bytes.find('\0')));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view input = fuzz_text(data, size);
	std::size_t nl = input.find('\n');
	if (nl == std::string_view::npos)
		return 0;
	const std::string connectpath = c_text(input.substr(0, nl));
	const std::string path_text = c_text(input.substr(nl + 1));
	const char *path = path_text.c_str();

	// Heap buffers of exactly the size given, so any overrun is reported.
	auto parent = std::make_unique<char[]>(ORVANE_PATH_BUF);
	auto parent_no_trim = std::make_unique<char[]>(ORVANE_PATH_BUF);
	const char *const unset = "unset";
	const char *trimmed = unset;
	int ret = orvane_get_parent_path(connectpath.c_str(), path, parent.get(),
					 ORVANE_PATH_BUF, &trimmed);
	int ret_no_trim = orvane_get_parent_path(connectpath.c_str(), path,
						 parent_no_trim.get(), ORVANE_PATH_BUF, nullptr);

	FUZZ_CHECK(ret == ret_no_trim);
	FUZZ_CHECK(ret == 0 || ret == -EINVAL);
	FUZZ_CHECK((ret != 0) == must_refuse(connectpath, path_text));
	if (ret != 0) {
		FUZZ_CHECK(trimmed == unset);
		return 0;
	}

	std::string_view got(parent.get());
	FUZZ_CHECK(got == std::string_view(parent_no_trim.get()));
	FUZZ_CHECK(path_text.starts_with(got));
	const char *slash = std::strrchr(path, '/');
	if (slash == nullptr) {
		FUZZ_CHECK(got.empty());
		FUZZ_CHECK(trimmed == path);
	} else {
		FUZZ_CHECK(got.size() == static_cast<std::size_t>(slash - path));
		FUZZ_CHECK(trimmed == slash + 1);
	}
	if (!got.empty() && got[0] == '/')
		FUZZ_CHECK(within_share(got, connectpath));
	return 0;
}
