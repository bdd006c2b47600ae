// Opening a share: the chain of layers named by "vfs objects", the records
// the layers see, and the user the connection acts as. Every record lives
// in one memory context owned by the connection.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <kolvar/config.hpp>
#include <kolvar/connection.hpp>
#include <kolvar/error.hpp>
#include <kolvar/modules.hpp>
#include <kolvar/services.h>

namespace kolvar {

// Owns the memory behind the records. It is destroyed after the body of ~Connection has run, so
// disconnect and the free_data callbacks still find their handles alive.
struct Connection::Impl {
	MEM_CTX *mem = nullptr;
	// Set only once the chain's connect has succeeded; the destructor runs disconnect only then.
	bool connected = false;

	Impl() : mem(memctx_new(nullptr)) {}
	~Impl() { memctx_free(mem); }
	Impl(const Impl &) = delete;
	Impl &operator=(const Impl &) = delete;
};

namespace {

// The connections whose front end allows snapshot changes. Few, and looked
// up only by mkdir and rmdir in a snapshot directory.
std::mutex snapshot_changers_lock;
// Keyed by address, so an entry must be gone before its connection's memory can be reused;
// ~Connection removes it.
std::unordered_set<const connection_struct *> snapshot_changers;

// A lookup in the user or group database: the buffer grows until it fits.
template <typename Entry, typename Lookup>
std::optional<Entry> lookup_entry(Lookup lookup, std::vector<char> &buf)
{
	// The strings of the returned entry point into buf, which is why the caller supplies it and
	// must keep it as long as it reads them.
	buf.resize(1024);
	for (;;) {
		Entry entry;
		Entry *found = nullptr;
		int rc = lookup(&entry, buf.data(), buf.size(), &found);
		// The size doubles from 1024 up to 1 MiB. ERANGE at that size falls through and, like
		// other errors, reads as no entry.
		if (rc == ERANGE && buf.size() < (1u << 20)) {
			buf.resize(buf.size() * 2);
			continue;
		}
		if (rc != 0 || found == nullptr)
			return std::nullopt;
		return entry;
	}
}

std::optional<unsigned long> parse_id(const std::string &text)
{
	unsigned long id = 0;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
	// The whole text must be digits. The highest id, (uid_t)-1, is refused because system calls
	// such as chown take it to mean "leave unchanged"; with a 32-bit uid_t, 4294967294 is the
	// largest accepted.
	if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
	    id > static_cast<unsigned long>(static_cast<uid_t>(-1) - 1))
		return std::nullopt;
	return id;
}

struct User {
	std::string name; // empty when the uid has no entry
	uid_t uid;
	gid_t gid;
};

// One passwd entry, by name when name is given, else by uid.
std::optional<User> passwd_entry(const char *name, uid_t uid)
{
	std::vector<char> buf;
	auto pw = lookup_entry<passwd>(
		[&](passwd *e, char *b, size_t n, passwd **r) {
			return name != nullptr ? getpwnam_r(name, e, b, n, r)
					       : getpwuid_r(uid, e, b, n, r);
		},
		buf);
	if (!pw)
		return std::nullopt;
	// Copies the name into a std::string before buf goes away.
	return User{pw->pw_name, pw->pw_uid, pw->pw_gid};
}

// A user name, else a number with or without an entry.
std::optional<User> find_user(const std::string &text)
{
	// The name is tried first, so an account named "1000" wins over uid 1000. The 0 is ignored
	// when a name is given.
	if (auto user = passwd_entry(text.c_str(), 0))
		return user;
	auto id = parse_id(text);
	if (!id)
		return std::nullopt;
	if (auto user = passwd_entry(nullptr, static_cast<uid_t>(*id)))
		return user;
	// The gid is a placeholder: the empty name tells forced_identity not to use it.
	return User{"", static_cast<uid_t>(*id), static_cast<gid_t>(-1)};
}

std::optional<gid_t> find_group(const std::string &text)
{
	std::vector<char> buf;
	auto gr = lookup_entry<group>(
		[&](group *e, char *b, size_t n, group **r) {
			return getgrnam_r(text.c_str(), e, b, n, r);
		},
		buf);
	if (gr)
		return gr->gr_gid;
	if (auto id = parse_id(text))
		return static_cast<gid_t>(*id);
	return std::nullopt;
}

std::vector<gid_t> group_list(const std::string &user, gid_t gid)
{
	int count = 16;
	std::vector<gid_t> groups;
	for (;;) {
		groups.resize(static_cast<size_t>(count));
		int want = count;
		// A negative result means the array was too small, with want normally set to the size
		// needed: for 40 groups the first pass offers 16 and the second 40. Doubling keeps the
		// loop growing if want did not rise.
		if (getgrouplist(user.c_str(), gid, groups.data(), &want) >= 0) {
			groups.resize(static_cast<size_t>(want));
			return groups;
		}
		count = want > count ? want : count * 2;
	}
}

// The name the connection's user goes by, for the layers' connect.
std::string user_name(uid_t uid)
{
	auto user = passwd_entry(nullptr, uid);
	return user ? user->name : std::to_string(uid);
}

std::optional<std::string> share_name(int snum)
{
	for (const auto &name : param::share_names())
		if (param::service_number(name) == snum)
			return name;
	return std::nullopt;
}

// "vfs objects": names separated by blanks or commas, top of the chain first.
std::vector<std::string> split_names(std::string_view text)
{
	std::vector<std::string> names;
	size_t pos = 0;
	while (pos < text.size()) {
		// Skipping a whole run of separators means no empty names: "a, b" gives "a" and "b", and
		// text of separators alone gives an empty list, which open refuses.
		size_t start = text.find_first_not_of(" \t,", pos);
		if (start == std::string_view::npos)
			break;
		size_t end = text.find_first_of(" \t,", start);
		if (end == std::string_view::npos)
			end = text.size();
		names.emplace_back(text.substr(start, end - start));
		pos = end;
	}
	return names;
}

// A chain stands on exactly one bottom layer, its last: a layer below it
// would never be called, so a previous-version layer there would serve
// stamped requests from the live tree. The reason a chain is refused, or
// nothing.
std::optional<std::string> chain_fault(const std::vector<std::string> &layers)
{
	// Asks the registry about each name, so the layers must have been loaded before. For "posix
	// x", bottom is 0 and 0 + 1 < 2, so "x" is reported as standing below it.
	std::optional<size_t> bottom;
	for (size_t i = 0; i < layers.size(); i++) {
		if (!smb_vfs_backend_is_bottom(layers[i].c_str()))
			continue;
		if (bottom)
			return "two bottom layers, \"" + layers[*bottom] + "\" and \"" + layers[i] +
			       "\", in \"vfs objects\"";
		bottom = i;
	}
	if (!bottom)
		return "no bottom layer in \"vfs objects\" (one that reaches a file system, such as "
		       "posix or cephfs, must come last)";
	if (*bottom + 1 < layers.size())
		return "layer \"" + layers[*bottom + 1] + "\" stands below the bottom layer \"" +
		       layers[*bottom] + "\" in \"vfs objects\" (the bottom layer must come last)";
	return std::nullopt;
}

std::string trim_connectpath(std::string path)
{
	// "/srv/a//" becomes "/srv/a"; the size test keeps the root path "/" from becoming empty.
	while (path.size() > 1 && path.back() == '/')
		path.pop_back();
	return path;
}

// The identity after the share's "force user" and "force group".
Identity forced_identity(int snum, const Identity &who, const std::string &share)
{
	Identity out = who;
	if (auto text = param::get(snum, "force user"); text && !text->empty()) {
		auto user = find_user(*text);
		if (!user)
			throw Error("share " + share + ": unknown user \"" + *text +
				    "\" in \"force user\"");
		out.uid = user->uid;
		if (!user->name.empty()) {
			out.gid = user->gid;
			out.groups = group_list(user->name, user->gid);
		} else {
			// A bare uid brings no groups of its own, and none of the caller's.
			out.groups = {out.gid};
		}
	}
	// Comes after "force user" so that its gid replaces the primary group taken from that user's
	// entry.
	if (auto text = param::get(snum, "force group"); text && !text->empty()) {
		auto gid = find_group(*text);
		if (!gid)
			throw Error("share " + share + ": unknown group \"" + *text +
				    "\" in \"force group\"");
		out.gid = *gid;
	}
	return out;
}

template <typename T> T *zalloc(MEM_CTX *owner)
{
	// Zeroed memory lets open fill in only some fields: a handle's next and data and a token's
	// groups start out null.
	auto *p = static_cast<T *>(memctx_zalloc(owner, sizeof(T)));
	if (p == nullptr)
		throw std::bad_alloc();
	return p;
}

char *strdup_or_throw(MEM_CTX *owner, const std::string &text)
{
	char *p = memctx_strdup(owner, text.c_str());
	if (p == nullptr)
		throw std::bad_alloc();
	return p;
}

// Each handle's data, bottom first.
void free_layer_data(vfs_handle_struct *top)
{
	vfs_handle_struct *bottom = top;
	while (bottom != nullptr && bottom->next != nullptr)
		bottom = bottom->next;
	for (auto *h = bottom; h != nullptr; h = h->prev) {
		// The callback receives the address of the field. Clearing the field afterwards leaves no
		// stale pointer in the handle, whether or not a callback ran.
		if (h->free_data != nullptr && h->data != nullptr)
			h->free_data(&h->data);
		h->data = nullptr;
	}
}

} // namespace

Identity Identity::current()
{
	Identity who{geteuid(), getegid(), {}};
	// A size of 0 only asks for the count. The second call's result decides the final length, and
	// if it fails the list ends up empty.
	int n = getgroups(0, nullptr);
	if (n > 0) {
		who.groups.resize(static_cast<size_t>(n));
		n = getgroups(n, who.groups.data());
		who.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
	}
	return who;
}

std::unique_ptr<Connection> Connection::open(const std::string &share, const Identity &who)
{
	auto snum = param::service_number(share);
	if (!snum)
		throw Error("share " + share + ": no such share");
	return open(*snum, who);
}

// Options, modules, chain and identity are settled before the first record is allocated, and the
// chain's connect runs last, when the layers can see complete records.
std::unique_ptr<Connection> Connection::open(int snum, const Identity &who)
{
	auto name = share_name(snum);
	if (!name)
		throw Error("no share with service number " + std::to_string(snum));
	const std::string &share = *name;
	auto fail = [&](const std::string &why) { return Error("share " + share + ": " + why); };

	auto path = param::get(snum, "path");
	if (!path || path->empty())
		throw fail("no \"path\" set");
	auto objects = param::get(snum, "vfs objects");
	auto layers = split_names(objects ? *objects : "");
	if (layers.empty())
		throw fail("no \"vfs objects\" set");

	// Runs parallel to layers: tables[i] belongs to layers[i] when the handles are built.
	std::vector<const vfs_fn_pointers *> tables;
	for (const auto &layer : layers) {
		try {
			tables.push_back(modules::load(layer));
		} catch (const Error &e) {
			throw fail(e.what());
		}
	}
	if (auto why = chain_fault(layers))
		throw fail(*why);

	// The constructor is private, so make_unique cannot reach it. From here a throw destroys the
	// half-built object, which skips disconnect because connected is still false.
	std::unique_ptr<Connection> c(new Connection());
	c->who_ = forced_identity(snum, who, share);
	try {
		c->impl_ = std::make_unique<Impl>();
		MEM_CTX *mem = c->impl_->mem;
		if (mem == nullptr)
			throw std::bad_alloc();
		// The records below keep pointers to this member, so the Connection must stay at one
		// address for its whole life.
		connection_struct &conn = c->conn_;

		conn.params = zalloc<share_params>(mem);
		conn.params->service = snum;
		conn.connectpath = strdup_or_throw(mem, trim_connectpath(*path));
		conn.service_name = strdup_or_throw(mem, share);

		files_struct *cwd = zalloc<files_struct>(mem);
		cwd->conn = &conn;
		// No descriptor is open yet; 0 would name a real one.
		cwd->fd = -1;
		cwd->fsp_flags.is_directory = true;
		cwd->fsp_name = synthetic_smb_fname(cwd, ".", nullptr, nullptr, 0, 0);
		if (cwd->fsp_name == nullptr)
			throw std::bad_alloc();
		cwd->fsp_name->fsp = cwd;
		conn.cwd_fsp = cwd;

		auto *token = zalloc<security_unix_token>(mem);
		token->uid = c->who_.uid;
		token->gid = c->who_.gid;
		token->ngroups = static_cast<uint32_t>(c->who_.groups.size());
		// With no groups the pointer stays null; otherwise the array is owned by the token and
		// goes with it.
		if (token->ngroups > 0) {
			token->groups = static_cast<gid_t *>(memctx_realloc_array(
				token, nullptr, sizeof(gid_t), token->ngroups));
			if (token->groups == nullptr)
				throw std::bad_alloc();
			std::copy(c->who_.groups.begin(), c->who_.groups.end(), token->groups);
		}
		conn.session_info = token;

		// Links the handles in list order: for "a posix", "a" becomes conn.vfs_handles and "posix"
		// its next, whose own next stays null and ends the chain.
		vfs_handle_struct *prev = nullptr;
		for (size_t i = 0; i < layers.size(); i++) {
			auto *h = zalloc<vfs_handle_struct>(mem);
			h->param = strdup_or_throw(h, layers[i]);
			h->conn = &conn;
			h->fns = tables[i];
			h->prev = prev;
			if (prev != nullptr)
				prev->next = h;
			else
				conn.vfs_handles = h;
			prev = h;
		}
	} catch (const std::bad_alloc &) {
		throw fail("out of memory");
	}

	const std::string user = user_name(c->who_.uid);
	if (smb_vfs_call_connect(c->top(), share.c_str(), user.c_str()) < 0) {
		// Saved first, because the layers' free_data callbacks may change errno. The data must be
		// released here, since the destructor skips it for a connection that never connected.
		int err = errno;
		free_layer_data(c->top());
		throw fail(std::string("connect failed: ") + std::strerror(err));
	}
	c->impl_->connected = true;
	return c;
}

bool Connection::serves_previous_versions() const
{
	return kolvar::serves_previous_versions(&conn_);
}

void Connection::allow_snapshot_changes(bool allow)
{
	std::lock_guard<std::mutex> hold(snapshot_changers_lock);
	if (allow)
		snapshot_changers.insert(&conn_);
	else
		snapshot_changers.erase(&conn_);
}

bool serves_previous_versions(const connection_struct *conn)
{
	if (conn == nullptr)
		return false;
	// A layer counts when it fills get_shadow_copy_data; its name and position in the chain play
	// no part.
	for (const vfs_handle_struct *h = conn->vfs_handles; h != nullptr; h = h->next)
		if (h->fns != nullptr && h->fns->get_shadow_copy_data_fn != nullptr)
			return true;
	return false;
}

Connection::~Connection()
{
	// Runs even for a connection that never connected; erasing an address that is not in the set
	// does nothing.
	allow_snapshot_changes(false);
	if (impl_ && impl_->connected) {
		// Disconnect goes first, while the layers still have their data.
		smb_vfs_call_disconnect(top());
		free_layer_data(top());
	}
}

} // namespace kolvar

extern "C" bool smb_conn_snapshot_changes_allowed(const connection_struct *conn)
{
	// The front end may change the set from another thread, so the lookup takes the same lock as
	// allow_snapshot_changes.
	std::lock_guard<std::mutex> hold(kolvar::snapshot_changers_lock);
	return conn != nullptr && kolvar::snapshot_changers.count(conn) != 0;
}
