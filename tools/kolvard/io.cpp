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

Reply handle_read(Client &c, Request &r)
{
	auto req = smb::decode_read(r.message);
	Open *o = c.find_open(r, req.id);
	if (o == nullptr)
		return status_reply(NT_STATUS_FILE_CLOSED);
	if (o->pipe)
		return pipe_read(*o, req.length);
	if (o->is_directory)
		return status_reply(NT_STATUS_INVALID_DEVICE_REQUEST);
	if (!(o->access & (FILE_READ_DATA | FILE_EXECUTE)))
		return status_reply(NT_STATUS_ACCESS_DENIED);
	if (req.length > c.options().max_io)
		return status_reply(NT_STATUS_INVALID_PARAMETER);
	Reply reply;
	reply.body = c.spare_buffer();
	reply.head_room = smb::kHeaderSize;
	reply.body.resize(reply.head_room);
	smb::Bytes head_bytes = smb::encode_read_head(0);
	reply.body.insert(reply.body.end(), head_bytes.begin(), head_bytes.end());
	size_t head = reply.body.size();
	reply.body.resize(head + req.length);
	size_t got = 0;
	while (got < req.length) {
		ssize_t n = smb_vfs_call_pread(top(*r.tree), o->fsp, reply.body.data() + head + got,
					       req.length - got, static_cast<off_t>(req.offset + got));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errno_reply(errno);
		if (n == 0)
			break;
		got += static_cast<size_t>(n);
	}
	if (got == 0 && req.length > 0)
		return status_reply(NT_STATUS_END_OF_FILE);
	if (got < req.minimum)
		return status_reply(NT_STATUS_END_OF_FILE);
	reply.body.resize(head + got);
	smb::store32(reply.body.data() + reply.head_room + 4, static_cast<uint32_t>(got));
	return reply;
}

Reply handle_write(Client &c, Request &r)
{
	auto req = smb::decode_write(r.message);
	Open *o = c.find_open(r, req.id);
	if (o == nullptr)
		return status_reply(NT_STATUS_FILE_CLOSED);
	if (o->pipe) {
		o->pipe->write(req.data);
		Reply reply;
		reply.body = smb::encode_write(static_cast<uint32_t>(req.data.size()));
		return reply;
	}
	if (o->is_directory)
		return status_reply(NT_STATUS_INVALID_DEVICE_REQUEST);
	if (!(o->access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) || !o->fsp->fsp_flags.can_write)
		return status_reply(NT_STATUS_ACCESS_DENIED);
	size_t put = 0;
	while (put < req.data.size()) {
		ssize_t n = smb_vfs_call_pwrite(top(*r.tree), o->fsp, req.data.data() + put, req.data.size() - put,
						static_cast<off_t>(req.offset + put));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return errno_reply(n < 0 ? errno : EIO);
		put += static_cast<size_t>(n);
	}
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
			if (!locks::lock(o->file_key, o, l.offset, l.length, exclusive)) {
				status = NT_STATUS_LOCK_NOT_GRANTED;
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
