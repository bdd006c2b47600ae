// TREE_CONNECT and TREE_DISCONNECT: a configured share (or IPC$) for the
// session's user, with its host connection acting as that user.
#include <strings.h>

#include <kolvar/debug.h>
#include <kolvar/error.hpp>

#include <smb/codec_negotiate.hpp>
#include <smb/codec_session.hpp>

#include "handlers.hpp"

namespace kolvard {
namespace {

constexpr uint32_t kMaximalReadOnly = 0x001200A9;  // read, execute, attributes, control
constexpr uint32_t kMaximalWritable = 0x001F01FF;  // everything a file takes

} // namespace

Reply handle_tree_connect(Client &c, Request &r)
{
	auto req = smb::decode_tree_connect(r.message);
	Session &s = *r.session;
	// The name is what follows the last backslash: \\host\docs gives docs, and a path without one
	// is used whole.
	std::string share = req.path;
	if (auto slash = share.find_last_of('\\'); slash != std::string::npos)
		share = share.substr(slash + 1);

	// Until it is stored in s.trees the tree is owned here, so each refusal below destroys it and
	// uses up no id.
	auto tree = std::make_unique<Tree>();
	smb::TreeConnectResponse resp;
	if (strcasecmp(share.c_str(), "IPC$") == 0) {
		tree->ipc = true;
		tree->share.name = "IPC$";
		resp.share_type = smb::kShareTypePipe;
		resp.maximal_access = kMaximalReadOnly;
	} else {
		ShareOptions opts = load_share_options(share);
		if (opts.snum < 0)
			return status_reply(NT_STATUS_BAD_NETWORK_NAME);
		if ((s.guest || s.anonymous) && !opts.guest_ok)
			return status_reply(NT_STATUS_ACCESS_DENIED);
		if (!user_allowed(opts, s.user)) {
			DBG_NOTICE("\"%s\" is not among the valid users of %s\n", s.user.c_str(), opts.name.c_str());
			return status_reply(NT_STATUS_ACCESS_DENIED);
		}
		// A session that already encrypts needs no mark on the tree; otherwise this tree alone is
		// marked, which takes both a cipher on this connection and a session encryption key.
		if (opts.encrypt == Encrypt::required && !s.encrypt) {
			if (c.cipher == smb::crypto::Cipher::none || s.keys.encryption.empty())
				return status_reply(NT_STATUS_ACCESS_DENIED);
			tree->encrypt = true;
			resp.share_flags |= smb::kShareFlagEncryptData;
		}
		try {
			tree->host = kolvar::Connection::open(opts.snum, s.who);
		} catch (const kolvar::Error &e) {
			DBG_ERR("%s\n", e.what());
			return status_reply(NT_STATUS_BAD_NETWORK_NAME);
		}
		tree->read_only = opts.read_only;
		// Nothing may read opts after this move.
		tree->share = std::move(opts);
		resp.share_flags |= smb::kShareFlagNoCaching;
		resp.maximal_access = tree->read_only ? kMaximalReadOnly : kMaximalWritable;
	}
	// Trees and opens share this allocator, so tree ids can have gaps: tree 1, opens 2 and 3, then
	// tree 4.
	tree->id = static_cast<uint32_t>(r.session->ids.next());
	Reply reply;
	reply.tree_id = tree->id;
	reply.body = smb::encode_tree_connect(resp);
	s.trees[tree->id] = std::move(tree);
	return reply;
}

Reply handle_tree_disconnect(Client &c, Request &r)
{
	smb::decode_empty(r.message);
	// Erasing destroys the tree, so r.tree must not be used afterwards. Its opens, declared after
	// host, are destroyed first, so each finish() runs while the host connection still exists.
	r.session->trees.erase(r.tree->id);
	Reply reply;
	reply.body = smb::encode_empty();
	return reply;
}

} // namespace kolvard
