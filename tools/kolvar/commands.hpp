// The requests kolvar serves, one function each, grouped in files by kind:
// versions, reads, changes, restore, snapshots.
#pragma once

#include <string_view>
#include <vector>

#include "invocation.hpp"
#include "share.hpp"

namespace kolvar::cli {

struct Context {
	Share &share;
	const Invocation &inv;
	// The exit status of a request that ran to its end: 1 when it went on
	// past failures it reported (restore's skipped or failed entries).
	int status = 0;

	// Operand i as a share path (with --at applied, a name for a version
	// looked up for that path); PathRefused when it leaves the share or
	// the version is not there.
	SharePath path(std::size_t i) const;
	SharePath path_or_root(std::size_t i) const;

private:
	SharePath resolved(const std::string &text) const;

public:
};

using Command = void (*)(Context &);

// The function serving a command name ("ls", "snapshot create"), or null.
Command find_command(std::string_view name);

// Every command name, in the order of the help.
std::vector<std::string_view> command_names();

// Whether operand i of command is a share path (the others are local files,
// names, values or modes; ln -s's target is link text).
bool is_share_path(std::string_view command, std::size_t i, bool symbolic = false);

// Whether --at is an @GMT token (rather than another name for a version).
bool at_is_token(const Invocation &inv);

// Commands that open no share parse their own arguments (argv[0] is the
// command's name) and return the exit status.
using StandaloneCommand = int (*)(int argc, char **argv);
// The standalone command of that name ("user"), or null.
StandaloneCommand find_standalone_command(std::string_view name);

// Operand paths are checked before the connection is opened, so a path that
// leaves the share is refused before any layer runs. Throws PathRefused or
// UsageError.
void check_operands(const Invocation &inv);

// check: runs on the configuration alone, without connecting first.
// Returns the exit status (1 when it found problems). Throws kolvar::Error
// when the configuration cannot be read.
int run_check(const Invocation &inv);

void cmd_versions(Context &c);

void cmd_stat(Context &c);
void cmd_ls(Context &c);
void cmd_cat(Context &c);
void cmd_get(Context &c);
void cmd_readlink(Context &c);
void cmd_realpath(Context &c);
void cmd_xattr(Context &c);
void cmd_acl(Context &c);
void cmd_df(Context &c);

void cmd_put(Context &c);
void cmd_rm(Context &c);
void cmd_rmdir(Context &c);
void cmd_mkdir(Context &c);
void cmd_mv(Context &c);
void cmd_chmod(Context &c);
void cmd_touch(Context &c);
void cmd_ln(Context &c);
void cmd_setxattr(Context &c);
void cmd_rmxattr(Context &c);

void cmd_restore(Context &c);
void cmd_diff(Context &c);

void cmd_snapshot_create(Context &c);
void cmd_snapshot_rm(Context &c);
void cmd_snapshot_ls(Context &c);

// kolvar-user's work (argv[0] is not used), and kolvar's way to it: runs
// kolvar-user in place of this process, returning only when that fails.
int cmd_user(int argc, char **argv);
int run_user_program(int argc, char **argv);

} // namespace kolvar::cli
