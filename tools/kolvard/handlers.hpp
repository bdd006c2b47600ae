// The command handlers, one file per family. A handler turns one decoded
// request into chain calls and a reply; errno becomes a status once,
// through the host's map. Decoding failures throw smb::DecodeError, which
// ends the connection.
#pragma once

#include "client.hpp"

namespace kolvard {

using Handler = Reply (*)(Client &, Request &);

// negotiate.cpp
Reply handle_negotiate(Client &, Request &);
// The response to an SMB1 multi-protocol negotiate, or nothing to close.
std::optional<smb::Bytes> answer_smb1_negotiate(Client &, smb::ByteView msg);
// session.cpp
Reply handle_session_setup(Client &, Request &);
Reply handle_logoff(Client &, Request &);
// tree.cpp
Reply handle_tree_connect(Client &, Request &);
Reply handle_tree_disconnect(Client &, Request &);
// create.cpp
Reply handle_create(Client &, Request &);
Reply handle_close(Client &, Request &);
// io.cpp
// READ of an IPC$ pipe: its waiting message, BUFFER_OVERFLOW while more of
// that message waits.
Reply pipe_read(Open &o, uint32_t length);
Reply handle_read(Client &, Request &);
Reply handle_write(Client &, Request &);
Reply handle_flush(Client &, Request &);
Reply handle_lock(Client &, Request &);
// directory.cpp
Reply handle_query_directory(Client &, Request &);
// info.cpp
Reply handle_query_info(Client &, Request &);
Reply handle_set_info(Client &, Request &);
// misc.cpp
Reply handle_echo(Client &, Request &);
Reply handle_cancel(Client &, Request &);
Reply handle_change_notify(Client &, Request &);
Reply handle_ioctl(Client &, Request &);

// A reply carrying only a status.
inline Reply status_reply(NTSTATUS s)
{
	Reply r;
	r.status = s;
	return r;
}
// The status of the errno a chain call left.
Reply errno_reply(int err);

} // namespace kolvard
