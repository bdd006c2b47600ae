/*
 * Opens a share's connection and turns parsed paths into the records its chain takes. The
 * constructor sets up the connection that the later calls ask for the service and for what it
 * serves, so no request can precede it.
 */
#include "share.hpp"

#include <cerrno>
#include <new>

#include <kolvar/config.hpp>
#include <kolvar/debug.h>
#include <kolvar/param.h>
#include <kolvar/services.h>

namespace kolvar::cli {

Share::Share(const std::string &config, const std::string &share,
	     const std::function<void()> &configured)
{
	param::load_file(config);
	// An empty std::function would throw when called, so the default argument is skipped here.
	if (configured)
		configured();
	connection_ = Connection::open(share, Identity::current());
	const Identity &who = connection_->identity();
	DBG_PLAIN(1, "kolvar: share %s at %s, chain \"%s\", acting as uid %u gid %u\n",
		  share.c_str(), conn()->connectpath ? conn()->connectpath : "?",
		  param::get(service(), "vfs objects").value_or("").c_str(), static_cast<unsigned>(who.uid),
		  static_cast<unsigned>(who.gid));
}

std::string Share::snapdir()
{
	return lp_parm_const_string(service(), "ceph", "snapdir", ".snap");
}

smb_filename *Share::fname(MEM_CTX *ctx, const SharePath &path)
{
	// Without a layer that lists previous versions, nothing would take the
	// stamp off: the request would reach the live object.
	if (path.is_previous_version() && !connection_->serves_previous_versions())
		throw PathRefused(path.shown + ": share " + conn()->service_name +
				  " serves no previous versions (no layer of its \"vfs objects\" lists them)");
	smb_filename *name = synthetic_smb_fname(ctx, path.rel.c_str(), nullptr, nullptr,
						  path.twrp, 0);
	// Thrown here so that callers can hand the result to the chain without a null check.
	if (name == nullptr)
		throw std::bad_alloc();
	return name;
}

} // namespace kolvar::cli
