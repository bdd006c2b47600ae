// Loading layers from NAME.so files: the good case, every way a file can be
// wrong, and names that must never become paths.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kolvar/config.hpp>
#include <kolvar/error.hpp>
#include <kolvar/modules.hpp>

#include "temp_dir.hpp"

using ::testing::HasSubstr;

namespace {

class Loader : public ::testing::Test {
protected:
	void SetUp() override
	{
		kolvar::modules::set_search_path({empty.path(), HOSTCHAIN_LAYER_DIR});
	}
	void TearDown() override
	{
		kolvar::modules::set_search_path({});
		kolvar::param::reset();
	}

	// The message of the error that loading name throws.
	static std::string load_error(const std::string &name)
	{
		try {
			kolvar::modules::load(name);
		} catch (const kolvar::Error &e) {
			return e.what();
		}
		ADD_FAILURE() << "loading " << name << " did not fail";
		return {};
	}

	static off_t stat_size(const vfs_fn_pointers *fns)
	{
		smb_filename f{};
		EXPECT_NE(fns->stat_fn, nullptr);
		EXPECT_EQ(fns->stat_fn(nullptr, &f), 0);
		return f.st.st_size;
	}

	hostchain::TempDir empty;
};

TEST_F(Loader, GoodLayerIsLoadedOnceAndRegistered)
{
	const vfs_fn_pointers *fns = kolvar::modules::load("hc_good");
	ASSERT_NE(fns, nullptr);
	EXPECT_EQ(smb_vfs_find_backend("hc_good"), fns);
	EXPECT_EQ(stat_size(fns), 4242);
	// A second load finds the registered table even when the file is out of reach.
	kolvar::modules::set_search_path({empty.path()});
	EXPECT_EQ(kolvar::modules::load("hc_good"), fns);
}

TEST_F(Loader, RegisteredLayerNeedsNoFile)
{
	static const vfs_fn_pointers in_process{};
	ASSERT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "hc_in_process", &in_process), NT_STATUS_OK);
	EXPECT_EQ(kolvar::modules::load("hc_in_process"), &in_process);
}

struct BadLayer {
	const char *name;
	std::vector<std::string> words; // each must appear in the message
};

class LoaderRefuses : public Loader, public ::testing::WithParamInterface<BadLayer> {};

TEST_P(LoaderRefuses, WithMessageNamingTheModule)
{
	const BadLayer &c = GetParam();
	empty.write("hc_garbage.so", "this is not a shared object\n");
	std::string msg = load_error(c.name);
	EXPECT_THAT(msg, HasSubstr(std::string("\"") + c.name + "\""));
	EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
	for (const auto &word : c.words)
		EXPECT_THAT(msg, HasSubstr(word));
	EXPECT_EQ(smb_vfs_find_backend(c.name), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, LoaderRefuses,
	::testing::Values(
		BadLayer{"hc_absent", {"not found", "hostchain.", HOSTCHAIN_LAYER_DIR}},
		BadLayer{"hc_garbage", {"cannot load", "hc_garbage.so"}},
		BadLayer{"hc_nosym", {"kolvar_init_module"}},
		BadLayer{"hc_badversion", {"registration refused", "NT_STATUS_REVISION_MISMATCH"}}),
	[](const auto &info) { return std::string(info.param.name); });

// The table a misnamed layer did register points into its library, so the
// library must stay mapped: using that table later must still work.
TEST_F(Loader, MisnamedLayerIsRefusedButItsTableStaysUsable)
{
	std::string msg = load_error("hc_othername");
	EXPECT_THAT(msg, HasSubstr("module \"hc_othername\""));
	EXPECT_THAT(msg, HasSubstr("registered \"hc_renamed\" instead"));
	EXPECT_EQ(smb_vfs_find_backend("hc_othername"), nullptr);
	const vfs_fn_pointers *fns = smb_vfs_find_backend("hc_renamed");
	ASSERT_NE(fns, nullptr);
	EXPECT_EQ(stat_size(fns), 4242);
	EXPECT_EQ(kolvar::modules::load("hc_renamed"), fns);
}

// A name from a configuration file never becomes a path: a layer file one
// directory up stays out of reach.
TEST_F(Loader, NamesOutsideTheAllowedSetAreRefused)
{
	hostchain::TempDir outer;
	std::filesystem::create_directory(outer.path() + "/mods");
	std::filesystem::copy_file(std::string(HOSTCHAIN_LAYER_DIR) + "/hc_nosym.so",
				   outer.path() + "/hc_up.so");
	kolvar::modules::set_search_path({outer.path() + "/mods"});
	for (std::string name : {"../hc_up", "..", "", "a/b", "/tmp/x", "x.so", "x y", "x\n", "é"}) {
		std::string msg = load_error(name);
		EXPECT_THAT(msg, HasSubstr("invalid")) << name;
		EXPECT_THAT(msg, HasSubstr("\"" + name + "\"")) << name;
	}
	static const vfs_fn_pointers allowed{};
	ASSERT_EQ(smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "hc_Allowed-name_0", &allowed), NT_STATUS_OK);
	EXPECT_EQ(kolvar::modules::load("hc_Allowed-name_0"), &allowed);
}

TEST_F(Loader, DefaultSearchPathStartsWithModulesDirOption)
{
	kolvar::modules::set_search_path({});
	std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
	auto dirs = kolvar::modules::search_path();
	ASSERT_GE(dirs.size(), 2u);
	EXPECT_EQ(dirs[0], exe_dir + "/modules");
	EXPECT_EQ(dirs[1], exe_dir + "/../lib/kolvar/modules");

	kolvar::param::load_string("[global]\n\tmodules dir = /opt/hc/modules\n");
	dirs = kolvar::modules::search_path();
	ASSERT_GE(dirs.size(), 3u);
	EXPECT_EQ(dirs[0], "/opt/hc/modules");
	EXPECT_EQ(dirs[1], exe_dir + "/modules");
}

} // namespace
