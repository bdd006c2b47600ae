/*
 * Opens shares through the host inside the benchmark process and builds the records that requests
 * on them need. A Share defines a new share, sets its options and opens a connection, whose chain
 * of handles is called from the top down. redirected_call drives one request through that chain,
 * with a path record and a file record such as fname and make_fsp build. Set-up failures end the
 * process through die, while a failed request comes back as -1.
 */
#include "share.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <kolvar/config.hpp>
#include <kolvar/modules.hpp>
#include <kolvar/services.h>

namespace bench {

void die(const std::string &what)
{
	std::fprintf(stderr, "bench: %s\n", what.c_str());
	std::exit(1);
}

TempDir::TempDir(const std::string &parent)
{
	// mkdtemp overwrites the X's in place, so tmpl holds the real path afterwards.
	std::string tmpl = parent + "/orvane-bench-XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		die("mkdtemp " + tmpl + ": " + std::strerror(errno));
	path_ = tmpl;
}

TempDir::~TempDir()
{
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

Share::Share(const std::string &path, const std::string &vfs_objects, const Options &options)
{
	// Gives each share of the process its own name: bench1, bench2 and so on.
	static int counter = 0;
	kolvar::modules::set_search_path({KOLVAR_BENCH_MODULE_DIR});
	std::string name = "bench" + std::to_string(++counter);
	int snum = kolvar::param::add_share(name);
	kolvar::param::set(snum, "path", path);
	kolvar::param::set(snum, "vfs objects", vfs_objects);
	for (const auto &[key, value] : options)
		kolvar::param::set(snum, key, value);
	try {
		connection_ = kolvar::Connection::open(snum, kolvar::Identity::current());
	} catch (const std::exception &e) {
		die(e.what());
	}
}

vfs_handle_struct *Share::bottom()
{
	vfs_handle_struct *h = top();
	while (h->next != nullptr)
		h = h->next;
	return h;
}

void register_layer(const char *name, const vfs_fn_pointers *fns, bool bottom)
{
	// The same table under the same name is already registered, so a repeated call does nothing.
	if (smb_vfs_find_backend(name) == fns)
		return;
	auto do_register = bottom ? smb_register_vfs_bottom : smb_register_vfs;
	if (!NT_STATUS_IS_OK(do_register(SMB_VFS_INTERFACE_VERSION, name, fns)))
		die(std::string("cannot register the layer ") + name);
}

smb_filename *fname(MEM_CTX *ctx, const std::string &path, NTTIME twrp)
{
	smb_filename *f = synthetic_smb_fname(ctx, path.c_str(), nullptr, nullptr, twrp, 0);
	if (f == nullptr)
		die("out of memory");
	return f;
}

files_struct *make_fsp(MEM_CTX *ctx, connection_struct *conn, const std::string &path,
		       bool is_directory)
{
	auto *fsp = static_cast<files_struct *>(memctx_zalloc(ctx, sizeof(files_struct)));
	if (fsp == nullptr)
		die("out of memory");
	fsp->conn = conn;
	// The zeroed record would otherwise hold 0, which is a valid descriptor.
	fsp->fd = -1;
	fsp->fsp_flags.is_directory = is_directory;
	fsp->fsp_flags.can_read = true;
	// The name is owned by fsp, not ctx, so it goes when the file record goes.
	fsp->fsp_name = fname(fsp, path);
	fsp->fsp_name->fsp = fsp;
	return fsp;
}

int redirected_call(Share &share, smb_filename *f, files_struct *fsp, Final final)
{
	vfs_handle_struct *top = share.top();
	if (final == Final::stat)
		return smb_vfs_call_stat(top, f);
	int flags = final == Final::open_dir ? O_RDONLY | O_DIRECTORY : O_RDONLY;
	int fd = smb_vfs_call_openat(top, share.conn()->cwd_fsp, f, fsp, flags, 0);
	if (fd < 0)
		return -1;
	// Must be stored before the read and the close, which are handed fsp and not the descriptor.
	fsp->fd = fd;
	int rc = 0;
	if (final == Final::open_read) {
		char buf[4096];
		rc = smb_vfs_call_pread(top, fsp, buf, sizeof(buf), 0) < 0 ? -1 : 0;
	}
	// The close runs even after a failed read, whose -1 is kept in rc.
	return smb_vfs_call_close(top, fsp) != 0 ? -1 : rc;
}

} // namespace bench
