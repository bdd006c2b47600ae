// Finding layers by name. A share's "vfs objects" lists names; a name that
// is not registered yet is loaded from NAME.so in the module directories,
// whose kolvar_init_module registers it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vfs.h"

namespace kolvar::modules {

// Where NAME.so is looked for, in order. By default: the global option
// "modules dir" when set, then "modules" and "../lib/kolvar/modules"
// beside the running program.
void set_search_path(std::vector<std::string> dirs);
std::vector<std::string> search_path();

// The table registered under name, loading it first when needed. Throws
// kolvar::Error with a message naming the module when the file is missing,
// lacks kolvar_init_module, fails to load, or its registration is refused
// or registers another name.
const vfs_fn_pointers *load(std::string_view name);

} // namespace kolvar::modules
