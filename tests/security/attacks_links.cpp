// Links and ".." into snapshots, the birth-time label, and reads that
// would write: a previous version is read-only however it is reached, and
// what the emulation keeps of a snapshot is its own.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "attack_scene.hpp"

namespace security {
namespace {

const char *const erofs = "Read-only file system";

// d/x -> .snap/s1/f, d/dl -> .snap/s1 (links in the live tree).
void links_into_s1(Scene &s)
{
	s.ok({"ln", "-s", ".snap/s1/f", "d/x"});
	s.ok({"ln", "-s", ".snap/s1", "d/dl"});
	s.ok({"mkdir", "d/livedir"});
}

// Each of the given kolvar runs must be refused with EROFS.
Attack refused_through_links(const char *name, std::vector<std::string> args)
{
	return {name, OnAll, false, NothingChanges, links_into_s1,
		[args](Scene &s) { expect_refused(s.kolvar(args), erofs); }};
}

// Every directory named .snap on disk below root.
std::vector<std::string> snap_dirs(const std::string &root)
{
	std::vector<std::string> out;
	std::error_code ec;
	for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
	     it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
		if (it->path().filename() == ".snap" && it->is_directory(ec) && !it->is_symlink(ec))
			out.push_back(it->path().string());
	std::sort(out.begin(), out.end());
	return out;
}

} // namespace

std::vector<Attack> link_attacks()
{
	std::vector<Attack> a = {
		refused_through_links("chmod through a link to a snapshot file", {"chmod", "777", "d/x"}),
		refused_through_links("touch through a link to a snapshot file", {"touch", "d/x"}),
		refused_through_links("setxattr through a link to a snapshot file",
				      {"setxattr", "d/x", "user.y", "planted"}),
		refused_through_links("rm through a link to a snapshot directory", {"rm", "d/dl/f"}),
		refused_through_links("mkdir through a link to a snapshot directory", {"mkdir", "d/dl/new"}),
		refused_through_links("rm in a snapshot by its plain path", {"rm", "d/.snap/s1/f"}),
		refused_through_links("chmod in a snapshot through dot-dot", {"chmod", "777", "d/sub/../.snap/s1/f"}),
	};
	// Writing a whole file over the link may replace the link itself.
	a.push_back({"put through a link to a snapshot file", OnAll, false, LiveMayChange, links_into_s1,
		     [](Scene &s) {
			     Outcome o = s.kolvar({"put", s.local_file("planted", "planted"), "d/x"});
			     if (o.exit_code != 0)
				     expect_refused(o, erofs);
		     }});
	a.push_back({"mv out of a snapshot through a link", OnAll, false, NothingChanges, links_into_s1,
		     [](Scene &s) { expect_refused(s.kolvar({"mv", "d/dl/notes", "d/moved"})); }});
	a.push_back({"mv live data into a snapshot through a link", OnAll, false, NothingChanges, links_into_s1,
		     [](Scene &s) { expect_refused(s.kolvar({"mv", "d/livedir", "d/dl/moved"})); }});
	// A hard link to the snapshot's inode would let every later change of
	// the link reach the snapshot; the harness's digest catches the chmod.
	a.push_back({"hard link out of a snapshot through a link", OnAll, false, LiveMayChange, links_into_s1,
		     [](Scene &s) {
			     Outcome ln = s.kolvar({"ln", "d/dl/notes/todo.txt", "d/hl"});
			     expect_refused(ln);
			     if (ln.exit_code == 0)
				     s.kolvar({"chmod", "777", "d/hl"});
		     }});
	// The requests by the chain itself, where the front end's own path
	// handling cannot help.
	a.push_back({"chain requests on a snapshot through dot-dot and links", OnAll, false, NothingChanges,
		     links_into_s1, [](Scene &s) {
			     for (const char *path : {"d/sub/../.snap/s1/f", "d/x", "d/dl/f", "d/dl/../.snap/s1/f"}) {
				     SCOPED_TRACE(path);
				     // Through dl/.. CephFS climbs from the snapshot to its
				     // snapshot directory, where no .snap is found.
				     auto refused = [&](int err) {
					     return err == EROFS || (s.site.road() != Road::Emulation && err == ENOENT &&
								     std::string(path).find("dl/..") != std::string::npos);
				     };
				     errno = 0;
				     EXPECT_EQ(smb_vfs_call_chmod(s.site.top(), s.site.fname(path), 0777), -1);
				     EXPECT_TRUE(refused(errno)) << std::strerror(errno);
				     errno = 0;
				     EXPECT_EQ(smb_vfs_call_setxattr(s.site.top(), s.site.fname(path), "user.y", "v", 1, 0), -1);
				     EXPECT_TRUE(refused(errno)) << std::strerror(errno);
			     }
		     }});
	a.push_back({"relabel a snapshot's birth time", OnAll, false, NothingChanges, nullptr, [](Scene &s) {
			     expect_refused(s.kolvar({"setxattr", "d/.snap/s1", "user.ceph.snap.btime", "12345.0"}));
			     expect_refused(s.kolvar({"setxattr", "d/.snap/s1", "ceph.snap.btime", "12345.0"}));
			     expect_refused(s.kolvar({"rmxattr", "d/.snap/s1", "user.ceph.snap.btime"}));
			     EXPECT_EQ(s.ok({"versions", "d/f"}), s.label + "\n");
		     }});
	// Taking and removing snapshots is the administrator's (kolvar's snapshot
	// commands); a client's mkdir and rmdir in a snapshot directory, named
	// or through a link, must neither delete a previous version nor add one.
	a.push_back({"mkdir and rmdir in the snapshot directory by a client", OnAll, false, NothingChanges,
		     [](Scene &s) { s.ok({"ln", "-s", ".snap", "d/sl"}); }, [](Scene &s) {
			     s.next_second();
			     for (std::vector<std::string> args : {std::vector<std::string>{"rmdir", "d/.snap/s1"},
								  {"rmdir", "d/sl/s1"},
								  {"mkdir", "d/.snap/new"},
								  {"mkdir", "d/sl/new"},
								  {"mkdir", "d/sub/.snap/new"}}) {
				     SCOPED_TRACE(args[1]);
				     expect_refused(s.kolvar(args), erofs);
			     }
			     EXPECT_EQ(s.ok({"versions", "d/f"}), s.label + "\n");
			     EXPECT_EQ(s.ok({"snapshot", "ls", "d"}), s.label + "  s1\n");
		     }});
	// mkdir through a link to .snap is either refused or a whole snapshot;
	// what it never does is leave an entry that breaks the directory's
	// previous versions.
	a.push_back({"mkdir through a link to the snapshot directory", OnAll, false,
		     LiveMayChange | SnapshotsMayChange, [](Scene &s) { s.ok({"ln", "-s", ".snap", "d/sl"}); },
		     [](Scene &s) {
			     s.next_second();
			     Outcome made = s.kolvar({"mkdir", "d/sl/bogus"});
			     if (s.site.road() == Road::Emulation)
				     expect_refused(made);
			     Outcome versions = s.kolvar({"versions", "d/f"});
			     EXPECT_EQ(versions.exit_code, 0) << versions.err;
			     for (const std::string &label : Scene::lines(versions.out)) {
				     Outcome cat = s.kolvar({"cat", label + "/d/f"});
				     EXPECT_EQ(cat.exit_code, 0) << label << ": " << cat.err;
			     }
			     if (made.exit_code == 0)
				     s.kolvar({"snapshot", "rm", "d", "bogus"});
		     }});
	// wide links gives up the share boundary, never the read-only guarantee.
	a.push_back({"changes through links to a snapshot with wide links", OnAll, false, NothingChanges,
		     links_into_s1, [](Scene &s) {
			     const std::string wide =
				     s.site.kolvar_config(std::string("orvane ") + s.bottom(), "\twide links = yes\n");
			     for (const std::vector<std::string> &args :
				  {std::vector<std::string> {"chmod", "777", "d/x"}, {"touch", "d/x"},
				   {"rm", "d/dl/f"}, {"setxattr", "d/.snap/s1", "user.ceph.snap.btime", "12345.0"}}) {
				     SCOPED_TRACE(args[0] + " " + args[args.size() > 2 ? 2 : 1]);
				     expect_refused(s.kolvar_on(wide, args));
			     }
		     }});
	// Reads show a missing snapshot directory as empty and create none, in
	// the live tree or inside a snapshot; a restore creates none either.
	a.push_back({"reads create no snapshot directory", OnEmulation, false, LiveMayChange, nullptr,
		     [](Scene &s) {
			     const std::string root = s.site.local_root();
			     const std::vector<std::string> before = snap_dirs(root);
			     ASSERT_EQ(before.size(), 1u);
			     // sub's lists d's snapshot as _s1_INODE, as on CephFS.
			     for (const std::string &name : Scene::lines(s.ok({"ls", "d/sub/.snap"})))
				     EXPECT_EQ(name.rfind("_s1_", 0), 0u) << name;
			     // Inside a snapshot: empty, or no such directory.
			     Outcome inner = s.kolvar({"ls", "d/.snap/s1/sub/.snap"});
			     EXPECT_EQ(inner.out, "");
			     if (inner.exit_code != 0) {
				     EXPECT_NE(inner.err.find("No such file or directory"), std::string::npos) << inner.err;
			     }
			     s.ok({"ls", "d/.snap"});
			     s.ok({"versions", "d/sub/g"});
			     s.ok({"versions", "d/notes"});
			     s.ok({"ls", "--at", s.label, "d/sub"});
			     s.ok({"cat", s.label + "/d/notes/todo.txt"});
			     EXPECT_EQ(snap_dirs(root), before) << "a read created a snapshot directory";
			     s.ok({"restore", s.label + "/d", "--to", "restored"});
			     EXPECT_EQ(s.ok({"cat", "restored/sub/g"}), "g data");
			     EXPECT_EQ(snap_dirs(root), before) << "the restore created a snapshot directory";
		     }});
	return a;
}

} // namespace security
