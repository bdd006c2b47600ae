/*
 * Timewarp conversion: a path and a snapshot time become the path of the
 * same object inside the snapshot whose birth time equals that time.
 *
 * A directory's previous versions live in its own snapshot directory; a
 * file has none, so its previous versions are reached through the snapshot
 * directory of its parent with the last component appended. Nothing is
 * cached: every call lists a snapshot directory and reads birth times until
 * one matches.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <bsd/string.h>

#include <kolvar/security.h>

#include "orvane_private.h"

/*
 * A failure as a negated errno value. A layer that fails without saying
 * why must not make the search look successful, so 0 becomes EIO.
 */
static int orvane_neg_errno(int err)
{
	return err != 0 ? -err : -EIO;
}

/*
 * name taken as a directory: the path of the entry of its own snapshot
 * directory whose birth time is timestamp, or a negated errno. Everything
 * allocated here is owned by tmp_ctx and released with it on every exit.
 */
int orvane_gmt_convert_dir(struct vfs_handle_struct *handle, const char *name,
			   time_t timestamp, char *_converted_buf,
			   size_t buflen)
{
	const char *snapdir = orvane_snapdir(handle);
	struct smb_filename *snaps_dname;
	struct smb_Dir *dir_hnd;
	const char *dname;
	char *talloced = NULL;
	long offset = 0;
	MEM_CTX *tmp_ctx;
	NTSTATUS status;
	int ret;

	tmp_ctx = memctx_new(NULL);
	if (tmp_ctx == NULL)
		return -ENOMEM;

	ret = orvane_snapdir_path(name, snapdir, _converted_buf, buflen);
	if (ret < 0)
		goto done;

	snaps_dname = synthetic_smb_fname(tmp_ctx, _converted_buf, NULL, NULL,
					  0, 0);
	if (snaps_dname == NULL) {
		ret = -ENOMEM;
		goto done;
	}

	/* A name that is not a directory has no snapshot directory. */
	if (smb_vfs_call_stat(handle->next, snaps_dname) < 0) {
		ret = orvane_neg_errno(errno);
		goto done;
	}

	status = pelkd_check_access_rights(handle->conn, handle->conn->cwd_fsp,
					   snaps_dname, false,
					   FILE_LIST_DIRECTORY);
	if (!NT_STATUS_IS_OK(status)) {
		DBG_PLAIN(0, "user does not have list permission on snapdir %s\n",
			  snaps_dname->base_name);
		ret = orvane_neg_errno(map_errno_from_nt_status(status));
		goto done;
	}

	DBG_DEBUG("enumerating shadow copy dir at %s\n", snaps_dname->base_name);

	dir_hnd = OpenDir(tmp_ctx, handle->conn, snaps_dname, NULL, 0);
	if (dir_hnd == NULL) {
		ret = orvane_neg_errno(errno);
		goto done;
	}

	/* Entries in the reader's order; the first matching second wins. */
	while ((dname = ReadDirName(dir_hnd, &offset, NULL, &talloced)) != NULL) {
		struct smb_filename *smb_fname;
		time_t snap_secs = 0;
		int len;

		if (strcmp(dname, ".") == 0 || strcmp(dname, "..") == 0) {
			memctx_free(talloced);
			talloced = NULL;
			continue;
		}

		len = snprintf(_converted_buf, buflen, "%s/%s",
			       snaps_dname->base_name, dname);
		if (len < 0 || (size_t)len >= buflen) {
			ret = -EINVAL;
			goto done;
		}

		/* Entry records pile up on tmp_ctx until the call ends. */
		smb_fname = synthetic_smb_fname(tmp_ctx, _converted_buf, NULL,
						NULL, 0, 0);
		if (smb_fname == NULL) {
			ret = -ENOMEM;
			goto done;
		}

		/* One entry without a readable birth time ends the search. */
		ret = orvane_get_btime(handle, smb_fname, &snap_secs);
		if (ret < 0)
			goto done;

		if (snap_secs == timestamp) {
			DBG_DEBUG("[connectpath %s] converted %s @ time %lld to %s\n",
				  handle->conn->connectpath, name,
				  (long long)timestamp, _converted_buf);
			ret = 0;
			goto done;
		}

		DBG_DEBUG("[connectpath %s] %s@%lld no match for snap %s@%lld\n",
			  handle->conn->connectpath, name, (long long)timestamp,
			  dname, (long long)snap_secs);
		memctx_free(talloced);
		talloced = NULL;
	}

	DBG_NOTICE("[connectpath %s] failed to find %s @ time %lld\n",
		   handle->conn->connectpath, name, (long long)timestamp);
	ret = -ENOENT;
done:
	memctx_free(talloced);
	memctx_free(tmp_ctx);
	return ret;
}

/*
 * Any name: first as a directory with a snapshot directory of its own,
 * then, after any failure of that attempt, through its parent's snapshot
 * directory with the last component appended. The first attempt's error is
 * never returned.
 */
int orvane_gmt_convert(struct vfs_handle_struct *handle, const char *name,
		       time_t timestamp, char *_converted_buf, size_t buflen)
{
	char parent[ORVANE_PATH_BUF];
	const char *trimmed = NULL;
	int ret;

	ret = orvane_gmt_convert_dir(handle, name, timestamp, _converted_buf,
				     buflen);
	if (ret == 0) {
		DBG_DEBUG("%s is a dir, accessing snaps via .snap\n", name);
		return 0;
	}

	DBG_DEBUG("%s/.snap access failed, attempting parent access\n", name);

	ret = orvane_get_parent_path(handle->conn->connectpath, name, parent,
				     sizeof(parent), &trimmed);
	if (ret < 0)
		return ret;

	ret = orvane_gmt_convert_dir(handle, parent, timestamp, _converted_buf,
				     buflen);
	if (ret < 0)
		return ret;

	if (strlen(_converted_buf) + strlen(trimmed) + 2 > buflen)
		return -EINVAL;
	strlcat(_converted_buf, "/", buflen);
	strlcat(_converted_buf, trimmed, buflen);
	return 0;
}
