// QUERY_INFO and SET_INFO: file, file-system and security information of
// an open, and the changes SET_INFO makes (times and attributes, size,
// delete-on-close, rename).
#include <fcntl.h>

#include <cerrno>

#include <kolvar/services.h>

#include <smb/codec_info.hpp>
#include <smb/codec_query.hpp>

#include "fsutil.hpp"
#include "handlers.hpp"

namespace kolvard {
namespace {

// SIDs for local ids: S-1-22-1-uid and S-1-22-2-gid; everyone is S-1-1-0.
smb::Sid user_sid(uid_t uid) { return {22, {1, static_cast<uint32_t>(uid)}}; }
smb::Sid group_sid(gid_t gid) { return {22, {2, static_cast<uint32_t>(gid)}}; }
smb::Sid everyone_sid() { return {1, {0}}; }

// Fits data to the client's buffer. With 120 bytes and a limit of 100, a variable class returns
// the first 100 with NT_STATUS_BUFFER_OVERFLOW, while a fixed class returns an error and no data.
Reply buffer_reply(smb::Bytes data, uint32_t max, bool variable)
{
	Reply reply;
	if (data.size() > max) {
		if (!variable)
			return status_reply(NT_STATUS_INFO_LENGTH_MISMATCH);
		data.resize(max);
		reply.status = NT_STATUS_BUFFER_OVERFLOW;
	}
	reply.body = smb::encode_output_buffer(data);
	return reply;
}

Reply query_file(Request &r, Open &o, const smb::QueryInfoRequest &req)
{
	struct stat st {};
	if (smb_vfs_call_fstat(top(*r.tree), o.fsp, &st) != 0)
		return errno_reply(errno);
	smb::FileAttrs a = attrs_of(st);
	// Taken from this open's own mark, which handle_create or a disposition change sets.
	a.delete_pending = o.delete_on_close;
	smb::OpenInfo info;
	info.access = o.access;
	// The path is shown from the share root in the client's form: "docs/a.txt" becomes
	// "\\docs\\a.txt", and the root is a lone backslash.
	info.name = "\\" + (o.path == "." ? std::string() : o.path);
	for (char &ch : info.name)
		if (ch == '/')
			ch = '\\';
	auto data = smb::encode_file_info(req.info_class, a, info);
	if (!data)
		return status_reply(NT_STATUS_INVALID_INFO_CLASS);
	// These two classes end in names of varying length, so a cut reply is still of use to the
	// client.
	bool variable = req.info_class == smb::kFileAllInformation || req.info_class == smb::kFileStreamInformation;
	return buffer_reply(std::move(*data), req.output_length, variable);
}

Reply query_fs(Client &c, Request &r, Open &o, const smb::QueryInfoRequest &req)
{
	smb::VolumeInfo v;
	v.label = r.tree->share.name;
	// Derived from the share name, so repeated queries in one run of the daemon agree without a
	// stored serial.
	v.serial = static_cast<uint32_t>(std::hash<std::string>{}(r.tree->share.name));
	uint64_t bsize = 0, dfree = 0, dsize = 0;
	// Only the size classes need the disk query; the others are answered without touching the file
	// system.
	if (req.info_class == smb::kFileFsSizeInformation || req.info_class == smb::kFileFsFullSizeInformation) {
		smb_filename *name = make_fname(o.mem, o.path, o.twrp);
		if (smb_vfs_call_disk_free(top(*r.tree), name, &bsize, &dfree, &dsize) == static_cast<uint64_t>(-1))
			return errno_reply(errno);
		// Units of bsize bytes, reported as sectors of 512 bytes per unit.
		v.total_units = dsize;
		v.free_units = dfree;
		v.bytes_per_sector = 512;
		// A block size of 4096 gives 8 sectors per unit, so units times sectors times 512 comes
		// back to bytes.
		v.sectors_per_unit = bsize >= 512 ? static_cast<uint32_t>(bsize / 512) : 1;
	}
	auto data = smb::encode_fs_info(req.info_class, v);
	if (!data)
		return status_reply(NT_STATUS_INVALID_INFO_CLASS);
	bool variable = req.info_class == smb::kFileFsVolumeInformation ||
			req.info_class == smb::kFileFsAttributeInformation;
	return buffer_reply(std::move(*data), req.output_length, variable);
}

// Reads the descriptor by the open's current path and translates its uid, gid and trustees into
// SIDs. Only the parts named in req.additional are filled in, and a result too large for the
// client is not cut but answered with the size needed.
Reply query_security(Request &r, Open &o, const smb::QueryInfoRequest &req)
{
	MEM_CTX *frame = memctx_new(nullptr);
	security_descriptor *sd = nullptr;
	smb_filename *name = make_fname(frame, o.path, o.twrp);
	NTSTATUS s = smb_vfs_call_get_nt_acl_at(top(*r.tree), cwd(*r.tree), name, req.additional, frame, &sd);
	if (s != NT_STATUS_OK) {
		memctx_free(frame);
		return status_reply(s);
	}
	smb::SecurityDescriptor out;
	if (req.additional & SECINFO_OWNER)
		out.owner = user_sid(sd->owner_uid);
	if (req.additional & SECINFO_GROUP)
		out.group = group_sid(sd->group_gid);
	if (req.additional & SECINFO_DACL) {
		std::vector<smb::Ace> aces;
		for (uint32_t i = 0; i < sd->num_aces; i++) {
			const security_ace &ace = sd->aces[i];
			// A trustee that is neither owner nor group is given the everyone SID.
			smb::Sid sid = ace.trustee == SEC_TRUSTEE_OWNER ? user_sid(sd->owner_uid)
				       : ace.trustee == SEC_TRUSTEE_GROUP ? group_sid(sd->group_gid)
									  : everyone_sid();
			aces.push_back({sid, ace.access_mask, 0});
		}
		out.dacl = std::move(aces);
	}
	// sd was allocated from the frame, so it must not be used from here on; out holds its own
	// copies.
	memctx_free(frame);
	smb::Bytes data = smb::encode_security_descriptor(out);
	if (data.size() > req.output_length) {
		// The size the client needs rides in the error data.
		Reply reply;
		reply.status = NT_STATUS_BUFFER_TOO_SMALL;
		// An error body: structure size 9, then a byte count of 4 at offset 4, then the four data
		// bytes at offset 8 that the next line fills with the required size.
		reply.body = smb::Bytes{9, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
		smb::store32(reply.body.data() + 8, static_cast<uint32_t>(data.size()));
		return reply;
	}
	Reply reply;
	reply.body = smb::encode_output_buffer(data);
	return reply;
}

// Converts an NT time in 100 ns ticks to a timespec, with UTIME_OMIT in tv_nsec standing for
// "leave this time alone".
struct timespec ts_of(uint64_t nt)
{
	struct timespec ts {0, UTIME_OMIT};
	if (nt == 0 || nt == ~0ull || nt == ~1ull)
		return ts; // 0 leaves the time, -1 and -2 stop or resume its updates: left too
	int64_t unix_ticks = static_cast<int64_t>(nt) - NTTIME_UNIX_EPOCH_SECS * NTTIME_TICKS_PER_SEC;
	ts.tv_sec = unix_ticks / NTTIME_TICKS_PER_SEC;
	ts.tv_nsec = (unix_ticks % NTTIME_TICKS_PER_SEC) * 100;
	// Division truncates toward zero, so times before 1970 give a negative remainder. One tick
	// before the epoch yields 0 s and -100 ns, corrected here to -1 s and 999999900 ns.
	if (ts.tv_nsec < 0) {
		ts.tv_nsec += 1000000000;
		ts.tv_sec--;
	}
	return ts;
}

Reply set_basic(Request &r, Open &o, smb::ByteView buf)
{
	auto b = smb::decode_basic_info(buf);
	Tree &t = *r.tree;
	smb_file_time ft {};
	ft.atime = ts_of(b.last_access);
	ft.mtime = ts_of(b.last_write);
	// Change and creation times sent by the client are not applied.
	ft.ctime.tv_nsec = UTIME_OMIT;
	ft.create_time.tv_nsec = UTIME_OMIT;
	if ((ft.atime.tv_nsec != UTIME_OMIT || ft.mtime.tv_nsec != UTIME_OMIT) &&
	    smb_vfs_call_fntimes(top(t), o.fsp, &ft) != 0)
		return errno_reply(errno);
	// Zero means the attributes stay as they are, so the mode is left untouched.
	if (b.attributes != 0) {
		struct stat st {};
		if (smb_vfs_call_fstat(top(t), o.fsp, &st) != 0)
			return errno_reply(errno);
		mode_t mode = st.st_mode & 07777;
		// Setting read-only takes write permission from everyone, 0644 to 0444; clearing it gives
		// write back to the owner alone, 0444 to 0644. A file at 0664 that is not to be read-only
		// keeps its mode, and the chmod is skipped.
		mode_t want = (b.attributes & smb::kAttrReadonly) ? mode & ~0222 : mode | ((mode & 0444) >> 1 & 0200) | 0200;
		if (want != mode && smb_vfs_call_fchmod(top(t), o.fsp, want) != 0)
			return errno_reply(errno);
	}
	Reply reply;
	reply.body = smb::encode_set_info();
	return reply;
}

// Serves both end-of-file and allocation changes. For a file of 10000 bytes, an allocation of 4096
// truncates it and one of 20000 succeeds without effect, whereas an end-of-file of 20000 extends
// it.
Reply set_size(Request &r, Open &o, uint64_t size, bool allocation)
{
	struct stat st {};
	if (smb_vfs_call_fstat(top(*r.tree), o.fsp, &st) != 0)
		return errno_reply(errno);
	// An allocation only shrinks the file when it is below the size; growing it reserves nothing.
	if (allocation && size >= static_cast<uint64_t>(st.st_size)) {
		Reply reply;
		reply.body = smb::encode_set_info();
		return reply;
	}
	// A larger value would turn negative in the cast to off_t.
	if (size > static_cast<uint64_t>(INT64_MAX))
		return status_reply(NT_STATUS_INVALID_PARAMETER);
	if (smb_vfs_call_ftruncate(top(*r.tree), o.fsp, static_cast<off_t>(size)) != 0)
		return errno_reply(errno);
	Reply reply;
	reply.body = smb::encode_set_info();
	return reply;
}

// Checks the target, then that the source name still leads to this open's object, then that no
// other open depends on the path, and renames last. The open's own path and record change only
// after the rename has succeeded.
Reply set_rename(Request &r, Open &o, smb::ByteView buf)
{
	auto info = smb::decode_rename_info(buf);
	auto target = parse_smb_path(info.target);
	if (!target || target->rel == ".")
		return status_reply(NT_STATUS_OBJECT_NAME_INVALID);
	Tree &t = *r.tree;
	MEM_CTX *frame = memctx_new(nullptr);
	smb_filename *dst = make_fname(frame, target->rel, target->twrp);
	smb_filename *src = make_fname(frame, o.path, o.twrp);
	if (!info.replace && smb_vfs_call_lstat(top(t), dst) == 0) {
		memctx_free(frame);
		return status_reply(NT_STATUS_OBJECT_NAME_COLLISION);
	}
	// The rename acts on the open's object only: under its name now may be another.
	if (!names_open(o)) {
		memctx_free(frame);
		return status_reply(NT_STATUS_OBJECT_NAME_NOT_FOUND);
	}
	// Opens below a directory go by their paths: while one is open the directory keeps its name.
	if (o.is_directory) {
		// The slash added to the prefix matters: renaming "docs" is stopped by an open
		// "docs/a.txt" but not by "docs2/x". Opens of this tree are the ones searched.
		for (const auto &[id, other] : t.opens) {
			if (other.get() != &o && other->path.starts_with(o.path == "." ? "" : o.path + "/")) {
				memctx_free(frame);
				return status_reply(NT_STATUS_ACCESS_DENIED);
			}
		}
	}
	int rc = smb_vfs_call_renameat(top(t), cwd(t), src, cwd(t), dst);
	// Kept before the frame is freed, which may overwrite errno.
	int err = errno;
	memctx_free(frame);
	// The source was found a moment ago, so ENOENT is taken to mean that the target's directory is
	// missing.
	if (rc != 0)
		return err == ENOENT ? status_reply(NT_STATUS_OBJECT_PATH_NOT_FOUND) : errno_reply(err);
	// The open now goes by its new name.
	smb_filename *renamed = make_fname(o.mem, target->rel, target->twrp);
	// The new record comes from o.mem because the fsp keeps pointing at it after this request,
	// when the frame is long gone.
	renamed->fsp = o.fsp;
	o.fsp->fsp_name = renamed;
	// Later calls by name, such as names_open and query_security, build their records from these
	// two, so path and stamp must change together.
	o.path = target->rel;
	o.twrp = target->twrp;
	Reply reply;
	reply.body = smb::encode_set_info();
	return reply;
}

} // namespace

Reply handle_query_info(Client &c, Request &r)
{
	auto req = smb::decode_query_info(r.message);
	Open *o = c.find_open(r, req.id);
	if (o == nullptr)
		return status_reply(NT_STATUS_FILE_CLOSED);
	// A pipe has no fsp, path record or memory context of its own, which the queries below depend
	// on.
	if (o->pipe)
		return status_reply(NT_STATUS_INVALID_DEVICE_REQUEST);
	switch (req.info_type) {
	case smb::kInfoFile: return query_file(r, *o, req);
	case smb::kInfoFilesystem: return query_fs(c, r, *o, req);
	case smb::kInfoSecurity: return query_security(r, *o, req);
	default: return status_reply(NT_STATUS_NOT_SUPPORTED);
	}
}

Reply handle_set_info(Client &c, Request &r)
{
	auto req = smb::decode_set_info(r.message);
	Open *o = c.find_open(r, req.id);
	if (o == nullptr)
		return status_reply(NT_STATUS_FILE_CLOSED);
	if (o->pipe)
		return status_reply(NT_STATUS_INVALID_DEVICE_REQUEST);
	if (req.info_type != smb::kInfoFile)
		return status_reply(NT_STATUS_NOT_SUPPORTED);
	// Tested before the class is looked at, so a read-only share refuses even the classes that
	// would change nothing.
	if (r.tree->read_only)
		return status_reply(NT_STATUS_ACCESS_DENIED);
	switch (req.info_class) {
	case smb::kFileBasicInformation:
		return set_basic(r, *o, req.buffer);
	case smb::kFileEndOfFileInformation:
		return set_size(r, *o, smb::decode_u64_info(req.buffer), false);
	case smb::kFileAllocationInformation:
		return set_size(r, *o, smb::decode_u64_info(req.buffer), true);
	// Sets or clears the mark; the removal itself waits for the close. Clearing needs no DELETE
	// right.
	case smb::kFileDispositionInformation: {
		bool del = smb::decode_disposition_info(req.buffer);
		if (del && !(o->access & SEC_STD_DELETE))
			return status_reply(NT_STATUS_ACCESS_DENIED);
		// Tested now so that the client learns of a full directory here and not at the close.
		if (del && o->is_directory) {
			MEM_CTX *frame = memctx_new(nullptr);
			bool empty = directory_empty(*r.tree, make_fname(frame, o->path, o->twrp));
			memctx_free(frame);
			if (!empty)
				return status_reply(NT_STATUS_DIRECTORY_NOT_EMPTY);
		}
		o->delete_on_close = del;
		Reply reply;
		reply.body = smb::encode_set_info();
		return reply;
	}
	case smb::kFileRenameInformation:
		return set_rename(r, *o, req.buffer);
	// Accepted without storing anything, so that clients which send these classes do not fail.
	case smb::kFilePositionInformation:
	case smb::kFileModeInformation: {
		Reply reply;
		reply.body = smb::encode_set_info();
		return reply;
	}
	default:
		return status_reply(NT_STATUS_INVALID_INFO_CLASS);
	}
}

} // namespace kolvard
