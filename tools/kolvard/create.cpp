// CREATE and CLOSE: opening files and directories through the chain with
// every disposition, delete-on-close, the create contexts understood
// (maximal access, on-disk id, timewarp) and the post-query on close.
#include <fcntl.h>

#include <cerrno>

#include <kolvar/config.hpp>
#include <kolvar/debug.h>
#include <kolvar/services.h>

#include <smb/codec_file.hpp>
#include <smb/codec_info.hpp>

#include "fsutil.hpp"
#include "handlers.hpp"

namespace kolvard {
namespace {

constexpr uint32_t kGenericRead = 0x80000000, kGenericWrite = 0x40000000, kGenericExecute = 0x20000000,
		   kGenericAll = 0x10000000, kMaximumAllowed = 0x02000000;
// The standard rights (0x001F0000) plus the nine file-specific bits (0x000001FF). DELETE is among
// them, so generic-all and maximum-allowed requests pass the delete-on-close check in
// handle_create.
constexpr uint32_t kAllFileAccess = 0x001F01FF;
constexpr uint32_t kReadAccess = 0x00120089; // read data, EA, attributes, control, synchronize
// Covers attribute and EA writes as well as data, so an open that merely wants to set attributes
// already counts as a change on a read-only share.
constexpr uint32_t kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewDirMode = 0755;

// Adds the specific rights behind the generic bits, so later tests need look at specific bits
// alone. A request of 0x80000000 becomes 0x80120089 and, after the final mask, 0x00120089.
// Maximum-allowed counts as full access here and is narrowed later in handle_create, which tests
// the unexpanded desired_access to learn whether it was asked for.
uint32_t expand_generic(uint32_t access)
{
	if (access & (kGenericAll | kMaximumAllowed))
		access |= kAllFileAccess;
	if (access & kGenericRead)
		access |= kReadAccess;
	if (access & kGenericWrite)
		access |= kWriteAccess | SEC_STD_READ_CONTROL | SEC_STD_SYNCHRONIZE;
	if (access & kGenericExecute)
		access |= FILE_EXECUTE | FILE_READ_ATTRIBUTES | SEC_STD_READ_CONTROL | SEC_STD_SYNCHRONIZE;
	return access & 0x01FFFFFF & ~kMaximumAllowed;
}

// Returns the first context with this tag, or null. The pointer leads into req.contexts, so it
// must not outlive req.
const smb::CreateContext *find_context(const smb::CreateRequest &req, std::string_view tag)
{
	for (const auto &c : req.contexts)
		if (c.name == tag)
			return &c;
	return nullptr;
}

// ENOENT names a missing file when its directory exists and a missing path when not.
NTSTATUS missing_status(Tree &t, MEM_CTX *mem, const SmbPath &p)
{
	std::string parent = parent_of(p.rel);
	// A top-level name has the share root as its parent, so the name itself is what is missing and
	// no stat is needed.
	if (parent == ".")
		return NT_STATUS_OBJECT_NAME_NOT_FOUND;
	// The parent is looked up under the same timewarp stamp, so the answer describes the snapshot
	// asked for and not the live tree.
	smb_filename *dir = make_fname(mem, parent, p.twrp);
	if (smb_vfs_call_stat(top(t), dir) != 0 || !S_ISDIR(dir->st.st_mode))
		return NT_STATUS_OBJECT_PATH_NOT_FOUND;
	return NT_STATUS_OBJECT_NAME_NOT_FOUND;
}

// IPC$ serves the srvsvc pipe alone, for share listings.
Reply open_pipe(Client &c, Session &s, Tree &t, const smb::CreateRequest &req)
{
	if (!is_srvsvc(req.name))
		return status_reply(NT_STATUS_OBJECT_NAME_NOT_FOUND);
	std::vector<ShareEntry> shares;
	for (const auto &name : kolvar::param::share_names()) {
		auto snum = kolvar::param::service_number(name);
		shares.push_back({name, 0, kolvar::param::get(*snum, "comment").value_or("")});
	}
	shares.push_back({"IPC$", 0x80000003, "IPC Service"});
	// A pipe open gets no fsp and no mem here, so handlers must test pipe or fsp before they use
	// file state.
	auto open = std::make_unique<Open>(t, s.ids.next());
	open->pipe = std::make_unique<RpcPipe>(std::move(shares));
	open->path = req.name;
	open->access = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES;
	smb::CreateResponse resp;
	resp.attrs.attributes = smb::kAttrNormal;
	resp.id = {open->id, open->id};
	c.set_compound_open(open->id);
	t.opens[open->id] = std::move(open);
	Reply reply;
	reply.body = smb::encode_create(resp);
	return reply;
}

} // namespace

// Works in stages: refuse what the request alone rules out, find out whether the name exists, turn
// the disposition into open flags and an action, open through the chain, then describe the result
// from fstat. The Open stays in a local unique_ptr until the end, so a failure on the way leaves
// no entry in the tree's table.
Reply handle_create(Client &c, Request &r)
{
	auto req = smb::decode_create(r.message);
	Tree &t = *r.tree;
	if (t.ipc)
		return open_pipe(c, *r.session, t, req);
	auto path = parse_smb_path(req.name);
	if (!path)
		return status_reply(NT_STATUS_OBJECT_NAME_INVALID);
	// The context's stamp replaces one that the name itself may have carried. load64 reads eight
	// bytes, hence the size check first.
	if (const auto *tw = find_context(req, "TWrp")) {
		if (tw->data.size() < 8)
			return status_reply(NT_STATUS_INVALID_PARAMETER);
		path->twrp = smb::load64(tw->data.data());
	}
	// Tested before the chain is called, so a create refused for the limit has changed nothing on
	// the share.
	if (r.session->open_count() >= c.options().max_opens)
		return status_reply(NT_STATUS_TOO_MANY_OPENED_FILES);

	bool want_dir = req.options & smb::kOptDirectory;
	bool want_file = req.options & smb::kOptNonDirectory;
	bool delete_on_close = req.options & smb::kOptDeleteOnClose;
	uint32_t access = expand_generic(req.desired_access);
	if (want_dir && want_file)
		return status_reply(NT_STATUS_INVALID_PARAMETER);
	// Tested on the expanded rights: generic-all brings DELETE with it, while generic-write does
	// not.
	if (delete_on_close && !(access & SEC_STD_DELETE))
		return status_reply(NT_STATUS_ACCESS_DENIED);
	bool changes = (access & (kWriteAccess | SEC_STD_DELETE | SEC_STD_WRITE_DAC | SEC_STD_WRITE_OWNER)) ||
		       req.disposition != smb::kOpen;
	// Maximum-allowed expands to full access and so looks like a change; it is let through here
	// and loses its write rights below, where another request for write access is refused
	// outright.
	if (t.read_only && changes && !(req.desired_access & kMaximumAllowed))
		return status_reply(NT_STATUS_ACCESS_DENIED);
	// Maximal access only narrows the rights of an open: on a read-only
	// share it still may not create, replace or delete anything.
	if (t.read_only && (delete_on_close || (req.disposition != smb::kOpen && req.disposition != smb::kOpenIf)))
		return status_reply(NT_STATUS_ACCESS_DENIED);
	if (t.read_only)
		access &= ~(kWriteAccess | SEC_STD_DELETE | SEC_STD_WRITE_DAC | SEC_STD_WRITE_OWNER | FILE_DELETE_CHILD);

	auto open = std::make_unique<Open>(t, r.session->ids.next());
	open->mem = memctx_new(nullptr);
	if (open->mem == nullptr)
		return status_reply(NT_STATUS_NO_MEMORY);
	open->path = path->rel;
	open->twrp = path->twrp;
	smb_filename *name = make_fname(open->mem, path->rel, path->twrp);

	// A previous version can only be opened as it is, for reading. Such an
	// open goes straight to openat and learns the object's kind from fstat:
	// every stamped call looks the snapshot up again, and a stat first
	// would double that cost.
	const bool version_read = path->twrp != 0 && req.disposition == smb::kOpen && !delete_on_close &&
				  !(access & (kWriteAccess | SEC_STD_DELETE));
	// For a version read, existence is assumed and not yet known; a missing object shows up as
	// ENOENT from openat further down.
	bool exists = version_read || smb_vfs_call_stat(top(t), name) == 0;
	if (!exists && errno != ENOENT)
		return errno_reply(errno);
	uint32_t action = smb::kOpened;
	int flags = O_RDONLY;
	// Only data rights call for a writable descriptor. An open for attributes or DELETE stays
	// O_RDONLY, so it also works on a file whose contents may not be written.
	bool writes = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
	if (exists) {
		// For a version read this is just the client's claim, checked against fstat after the
		// open. The two kind checks below cannot fire for it, as want_dir with want_file was
		// refused earlier.
		bool is_dir = version_read ? want_dir : S_ISDIR(name->st.st_mode);
		if (req.disposition == smb::kCreateNew)
			return status_reply(NT_STATUS_OBJECT_NAME_COLLISION);
		if (is_dir && want_file)
			return status_reply(NT_STATUS_FILE_IS_A_DIRECTORY);
		if (!is_dir && want_dir)
			return status_reply(NT_STATUS_NOT_A_DIRECTORY);
		if (is_dir && (req.disposition == smb::kOverwrite || req.disposition == smb::kOverwriteIf ||
			       req.disposition == smb::kSupersede))
			return status_reply(NT_STATUS_INVALID_PARAMETER);
		if (req.disposition == smb::kOverwrite || req.disposition == smb::kOverwriteIf ||
		    req.disposition == smb::kSupersede) {
			if (t.read_only)
				return status_reply(NT_STATUS_ACCESS_DENIED);
			flags |= O_TRUNC;
			writes = true;
			action = req.disposition == smb::kSupersede ? smb::kSuperseded : smb::kOverwritten;
		}
		open->is_directory = is_dir;
	} else {
		// These two dispositions need an existing object; the remaining ones go on to create it.
		if (req.disposition == smb::kOpen || req.disposition == smb::kOverwrite)
			return status_reply(missing_status(t, open->mem, *path));
		if (path->rel == ".")
			return status_reply(NT_STATUS_OBJECT_NAME_INVALID);
		if (t.read_only)
			return status_reply(NT_STATUS_ACCESS_DENIED);
		if (want_dir) {
			// An open cannot create a directory, so it is made first and opened below like an
			// existing one.
			if (smb_vfs_call_mkdirat(top(t), cwd(t), name, kNewDirMode) != 0)
				return errno == ENOENT ? status_reply(missing_status(t, open->mem, *path))
						       : errno_reply(errno);
			open->is_directory = true;
		} else {
			// O_EXCL makes openat fail if someone else creates the name after the stat above,
			// instead of opening their file and reporting it as created.
			flags |= O_CREAT | O_EXCL;
			writes = true;
		}
		action = smb::kCreated;
	}
	if (open->is_directory) {
		// Replaces the flags gathered so far, since a directory cannot be opened for writing.
		flags = O_RDONLY | O_DIRECTORY;
		writes = false;
		if (delete_on_close && !directory_empty(t, name))
			return status_reply(NT_STATUS_DIRECTORY_NOT_EMPTY);
	} else if (writes) {
		// Swaps the access mode alone and keeps the rest: a new file ends up with O_RDWR | O_CREAT
		// | O_EXCL.
		flags = (flags & ~O_ACCMODE) | O_RDWR;
	}

	files_struct *fsp = static_cast<files_struct *>(memctx_zalloc(open->mem, sizeof *fsp));
	if (fsp == nullptr)
		return status_reply(NT_STATUS_NO_MEMORY);
	fsp->conn = t.host->conn();
	fsp->fsp_name = name;
	// The zeroed record would otherwise claim descriptor 0, which is a valid one.
	fsp->fd = -1;
	fsp->fsp_flags.is_directory = open->is_directory;
	fsp->fsp_flags.can_read = true;
	fsp->fsp_flags.can_write = writes;
	// The record and the fsp point at each other; set_rename has to restore both links when it
	// swaps the record.
	name->fsp = fsp;
	int fd = smb_vfs_call_openat(top(t), cwd(t), name, fsp, flags, kNewFileMode);
	// Creating and truncating opens are left out of the retry, because a read-only open could not
	// do what their action reports.
	if (fd < 0 && writes && (errno == EACCES || errno == EROFS) && !(flags & O_CREAT) &&
	    (req.desired_access & kMaximumAllowed) && !(flags & O_TRUNC)) {
		// Maximal access asked, only reading allowed: open for reading.
		fsp->fsp_flags.can_write = false;
		// Narrowed so that the recorded rights and the maximal-access answer match the descriptor
		// obtained.
		access &= ~(kWriteAccess | SEC_STD_DELETE);
		fd = smb_vfs_call_openat(top(t), cwd(t), name, fsp, O_RDONLY, 0);
	}
	if (fd < 0) {
		// Saved at once, since the cleanup below may overwrite errno. That cleanup removes a
		// directory made by this request which could not be opened.
		int err = errno;
		if (err == ENOENT)
			return status_reply(missing_status(t, open->mem, *path));
		if (action == smb::kCreated && open->is_directory)
			smb_vfs_call_unlinkat(top(t), cwd(t), name, AT_REMOVEDIR);
		return errno_reply(err);
	}
	fsp->fd = fd;
	open->fsp = fsp;
	open->access = access;
	open->delete_on_close = delete_on_close;

	struct stat st {};
	// Asks the descriptor and not the name, so the attributes and the file key belong to the
	// object opened even if the name has moved on since.
	if (smb_vfs_call_fstat(top(t), fsp, &st) != 0)
		return errno_reply(errno);
	// O_DIRECTORY alone does not refuse a file on every layer (cephfs opens it).
	if (version_read && open->is_directory && !S_ISDIR(st.st_mode))
		return status_reply(NT_STATUS_NOT_A_DIRECTORY);
	if (version_read && S_ISDIR(st.st_mode) && !open->is_directory) {
		// Opened as a file, found a directory (a directory the client
		// names without asking for one): opened again as a directory.
		if (want_file)
			return status_reply(NT_STATUS_FILE_IS_A_DIRECTORY);
		smb_vfs_call_close(top(t), fsp);
		fsp->fd = -1;
		open->is_directory = fsp->fsp_flags.is_directory = true;
		fd = smb_vfs_call_openat(top(t), cwd(t), name, fsp, O_RDONLY | O_DIRECTORY, 0);
		if (fd < 0)
			return errno == ENOENT ? status_reply(missing_status(t, open->mem, *path)) : errno_reply(errno);
		fsp->fd = fd;
		if (smb_vfs_call_fstat(top(t), fsp, &st) != 0)
			return errno_reply(errno);
	}
	// names_open compares this pair with what the path leads to later, before a rename acts on the
	// name.
	open->file_key = {st.st_dev, st.st_ino};

	smb::CreateResponse resp;
	resp.action = action;
	resp.attrs = attrs_of(st);
	resp.id = {open->id, open->id};
	// Eight bytes: the status of the query, then the rights granted after any narrowing above.
	if (find_context(req, "MxAc")) {
		uint8_t data[8];
		smb::store32(data, NT_STATUS_OK);
		smb::store32(data + 4, access);
		smb::encode_create_context(resp.contexts, "MxAc", data);
	}
	// The inode fills bytes 0 to 7 and the device bytes 8 to 15; the other sixteen stay zero.
	if (find_context(req, "QFid")) {
		uint8_t data[32] {};
		smb::store64(data, st.st_ino);
		smb::store64(data + 8, st.st_dev);
		smb::encode_create_context(resp.contexts, "QFid", data);
	}
	c.set_compound_open(open->id);
	// Ownership passes to the tree here. The key is still readable, because std::move is just a
	// cast and open is emptied by the assignment itself.
	t.opens[open->id] = std::move(open);
	Reply reply;
	reply.body = smb::encode_create(resp);
	return reply;
}

Reply handle_close(Client &c, Request &r)
{
	auto req = smb::decode_close(r.message);
	Open *o = c.find_open(r, req.id);
	if (o == nullptr)
		return status_reply(NT_STATUS_FILE_CLOSED);
	std::optional<smb::FileAttrs> attrs;
	// The attributes must be read before finish() closes the descriptor. If fstat fails the close
	// still goes on, and the reply is encoded without them.
	if ((req.flags & smb::kClosePostQuery) && o->fsp != nullptr) {
		struct stat st {};
		if (smb_vfs_call_fstat(top(*r.tree), o->fsp, &st) == 0)
			attrs = attrs_of(st);
	}
	// Delete-on-close runs after the descriptor is closed; its failure is the close's.
	int err = o->finish();
	// Erased even when finish() failed, so the id is spent either way; o dangles from here on.
	r.tree->opens.erase(o->id);
	if (err != 0)
		return errno_reply(err);
	Reply reply;
	reply.body = smb::encode_close(req.flags, attrs ? &*attrs : nullptr);
	return reply;
}

} // namespace kolvard
