#include <array>
#include <utility>

#include "commands.hpp"
#include "version_list.hpp"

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
	{"diff", cmd_diff, {true, true}},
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
	return name == "user" ? run_user_program : nullptr;
}

std::vector<std::string_view> command_names()
{
	std::vector<std::string_view> names;
	for (const Entry &e : commands)
		names.push_back(e.name);
	return names;
}

bool is_share_path(std::string_view command, std::size_t i, bool symbolic)
{
	const Entry *e = find(command);
	if (e == nullptr || i >= e->share_path.size())
		return false;
	bool link_text = command == "ln" && symbolic && i == 0;
	return e->share_path[i] && !link_text;
}

namespace {

// Parse one operand, turning a refusal into "OPERAND: why". A path that is
// refused is a request that fails (exit 1), not a malformed command line.
void check_path(std::string_view text, std::string_view at)
{
	try {
		parse_share_path(text, at);
	} catch (const PathRefused &e) {
		throw PathRefused(std::string(text) + ": " + e.what());
	}
}

} // namespace

bool at_is_token(const Invocation &inv)
{
	return inv.at.starts_with("@GMT-");
}

void check_operands(const Invocation &inv)
{
	// --at is a token, checked now, or another name for a version (a
	// snapshot name, latest~N, a local time), looked up once connected.
	if (at_is_token(inv)) {
		try {
			parse_at_token(inv.at);
		} catch (const PathRefused &e) {
			throw UsageError(std::string("--at: ") + e.what());
		}
	}
	std::string_view at = at_is_token(inv) ? std::string_view(inv.at) : std::string_view();
	if (!inv.to.empty() && !inv.to.starts_with('/'))
		check_path(inv.to, {});
	if (find(inv.command) == nullptr)
		throw UsageError("unknown command");
	for (std::size_t i = 0; i < inv.operands.size(); i++)
		if (is_share_path(inv.command, i, inv.symbolic))
			check_path(inv.operands[i], at);
}

SharePath Context::path(std::size_t i) const
{
	return resolved(inv.operand(i));
}

SharePath Context::path_or_root(std::size_t i) const
{
	return resolved(inv.operand(i, "."));
}

SharePath Context::resolved(const std::string &text) const
{
	SharePath plain = parse_share_path(text);
	if (plain.is_previous_version())
		return at_is_token(inv) ? parse_share_path(text, inv.at) : plain;
	// A name for a version: the path's own "@{NAME}", else --at's.
	std::string selector = !plain.selector.empty() ? plain.selector : at_is_token(inv) ? "" : inv.at;
	if (selector.empty())
		return parse_share_path(text, inv.at);
	if (!plain.selector.empty() && at_is_token(inv))
		throw PathRefused(plain.shown + ": two versions: @{" + plain.selector + "} and " + inv.at);
	plain.selector.clear();
	SharePath p = plain;
	SharePath stamped = parse_share_path(p.rel, resolve_version(share, plain, selector));
	p.token = stamped.token;
	p.when = stamped.when;
	p.twrp = stamped.twrp;
	return p;
}

} // namespace kolvar::cli
