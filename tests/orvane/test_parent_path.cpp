// The directory whose snapshot directory covers a path, and the last
// component to append below a snapshot; absolute parents must lie inside
// the share, matched at a component boundary.
#include <cstring>
#include <optional>

#include "module_fixture.hpp"

namespace orvane_unit {
namespace {

constexpr const char *kShare = "/srv/a";
// Placed in the output buffer beforehand, so that a call which must not write can be recognised.
const std::string kSentinel = "#untouched#";

// Names the messages the function can log; a table row lists them in the order they must appear.
enum Msg { Root, Cwd, Checking, Outside, Result };

struct ParentCase {
	std::string path;
	int ret;
	std::optional<std::string> parent; // kSentinel: not written; none: not usable
	long trimmed_at;     // offset of the trimmed part in path; -1: not written
	std::vector<Msg> messages;
};

const std::vector<ParentCase> &cases()
{
	// Sits on the limit: a parent of 4096 characters is accepted, and with the slash at offset
	// 4096 the trimmed part begins at 4097. One more character gives -EINVAL without a message.
	static const std::string long_parent(4096, 'p');
	// The split is at the last slash: "a/b/" gives the parent "a/b" and an empty trimmed part at
	// offset 4. "/srv/ab" begins with "/srv/a" but goes on with "b" instead of a slash, so it lies
	// outside the share. "/x" has an empty parent and gets no share check.
	static const std::vector<ParentCase> c = {
		{"/", -EINVAL, kSentinel, -1, {Root}},
		{"", 0, "", 0, {Cwd}},
		{"x", 0, "", 0, {Cwd}},
		{"a/b", 0, "a", 2, {Result}},
		{"a/b/", 0, "a/b", 4, {Result}},
		{"/x", 0, "", 1, {Result}},
		{"//", -EINVAL, "/", -1, {Checking, Outside}},
		{"/srv/a/f", 0, "/srv/a", 7, {Checking, Result}},
		{"/srv/a/d/f", 0, "/srv/a/d", 9, {Checking, Result}},
		{"/srv/ab/f", -EINVAL, "/srv/ab", -1, {Checking, Outside}},
		{"/srv/f", -EINVAL, "/srv", -1, {Checking, Outside}},
		{"/srv/a/", 0, "/srv/a", 7, {Checking, Result}},
		{long_parent + "/f", 0, long_parent, 4097, {Result}},
		{long_parent + "p/f", -EINVAL, std::nullopt, -1, {}},
	};
	return c;
}

std::string text(Msg m, const ParentCase &c, const std::string &parent)
{
	const std::string share = kShare;
	const char *after = std::strrchr(c.path.c_str(), '/');
	switch (m) {
	case Root:
		return "can't go past root for " + c.path + " .snap dir\n";
	case Cwd:
		return "parent .snap dir for " + c.path + " is cwd\n";
	case Checking:
		return "checking absolute path " + parent + " lies within share at " + share + "\n";
	case Outside:
		return parent + " parent path is outside of share at " + share + "\n";
	case Result:
		return "generated parent .snap path for " + c.path + " as " + parent + " (trimmed \"" +
		       std::string(after ? after + 1 : "") + "\")\n";
	}
	return {};
}

class ParentPathTest : public ::testing::Test {
protected:
	TraceLevel trace_;
	kolvar::log::Capture log_;
};

TEST_F(ParentPathTest, SplitsAndContainsAsTheTableSays)
{
	for (bool want_trimmed : {true, false}) {
		for (const ParentCase &c : cases()) {
			std::string what = "path \"" + c.path.substr(0, 40) + "\"" +
					   (want_trimmed ? "" : " (trimmed null)");
			log_.clear();
			char buf[ORVANE_PATH_BUF];
			std::strcpy(buf, kSentinel.c_str());
			// An address that cannot lie inside path, so an unwritten pointer is told apart from
			// any valid result.
			const char *trimmed = reinterpret_cast<const char *>(&kSentinel);
			int ret = orvane_get_parent_path(kShare, c.path.c_str(), buf, sizeof(buf),
							 want_trimmed ? &trimmed : nullptr);
			EXPECT_EQ(ret, c.ret) << what;
			if (c.parent) {
				EXPECT_EQ(std::string(buf), *c.parent) << what;
			}
			if (want_trimmed && c.trimmed_at >= 0) {
				// trimmed must point into the caller's own string, so it is usable only as long as
				// path is.
				EXPECT_EQ(trimmed, c.path.c_str() + c.trimmed_at) << what;
			} else {
				EXPECT_EQ(trimmed, reinterpret_cast<const char *>(&kSentinel)) << what;
			}

			std::vector<Logged> expected;
			for (Msg m : c.messages) {
				// Root and Outside go with a failed call and are logged at level 0; the others are
				// trace output at level 10.
				int level = (m == Root || m == Outside) ? 0 : 10;
				expected.push_back({level, "orvane_get_parent_path",
						    "orvane_get_parent_path: " + text(m, c, c.parent.value_or(""))});
			}
			EXPECT_EQ(logged(log_), expected) << what;
		}
	}
}

// A share rooted at "/": only the parent "/" itself lies within it.
TEST_F(ParentPathTest, ShareRootedAtSlash)
{
	char buf[ORVANE_PATH_BUF];
	// The last slash is at offset 1, so the parent is "/", equal to the share root.
	EXPECT_EQ(orvane_get_parent_path("/", "//f", buf, sizeof(buf), nullptr), 0);
	EXPECT_STREQ(buf, "/");
	// The parent "/d" begins with "/", but the next character is "d" and not a slash, so it is
	// refused.
	EXPECT_EQ(orvane_get_parent_path("/", "/d/f", buf, sizeof(buf), nullptr), -EINVAL);
}

} // namespace
} // namespace orvane_unit
