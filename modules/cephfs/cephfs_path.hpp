// Path text for the cephfs layer: the layer composes the absolute paths its
// resolver walks. Text only: what ".." means is for the walk to find, so
// normalise (which folds it away by the text) must not decide where a path
// leads; the layer itself no longer uses it.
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
