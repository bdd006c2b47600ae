// Calls made on a handle reach the first layer below that has the member,
// with their arguments untouched, and fail with ENOSYS past the bottom.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kolvar/vfs.h>

#include "hand_chain.hpp"

namespace {

// Stub layers append "layer:operation" to this shared vector, and each test compares it with the
// exact list of layers a call should reach, in order. Three tables with different gaps are stacked
// into a chain, and the smb_vfs_call_ functions are called from the top, from a lower handle or
// with null. The stubs' odd return values show that results come back unchanged. The vector
// outlives each test, so it has to be emptied before a test that compares it.
std::vector<std::string> calls;

// The layer's name is read from param, which HandChain fills in; it must not be null, because a
// std::string is built from it.
void record(const vfs_handle_struct *handle, const char *op)
{
	calls.push_back(std::string(handle->param) + ":" + op);
}

int rec_stat(vfs_handle_struct *h, smb_filename *f)
{
	record(h, "stat");
	// Written through the caller's record, so a test that reads 7 back knows the stub got that
	// same record and not a copy.
	f->st.st_size = 7;
	return 0;
}
int rec_lstat(vfs_handle_struct *h, smb_filename *f)
{
	record(h, "lstat");
	// Neither 0 nor -1, so it cannot be mistaken for a default success or the dispatcher's own
	// failure value.
	return 11;
}
ssize_t rec_pread(vfs_handle_struct *h, files_struct *fsp, void *data, size_t n, off_t off)
{
	record(h, "pread");
	// The sum shows that both numbers arrived: 5 bytes at offset 100 give 105. The file and the
	// buffer are not touched, so a test may pass null for them.
	return static_cast<ssize_t>(n) + off;
}
void rec_disconnect(vfs_handle_struct *h)
{
	record(h, "disconnect");
}
int rec_connect(vfs_handle_struct *h, const char *service, const char *user)
{
	record(h, "connect");
	// The search has to go on from h->next. Starting at h would find this same member again and
	// recurse without end. In the bottom layer h->next is null, which yields -1 with ENOSYS.
	return smb_vfs_call_connect(h->next, service, user);
}
vfs_async_req *rec_getxattrat_send(vfs_handle_struct *h, MEM_CTX *ctx, files_struct *dir_fsp,
				   const smb_filename *f, const char *name, size_t hint)
{
	record(h, "getxattrat_send");
	return nullptr;
}

// top: stat, connect; middle: lstat, pread, disconnect; bottom: stat,
// lstat, disconnect, connect, getxattrat_send.
const vfs_fn_pointers top_fns = {.connect_fn = rec_connect, .stat_fn = rec_stat};
// Having neither connect nor stat, this layer makes those calls step over a handle in the middle
// of the chain.
const vfs_fn_pointers middle_fns = {.disconnect_fn = rec_disconnect, .pread_fn = rec_pread,
				    .lstat_fn = rec_lstat};
// Members not named here are null, which is how a table says that its layer lacks an operation.
const vfs_fn_pointers bottom_fns = {.connect_fn = rec_connect, .disconnect_fn = rec_disconnect,
				    .stat_fn = rec_stat, .lstat_fn = rec_lstat,
				    .getxattrat_send_fn = rec_getxattrat_send};

class Dispatch : public ::testing::Test {
protected:
	void SetUp() override { calls.clear(); }
	// The chain stores pointers to the tables, not copies, so they must outlive it; the
	// namespace-level constants do.
	hostchain::HandChain chain{{"top", &top_fns}, {"middle", &middle_fns}, {"bottom", &bottom_fns}};
	smb_filename fname{};
};

TEST_F(Dispatch, CallGoesToFirstLayerWithMember)
{
	EXPECT_EQ(smb_vfs_call_stat(chain.top(), &fname), 0);
	EXPECT_EQ(fname.st.st_size, 7);
	EXPECT_EQ(smb_vfs_call_lstat(chain.top(), &fname), 11);
	EXPECT_EQ(smb_vfs_call_pread(chain.top(), nullptr, nullptr, 5, 100), 105);
	EXPECT_EQ(calls, (std::vector<std::string>{"top:stat", "middle:lstat", "middle:pread"}));
}

// The search includes the handle it is given: from index 1 stat finds nothing in the middle and
// drops to the bottom, while from index 2 lstat is answered by the bottom although the middle has
// one too.
TEST_F(Dispatch, CallFromLowerHandleSkipsLayersAbove)
{
	EXPECT_EQ(smb_vfs_call_stat(chain.at(1), &fname), 0);
	EXPECT_EQ(smb_vfs_call_lstat(chain.at(2), &fname), 11);
	EXPECT_EQ(calls, (std::vector<std::string>{"bottom:stat", "bottom:lstat"}));
}

// The top passes on to the middle, which has no connect, so the bottom is next. It passes on to a
// null handle, and the resulting -1 travels back up through both stubs.
TEST_F(Dispatch, LayerPassingOnReachesNextLayerWithTheMember)
{
	EXPECT_EQ(smb_vfs_call_connect(chain.top(), "share", "user"), -1);
	EXPECT_EQ(errno, ENOSYS); // the bottom passes on past the end
	EXPECT_EQ(calls, (std::vector<std::string>{"top:connect", "bottom:connect"}));
}

// Each return type has its own failure value: -1, UINT64_MAX, a null pointer or a status code.
// errno is set to 0 before each check of it, since an ENOSYS left by the previous call would
// otherwise satisfy the check.
TEST_F(Dispatch, NoLayerWithMemberFailsWithEnosysAndFailureValue)
{
	uint64_t bsize = 0, dfree = 0, dsize = 0;
	security_descriptor *sd = nullptr;
	errno = 0;
	EXPECT_EQ(smb_vfs_call_fstat(chain.top(), nullptr, nullptr), -1);
	EXPECT_EQ(errno, ENOSYS);
	errno = 0;
	EXPECT_EQ(smb_vfs_call_disk_free(chain.top(), &fname, &bsize, &dfree, &dsize), UINT64_MAX);
	EXPECT_EQ(errno, ENOSYS);
	errno = 0;
	EXPECT_EQ(smb_vfs_call_realpath(chain.top(), nullptr, &fname), nullptr);
	EXPECT_EQ(errno, ENOSYS);
	EXPECT_EQ(smb_vfs_call_get_nt_acl_at(chain.top(), nullptr, &fname, 0, nullptr, &sd),
		  NT_STATUS_NOT_IMPLEMENTED);
	errno = 0;
	// A null handle counts as already past the bottom, so the call fails even though the fixture's
	// chain has stat.
	EXPECT_EQ(smb_vfs_call_stat(nullptr, &fname), -1);
	EXPECT_EQ(errno, ENOSYS);
	EXPECT_TRUE(calls.empty());
}

TEST_F(Dispatch, HandleWithoutTableIsSkipped)
{
	// The top's table does have stat; without the table the search moves on, finds none in the
	// middle and ends at the bottom.
	chain.at(0)->fns = nullptr;
	EXPECT_EQ(smb_vfs_call_stat(chain.top(), &fname), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"bottom:stat"}));
}

// The bottom has disconnect as well, but the middle's stub does not pass on, so one entry shows
// that the dispatcher itself does not walk through the remaining layers.
TEST_F(Dispatch, DisconnectRunsFirstLayerWithMemberOnce)
{
	smb_vfs_call_disconnect(chain.top());
	EXPECT_EQ(calls, (std::vector<std::string>{"middle:disconnect"}));
	smb_vfs_call_disconnect(nullptr); // nothing to do, nothing to crash
}

// A layer holding the stock not-implemented pair stops the request there.
TEST(GetxattratDispatch, StockPairStopsRequestAtItsLayer)
{
	// This is a plain TEST without the fixture's SetUp, so entries from earlier tests must be
	// dropped here for the final empty check to hold.
	calls.clear();
	const vfs_fn_pointers stopper_fns = {
		.getxattrat_send_fn = vfs_not_implemented_getxattrat_send,
		.getxattrat_recv_fn = vfs_not_implemented_getxattrat_recv};
	hostchain::HandChain chain{{"top", &top_fns}, {"stopper", &stopper_fns}, {"bottom", &bottom_fns}};
	smb_filename fname{};
	MEM_CTX *ctx = memctx_new(nullptr);
	ASSERT_NE(ctx, nullptr);

	vfs_async_req *req = smb_vfs_call_getxattrat_send(chain.top(), ctx, nullptr, &fname, "user.x", 0);
	ASSERT_NE(req, nullptr);
	// The request remembers the layer that answered. The receive call is given no chain, just the
	// request, and finds its table through this handle.
	EXPECT_EQ(req->handle, chain.at(1));
	EXPECT_EQ(req->status, NT_STATUS_NOT_IMPLEMENTED);
	EXPECT_EQ(req->err, ENOSYS);
	// As a child of ctx the request cannot outlive it, so ctx has to stay until the receive call
	// is done.
	EXPECT_EQ(memctx_parent(req), ctx);

	vfs_aio_state state{};
	uint8_t *value = nullptr;
	// The receiving side reports its error in state.error, so errno is not looked at here.
	EXPECT_EQ(smb_vfs_call_getxattrat_recv(req, &state, ctx, &value), -1);
	EXPECT_EQ(state.error, ENOSYS);
	EXPECT_EQ(value, nullptr);
	EXPECT_TRUE(calls.empty()); // the bottom's send was never reached
	memctx_free(ctx);
}

// Covers both ways to have no receiver: no request at all, and a request whose handle has a table
// without the member.
TEST(GetxattratDispatch, RecvWithoutLayerFailsWithEnosys)
{
	vfs_aio_state state{};
	uint8_t *value = nullptr;
	EXPECT_EQ(smb_vfs_call_getxattrat_recv(nullptr, &state, nullptr, &value), -1);
	EXPECT_EQ(state.error, ENOSYS);

	const vfs_fn_pointers no_recv{};
	vfs_handle_struct handle{};
	handle.fns = &no_recv;
	vfs_async_req req{};
	req.handle = &handle;
	// Wipes the ENOSYS of the first call, which would otherwise make the second check pass by
	// itself.
	state = {};
	EXPECT_EQ(smb_vfs_call_getxattrat_recv(&req, &state, nullptr, &value), -1);
	EXPECT_EQ(state.error, ENOSYS);
}

} // namespace
