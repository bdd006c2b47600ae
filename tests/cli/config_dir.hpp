// A private temporary directory holding a configuration (smb.conf) and
// local files, and kolvar runs on the shares that configuration defines.
// The directory is removed with the object.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include "run_program.hpp"

namespace kolvar::clitest {

class ConfigDir {
public:
	ConfigDir()
	{
		std::string tmpl = (std::filesystem::temp_directory_path() / "kolvar-conf-XXXXXX").string();
		if (mkdtemp(tmpl.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		path_ = tmpl;
	}
	~ConfigDir()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path_, ignored);
	}
	ConfigDir(const ConfigDir &) = delete;
	ConfigDir &operator=(const ConfigDir &) = delete;

	const std::filesystem::path &path() const { return path_; }
	std::filesystem::path config() const { return path_ / "smb.conf"; }

	// kolvar -s smb.conf SHARE ARGS...
	Outcome kolvar(const std::string &share, std::vector<std::string> args) const
	{
		args.insert(args.begin(), {KOLVAR_CLI_EXE, "-s", config().string(), share});
		return run_program(args);
	}

private:
	std::filesystem::path path_;
};

} // namespace kolvar::clitest
