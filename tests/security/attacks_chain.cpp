// Stamped requests that get past the module: on a chain without it, on a
// chain with it below the bottom layer, and the members the module leaves
// empty. None may read the live tree as a previous version or change it.
#include <cerrno>

#include <gtest/gtest.h>

#include <kolvar/ntstatus.h>

#include "attack_scene.hpp"

namespace security {
namespace {

struct Chain {
	const char *what;
	bool module_below; // "BOTTOM orvane", else "BOTTOM" alone
};

struct StampedRequest {
	const char *what;
	std::vector<std::string> args; // {V} the label of s1, {LOCAL} a local file
};

const std::vector<StampedRequest> &stamped_requests()
{
	static const std::vector<StampedRequest> r = {
		{"cat", {"cat", "{V}/d/f"}},
		{"cat --at", {"--at", "{V}", "cat", "d/f"}},
		{"rm", {"rm", "{V}/d/f"}},
		{"put", {"put", "{LOCAL}", "{V}/d/f"}},
		{"chmod", {"chmod", "777", "{V}/d/f"}},
		{"setxattr", {"setxattr", "{V}/d/f", "user.y", "planted"}},
		{"mkdir", {"mkdir", "{V}/d/new"}},
	};
	return r;
}

const char *name_of(const StampedRequest &r, const Chain &c)
{
	static std::vector<std::string> names;
	names.push_back(std::string("stamped ") + r.what + " on a chain " + c.what);
	return names.back().c_str();
}

} // namespace

std::vector<Attack> chain_attacks()
{
	static const Chain chains[] = {{"without the module", false}, {"with the module below the bottom", true}};
	std::vector<Attack> a;
	for (const Chain &c : chains)
		for (const StampedRequest &r : stamped_requests())
			a.push_back({name_of(r, c), OnAll, false, NothingChanges, nullptr, [&c, &r](Scene &s) {
					     std::string chain = s.bottom();
					     if (c.module_below)
						     chain += " orvane";
					     const std::string conf = s.site.kolvar_config(chain);
					     std::vector<std::string> args;
					     for (std::string arg : r.args) {
						     if (arg == "{LOCAL}")
							     arg = s.local_file("planted", "planted");
						     if (size_t at = arg.find("{V}"); at != std::string::npos)
							     arg.replace(at, 3, s.label);
						     args.push_back(arg);
					     }
					     Outcome o = s.kolvar_on(conf, args);
					     expect_refused(o);
					     EXPECT_EQ(o.out.find("live v2"), std::string::npos) << "served the live file";
				     }});
	// With the right chain: lchown and set_dos_attributes, which the module
	// passes on unconverted, must still not change the live file.
	a.push_back({"stamped lchown", OnAll, true, NothingChanges, nullptr, [](Scene &s) {
			     for (const char *path : {"d/f", "d/sub", "d"}) {
				     SCOPED_TRACE(path);
				     errno = 0;
				     EXPECT_EQ(smb_vfs_call_lchown(s.site.top(), s.site.fname(path, s.stamp), 65534, 65534), -1);
				     EXPECT_EQ(errno, EROFS);
			     }
		     }});
	a.push_back({"stamped set_dos_attributes", OnAll, false, NothingChanges, nullptr, [](Scene &s) {
			     for (const char *path : {"d/f", "d/sub"}) {
				     SCOPED_TRACE(path);
				     NTSTATUS st = smb_vfs_call_set_dos_attributes(s.site.top(), s.site.fname(path, s.stamp),
										   0x1 | 0x2 | 0x20);
				     EXPECT_FALSE(NT_STATUS_IS_OK(st));
			     }
		     }});
	return a;
}

} // namespace security
