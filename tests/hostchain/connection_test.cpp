// Opening shares over in-process layers: the records the layers see, the
// order of connect, disconnect and data release, forced identities, and
// every set-up failure undone without leaks.
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kolvar/config.hpp>
#include <kolvar/connection.hpp>
#include <kolvar/error.hpp>
#include <kolvar/modules.hpp>
#include <kolvar/services.h>

#include "temp_dir.hpp"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Opens shares from an in-memory configuration over layers that append to this shared log instead
// of touching a file system. Opening resolves the share's options and identity, checks the order
// of the layers and then connects them from the top down; the tests read the order of connect,
// disconnect and data release from the log. The fixture empties the log, loads the configuration
// and takes an allocation baseline before each test. It compares the baseline after the test body,
// when the connections opened there are gone.
std::vector<std::string> events;

// The name is logged before the string is deleted, and clearing the slot leaves no dangling
// pointer in the handle.
void free_named(void **data)
{
	auto *name = static_cast<std::string *>(*data);
	events.push_back(*name + ":free");
	delete name;
	*data = nullptr;
}

// Ownership of the string passes to the handle: the connection releases it through free_data,
// which logs the moment.
void give_data(vfs_handle_struct *h, const char *name)
{
	h->data = new std::string(name);
	h->free_data = free_named;
}

// Data is attached before the call goes down, so a failure further below finds this layer with
// data to release. The lower layer's result is returned as it is.
int top_connect(vfs_handle_struct *h, const char *service, const char *user)
{
	events.push_back(std::string("top:connect ") + service + " " + h->conn->connectpath);
	give_data(h, "top");
	return smb_vfs_call_connect(h->next, service, user);
}
// Logs before passing the call on, which puts the top layer first in the log.
void top_disconnect(vfs_handle_struct *h)
{
	events.push_back("top:disconnect");
	smb_vfs_call_disconnect(h->next);
}
// Ends the chain by not calling h->next.
int bottom_connect(vfs_handle_struct *h, const char *service, const char *user)
{
	events.push_back("bottom:connect");
	give_data(h, "bottom");
	return 0;
}
void bottom_disconnect(vfs_handle_struct *h)
{
	events.push_back("bottom:disconnect");
}
// Attaches data and then fails, so the opener has to clean up after this layer too; EACCES
// supplies the "Permission denied" text expected in the message.
int failing_connect(vfs_handle_struct *h, const char *service, const char *user)
{
	events.push_back("fail:connect");
	give_data(h, "fail");
	errno = EACCES;
	return -1;
}

const vfs_fn_pointers top_fns = {.connect_fn = top_connect, .disconnect_fn = top_disconnect};
const vfs_fn_pointers bottom_fns = {.connect_fn = bottom_connect, .disconnect_fn = bottom_disconnect};
const vfs_fn_pointers failing_fns = {.connect_fn = failing_connect};

int list_none(vfs_handle_struct *, files_struct *, shadow_copy_data *, bool) { return 0; }
// A layer that lists previous versions and passes everything else on.
const vfs_fn_pointers listing_fns = {.get_shadow_copy_data_fn = list_none};

// Shares differ in the one thing they test. Commas and blanks both separate layers, so the list ",
// ," names none and counts as missing.
const char *config = R"(
[global]
	workgroup = test
[data]
	path = /srv/data//
	vfs objects = hc_ctop, hc_cbottom
[root]
	path = /
	vfs objects = hc_cbottom
[nopath]
	vfs objects = hc_cbottom
[novfs]
	path = /srv/x
[blankvfs]
	path = /srv/x
	vfs objects = , ,
[unknown]
	path = /srv/x
	vfs objects = hc_ctop hc_absent_layer
[failing]
	path = /srv/x
	vfs objects = hc_ctop hc_cfail
[forced]
	path = /srv/x
	vfs objects = hc_cbottom
[upside]
	path = /srv/x
	vfs objects = hc_cbottom hc_ctop
[nobottom]
	path = /srv/x
	vfs objects = hc_ctop hc_clist
[twobottoms]
	path = /srv/x
	vfs objects = hc_ctop hc_cbottom hc_cfail
[listing]
	path = /srv/x
	vfs objects = hc_ctop hc_clist hc_cbottom
)";

class ConnectionTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Classes derived from this fixture are suites of their own, so these registrations run
		// again for them with the same names. hc_cfail is registered as a bottom layer so that the
		// share "failing" passes the order check and reaches connect.
		smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "hc_ctop", &top_fns);
		smb_register_vfs_bottom(SMB_VFS_INTERFACE_VERSION, "hc_cbottom", &bottom_fns);
		smb_register_vfs_bottom(SMB_VFS_INTERFACE_VERSION, "hc_cfail", &failing_fns);
		smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "hc_clist", &listing_fns);
	}
	void SetUp() override
	{
		events.clear();
		kolvar::param::load_string(config);
		// An empty directory as search path guarantees that hc_absent_layer is not found as a
		// loadable module.
		kolvar::modules::set_search_path({empty.path()});
		// Taken after the configuration is loaded, and compared before it is reset, so its own
		// allocations do not disturb the count.
		baseline = memctx_live_count();
	}
	void TearDown() override
	{
		EXPECT_EQ(memctx_live_count(), baseline);
		kolvar::modules::set_search_path({});
		kolvar::param::reset();
	}

	// Gives back the error text. If opening succeeds, the failure is recorded and the empty string
	// then fails the callers' text matches as well.
	std::string open_error(const std::string &share)
	{
		try {
			kolvar::Connection::open(share, who);
		} catch (const kolvar::Error &e) {
			return e.what();
		}
		ADD_FAILURE() << "opening " << share << " did not fail";
		return {};
	}

	hostchain::TempDir empty;
	size_t baseline = 0;
	kolvar::Identity who{1000, 1001, {1001, 27}};
};

TEST_F(ConnectionTest, OpenBuildsChainAndRecords)
{
	auto c = kolvar::Connection::open("data", who);
	connection_struct *conn = c->conn();
	EXPECT_EQ(conn->params->service, *kolvar::param::service_number("data"));
	// Configured as /srv/data//, so both trailing slashes are dropped.
	EXPECT_STREQ(conn->connectpath, "/srv/data");
	EXPECT_STREQ(conn->service_name, "data");

	vfs_handle_struct *top = c->top();
	// Fatal, like the next check, because the links are dereferenced below.
	ASSERT_NE(top, nullptr);
	ASSERT_NE(top->next, nullptr);
	EXPECT_EQ(top->next->next, nullptr);
	EXPECT_EQ(top->prev, nullptr);
	EXPECT_EQ(top->next->prev, top);
	EXPECT_STREQ(top->param, "hc_ctop");
	EXPECT_STREQ(top->next->param, "hc_cbottom");
	EXPECT_EQ(top->fns, &top_fns);
	EXPECT_EQ(top->next->fns, &bottom_fns);
	EXPECT_EQ(top->conn, conn);
	EXPECT_EQ(top->next->conn, conn);

	files_struct *cwd = conn->cwd_fsp;
	ASSERT_NE(cwd, nullptr);
	EXPECT_STREQ(cwd->fsp_name->base_name, ".");
	// The record stands for the current directory by name; no descriptor is opened for it.
	EXPECT_EQ(cwd->fd, -1);
	EXPECT_TRUE(cwd->fsp_flags.is_directory);
	EXPECT_EQ(cwd->conn, conn);

	security_unix_token *token = conn->session_info;
	ASSERT_NE(token, nullptr);
	EXPECT_EQ(token->uid, 1000u);
	EXPECT_EQ(token->gid, 1001u);
	ASSERT_EQ(token->ngroups, 2u);
	EXPECT_EQ(token->groups[0], 1001u);
	EXPECT_EQ(token->groups[1], 27u);
}

TEST_F(ConnectionTest, RootPathKeepsItsSlash)
{
	// Dropping trailing slashes must stop at the last character, or this path would end up empty.
	// Here the share is opened by its number instead of its name.
	auto c = kolvar::Connection::open(*kolvar::param::service_number("root"), who);
	EXPECT_STREQ(c->conn()->connectpath, "/");
}

TEST_F(ConnectionTest, ConnectOnceTopFirstAndTearDownBottomFirst)
{
	auto c = kolvar::Connection::open("data", who);
	EXPECT_THAT(events, ElementsAre("top:connect data /srv/data", "bottom:connect"));
	// Empties the log so that the next comparison sees the teardown alone.
	events.clear();
	c.reset();
	// Both disconnects come before the first release, so a layer's data is still there while any
	// disconnect runs.
	EXPECT_THAT(events, ElementsAre("top:disconnect", "bottom:disconnect", "bottom:free", "top:free"));
}

// Each of the words has to appear somewhere in the message.
struct SetupFailure {
	const char *share;
	std::vector<std::string> words;
};

// Inherits the fixture's teardown, so each refusal is also checked for leaked allocations.
class ConnectionRefuses : public ConnectionTest,
			  public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(ConnectionRefuses, WithMessageNamingTheShare)
{
	std::string msg = open_error(GetParam().share);
	EXPECT_THAT(msg, HasSubstr(std::string("share ") + GetParam().share + ": "));
	for (const auto &word : GetParam().words)
		EXPECT_THAT(msg, HasSubstr(word));
}

// "upside" has an ordinary layer below a bottom one, "nobottom" ends in an ordinary layer, and
// "twobottoms" has one bottom layer too many.
INSTANTIATE_TEST_SUITE_P(
	Cases, ConnectionRefuses,
	::testing::Values(SetupFailure{"nopath", {"\"path\""}},
			  SetupFailure{"novfs", {"\"vfs objects\""}},
			  SetupFailure{"blankvfs", {"\"vfs objects\""}},
			  SetupFailure{"unknown", {"\"hc_absent_layer\"", "not found"}},
			  SetupFailure{"failing", {"connect failed", "Permission denied"}},
			  SetupFailure{"nosuch", {"no such share"}},
			  SetupFailure{"upside", {"layer \"hc_ctop\" stands below the bottom layer \"hc_cbottom\""}},
			  SetupFailure{"nobottom", {"no bottom layer"}},
			  SetupFailure{"twobottoms", {"two bottom layers", "\"hc_cbottom\"", "\"hc_cfail\""}}),
	[](const auto &info) { return std::string(info.param.share); });

// A chain out of order is refused before any layer connects, in one line.
TEST_F(ConnectionTest, ChainOutOfOrderConnectsNoLayer)
{
	for (const char *share : {"upside", "nobottom", "twobottoms"}) {
		std::string msg = open_error(share);
		EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
		// The log is not cleared between shares, so it has to stay empty over the whole loop.
		EXPECT_TRUE(events.empty()) << share;
	}
}

TEST_F(ConnectionTest, ServesPreviousVersionsOnlyWithALayerThatListsThem)
{
	auto plain = kolvar::Connection::open("data", who);
	EXPECT_FALSE(plain->serves_previous_versions());
	// The listing layer has no connect member, so the top layer's connect passes through it to the
	// bottom.
	auto listing = kolvar::Connection::open("listing", who);
	EXPECT_TRUE(listing->serves_previous_versions());
	EXPECT_TRUE(kolvar::serves_previous_versions(listing->conn()));
	EXPECT_FALSE(kolvar::serves_previous_versions(nullptr));
}

// Data the layers set before a failing connect is released, bottom first,
// and no disconnect runs for a connection that never came up.
TEST_F(ConnectionTest, FailedConnectReleasesLayerData)
{
	open_error("failing");
	EXPECT_THAT(events, ElementsAre("top:connect failing /srv/x", "fail:connect", "fail:free", "top:free"));
}

TEST_F(ConnectionTest, UnknownServiceNumberIsRefused)
{
	EXPECT_THROW(kolvar::Connection::open(4711, who), kolvar::Error);
}

// Expected identity after the share's options are applied to the caller, who has uid 1000, gid
// 1001 and groups 1001 and 27.
struct Forced {
	const char *what;
	const char *user;  // "force user", or nullptr
	const char *group; // "force group", or nullptr
	uid_t uid;
	gid_t gid;
	std::vector<gid_t> must_have; // supplementary groups expected
	size_t max_groups;            // 0: any number
};

class ConnectionForces : public ConnectionTest, public ::testing::WithParamInterface<Forced> {};

TEST_P(ConnectionForces, IdentityFollowsOptions)
{
	const Forced &f = GetParam();
	int snum = *kolvar::param::service_number("forced");
	// Set on top of the loaded configuration; the fixture's reset keeps it out of the next case.
	if (f.user != nullptr)
		kolvar::param::set(snum, "force user", f.user);
	if (f.group != nullptr)
		kolvar::param::set(snum, "force group", f.group);
	auto c = kolvar::Connection::open(snum, who);
	const kolvar::Identity &id = c->identity();
	EXPECT_EQ(id.uid, f.uid) << f.what;
	EXPECT_EQ(id.gid, f.gid) << f.what;
	for (gid_t g : f.must_have)
		EXPECT_THAT(id.groups, Contains(g)) << f.what;
	// Root's groups come from the host's own database and may be more than those listed, so its
	// rows set no upper limit.
	if (f.max_groups != 0) {
		EXPECT_LE(id.groups.size(), f.max_groups) << f.what;
	}

	security_unix_token *token = c->conn()->session_info;
	EXPECT_EQ(token->uid, id.uid);
	EXPECT_EQ(token->gid, id.gid);
	// Must hold before the comparison below, which reads as many token groups as the identity has.
	ASSERT_EQ(token->ngroups, id.groups.size());
	EXPECT_TRUE(std::equal(id.groups.begin(), id.groups.end(), token->groups));
}

// "0" has an entry in the user database and so behaves like "root". Forcing a group replaces the
// gid but leaves the supplementary groups: 4242 with 1001 and 27 still present. With both options
// the group option wins over the user's primary group, giving uid 0 and gid 4242.
INSTANTIATE_TEST_SUITE_P(
	Cases, ConnectionForces,
	::testing::Values(
		Forced{"nothing forced", nullptr, nullptr, 1000, 1001, {1001, 27}, 2},
		Forced{"user by name", "root", nullptr, 0, 0, {0}, 0},
		Forced{"user by number with entry", "0", nullptr, 0, 0, {0}, 0},
		// A bare uid keeps the caller's primary group and none of its others.
		Forced{"user by number without entry", "54321", nullptr, 54321, 1001, {1001}, 1},
		Forced{"group by name", nullptr, "root", 1000, 0, {1001, 27}, 2},
		Forced{"group by number", nullptr, "4242", 1000, 4242, {1001, 27}, 2},
		Forced{"user and group", "root", "4242", 0, 4242, {0}, 0}),
	[](const auto &info) {
		std::string name = info.param.what;
		std::replace(name.begin(), name.end(), ' ', '_');
		return name;
	});

TEST_F(ConnectionTest, UnknownForcedUserOrGroupIsRefused)
{
	int snum = *kolvar::param::service_number("forced");
	kolvar::param::set(snum, "force user", "hc-no-such-user");
	EXPECT_THAT(open_error("forced"), HasSubstr("\"hc-no-such-user\" in \"force user\""));
	// Removed first, or the unknown user could be reported again in place of the group.
	kolvar::param::unset(snum, "force user");
	kolvar::param::set(snum, "force group", "hc-no-such-group");
	EXPECT_THAT(open_error("forced"), HasSubstr("\"hc-no-such-group\" in \"force group\""));
	EXPECT_TRUE(events.empty()); // refused before any layer was connected
}

TEST(Identity, CurrentIsTheProcesssOwn)
{
	kolvar::Identity who = kolvar::Identity::current();
	EXPECT_EQ(who.uid, geteuid());
	EXPECT_EQ(who.gid, getegid());
	// With a size of 0, getgroups returns the number of groups and writes nothing.
	EXPECT_EQ(who.groups.size(), static_cast<size_t>(getgroups(0, nullptr)));
}

} // namespace
