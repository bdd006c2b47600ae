// A private temporary directory, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace hostchain {

// Ties a uniquely named directory to an object's lifetime, so a test can put files in it and leave
// the removal to the destructor.
class TempDir {
public:
	TempDir()
	{
		// mkdtemp overwrites the X's in place, so the template needs a writable string, which then
		// holds the real path.
		std::string tmpl = (std::filesystem::temp_directory_path() / "hostchain.XXXXXX").string();
		if (mkdtemp(tmpl.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		path_ = tmpl;
	}
	~TempDir()
	{
		// With an error code, a failed removal is not thrown out of the destructor.
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}
	// A copy's destructor would delete the directory while the first object still uses it.
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }

	void write(const std::string &name, const std::string &text) const
	{
		std::ofstream(path_ + "/" + name) << text;
	}

private:
	std::string path_;
};

} // namespace hostchain
