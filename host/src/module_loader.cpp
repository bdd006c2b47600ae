// Loading layers by name. A name comes from a configuration file, so it is
// held to [A-Za-z0-9_-]+ before it is made into a file name. A library
// whose kolvar_init_module registered its name stays loaded for the life of
// the process; on every other outcome it is closed again, unless it left a
// table in the registry that still points into it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include <kolvar/config.hpp>
#include <kolvar/error.hpp>
#include <kolvar/modules.hpp>

#include "vfs_registry_internal.hpp"

#ifndef KOLVAR_MODULE_INSTALL_DIR
#define KOLVAR_MODULE_INSTALL_DIR "lib/kolvar/modules"
#endif

namespace kolvar::modules {
namespace {

std::mutex path_mutex;
std::optional<std::vector<std::string>> chosen_path;

// Serialises loads so that one library is never opened twice at once;
// recursive so that a layer whose init loads another does not deadlock.
std::recursive_mutex load_mutex;

using init_fn = NTSTATUS (*)(MEM_CTX *);

bool valid_name(std::string_view name)
{
	return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		       (c >= '0' && c <= '9') || c == '_' || c == '-';
	});
}

std::string exe_dir()
{
	std::error_code ec;
	auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
	return ec ? std::string() : exe.parent_path().string();
}

std::vector<std::string> default_path()
{
	std::vector<std::string> dirs;
	if (auto dir = param::get(-1, "modules dir"); dir && !dir->empty())
		dirs.push_back(*dir);
	if (auto exe = exe_dir(); !exe.empty()) {
		dirs.push_back(exe + "/modules");
		dirs.push_back(exe + "/../lib/kolvar/modules");
		// An install whose library directory is not plain "lib".
		std::string installed = exe + "/../" KOLVAR_MODULE_INSTALL_DIR;
		if (std::find(dirs.begin(), dirs.end(), installed) == dirs.end())
			dirs.push_back(installed);
	}
	return dirs;
}

std::string quoted(std::string_view name)
{
	return "module \"" + std::string(name) + "\"";
}

// Closes a library handle unless told to keep it.
class Library {
public:
	explicit Library(void *handle) : handle_(handle) {}
	~Library()
	{
		if (handle_ != nullptr)
			dlclose(handle_);
	}
	Library(const Library &) = delete;
	Library &operator=(const Library &) = delete;

	void *get() const { return handle_; }
	void keep() { handle_ = nullptr; }

private:
	void *handle_;
};

// The first NAME.so in the search path, or nothing.
std::optional<std::string> find_file(std::string_view name,
				     const std::vector<std::string> &dirs)
{
	for (const auto &dir : dirs) {
		std::string file = dir + "/" + std::string(name) + ".so";
		struct stat st;
		if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
			return file;
	}
	return std::nullopt;
}

std::string join(const std::vector<std::string> &dirs)
{
	std::string out;
	for (const auto &dir : dirs)
		out += (out.empty() ? "" : ", ") + dir;
	return out.empty() ? "(no directories)" : out;
}

// The names registered by the init call, given the names from before it.
std::vector<std::string> added_names(const std::vector<std::string> &before)
{
	std::vector<std::string> after = vfs_registry::names(), added;
	std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
			    std::back_inserter(added));
	return added;
}

} // namespace

// An empty list restores the default search path.
void set_search_path(std::vector<std::string> dirs)
{
	std::lock_guard lock(path_mutex);
	if (dirs.empty())
		chosen_path.reset();
	else
		chosen_path = std::move(dirs);
}

std::vector<std::string> search_path()
{
	{
		std::lock_guard lock(path_mutex);
		if (chosen_path)
			return *chosen_path;
	}
	return default_path();
}

const vfs_fn_pointers *load(std::string_view name)
{
	if (!valid_name(name))
		throw Error("module name \"" + std::string(name) +
			    "\" is invalid: only letters, digits, '_' and '-' are allowed");
	const std::string key(name);
	if (const auto *fns = smb_vfs_find_backend(key.c_str()))
		return fns;

	std::lock_guard lock(load_mutex);
	if (const auto *fns = smb_vfs_find_backend(key.c_str()))
		return fns;

	const auto dirs = search_path();
	const auto file = find_file(name, dirs);
	if (!file)
		throw Error(quoted(name) + ": " + key + ".so not found in " + join(dirs));

	dlerror();
	Library lib(dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL));
	if (lib.get() == nullptr) {
		const char *why = dlerror();
		throw Error(quoted(name) + ": cannot load " + *file + ": " +
			    (why != nullptr ? why : "unknown error"));
	}
	auto init = reinterpret_cast<init_fn>(dlsym(lib.get(), "kolvar_init_module"));
	if (init == nullptr)
		throw Error(quoted(name) + ": " + *file + " has no kolvar_init_module");

	const auto before = vfs_registry::names();
	const NTSTATUS status = init(nullptr);
	const auto added = added_names(before);
	// A table registered by the library points into it: it must stay loaded.
	if (!added.empty())
		lib.keep();
	if (!NT_STATUS_IS_OK(status))
		throw Error(quoted(name) + ": registration refused: " + nt_errstr(status));

	const auto *fns = smb_vfs_find_backend(key.c_str());
	if (fns == nullptr)
		throw Error(quoted(name) + ": " + *file + " registered " +
			    (added.empty() ? std::string("no layer")
					   : "\"" + added.front() + "\"") +
			    " instead of \"" + key + "\"");
	lib.keep();
	return fns;
}

} // namespace kolvar::modules
