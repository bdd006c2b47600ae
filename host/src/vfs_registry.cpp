// The process-wide table of layers by name. Tables are registered by a
// layer's kolvar_init_module and never removed.
#include <map>
#include <mutex>
#include <string>

#include <kolvar/vfs.h>

#include "vfs_registry_internal.hpp"

namespace {

std::mutex registry_mutex;

std::map<std::string, const vfs_fn_pointers *, std::less<>> &registry()
{
	static std::map<std::string, const vfs_fn_pointers *, std::less<>> tables;
	return tables;
}

} // namespace

NTSTATUS smb_register_vfs(int version, const char *name,
			  const struct vfs_fn_pointers *fns)
{
	if (version != SMB_VFS_INTERFACE_VERSION)
		return NT_STATUS_REVISION_MISMATCH;
	if (name == nullptr || name[0] == '\0' || fns == nullptr)
		return NT_STATUS_INVALID_PARAMETER;
	try {
		std::lock_guard lock(registry_mutex);
		if (!registry().emplace(name, fns).second)
			return NT_STATUS_OBJECT_NAME_COLLISION;
	} catch (const std::bad_alloc &) {
		return NT_STATUS_NO_MEMORY;
	}
	return NT_STATUS_OK;
}

const struct vfs_fn_pointers *smb_vfs_find_backend(const char *name)
{
	if (name == nullptr)
		return nullptr;
	std::lock_guard lock(registry_mutex);
	auto it = registry().find(std::string_view(name));
	return it == registry().end() ? nullptr : it->second;
}

namespace kolvar::vfs_registry {

std::vector<std::string> names()
{
	std::lock_guard lock(registry_mutex);
	std::vector<std::string> out;
	out.reserve(registry().size());
	for (const auto &[name, fns] : registry())
		out.push_back(name);
	return out;
}

} // namespace kolvar::vfs_registry
