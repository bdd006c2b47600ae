// Local snapshot emulation: the posix layer on a private temporary
// directory with "posix:emulate snapshots = yes". Needs nothing from
// outside, so it always runs.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <kolvar/config.hpp>
#include <kolvar/modules.hpp>

#include "local_admin.hpp"
#include "road_fixture.hpp"

namespace cephtest {
namespace {

class EmulationSite final : public Site {
public:
	void SetUp() override
	{
		std::string tmpl =
			(std::filesystem::temp_directory_path() / "kolvar-emulation.XXXXXX").string();
		if (mkdtemp(tmpl.data()) == nullptr)
			throw std::runtime_error("mkdtemp " + tmpl + " failed");
		base = tmpl;
		// Others may enter, for the tests acting as another user.
		::chmod(base.c_str(), 0755);
		std::string share = "\tpath = " + base + "\n\tposix:emulate snapshots = yes\n";
		kolvar::param::load_string("[emulation]\n\tvfs objects = orvane posix\n" + share +
						   "[emulation_admin]\n\tvfs objects = posix\n" + share,
					   "emulation tests");
		kolvar::modules::set_search_path({KOLVAR_TEST_MODULE_DIR});
		admin = std::make_unique<LocalAdmin>(base, "emulation_admin");
	}

	std::string unavailable(Road) const override { return {}; }
};

[[maybe_unused]] testing::Environment *const registered =
	testing::AddGlobalTestEnvironment(Site::instance = new EmulationSite);

} // namespace

std::vector<Road> suite_roads() { return {Road::emulation}; }

} // namespace cephtest
