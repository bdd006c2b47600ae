// READ, WRITE, FLUSH and LOCK on an open file.
#include <cerrno>

#include <smb/codec_file.hpp>
#include <smb/codec_header.hpp>
#include <smb/codec_session.hpp>

#include "fsutil.hpp"
#include "handlers.hpp"
#include "locks.hpp"

namespace kolvard {

Reply pipe_read(Open &o, uint32_t length)
{
	if (!o.pipe->has_output())
		return status_reply(NT_STATUS_PIPE_EMPTY);
	smb::Bytes data = o.pipe->read(length);
	Reply reply;
	reply.status = o.pipe->message_unfinished() ? NT_STATUS_BUFFER_OVERFLOW : NT_STATUS_OK;
	reply.body = smb::encode_read_head(static_cast<uint32_t>(data.size()));
	reply.body.insert(reply.body.end(), data.begin(), data.end());
	return reply;
}

namespace {

// The open a READ or WRITE names, or null with the status that refuses it:
// none, a directory, or a file opened without the access. A pipe passes;
// its requests have their own road.
Open *data_open(Client &c, Request &r, const smb::FileId &id, bool writing, NTSTATUS &refusal)
{
	Open *o = c.find_open(r, id);
	refusal = NT_STATUS_OK;
	if (o == nullptr)
		refusal = NT_STATUS_FILE_CLOSED;
	else if (o->pipe)
		return o;
	else if (o->is_directory)
		refusal = NT_STATUS_INVALID_DEVICE_REQUEST;
	else if (writing ? !(o->access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) || !o->fsp->fsp_flags.can_write
			 : !(o->access & (FILE_READ_DATA | FILE_EXECUTE)))
		refusal = NT_STATUS_ACCESS_DENIED;
	return refusal == NT_STATUS_OK ? o : nullptr;
}

// Repeat one chain transfer, step(done) moving what it can of the rest,
// until len bytes moved or it moves none (end of file): the bytes moved,
// or -1 with errno for a failure.
template <typename Step> ssize_t transfer_all(size_t len, Step step)
{
	size_t done = 0;
	while (done < len) {
		ssize_t n = step(done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		done += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(done);
}

} // namespace

Reply handle_read(Client &c, Request &r)
{
	auto req = smb::decode_read(r.message);
	NTSTATUS refusal;
	Open *o = data_open(c, r, req.id, false, refusal);
	if (o == nullptr)
		return status_reply(refusal);
	if (o->pipe)
		return pipe_read(*o, req.length);
	if (req.length > c.options().max_io)
		return status_reply(NT_STATUS_INVALID_PARAMETER);
	// Within a compound every read takes its part of the one reply frame.
	if (smb::kReadDataOffset - smb::kHeaderSize + req.length > r.reply_room)
		return status_reply(NT_STATUS_INSUFFICIENT_RESOURCES);
	// The data goes to a buffer of its own, sent after the head without a copy.
	Reply reply;
	reply.payload = c.payload_buffer();
	reply.payload.resize(req.length);
	ssize_t got = transfer_all(req.length, [&](size_t done) {
		return smb_vfs_call_pread(top(*r.tree), o->fsp, reply.payload.data() + done, req.length - done,
					  static_cast<off_t>(req.offset + done));
	});
	if (got < 0)
		return errno_reply(errno);
	if ((got == 0 && req.length > 0) || static_cast<size_t>(got) < req.minimum)
		return status_reply(NT_STATUS_END_OF_FILE);
	reply.payload.resize(static_cast<size_t>(got));
	reply.body = smb::encode_read_head(static_cast<uint32_t>(got));
	return reply;
}

Reply handle_write(Client &c, Request &r)
{
	auto req = smb::decode_write(r.message);
	NTSTATUS refusal;
	Open *o = data_open(c, r, req.id, true, refusal);
	if (o == nullptr)
		return status_reply(refusal);
	if (o->pipe) {
		if (!o->pipe->write(req.data))
			return status_reply(NT_STATUS_INSUFFICIENT_RESOURCES);
		Reply reply;
		reply.body = smb::encode_write(static_cast<uint32_t>(req.data.size()));
		return reply;
	}
	// Written from the received message where it lies.
	ssize_t put = transfer_all(req.data.size(), [&](size_t done) {
		return smb_vfs_call_pwrite(top(*r.tree), o->fsp, req.data.data() + done, req.data.size() - done,
					   static_cast<off_t>(req.offset + done));
	});
	if (put < 0 || static_cast<size_t>(put) < req.data.size())
		return errno_reply(put < 0 ? errno : EIO);
	Reply reply;
	reply.body = smb::encode_write(static_cast<uint32_t>(put));
	return reply;
}

Reply handle_flush(Client &c, Request &r)
{
	smb::FileId id = smb::decode_flush(r.message);
	Open *o = c.find_open(r, id);
	if (o == nullptr)
		return status_reply(NT_STATUS_FILE_CLOSED);
	if (!o->is_directory && !o->pipe && smb_vfs_call_fsync(top(*r.tree), o->fsp) != 0)
		return errno_reply(errno);
	Reply reply;
	reply.body = smb::encode_empty();
	return reply;
}

Reply handle_lock(Client &c, Request &r)
{
	auto req = smb::decode_lock(r.message);
	Open *o = c.find_open(r, req.id);
	if (o == nullptr)
		return status_reply(NT_STATUS_FILE_CLOSED);
	if (o->pipe)
		return status_reply(NT_STATUS_INVALID_DEVICE_REQUEST);
	// Locks or unlocks, all of one kind; on a failure the ranges this
	// request took are given back.
	bool unlocking = req.locks[0].flags & smb::kLockUnlock;
	size_t done = 0;
	NTSTATUS status = NT_STATUS_OK;
	for (const auto &l : req.locks) {
		if (((l.flags & smb::kLockUnlock) != 0) != unlocking) {
			status = NT_STATUS_INVALID_PARAMETER;
			break;
		}
		if (unlocking) {
			if (!locks::unlock(o->file_key, o, l.offset, l.length)) {
				status = NT_STATUS_RANGE_NOT_LOCKED;
				break;
			}
		} else {
			bool exclusive = (l.flags & smb::kLockExclusive) != 0;
			if ((l.flags & (smb::kLockExclusive | smb::kLockShared)) == (smb::kLockExclusive | smb::kLockShared) ||
			    (l.flags & (smb::kLockExclusive | smb::kLockShared)) == 0) {
				status = NT_STATUS_INVALID_PARAMETER;
				break;
			}
			locks::Taken taken = locks::lock(o->file_key, o, l.offset, l.length, exclusive);
			if (taken != locks::Taken::granted) {
				status = taken == locks::Taken::conflict ? NT_STATUS_LOCK_NOT_GRANTED
									 : NT_STATUS_INSUFFICIENT_RESOURCES;
				break;
			}
			o->holds_locks = true;
		}
		done++;
	}
	if (status != NT_STATUS_OK) {
		if (!unlocking)
			for (size_t i = 0; i < done; i++)
				locks::unlock(o->file_key, o, req.locks[i].offset, req.locks[i].length);
		return status_reply(status);
	}
	Reply reply;
	reply.body = smb::encode_empty();
	return reply;
}

} // namespace kolvard
