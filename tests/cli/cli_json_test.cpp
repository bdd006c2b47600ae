// --json keeps every name of the file system exactly, also one that is not
// valid UTF-8 (which a JSON string cannot hold): KEY shows it with U+FFFD,
// KEY_bytes holds its bytes in hex, and the bytes taken back from there
// name the same object again. Valid names, non-ASCII ones included, come
// as they are with no KEY_bytes.
//
// The scene: directory "d\xff" (0xff is never UTF-8) holding "f\x80g" (a
// lone continuation byte) and "caf\xc3\xa9" (valid UTF-8), with a snapshot
// of it named "s\xff\x80".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_share.hpp"

namespace kolvar::clitest {
namespace {

using nlohmann::json;

const std::string dir = "d\xff";
const std::string bad_file = "f\x80g";
const std::string good_file = "caf\xc3\xa9";
const std::string snap = "s\xff\x80";

// The exact bytes of doc[key]: from KEY_bytes when it is there.
std::string exact(const json &doc, const std::string &key)
{
	auto hex = doc.find(key + "_bytes");
	if (hex == doc.end())
		return doc.at(key).get<std::string>();
	std::string text = hex->get<std::string>(), bytes;
	EXPECT_EQ(text.size() % 2, 0u) << text;
	for (std::size_t i = 0; i + 1 < text.size(); i += 2)
		bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
	return bytes;
}

// name with every byte that is not part of valid UTF-8 as U+FFFD (the
// scene's names are ASCII but for the bytes above).
std::string shown(const std::string &name)
{
	std::string out;
	for (std::size_t i = 0; i < name.size(); i++) {
		unsigned char ch = static_cast<unsigned char>(name[i]);
		if (ch == 0xc3 && i + 1 < name.size()) {
			out += name.substr(i++, 2);
			continue;
		}
		out += ch < 0x80 ? std::string(1, static_cast<char>(ch)) : std::string("\xef\xbf\xbd");
	}
	return out;
}

// What one field of one --json output must hold.
struct Field {
	std::string pointer; // the object holding the field, as a JSON pointer
	std::string key;
	std::string bytes;   // the name it must give back exactly
};

struct Case {
	const char *name;
	std::vector<std::string> args;
	std::vector<Field> fields;
};

std::vector<Case> cases(const std::string &label)
{
	return {
		{"ls", {"ls", "--json", dir},
		 {{"", "path", dir}, {"/entries/0", "name", good_file}, {"/entries/1", "name", bad_file}}},
		{"stat", {"stat", "--json", dir + "/" + bad_file}, {{"", "path", dir + "/" + bad_file}}},
		{"stat_valid", {"stat", "--json", dir + "/" + good_file}, {{"", "path", dir + "/" + good_file}}},
		{"versions", {"versions", "--json", dir + "/" + bad_file},
		 {{"", "path", dir + "/" + bad_file},
		  {"/versions/0", "snapshot", snap},
		  {"/versions/0", "entry", snap}}},
		{"ls_version", {"ls", "--json", label + "/" + dir},
		 {{"", "path", dir}, {"/entries/1", "name", bad_file}}},
		{"snapshot_ls", {"snapshot", "ls", "--json", dir}, {{"", "path", dir}, {"/snapshots/0", "name", snap}}},
	};
}

class CliJsonNames : public testing::TestWithParam<Road> {};

TEST_P(CliJsonNames, NamesThatAreNotUtf8RoundTrip)
{
	if (GetParam() == Road::ceph && ceph_dir().empty())
		GTEST_SKIP() << "KOLVAR_CEPH_DIR is not set";
	TestShare share(GetParam());
	share.make_dir(dir);
	share.write(dir + "/" + bad_file, "bad name\n");
	share.write(dir + "/" + good_file, "good name\n");
	std::string label = share.snapshot(dir, snap, 1700000000);

	for (const Case &c : cases(label)) {
		SCOPED_TRACE(c.name);
		json doc = json::parse(share.kolvar_ok(c.args));
		for (const Field &f : c.fields) {
			SCOPED_TRACE(f.pointer + "/" + f.key);
			const json &obj = doc.at(json::json_pointer(f.pointer));
			EXPECT_EQ(exact(obj, f.key), f.bytes) << obj.dump();
			EXPECT_EQ(obj.at(f.key).get<std::string>(), shown(f.bytes));
			bool valid = shown(f.bytes) == f.bytes;
			EXPECT_EQ(obj.contains(f.key + "_bytes"), !valid) << obj.dump();
		}
	}

	// The bytes taken back from the JSON name the objects again, live and
	// in the version.
	json listing = json::parse(share.kolvar_ok({"ls", "--json", dir}));
	std::string back = exact(listing, "path") + "/" + exact(listing.at("entries").at(1), "name");
	EXPECT_EQ(share.kolvar_ok({"cat", back}), "bad name\n");
	json versions = json::parse(share.kolvar_ok({"versions", "--json", back}));
	ASSERT_EQ(versions.at("count"), 1);
	std::string old = versions.at("versions").at(0).at("label").get<std::string>() + "/" +
			  exact(versions, "path");
	EXPECT_EQ(share.kolvar_ok({"cat", old}), "bad name\n");
	json snaps = json::parse(share.kolvar_ok({"snapshot", "ls", "--json", dir}));
	EXPECT_EQ(share.kolvar_ok({"cat", "--at", exact(snaps.at("snapshots").at(0), "name"), back}),
		  "bad name\n");
}

INSTANTIATE_TEST_SUITE_P(Local, CliJsonNames, testing::Values(Road::local));
INSTANTIATE_TEST_SUITE_P(Ceph, CliJsonNames, testing::Values(Road::ceph));

} // namespace
} // namespace kolvar::clitest
