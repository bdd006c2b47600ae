/*
 * Works on text alone, never asking the file system: normalise reduces components on a stack and
 * writes them back, while join adds a slash only where dir lacks one.
 */
#include "cephfs_path.hpp"

#include <vector>

namespace kolvar::cephfs {

std::string normalise(std::string_view cwd, std::string_view path)
{
	// Views into cwd and path, copied only into out.
	std::vector<std::string_view> parts;
	auto take = [&parts](std::string_view text) {
		size_t pos = 0;
		while (pos <= text.size()) {
			size_t end = text.find('/', pos);
			if (end == std::string_view::npos)
				end = text.size();
			std::string_view part = text.substr(pos, end - pos);
			if (part == "..") {
				// Surplus ".." is dropped at the root: cwd "/a" with "../../b" gives "/b".
				if (!parts.empty())
					parts.pop_back();
			} else if (!part.empty() && part != ".") {
				parts.push_back(part);
			}
			pos = end + 1;
		}
	};
	if (path.empty() || path.front() != '/')
		take(cwd);
	take(path);

	std::string out;
	for (auto part : parts) {
		out += '/';
		out += part;
	}
	return out.empty() ? "/" : out;
}

std::string join(std::string_view dir, std::string_view name)
{
	if (dir.empty() || (!name.empty() && name.front() == '/'))
		return std::string(name);
	std::string out(dir);
	if (out.back() != '/')
		out += '/';
	out += name;
	return out;
}

} // namespace kolvar::cephfs
