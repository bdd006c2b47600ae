// The client's cephx key, read from the sandbox's keyring, never shows in
// the host's log at level 10 nor in what the kolvar program prints, over a
// session on the cephfs road: connecting, listing previous versions and
// reading one, and (through the program) a user the cluster refuses.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include <kolvar/debug.h>
#include <kolvar/log_capture.hpp>
#include <kolvar/logging.hpp>
#include <kolvar/memctx.h>

#include "share_site.hpp"

namespace security {
namespace {

// The "key = ..." of the keyring, or empty.
std::string cephx_key(const std::string &keyring)
{
	std::ifstream in(keyring);
	std::string line;
	std::smatch m;
	// Only a line holding nothing but the assignment matches, and the capture is the run of
	// non-blanks after "=": a line of "key = ab==" gives "ab==", while "key = ab cd" gives no
	// match.
	static const std::regex key_line(R"(^\s*key\s*=\s*(\S+)\s*$)");
	// The first match wins; a file that can't be opened ends the loop at once and gives the empty
	// string.
	while (std::getline(in, line))
		if (std::regex_match(line, m, key_line))
			return m[1];
	return {};
}

class CephxKey : public testing::Test {
protected:
	void SetUp() override
	{
		if (auto why = road_unavailable(Road::CephFS))
			GTEST_SKIP() << *why;
		key_ = cephx_key(ceph_dir() + "/keyring");
		// An empty key would be found at position 0 of any text and fail every search below, and a
		// very short one could turn up by chance.
		ASSERT_GE(key_.size(), 16u) << "no key in " << ceph_dir() << "/keyring";
	}
	std::string key_;
};

TEST_F(CephxKey, NeverInTheLogAtLevelTen)
{
	kolvar::log::apply_levels("10");
	std::vector<kolvar::log::Record> records;
	{
		// The capture encloses the site's scope, so what the site logs while being torn down is
		// recorded too.
		kolvar::log::Capture log;
		{
			Site site(Road::CephFS);
			site.mkdir("d");
			site.write("d/f", "data");
			NTTIME t = site.snapshot("d", "s1");
			EXPECT_EQ(site.read("d/f", t), "data");
			MEM_CTX *ctx = memctx_new(nullptr);
			auto *fsp = static_cast<files_struct *>(memctx_zalloc(ctx, sizeof(files_struct)));
			fsp->conn = site.conn().conn();
			fsp->fsp_name = synthetic_smb_fname(fsp, "d", nullptr, nullptr, 0, 0);
			fsp->fsp_flags.is_directory = true;
			// The record is zeroed, and 0 is a valid descriptor, so -1 marks that nothing is open.
			fsp->fd = -1;
			auto *sc = static_cast<shadow_copy_data *>(memctx_zalloc(ctx, sizeof(shadow_copy_data)));
			EXPECT_EQ(smb_vfs_call_get_shadow_copy_data(site.top(), fsp, sc, true), 0);
			EXPECT_EQ(sc->num_volumes, 1u);
			memctx_free(ctx);
		}
		records = log.records();
	}
	kolvar::log::reset_levels();
	bool traced = false;
	// rfind with position 0 matches only at the start, so this is a prefix test. Without such a
	// record the searches below would pass on a log that proves nothing.
	for (const auto &r : records)
		traced |= r.level == 10 && r.function.rfind("orvane_", 0) == 0;
	ASSERT_TRUE(traced) << "the session left no trace at level 10";
	for (const auto &r : records) {
		EXPECT_EQ(r.text.find(key_), std::string::npos) << r.function << ": " << r.text;
		EXPECT_EQ(r.function.find(key_), std::string::npos);
	}
}

#ifdef KOLVAR_CLI
// The kolvar program's exit status and output for arguments.
std::pair<int, std::string> run_cli(const std::string &args)
{
	return run_command(std::string(KOLVAR_CLI) + " " + args);
}

TEST_F(CephxKey, NeverInTheProgramsOutput)
{
	Site site(Road::CephFS);
	site.mkdir("d");
	site.write("d/f", "data");
	site.snapshot("d", "s1");
	const std::string conf = "/tmp/kolvar-security-cli-" + std::to_string(getpid()) + ".conf";
	// The stream is a temporary, destroyed at the end of this statement, so the file is flushed
	// and closed before the program reads it.
	std::ofstream(conf) << "[global]\n\tmodules dir = " << KOLVAR_TEST_MODULE_DIR << "\n"
			    << "[c]\n\tpath = " << site.root() << "\n\tvfs objects = orvane cephfs\n"
			    << "\tceph:config_file = " << ceph_dir() << "/ceph.conf\n"
			    << "\tceph:user_id = kolvar\n\tceph:keyring = " << ceph_dir() << "/keyring\n"
			    << "[bad]\n\tpath = /\n\tvfs objects = orvane cephfs\n"
			    << "\tceph:config_file = " << ceph_dir() << "/ceph.conf\n"
			    << "\tceph:user_id = nosuchuser\n\tceph:keyring = " << ceph_dir() << "/keyring\n";
	auto [rc, versions] = run_cli("-s " + conf + " -d 10 c versions d/f");
	ASSERT_EQ(rc, 0) << versions;
	// A label such as "@GMT-2024.01.02-03.04.05" is 24 characters long; the last one printed is
	// taken.
	std::string label = versions.substr(versions.rfind("@GMT-"), 24);
	std::vector<std::string> outputs = {versions};
	const std::vector<std::string> sessions = {
		"-d 10 --at " + label + " c cat d/f", "-d 10 c stat d/f",
		"-d 10 --at " + label + " c xattr d/f", "-d 10 c snapshot ls d", "-d 10 bad stat d"};
	for (const std::string &args : sessions) {
		// The exit status isn't checked, since the session on "bad" is meant to fail and its
		// output matters just as much.
		auto [code, out] = run_cli("-s " + conf + " " + args);
		outputs.push_back(out);
	}
	std::remove(conf.c_str());
	// Index 0 holds the version list, so 1 is the "cat": its data shows that a session really
	// reached the file.
	EXPECT_NE(outputs[1].find("data"), std::string::npos) << outputs[1];
	for (const std::string &out : outputs)
		EXPECT_EQ(out.find(key_), std::string::npos) << out;
}
#endif

} // namespace
} // namespace security
