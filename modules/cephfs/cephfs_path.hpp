// Path text for the cephfs layer: libcephfs resolves relative paths from the
// mount's own current directory, so the layer composes and tidies paths
// itself where it has to remember or report one.
#pragma once

#include <string>
#include <string_view>

namespace kolvar::cephfs {

// An absolute path with "." and empty components dropped and ".." taken
// back one level (never above "/"). A relative path is taken from cwd.
std::string normalise(std::string_view cwd, std::string_view path);

// name below dir: name itself when it is absolute or dir is empty.
std::string join(std::string_view dir, std::string_view name);

} // namespace kolvar::cephfs
