/*
 * Previous versions of an open file or directory: one GMT label per entry
 * of the snapshot directory that covers it, made from the entry's birth
 * time. Nothing is cached; every call lists the directory anew.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <kolvar/security.h>

#include "orvane_private.h"

#define ORVANE_GMT_FORMAT "@GMT-%Y.%m.%d-%H.%M.%S"

/* The label array grows by this many elements at a time. */
#define ORVANE_LABEL_SLOTS_STEP 10

static bool orvane_is_dot_entry(const char *dname)
{
	return strcmp(dname, ".") == 0 || strcmp(dname, "..") == 0;
}

/*
 * The GMT label of the snapshot entry subdir of parent_snapsdir into
 * this_label. The entry's path record is owned by tmp_ctx and lives on
 * until its owner is released.
 */
int orvane_fill_label(struct vfs_handle_struct *handle, MEM_CTX *tmp_ctx,
		      const char *parent_snapsdir, const char *subdir,
		      SHADOW_COPY_LABEL this_label)
{
	char snap_path[ORVANE_PATH_BUF];
	struct smb_filename *smb_fname;
	struct tm gmt_snap_time;
	time_t snap_secs;
	int ret;

	ret = snprintf(snap_path, sizeof(snap_path), "%s/%s", parent_snapsdir,
		       subdir);
	if (ret < 0 || (size_t)ret >= sizeof(snap_path))
		return -EINVAL;

	smb_fname = synthetic_smb_fname(tmp_ctx, snap_path, NULL, NULL, 0, 0);
	if (smb_fname == NULL)
		return -ENOMEM;

	ret = orvane_get_btime(handle, smb_fname, &snap_secs);
	if (ret < 0)
		return ret;

	if (gmtime_r(&snap_secs, &gmt_snap_time) == NULL)
		return -EINVAL;

	/* A year of five or more digits leaves no room for the terminator. */
	if (strftime(this_label, sizeof(SHADOW_COPY_LABEL), ORVANE_GMT_FORMAT,
		     &gmt_snap_time) == 0) {
		DBG_ERR("failed to convert tm to @GMT token\n");
		return -EINVAL;
	}

	DBG_DEBUG("mapped snapshot at %s to enum snaps label %s\n", snap_path,
		  this_label);
	return 0;
}

/*
 * Lists the snapshot directory snaps_dname into sc_data: its entry count
 * and, when labels are wanted, one label per entry. On failure the label
 * array is released and sc_data->labels is NULL; num_volumes keeps the
 * count reached.
 */
int orvane_enum_snapdir(struct vfs_handle_struct *handle,
			struct smb_filename *snaps_dname, bool labels,
			struct shadow_copy_data *sc_data)
{
	MEM_CTX *frame = memctx_stackframe();
	struct smb_Dir *dir_hnd;
	const char *dname;
	char *talloced = NULL;
	long offset = 0;
	uint32_t slots = 0;
	NTSTATUS status;
	int ret;

	status = pelkd_check_access_rights(handle->conn, handle->conn->cwd_fsp,
					   snaps_dname, false,
					   FILE_LIST_DIRECTORY);
	if (!NT_STATUS_IS_OK(status)) {
		DBG_PLAIN(0, "user does not have list permission on snapdir %s\n",
			  snaps_dname->base_name);
		ret = -map_errno_from_nt_status(status);
		goto err_out;
	}

	DBG_DEBUG("enumerating shadow copy dir at %s\n", snaps_dname->base_name);

	dir_hnd = OpenDir(frame, handle->conn, snaps_dname, NULL, 0);
	if (dir_hnd == NULL) {
		ret = errno != 0 ? -errno : -EIO;
		goto err_out;
	}

	sc_data->num_volumes = 0;
	sc_data->labels = NULL;

	while ((dname = ReadDirName(dir_hnd, &offset, NULL, &talloced)) != NULL) {
		if (orvane_is_dot_entry(dname))
			goto next_entry;

		sc_data->num_volumes++;
		if (!labels)
			goto next_entry;

		if (sc_data->num_volumes > slots) {
			uint32_t new_slot_count = slots + ORVANE_LABEL_SLOTS_STEP;
			SHADOW_COPY_LABEL *grown;

			SMB_ASSERT(new_slot_count > slots);
			/* On failure the array held so far stays for err_out to release. */
			grown = memctx_realloc_array(sc_data, sc_data->labels,
						     sizeof(SHADOW_COPY_LABEL),
						     new_slot_count);
			if (grown == NULL) {
				ret = -ENOMEM;
				goto err_out;
			}
			sc_data->labels = grown;
			memset(grown[slots], 0,
			       (size_t)(new_slot_count - slots) *
				       sizeof(SHADOW_COPY_LABEL));
			DBG_DEBUG("%d->%d slots for enum_snaps response\n",
				  (int)slots, (int)new_slot_count);
			slots = new_slot_count;
		}

		DBG_DEBUG("filling shadow copy label for %s/%s\n",
			  snaps_dname->base_name, dname);
		ret = orvane_fill_label(handle, snaps_dname,
					snaps_dname->base_name, dname,
					sc_data->labels[sc_data->num_volumes - 1]);
		if (ret < 0)
			goto err_out;
next_entry:
		memctx_free(talloced);
		talloced = NULL;
	}
	/*
	 * The reader leaves errno set when reading failed rather than reached
	 * the end: a listing cut short must not pass for the whole of it.
	 */
	if (errno != 0) {
		ret = -errno;
		goto err_out;
	}

	DBG_DEBUG("%s shadow copy enumeration found %d labels \n",
		  snaps_dname->base_name, (int)sc_data->num_volumes);
	memctx_free(frame);
	return 0;

err_out:
	memctx_free(talloced);
	memctx_free(frame);
	memctx_free(sc_data->labels);
	sc_data->labels = NULL;
	return ret;
}

/*
 * The get_shadow_copy_data operation: the previous versions of fsp, listed
 * from the snapshot directory of the directory itself or, for anything
 * else, of its parent. The object's own timewarp stamp is not consulted.
 */
int orvane_get_shadow_copy_data(struct vfs_handle_struct *handle,
				struct files_struct *fsp,
				struct shadow_copy_data *sc_data, bool labels)
{
	char tmp[ORVANE_PATH_BUF];
	char snaps_path[ORVANE_PATH_BUF];
	struct smb_filename *snaps_dname;
	const char *parent_dir;
	const char *snapdir;
	MEM_CTX *tmp_ctx;
	int ret;

	snapdir = orvane_snapdir(handle);
	DBG_DEBUG("getting shadow copy data for %s\n", fsp->fsp_name->base_name);

	tmp_ctx = memctx_new(fsp);
	if (tmp_ctx == NULL) {
		errno = ENOMEM;
		return -1;
	}

	if (sc_data == NULL) {
		ret = -EINVAL;
		goto err_out;
	}

	if (fsp->fsp_flags.is_directory) {
		parent_dir = fsp->fsp_name->base_name;
	} else {
		ret = orvane_get_parent_path(handle->conn->connectpath,
					     fsp->fsp_name->base_name, tmp,
					     sizeof(tmp), NULL);
		if (ret < 0)
			goto err_out;
		parent_dir = tmp;
	}

	ret = orvane_snapdir_path(parent_dir, snapdir, snaps_path,
				  sizeof(snaps_path));
	if (ret < 0)
		goto err_out;

	snaps_dname = synthetic_smb_fname(tmp_ctx, snaps_path, NULL, NULL, 0,
					  fsp->fsp_name->flags);
	if (snaps_dname == NULL) {
		ret = -ENOMEM;
		goto err_out;
	}

	ret = orvane_enum_snapdir(handle, snaps_dname, labels, sc_data);
	if (ret < 0)
		goto err_out;

	memctx_free(tmp_ctx);
	return 0;

err_out:
	memctx_free(tmp_ctx);
	errno = -ret;
	return -1;
}
