// The loadable form of the posix layer: its one exported symbol.
#include "vfs_posix.hpp"

extern "C" __attribute__((visibility("default"))) NTSTATUS kolvar_init_module(MEM_CTX *ctx)
{
	return vfs_posix_register();
}
