#include <array>
#include <utility>

#include "commands.hpp"

namespace kolvar::cli {
namespace {

// Each command, and which of its operands are share paths (the others are
// local files, names, values or modes). ln -s's target is link text.
struct Entry {
	std::string_view name;
	Command run;
	std::array<bool, 3> share_path;
};

constexpr Entry commands[] = {
	{"versions", cmd_versions, {true}},
	{"stat", cmd_stat, {true}},
	{"ls", cmd_ls, {true}},
	{"cat", cmd_cat, {true}},
	{"get", cmd_get, {true, false}},
	{"readlink", cmd_readlink, {true}},
	{"realpath", cmd_realpath, {true}},
	{"xattr", cmd_xattr, {true, false}},
	{"acl", cmd_acl, {true}},
	{"df", cmd_df, {true}},
	{"restore", cmd_restore, {true}},
	{"put", cmd_put, {false, true}},
	{"rm", cmd_rm, {true}},
	{"rmdir", cmd_rmdir, {true}},
	{"mkdir", cmd_mkdir, {true}},
	{"mv", cmd_mv, {true, true}},
	{"chmod", cmd_chmod, {false, true}},
	{"touch", cmd_touch, {true}},
	{"ln", cmd_ln, {true, true}},
	{"setxattr", cmd_setxattr, {true, false, false}},
	{"rmxattr", cmd_rmxattr, {true, false}},
	{"snapshot create", cmd_snapshot_create, {true, false}},
	{"snapshot rm", cmd_snapshot_rm, {true, false}},
	{"snapshot ls", cmd_snapshot_ls, {true}},
};

const Entry *find(std::string_view name)
{
	for (const Entry &e : commands)
		if (e.name == name)
			return &e;
	return nullptr;
}

} // namespace

Command find_command(std::string_view name)
{
	const Entry *e = find(name);
	return e ? e->run : nullptr;
}

StandaloneCommand find_standalone_command(std::string_view name)
{
	return name == "user" ? cmd_user : nullptr;
}

namespace {

// Parse one operand, turning a refusal into "OPERAND: why".
void check_path(std::string_view text, std::string_view at)
{
	try {
		parse_share_path(text, at);
	} catch (const PathRefused &e) {
		throw UsageError(std::string(text) + ": " + e.what());
	}
}

} // namespace

void check_operands(const Invocation &inv)
{
	if (!inv.at.empty()) {
		try {
			parse_at_token(inv.at);
		} catch (const PathRefused &e) {
			throw UsageError(std::string("--at: ") + e.what());
		}
	}
	if (!inv.to.empty())
		check_path(inv.to, {});
	const Entry *e = find(inv.command);
	if (e == nullptr)
		throw UsageError("unknown command");
	for (std::size_t i = 0; i < inv.operands.size() && i < e->share_path.size(); i++) {
		bool link_text = inv.command == "ln" && inv.symbolic && i == 0;
		if (e->share_path[i] && !link_text)
			check_path(inv.operands[i], inv.at);
	}
}

} // namespace kolvar::cli
