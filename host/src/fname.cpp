// Path records. A record owns its names as its own children, so releasing
// it frees exactly those copies, whatever base_name points at by then.
#include <cstring>

#include <kolvar/services.h>

namespace {

// Give rec its own copy of text in *slot; false when out of memory.
bool own_copy(smb_filename *rec, char **slot, const char *text)
{
	*slot = nullptr;
	if (text == nullptr)
		return true;
	*slot = memctx_strdup(rec, text);
	return *slot != nullptr;
}

} // namespace

struct smb_filename *synthetic_smb_fname(MEM_CTX *ctx, const char *base_name,
					 const char *stream_name,
					 const struct stat *psbuf, NTTIME twrp,
					 uint32_t flags)
{
	auto *rec = static_cast<smb_filename *>(memctx_zalloc(ctx, sizeof(smb_filename)));
	if (rec == nullptr)
		return nullptr;
	if (!own_copy(rec, &rec->base_name, base_name) ||
	    !own_copy(rec, &rec->stream_name, stream_name)) {
		memctx_free(rec);
		return nullptr;
	}
	if (psbuf != nullptr)
		rec->st = *psbuf;
	rec->twrp = twrp;
	rec->flags = flags;
	return rec;
}

struct smb_filename *cp_smb_filename(MEM_CTX *ctx, const struct smb_filename *in)
{
	if (in == nullptr)
		return nullptr;
	struct smb_filename *out = synthetic_smb_fname(ctx, in->base_name, in->stream_name,
						       &in->st, in->twrp, in->flags);
	if (out != nullptr)
		out->fsp = in->fsp;
	return out;
}
