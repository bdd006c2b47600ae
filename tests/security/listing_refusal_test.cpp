// A user who may not list a directory's snapshot directory gets no
// previous versions of it, with or without labels: the refusal message,
// EACCES, and the caller's result record left without a label array.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <kolvar/debug.h>
#include <kolvar/log_capture.hpp>
#include <kolvar/memctx.h>

#include "share_site.hpp"

namespace security {
namespace {

constexpr uid_t kNobody = 65534;

struct Listing {
	int rc;
	int err;
	uint32_t num_volumes;
	bool labels;
};

Listing list_versions(kolvar::Connection &c, const std::string &dir, bool labels)
{
	MEM_CTX *ctx = memctx_new(nullptr);
	auto *fsp = static_cast<files_struct *>(memctx_zalloc(ctx, sizeof(files_struct)));
	fsp->conn = c.conn();
	fsp->fsp_name = synthetic_smb_fname(fsp, dir.c_str(), nullptr, nullptr, 0, 0);
	fsp->fsp_flags.is_directory = true;
	fsp->fd = -1;
	auto *sc = static_cast<shadow_copy_data *>(memctx_zalloc(ctx, sizeof(shadow_copy_data)));
	sc->num_volumes = 99;
	errno = 0;
	int rc = smb_vfs_call_get_shadow_copy_data(c.top(), fsp, sc, labels);
	Listing l {rc, errno, sc->num_volumes, sc->labels != nullptr};
	memctx_free(ctx);
	return l;
}

TEST(ListingRefusal, AUserWithoutListRightOnTheSnapshotDirectoryGetsNoVersions)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "acting as another user needs root";
	Site site(Road::Emulation);
	site.mkdir("open");
	site.mkdir("closed", 0700);
	site.snapshot("open", "s1");
	site.snapshot("closed", "s1");

	auto nobody = site.connect_as(kolvar::Identity {kNobody, kNobody, {kNobody}});
	int saved = debuglevel_get_class(DBGC_VFS);
	debuglevel_set_class(DBGC_VFS, 10);
	for (bool labels : {true, false}) {
		SCOPED_TRACE(labels ? "with labels" : "count only");
		kolvar::log::Capture log;
		Listing l = list_versions(*nobody, "closed", labels);
		EXPECT_EQ(l.rc, -1);
		EXPECT_EQ(l.err, EACCES) << std::strerror(l.err);
		EXPECT_FALSE(l.labels);
		EXPECT_EQ(l.num_volumes, 99u) << "num_volumes must stay as the caller had it";
		bool refused = false, listed = false;
		for (const auto &r : log.records()) {
			refused |= r.level == 0 &&
				   r.text == "user does not have list permission on snapdir closed/.snap\n";
			listed |= r.text.find("enumerating shadow copy dir") != std::string::npos;
		}
		EXPECT_TRUE(refused) << "no refusal message";
		EXPECT_FALSE(listed) << "the snapshot directory was listed anyway";

		// The same user lists a directory it may read, and root the closed one.
		Listing open = list_versions(*nobody, "open", labels);
		EXPECT_EQ(open.rc, 0) << std::strerror(open.err);
		EXPECT_EQ(open.num_volumes, 1u);
		Listing root = list_versions(site.conn(), "closed", labels);
		EXPECT_EQ(root.rc, 0) << std::strerror(root.err);
		EXPECT_EQ(root.num_volumes, 1u);
	}
	debuglevel_set_class(DBGC_VFS, saved);
}

} // namespace
} // namespace security
