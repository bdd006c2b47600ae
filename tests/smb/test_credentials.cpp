// The credentials file: its format both ways, the owner and mode checks on
// read, mode 0600 and atomic replacement on write, and messages that never
// carry a hash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "hex.hpp"
#include "smb/credentials.hpp"

namespace smb {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory and a single path inside it, which starts out absent.
// Cases put a file there with write(), or let CredentialStore::save() make it, then read it back
// through load(); load_error() turns a refusal into text that a case can search. SetUp and
// TearDown bracket every case, so no file carries over between them.
class CredentialsFile : public testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to
		// a literal.
		char tmpl[] = "/tmp/kolvar-cred.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = (dir / "users").string();
	}
	void TearDown() override { fs::remove_all(dir); }

	void write(const std::string &text, mode_t mode = 0600)
	{
		// The stream is a temporary, closed at the end of this statement, so the text is on file
		// before the mode changes.
		std::ofstream(path) << text;
		// An explicit chmod gives the exact mode, whatever the umask or the mode of a file already
		// there.
		ASSERT_EQ(::chmod(path.c_str(), mode), 0);
	}

	// The message load throws, or "" when it does not.
	std::string load_error()
	{
		try {
			// Only CredentialsError is caught; another exception type escapes and fails the test.
			CredentialStore::load(path);
		} catch (const CredentialsError &e) {
			return e.what();
		}
		return "";
	}

	fs::path dir;
	std::string path;
};

constexpr const char *hash_a = "a46ecfd7d3e5be03630ec990b6f5164d"; // "Password"

TEST_F(CredentialsFile, ReadsUsersSkippingCommentsAndBlankLines)
{
	// The first entry ends in CRLF and the second in LF, with a space in its name and upper-case
	// digits in its hash; both must parse.
	write(std::string("# users\n\nalice:1001:1002:") + hash_a + "\r\nBob Smith:0:0:" +
	      "00112233445566778899AABBCCDDEEFF\n");
	CredentialStore s = CredentialStore::load(path);
	ASSERT_EQ(s.users().size(), 2u);
	// Lookup ignores case, while the stored name keeps the spelling of the file.
	const Credential *a = s.find("ALICE");
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->name, "alice");
	EXPECT_EQ(a->uid, 1001u);
	EXPECT_EQ(a->gid, 1002u);
	EXPECT_EQ(test::hex(a->nt_hash), hash_a);
	EXPECT_EQ(a->nt_hash, nt_hash_of_password("Password"));
	ASSERT_NE(s.find("bob smith"), nullptr);
	EXPECT_EQ(test::hex(s.find("bob smith")->nt_hash), "00112233445566778899aabbccddeeff");
	EXPECT_EQ(s.find("carol"), nullptr);
}

TEST_F(CredentialsFile, MalformedLinesAreNamedByNumberWithoutTheirText)
{
	const std::string secret = "deadbeefdeadbeefdeadbeefdeadbee"; // 31 digits
	// The hashes here are one digit short, then 33 characters with a non-hex g. The id 4294967296
	// is 2^32, one more than 32 bits hold.
	const std::string lines[] = {
		"alice:1001:1002:" + secret,
		"alice:1001:1002:" + secret + "fg",
		"alice:1001:" + std::string(hash_a),
		"alice:-1:1002:" + std::string(hash_a),
		"alice:4294967296:1002:" + std::string(hash_a),
		":1001:1002:" + std::string(hash_a),
		" alice:1001:1002:" + std::string(hash_a),
		"alice:1001:1002:" + std::string(hash_a) + " ",
		"al\tice:1001:1002:" + std::string(hash_a),
	};
	for (const std::string &line : lines) {
		SCOPED_TRACE(line);
		// The comment line in front makes the bad line number 2, so comments must count towards
		// the reported number.
		write("# first\n" + line + "\n");
		std::string err = load_error();
		EXPECT_NE(err.find("line 2"), std::string::npos) << err;
		EXPECT_EQ(err.find("deadbeef"), std::string::npos) << err;
		EXPECT_EQ(err.find(hash_a), std::string::npos) << err;
	}
	write(std::string("alice:1:1:") + hash_a + "\nALICE:2:2:" + hash_a + "\n");
	EXPECT_NE(load_error().find("listed twice"), std::string::npos);
}

TEST_F(CredentialsFile, RefusesAFileOthersCanRead)
{
	// 0602 gives others write without read, so the check has to cover more than the read bits.
	for (mode_t mode : {0644, 0640, 0604, 0660, 0602}) {
		SCOPED_TRACE(mode);
		write(std::string("alice:1:1:") + hash_a + "\n", mode);
		std::string err = load_error();
		EXPECT_NE(err.find("group or others"), std::string::npos) << err;
		EXPECT_NE(err.find(path), std::string::npos) << err;
	}
	// 0400 comes last because a later write() could not reopen such a file unless run by root.
	for (mode_t mode : {0600, 0400}) {
		write(std::string("alice:1:1:") + hash_a + "\n", mode);
		EXPECT_EQ(load_error(), "");
	}
}

TEST_F(CredentialsFile, RefusesMissingFilesLinksAndDirectories)
{
	EXPECT_NE(load_error().find("cannot open"), std::string::npos);
	EXPECT_TRUE(CredentialStore::load_or_empty(path).users().empty());

	// The target is a regular 0600 file, so the link itself is the only thing left to refuse.
	std::string target = (dir / "real").string();
	std::ofstream(target) << "";
	::chmod(target.c_str(), 0600);
	fs::create_symlink(target, path);
	EXPECT_NE(load_error().find("cannot open"), std::string::npos);
	fs::remove(path);
	fs::create_directory(path);
	::chmod(path.c_str(), 0700);
	EXPECT_NE(load_error(), "");
}

TEST_F(CredentialsFile, SavesMode0600AndReadsBack)
{
	CredentialStore s;
	s.put({"alice", 1001, 1002, nt_hash_of_password("one")});
	s.put({"bob", 7, 8, nt_hash_of_password("two")});
	s.put({"ALICE", 1005, 1006, nt_hash_of_password("three")}); // replaces alice
	EXPECT_THROW(s.put({"a:b", 1, 1, {}}), CredentialsError);
	EXPECT_THROW(s.put({"", 1, 1, {}}), CredentialsError);
	EXPECT_THROW(s.put({std::string(65, 'x'), 1, 1, {}}), CredentialsError);

	// An existing, looser file is replaced by a 0600 one.
	write("", 0644);
	s.save(path);
	struct stat st;
	ASSERT_EQ(::stat(path.c_str(), &st), 0);
	// The mask drops the file type but keeps the setuid, setgid and sticky bits, which must be
	// clear too.
	EXPECT_EQ(st.st_mode & 07777, 0600u);

	CredentialStore back = CredentialStore::load(path);
	ASSERT_EQ(back.users().size(), 2u);
	EXPECT_EQ(back.find("alice")->uid, 1005u);
	EXPECT_EQ(back.find("alice")->nt_hash, nt_hash_of_password("three"));
	EXPECT_EQ(back.find("bob")->gid, 8u);

	EXPECT_TRUE(back.remove("BOB"));
	EXPECT_FALSE(back.remove("bob"));
	back.save(path);
	EXPECT_EQ(CredentialStore::load(path).users().size(), 1u);
	// No temporary file is left beside it.
	size_t entries = 0;
	for (const auto &e : fs::directory_iterator(dir))
		entries += e.exists();
	EXPECT_EQ(entries, 1u);
}

TEST_F(CredentialsFile, AFailedSaveLeavesWhatWasThereAndNoTemporaryFile)
{
	// The rename onto a non-empty directory fails, for root too.
	fs::create_directory(path);
	std::ofstream((fs::path(path) / "keep").string()) << "x";
	CredentialStore s;
	s.put({"bob", 2, 2, nt_hash_of_password("two")});
	EXPECT_THROW(s.save(path), CredentialsError);
	EXPECT_TRUE(fs::exists(fs::path(path) / "keep"));
	size_t entries = 0;
	for (const auto &e : fs::directory_iterator(dir))
		entries += e.exists();
	// The iterator does not descend, so the one entry is the directory at path; keep lies inside
	// it.
	EXPECT_EQ(entries, 1u);
}

TEST(NtHash, OfPasswords)
{
	EXPECT_EQ(test::hex(nt_hash_of_password("Password")), hash_a);
	// Empty password: MD4 of nothing.
	EXPECT_EQ(test::hex(nt_hash_of_password("")), "3125188c8daba47d39b6c5ee641c39e7");
	// UTF-8 "é" hashes as UTF-16LE e9 00 (impacket's compute_nthash agrees).
	EXPECT_EQ(test::hex(nt_hash_of_password("\xc3\xa9")), "e73f51a61bd08a1e350150c6a6ee6082");
}

} // namespace
} // namespace smb
