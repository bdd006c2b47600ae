// QUERY_DIRECTORY: an open directory's entries matching a pattern, in the
// requested information class, continuing where the last call stopped.
#include <algorithm>
#include <cctype>
#include <cerrno>

#include <kolvar/services.h>

#include <smb/codec_info.hpp>
#include <smb/codec_query.hpp>

#include "fsutil.hpp"
#include "handlers.hpp"

namespace kolvard {
namespace {

// Windows-style wildcard match without regard to ASCII case: '*' any run,
// '?' one character; "*.*" matches everything, as clients expect.
bool matches(std::string_view pattern, std::string_view name)
{
	// Greedy matching with one point of return: on a mismatch the latest '*' takes one more
	// character and matching resumes behind it. With "a*c" and "abcc", the star first takes
	// nothing, then "b", then "bc", after which the last "c" matches.
	if (pattern == "*" || pattern == "*.*" || pattern.empty())
		return true;
	size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
	while (n < name.size()) {
		if (p < pattern.size() && (pattern[p] == '?' ||
					   std::tolower(static_cast<unsigned char>(pattern[p])) ==
						   std::tolower(static_cast<unsigned char>(name[n])))) {
			p++;
			n++;
		} else if (p < pattern.size() && pattern[p] == '*') {
			star = p++;
			mark = n;
		} else if (star != std::string_view::npos) {
			p = star + 1;
			n = ++mark;
		} else {
			return false;
		}
	}
	// The name is used up; trailing stars may still match nothing, but any other pattern character
	// left means no match.
	while (p < pattern.size() && pattern[p] == '*')
		p++;
	return p == pattern.size();
}

// Read the whole listing once; later calls page through it.
NTSTATUS read_listing(Tree &t, Open &o, const std::string &pattern)
{
	o.names.clear();
	o.next_name = 0;
	o.pattern = pattern;
	o.listed = true;
	smb_filename *name = make_fname(o.mem, o.path, o.twrp);
	MEM_CTX *frame = memctx_new(nullptr);
	smb_Dir *dir = OpenDir(frame, t.host->conn(), name, nullptr, 0);
	if (dir == nullptr) {
		int err = errno;
		memctx_free(frame);
		return map_nt_error_from_unix(err);
	}
	long offset = 0;
	char *talloced = nullptr;
	// ReadDirName returns null both at the end and on failure, so errno is cleared first and tells
	// the two apart afterwards.
	errno = 0;
	while (const char *entry = ReadDirName(dir, &offset, nullptr, &talloced)) {
		if (matches(pattern, entry))
			o.names.emplace_back(entry);
		memctx_free(talloced);
		talloced = nullptr;
	}
	// Read before the frame is freed, which may change errno.
	int err = errno;
	memctx_free(frame);
	return err == 0 ? NT_STATUS_OK : map_nt_error_from_unix(err);
}

} // namespace

// Pages through the names that read_listing stored in the open. next_name is the cursor kept
// between calls, so a client repeats the request until it gets NT_STATUS_NO_MORE_FILES.
Reply handle_query_directory(Client &c, Request &r)
{
	auto req = smb::decode_query_directory(r.message);
	Open *o = c.find_open(r, req.id);
	if (o == nullptr)
		return status_reply(NT_STATUS_FILE_CLOSED);
	if (o->pipe)
		return status_reply(NT_STATUS_INVALID_DEVICE_REQUEST);
	if (!o->is_directory)
		return status_reply(NT_STATUS_INVALID_PARAMETER);
	if (!smb::is_directory_class(req.info_class))
		return status_reply(NT_STATUS_INVALID_INFO_CLASS);
	std::string pattern = req.pattern.empty() ? "*" : req.pattern;
	// Tells an empty fresh listing, where no name matched, from one that earlier calls have used
	// up.
	bool first = !o->listed;
	if (!o->listed || (req.flags & (smb::kRestartScans | smb::kReopen)) ||
	    (!req.pattern.empty() && pattern != o->pattern && (req.flags & smb::kRestartScans))) {
		NTSTATUS s = read_listing(*r.tree, *o, pattern);
		if (s != NT_STATUS_OK)
			return status_reply(s);
		first = true;
	}
	if (o->next_name >= o->names.size())
		return status_reply(first ? NT_STATUS_NO_SUCH_FILE : NT_STATUS_NO_MORE_FILES);

	// Eight bytes of the room go to the reply's fixed part; the test keeps the unsigned
	// subtraction from wrapping.
	size_t limit = std::min<size_t>({req.output_length, c.options().max_io,
					 r.reply_room > 8 ? r.reply_room - 8 : 0});
	smb::Bytes buf;
	size_t last = 0;
	while (o->next_name < o->names.size()) {
		const std::string &entry = o->names[o->next_name];
		// In "docs" the entry "a.txt" becomes "docs/a.txt"; in the root it stays "a.txt", without
		// a "./" prefix.
		std::string rel = entry == "." ? o->path
				  : entry == ".." ? parent_of(o->path)
				  : o->path == "." ? entry
						   : o->path + "/" + entry;
		smb_filename *name = make_fname(o->mem, rel, o->twrp);
		smb::FileAttrs attrs;
		if (smb_vfs_call_lstat(top(*r.tree), name) == 0)
			attrs = attrs_of(name->st);
		memctx_free(name);
		// An entry gone since the listing was read is still shown, without attributes.
		if (!smb::append_dir_entry(buf, last, req.info_class, attrs, entry, limit)) {
			// Not even one entry fits. An empty success would leave the client asking again
			// without progress.
			if (buf.empty())
				return status_reply(NT_STATUS_INFO_LENGTH_MISMATCH);
			break;
		}
		// Advanced only after the entry went in, so one that did not fit opens the next reply.
		o->next_name++;
		if (req.flags & smb::kReturnSingleEntry)
			break;
	}
	Reply reply;
	reply.body = smb::encode_output_buffer(buf);
	return reply;
}

} // namespace kolvard
