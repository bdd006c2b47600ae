/*
 * A snapshot's birth time. CephFS reports it in the "ceph.snap.btime"
 * attribute of each snapshot directory entry as decimal seconds, a '.' and
 * a nanosecond fraction; callers want whole seconds.
 */
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "orvane_private.h"

/*
 * The birth time of the snapshot entry smb_fname, read through the next
 * layer, in whole seconds into *_snap_secs; a negated errno otherwise,
 * with *_snap_secs untouched.
 */
int orvane_get_btime(struct vfs_handle_struct *handle,
		     const struct smb_filename *smb_fname, time_t *_snap_secs)
{
	char snap_btime[ORVANE_BTIME_BUF];
	struct timespec snap_timespec;
	char *s_nsec;
	char *endptr;
	int err;
	int ret;

	ret = smb_vfs_call_getxattr(handle->next, smb_fname, ORVANE_BTIME_XATTR,
				    snap_btime, sizeof(snap_btime));
	if (ret < 0) {
		/* A layer that fails without an errno must not read as success. */
		err = errno != 0 ? errno : EIO;
		DBG_ERR("failed to get %s xattr: %s\n", ORVANE_BTIME_XATTR,
			strerror(err));
		return -err;
	}
	/*
	 * 1 to 31 bytes. A result beyond the buffer can only come from a
	 * faulty layer; it is refused like 32 and 33 rather than trusted.
	 */
	if (ret == 0 || ret >= ORVANE_BTIME_BUF - 1)
		return -EINVAL;
	snap_btime[ret] = '\0';

	s_nsec = strchr(snap_btime, '.');
	if (s_nsec == NULL) {
		DBG_ERR("invalid %s xattr value: %s\n", ORVANE_BTIME_XATTR,
			snap_btime);
		return -EINVAL;
	}
	*s_nsec = '\0';
	s_nsec++;

	snap_timespec.tv_sec = smb_strtoull(snap_btime, &endptr, 10, &err,
					    SMB_STR_FULL_STR_CONV);
	if (err != 0)
		return -err;
	snap_timespec.tv_nsec = smb_strtoul(s_nsec, &endptr, 10, &err,
					    SMB_STR_FULL_STR_CONV);
	if (err != 0)
		return -err;

	/*
	 * The fraction counts for whole 2^30 only, so nanoseconds never carry
	 * into the next second. The sum wraps as 64-bit two's complement.
	 */
	*_snap_secs = (time_t)((uint64_t)snap_timespec.tv_sec +
			       (uint64_t)(snap_timespec.tv_nsec >> 30));
	return 0;
}
