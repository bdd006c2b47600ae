// kolvar-user: `kolvar user add|rm|list`, a program of its own so that
// kolvar, which runs for every request, never loads the hashing library
// only these commands need. kolvar runs it in its place (see
// user_command.cpp); argv[0] is not used.
#include "commands.hpp"

int main(int argc, char **argv)
{
	return kolvar::cli::cmd_user(argc, argv);
}
