// The process-wide table of layers by name, each with whether it is a
// bottom layer. Tables are registered by a layer's kolvar_init_module and
// never removed.
#include <map>
#include <mutex>
#include <string>

#include <kolvar/vfs.h>

#include "vfs_registry_internal.hpp"

namespace {

// Maps layer names to operation tables for the whole process. Both registration functions end in
// register_layer and differ only in the bottom flag; lookups by name go through find. The map is
// reached under registry_mutex, and it keeps the caller's fns pointer rather than a copy, so a
// table must stay in memory after registration.
struct Registered {
	const vfs_fn_pointers *fns;
	bool bottom;
};

std::mutex registry_mutex;

// Built on the first call, so a registration during static initialisation finds a constructed map.
// std::less<> lets find search by string_view without building a std::string.
std::map<std::string, Registered, std::less<>> &registry()
{
	static std::map<std::string, Registered, std::less<>> tables;
	return tables;
}

NTSTATUS register_layer(int version, const char *name, const vfs_fn_pointers *fns, bool bottom)
{
	if (version != SMB_VFS_INTERFACE_VERSION)
		return NT_STATUS_REVISION_MISMATCH;
	if (name == nullptr || name[0] == '\0' || fns == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	try {
		std::lock_guard lock(registry_mutex);
		// emplace leaves an existing entry alone: the first registration of a name wins.
		if (!registry().emplace(name, Registered{fns, bottom}).second)
			return NT_STATUS_OBJECT_NAME_COLLISION;
	} catch (const std::bad_alloc &) {
		return NT_STATUS_NO_MEMORY;
	}
	return NT_STATUS_OK;
}

// The caller must hold registry_mutex, which is not recursive, so find does not lock it itself.
const Registered *find(const char *name)
{
	if (name == nullptr)
		return nullptr;
	auto it = registry().find(std::string_view(name));
	return it == registry().end() ? nullptr : &it->second;
}

} // namespace

NTSTATUS smb_register_vfs(int version, const char *name,
			  const struct vfs_fn_pointers *fns)
{
	return register_layer(version, name, fns, false);
}

NTSTATUS smb_register_vfs_bottom(int version, const char *name,
				 const struct vfs_fn_pointers *fns)
{
	return register_layer(version, name, fns, true);
}

const struct vfs_fn_pointers *smb_vfs_find_backend(const char *name)
{
	std::lock_guard lock(registry_mutex);
	const Registered *r = find(name);
	return r != nullptr ? r->fns : nullptr;
}

// An unknown or null name gives false, the same answer as a registered layer that is not a bottom
// one.
bool smb_vfs_backend_is_bottom(const char *name)
{
	std::lock_guard lock(registry_mutex);
	const Registered *r = find(name);
	return r != nullptr && r->bottom;
}

namespace kolvar::vfs_registry {

std::vector<std::string> names()
{
	// Names are copied under the lock, so the caller can walk the result without holding it.
	std::lock_guard lock(registry_mutex);
	std::vector<std::string> out;
	out.reserve(registry().size());
	for (const auto &[name, layer] : registry())
		out.push_back(name);
	return out;
}

} // namespace kolvar::vfs_registry
