/*
 * The directory whose snapshot directory covers a path: a file has no
 * snapshot directory of its own, so its previous versions are found below
 * its parent's, with the last component appended.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "orvane_private.h"

/*
 * The parent of path (everything before the last '/') into _parent_buf and,
 * when _trimmed is given, a pointer into path at what follows that '/'.
 * -EINVAL for the root, a parent that does not fit, or an absolute parent
 * outside the share at connectpath. Text only: no file system is reached.
 */
int orvane_get_parent_path(const char *connectpath, const char *path,
			   char *_parent_buf, size_t buflen,
			   const char **_trimmed)
{
	const char *p;
	size_t len;
	size_t clen;
	int ret;

	if (path[0] == '/' && path[1] == '\0') {
		DBG_ERR("can't go past root for %s .snap dir\n", path);
		return -EINVAL;
	}

	p = strrchr_m(path, '/');
	if (p == NULL) {
		DBG_DEBUG("parent .snap dir for %s is cwd\n", path);
		if (buflen == 0)
			return -EINVAL;
		_parent_buf[0] = '\0';
		if (_trimmed != NULL)
			*_trimmed = path;
		return 0;
	}

	SMB_ASSERT(p >= path);
	len = (size_t)(p - path);
	if (len > INT_MAX)
		return -EINVAL;
	ret = snprintf(_parent_buf, buflen, "%.*s", (int)len, path);
	if (ret < 0 || (size_t)ret >= buflen)
		return -EINVAL;

	if (len != 0 && _parent_buf[0] == '/') {
		clen = strlen(connectpath);
		DBG_DEBUG("checking absolute path %s lies within share at %s\n",
			  _parent_buf, connectpath);
		/* The match must end at a component boundary: /srv/ab is not in /srv/a. */
		if (strncmp(_parent_buf, connectpath, clen) != 0 ||
		    (_parent_buf[clen] != '/' && _parent_buf[clen] != '\0')) {
			DBG_ERR("%s parent path is outside of share at %s\n",
				_parent_buf, connectpath);
			return -EINVAL;
		}
	}

	if (_trimmed != NULL)
		*_trimmed = p + 1;
	DBG_DEBUG("generated parent .snap path for %s as %s (trimmed \"%s\")\n",
		  path, _parent_buf, p + 1);
	return 0;
}
