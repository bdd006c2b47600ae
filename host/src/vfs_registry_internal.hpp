// What the module loader needs to know about the registry besides lookups.
#pragma once

#include <string>
#include <vector>

namespace kolvar::vfs_registry {

// Every registered name, sorted.
std::vector<std::string> names();

} // namespace kolvar::vfs_registry
