// The loadable form of the posix layer: found by name in the module
// directory, it registers itself and serves a share. Its own executable, so
// that no in-process registration stands in for the loaded one.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <kolvar/config.hpp>
#include <kolvar/connection.hpp>
#include <kolvar/modules.hpp>
#include <kolvar/services.h>

namespace {

TEST(PosixModule, LoadsByNameAndServesAShare)
{
	std::string tmpl = (std::filesystem::temp_directory_path() / "posix-module.XXXXXX").string();
	ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
	std::ofstream(tmpl + "/f") << "loaded";

	kolvar::modules::set_search_path({KOLVAR_TEST_MODULE_DIR});
	kolvar::param::load_string("[share]\npath = " + tmpl + "\nvfs objects = posix\n");
	{
		auto conn = kolvar::Connection::open("share", kolvar::Identity::current());
		EXPECT_EQ(smb_vfs_find_backend("posix"), conn->top()->fns);
		smb_filename f{};
		f.base_name = const_cast<char *>("f");
		ASSERT_EQ(smb_vfs_call_stat(conn->top(), &f), 0);
		EXPECT_EQ(f.st.st_size, 6);
	}
	kolvar::param::reset();
	kolvar::modules::set_search_path({});
	std::filesystem::remove_all(tmpl);
}

TEST(PosixModule, ExportsOnlyItsEntryPoint)
{
	void *so = dlopen(KOLVAR_TEST_MODULE_DIR "/posix.so", RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(so, nullptr) << dlerror();
	EXPECT_NE(dlsym(so, "kolvar_init_module"), nullptr);
	EXPECT_EQ(dlsym(so, "_Z18vfs_posix_registerv"), nullptr);
	EXPECT_EQ(dlsym(so, "_Z15vfs_posix_tablev"), nullptr);
	dlclose(so);
}

} // namespace
