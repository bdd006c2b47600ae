// memfs fixtures: a hand-built chain and a share opened through the host.
#include "chain.hpp"

#include <atomic>

#include <kolvar/config.hpp>
#include <kolvar/memctx.h>
#include <kolvar/modules.hpp>
#include <kolvar/services.h>

namespace memfs {

// Two fixtures put a layer over an in-memory tree. Chain links its own members by address, top_ to
// next_ to fs_ with conn_ shared by both handles, and so must not move; Share has
// kolvar::Connection build the chain from options. Both note each option they set and unset it
// when destroyed.
Chain::Chain(const vfs_fn_pointers *top_fns, std::string connectpath)
	: connectpath_(std::move(connectpath))
{
	register_layer();
	params_.service = kolvar::param::add_share("memchain");
	ctx_ = memctx_new(nullptr);
	frame_ = memctx_stackframe();

	cwd_name_.base_name = const_cast<char *>(".");
	cwd_.conn = &conn_;
	cwd_.fsp_name = &cwd_name_;
	cwd_.fsp_flags.is_directory = true;
	cwd_.fsp_flags.can_read = true;
	cwd_.fd = -1;

	token_.uid = MemFs::kUid;
	token_.gid = MemFs::kGid;

	conn_.params = &params_;
	// Points into the member string, which must stay unchanged while the connection record is in
	// use.
	conn_.connectpath = connectpath_.data();
	conn_.cwd_fsp = &cwd_;
	conn_.vfs_handles = &top_;
	conn_.session_info = &token_;
	conn_.service_name = "memchain";

	top_.next = &next_;
	top_.param = "top";
	top_.conn = &conn_;
	top_.fns = top_fns;

	next_.prev = &top_;
	next_.param = "memfs";
	next_.conn = &conn_;
	next_.fns = &fns;
	next_.data = &fs_;
}

Chain::~Chain()
{
	for (const std::string &name : options_)
		kolvar::param::unset(params_.service, name);
	// Freed in the reverse order of creation, the frame before the context.
	memctx_free(frame_);
	memctx_free(ctx_);
}

files_struct *Chain::make_fsp(std::string_view base_name, bool is_directory, NTTIME twrp,
			      uint32_t flags)
{
	auto *fsp = static_cast<files_struct *>(memctx_zalloc(ctx_, sizeof(files_struct)));
	std::string name(base_name);
	fsp->conn = &conn_;
	// The file record is passed as the owner of its name, so one free of ctx_ covers both.
	fsp->fsp_name = synthetic_smb_fname(fsp, name.c_str(), nullptr, nullptr, twrp, flags);
	fsp->fsp_flags.is_directory = is_directory;
	fsp->fd = -1;
	return fsp;
}

void Chain::set_option(std::string_view name, std::string_view value)
{
	kolvar::param::set(params_.service, name, value);
	options_.emplace_back(name);
}

namespace {
std::atomic<int> share_counter {0};
}

Share::Share(MemFs &fs, std::string vfs_objects, std::string connectpath,
	     std::vector<std::pair<std::string, std::string>> options)
{
	register_layer();
	std::vector<std::string> dirs = kolvar::modules::search_path();
	// The build's directory goes first, so its modules win over others of the same name.
	dirs.insert(dirs.begin(), KOLVAR_TEST_MODULE_DIR);
	kolvar::modules::set_search_path(dirs);

	// The counter gives each share in the process its own name: memshare0, memshare1 and so on.
	std::string name = "memshare" + std::to_string(share_counter++);
	service_ = kolvar::param::add_share(name);
	set_option("path", connectpath);
	set_option("vfs objects", vfs_objects);
	for (const auto &[k, v] : options)
		set_option(k, v);
	attach_next(&fs);
	try {
		connection_ = kolvar::Connection::open(service_, kolvar::Identity {MemFs::kUid, MemFs::kGid, {}});
	} catch (...) {
		// A throwing constructor never reaches the destructor, so the tree is detached here before
		// passing the error on.
		attach_next(nullptr);
		throw;
	}
	attach_next(nullptr);
}

Share::~Share()
{
	// Closed by hand first: as a member it would go only after this body, with its options already
	// unset.
	connection_.reset();
	for (const std::string &name : options_)
		kolvar::param::unset(service_, name);
}

void Share::set_option(std::string_view name, std::string_view value)
{
	kolvar::param::set(service_, name, value);
	options_.emplace_back(name);
}

} // namespace memfs
