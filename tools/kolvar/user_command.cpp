// kolvar user …: replaced by kolvar-user, found beside this program (the
// build tree) or in the library-executable directory of its install.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands.hpp"

namespace kolvar::cli {
namespace {

std::string user_program()
{
	std::error_code ec;
	std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
	if (ec)
		return KOLVAR_USER_INSTALLED;
	std::filesystem::path dir = exe.parent_path();
	for (const auto &candidate : {dir / "kolvar-user", dir / ".." / KOLVAR_USER_RELATIVE})
		if (access(candidate.c_str(), X_OK) == 0)
			return candidate;
	return KOLVAR_USER_INSTALLED;
}

} // namespace

int run_user_program(int argc, char **argv)
{
	std::string program = user_program();
	std::vector<char *> args(argv, argv + argc);
	args[0] = program.data();
	args.push_back(nullptr);
	execv(program.c_str(), args.data());
	std::cerr << "kolvar: user: cannot run " << program << ": " << strerror(errno) << "\n";
	return 1;
}

} // namespace kolvar::cli
