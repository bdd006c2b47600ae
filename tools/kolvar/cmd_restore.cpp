// restore: copy a previous version of a file or a directory tree back into
// the live tree (or into a local directory outside the share), reading it
// through the chain with its stamp. What is restored keeps owner, group,
// mode, times and extended attributes (DOS attributes and POSIX ACLs are
// among them); symbolic links stay links and files linked to each other in
// the version are linked again. Files are replaced whole (temporary and
// rename); directories get their attributes after their contents, so
// writing the contents does not undo them. An entry that fails is reported
// and the rest goes on; the run ends with a summary and exit status 1.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <set>
#include <sys/stat.h>

#include <kolvar/services.h>

#include "commands.hpp"
#include "names.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "restore_target.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {
namespace {

struct Options {
	bool dry_run, no_clobber, backup, remove_extra, verbose, sync;
};

struct Tally {
	uint64_t files = 0, dirs = 0, links = 0, bytes = 0;
	uint64_t kept = 0, backed_up = 0, deleted = 0, skipped = 0, failed = 0;
};

class Restorer {
public:
	Restorer(Share &share, RestoreTarget &target, const Options &opt, const std::string &command)
		: share_(share), target_(target), opt_(opt), command_(command)
	{
	}

	// The files and bytes below path, for the progress display.
	void size_up(const SharePath &path, const struct stat &st, uint64_t &files, uint64_t &bytes);
	// Restore src (whose status is st) to rel of the target. Failures of
	// entries below are reported and counted; a failure of src itself
	// throws.
	void restore(const SharePath &src, const struct stat &st, const std::string &rel);
	void attach(Progress &progress) { progress_ = &progress; }
	const Tally &tally() const { return tally_; }

private:
	void restore_entry(const SharePath &src, const struct stat &st, const std::string &rel);
	void restore_file(const SharePath &src, const struct stat &st, const std::string &rel);
	void restore_dir(const SharePath &src, const Keep &keep, const std::string &rel);
	void delete_extra(const std::string &rel, const std::set<std::string> &wanted);
	// Make room at rel for an object of the given type: false to leave rel
	// as it is (--no-clobber).
	bool make_room(const std::string &rel, mode_t type);
	Keep keep_of(const SharePath &src, const struct stat &st);
	void report(const std::string &what, const std::string &rel);
	void report_failure(const ActionFailed &e);

	Share &share_;
	RestoreTarget &target_;
	Options opt_;
	std::string command_;
	Tally tally_;
	Progress *progress_ = nullptr;
	// Files of the version with more than one link: the first path each
	// was restored to, so the others become links to it again.
	std::map<std::pair<dev_t, ino_t>, std::string> linked_;
	// Directories this run made: nothing is in them but what it put there,
	// so their entries need no look before they are written.
	std::set<std::string> made_;
	bool in_made_dir(const std::string &rel) const
	{
		auto slash = rel.rfind('/');
		return made_.count(slash == std::string::npos ? "." : rel.substr(0, slash)) > 0;
	}
};

void Restorer::size_up(const SharePath &path, const struct stat &st, uint64_t &files,
		       uint64_t &bytes)
{
	files++;
	if (S_ISREG(st.st_mode))
		bytes += static_cast<uint64_t>(st.st_size);
	if (!S_ISDIR(st.st_mode))
		return;
	try {
		for (const auto &name : vfs_list(share_, path)) {
			SharePath child = child_of(path, name);
			size_up(child, vfs_lstat(share_, child), files, bytes);
		}
	} catch (const ActionFailed &) {
		// reported when the restore itself reaches it
	}
}

Keep Restorer::keep_of(const SharePath &src, const struct stat &st)
{
	Keep keep {st, {}};
	if (S_ISLNK(st.st_mode))
		return keep;
	for (auto &name : vfs_xattr_names(share_, src))
		if (!is_internal_attribute(name))
			keep.xattrs.push_back({name, vfs_getxattr(share_, src, name)});
	return keep;
}

void Restorer::report(const std::string &what, const std::string &rel)
{
	if (opt_.verbose || opt_.dry_run)
		std::cout << (opt_.dry_run ? "would " + what : what) << " "
			  << shown_name(target_.shown(rel)) << "\n";
}

void Restorer::report_failure(const ActionFailed &e)
{
	tally_.failed++;
	std::cerr << "kolvar: " << command_ << ": " << shown_name(e.path()) << ": "
		  << (e.reason().empty() ? strerror(e.err()) : e.reason()) << "\n";
}

bool Restorer::make_room(const std::string &rel, mode_t type)
{
	if (in_made_dir(rel) && !opt_.dry_run)
		return true;
	auto live = target_.lstat_if_exists(rel);
	if (!live)
		return true;
	bool both_dirs = S_ISDIR(live->st_mode) && S_ISDIR(type);
	if (both_dirs)
		return true;
	if (opt_.no_clobber) {
		tally_.kept++;
		report("keep", rel);
		return false;
	}
	if (opt_.backup) {
		for (unsigned n = 1;; n++) {
			std::string name = rel + ".~" + std::to_string(n) + "~";
			if (!target_.lstat_if_exists(name)) {
				report("back up", rel);
				if (!opt_.dry_run)
					target_.rename(rel, name);
				tally_.backed_up++;
				return true;
			}
		}
	}
	// A file replaces a file by rename. A directory and something else do
	// not replace each other unless the tree is to equal the version: a
	// live tree is never removed by surprise.
	if (S_ISDIR(live->st_mode) || S_ISDIR(type)) {
		if (!opt_.remove_extra)
			throw ActionFailed(S_ISDIR(live->st_mode) ? EISDIR : ENOTDIR, target_.shown(rel),
					   std::string("is a ") + type_name(live->st_mode) +
						   " and the version a " + type_name(type) +
						   "; not replaced (--delete replaces it, --backup keeps it)");
		report("remove", rel);
		if (!opt_.dry_run)
			target_.remove_tree(rel);
	}
	return true;
}

void Restorer::restore(const SharePath &src, const struct stat &st, const std::string &rel)
{
	check_interrupted();
	if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
		restore_entry(src, st, rel);
		return;
	}
	tally_.skipped++;
	std::cerr << "kolvar: " << command_ << ": " << shown_name(src.described())
		  << ": skipped, a " << type_name(st.st_mode) << " is not copied\n";
}

void Restorer::restore_entry(const SharePath &src, const struct stat &st, const std::string &rel)
{
	if (!make_room(rel, st.st_mode & S_IFMT))
		return;
	if (S_ISDIR(st.st_mode)) {
		restore_dir(src, keep_of(src, st), rel);
		return;
	}
	if (S_ISLNK(st.st_mode)) {
		std::string target = vfs_readlink(share_, src);
		report("restore", rel);
		if (!opt_.dry_run)
			target_.symlink(rel, target, keep_of(src, st));
		tally_.links++;
		return;
	}
	if (st.st_nlink > 1) {
		auto [it, first] = linked_.try_emplace({st.st_dev, st.st_ino}, rel);
		if (!first) {
			report("link", rel);
			if (!opt_.dry_run)
				target_.hardlink(it->second, rel);
			tally_.links++;
			return;
		}
	}
	restore_file(src, st, rel);
}

void Restorer::restore_file(const SharePath &src, const struct stat &st, const std::string &rel)
{
	report("restore", rel);
	tally_.files++;
	if (opt_.dry_run) {
		tally_.bytes += static_cast<uint64_t>(st.st_size);
		return;
	}
	// Everything of the version is read on one descriptor, so the stamped
	// name is resolved once.
	auto in = open_regular(share_, src, true);
	Keep keep {in->status(), {}};
	for (auto &name : in->xattr_names())
		if (!is_internal_attribute(name))
			keep.xattrs.push_back({name, in->getxattr(name)});
	auto out = target_.create(rel);
	// A version does not change: its size, read on the descriptor, is where
	// its bytes end.
	auto buf = copy_buffer();
	for (off_t offset = 0; offset < keep.st.st_size;) {
		check_interrupted();
		size_t n = in->read(buf.get(), kCopyChunk, offset);
		if (n == 0)
			break;
		out->write(buf.get(), n, offset);
		offset += static_cast<off_t>(n);
		tally_.bytes += n;
		if (progress_)
			progress_->advance(0, n);
	}
	in->close();
	out->commit(keep, opt_.sync);
	if (progress_)
		progress_->advance(1, 0);
}

void Restorer::restore_dir(const SharePath &src, const Keep &keep, const std::string &rel)
{
	if ((in_made_dir(rel) && !opt_.dry_run) || !target_.lstat_if_exists(rel)) {
		report("make", rel);
		if (!opt_.dry_run) {
			target_.mkdir(rel);
			made_.insert(rel);
		}
	}
	tally_.dirs++;
	if (progress_)
		progress_->advance(1, 0);
	std::set<std::string> wanted;
	for (const auto &name : vfs_list(share_, src)) {
		wanted.insert(name);
		SharePath child = child_of(src, name);
		std::string child_rel = rel_child(rel, name);
		try {
			restore(child, vfs_lstat(share_, child), child_rel);
		} catch (const ActionFailed &e) {
			report_failure(e);
		}
	}
	if (opt_.remove_extra)
		delete_extra(rel, wanted);
	if (!opt_.dry_run)
		target_.set_attributes(rel, keep);
}

void Restorer::delete_extra(const std::string &rel, const std::set<std::string> &wanted)
{
	if (opt_.dry_run && !target_.lstat_if_exists(rel))
		return;
	for (const auto &name : target_.list(rel)) {
		if (wanted.count(name) || name == share_.snapdir())
			continue;
		std::string extra = rel_child(rel, name);
		try {
			report("delete", extra);
			if (!opt_.dry_run)
				target_.remove_tree(extra);
			tally_.deleted++;
		} catch (const ActionFailed &e) {
			report_failure(e);
		}
	}
}

// Whether a share path lies in a snapshot directory: restoring there
// would take a snapshot (or fail half-way), never restore anything.
bool below_snapdir(Share &share, const SharePath &path)
{
	std::string snapdir = share.snapdir();
	for (std::size_t start = 0; start <= path.rel.size();) {
		std::size_t end = path.rel.find('/', start);
		if (end == std::string::npos)
			end = path.rel.size();
		if (path.rel.compare(start, end - start, snapdir) == 0 && end - start == snapdir.size())
			return true;
		start = end + 1;
	}
	return false;
}

// The live path, inside a snapshot directory, that a previous version of a
// directory is read at: the chain resolves the stamped name once, and the
// walk below it then costs no conversion per object. Messages still show
// the path as the user wrote it. Nothing when the bottom layer's real path
// is not below the share's root (the stamped path is used as it is).
std::optional<SharePath> snapshot_location(Share &share, const SharePath &src)
{
	Frame frame;
	smb_filename *real = smb_vfs_call_realpath(share.top(), frame.ctx(), share.fname(frame.ctx(), src));
	const char *root = share.conn()->connectpath;
	if (real == nullptr || root == nullptr)
		return std::nullopt;
	std::string_view path = real->base_name, base = root;
	while (base.size() > 1 && base.ends_with('/'))
		base.remove_suffix(1);
	if (!path.starts_with(base) || (path.size() > base.size() && path[base.size()] != '/' &&
					base != "/"))
		return std::nullopt;
	path.remove_prefix(base == "/" ? 1 : base.size());
	while (path.starts_with('/'))
		path.remove_prefix(1);
	if (path.find("/" + share.snapdir() + "/") == std::string_view::npos &&
	    !path.starts_with(share.snapdir() + "/"))
		return std::nullopt;
	SharePath at = parse_share_path(std::string(path));
	at.shown = src.shown;
	at.token = src.token; // for messages; the record carries no stamp
	return at;
}

std::string counted(uint64_t n, const char *one, const char *many)
{
	return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string summary(const Tally &t, bool dry_run)
{
	std::string text = (dry_run ? "would restore " : "restored ") +
			   counted(t.files, "file", "files") + " (" +
			   human_size(static_cast<double>(t.bytes)) + "), " +
			   counted(t.dirs, "directory", "directories") + ", " +
			   counted(t.links, "link", "links");
	const std::pair<uint64_t, const char *> extras[] = {
		{t.kept, "kept"}, {t.backed_up, "backed up"}, {t.deleted, "deleted"},
		{t.skipped, "skipped"}, {t.failed, "failed"}};
	for (auto [n, what] : extras)
		if (n > 0)
			text += "; " + std::to_string(n) + " " + what;
	return text;
}

// The target directory and the name the version takes in it: the same
// path, or --to as cp takes it (into a directory that exists, else that
// name). share_to: --to (or the same path) as a share path; nothing for an
// absolute local --to.
std::pair<std::unique_ptr<RestoreTarget>, std::string>
place(Share &share, const SharePath &src, const std::string &to_text,
      const std::optional<SharePath> &share_to)
{
	std::string name = src.is_root() ? std::string(".") : last_component(src.rel);
	if (!share_to) {
		struct stat there {};
		if (::stat(to_text.c_str(), &there) == 0 && S_ISDIR(there.st_mode))
			return {local_target(to_text), name};
		auto slash = to_text.rfind('/');
		return {local_target(slash == 0 ? "/" : to_text.substr(0, slash)),
			to_text.substr(slash + 1)};
	}
	const SharePath &to = *share_to;
	auto there = to_text.empty() ? std::nullopt : vfs_lstat_if_exists(share, to);
	if (to.is_root() || (there && S_ISDIR(there->st_mode)))
		return {share_target(share, to), there ? name : "."};
	SharePath parent = to;
	parent.rel = parent_rel(to.rel);
	parent.shown = parent.rel == "." ? "" : parent.rel;
	return {share_target(share, parent), last_component(to.rel)};
}

} // namespace

void cmd_restore(Context &c)
{
	SharePath src = c.path(0);
	if (!src.is_previous_version())
		throw UsageError(src.shown +
				 ": not a previous version (put an @GMT token in the path or use --at)");
	Options opt {c.inv.dry_run, c.inv.no_clobber, c.inv.backup, c.inv.remove_extra,
		     c.inv.verbose, c.inv.sync};

	const std::string &to_text = c.inv.to;
	// Refused before anything is read: a previous version is never
	// changed, and a snapshot directory is written only by taking a
	// snapshot.
	std::optional<SharePath> share_to;
	if (!to_text.starts_with('/')) {
		share_to = to_text.empty() ? live_of(src) : parse_share_path(to_text);
		if (share_to->is_previous_version() || !share_to->selector.empty())
			fail(EROFS, *share_to);
		if (below_snapdir(c.share, *share_to))
			fail(EROFS, *share_to,
			     "is in a snapshot directory; restore writes to the live tree "
			     "(snapshots are taken with 'snapshot create')");
	}
	struct stat st = vfs_lstat(c.share, src);
	auto [target, rel] = place(c.share, src, to_text, share_to);
	if (rel.empty() || rel == "..")
		throw UsageError(to_text + ": no name to restore to");
	SharePath from = src;
	if (S_ISDIR(st.st_mode))
		if (auto at = snapshot_location(c.share, src))
			from = *at;
	Restorer restorer(c.share, *target, opt, c.inv.command);
	std::optional<Progress> progress;
	if (Progress::wanted()) {
		uint64_t files = 0, bytes = 0;
		restorer.size_up(from, st, files, bytes);
		progress.emplace(files, bytes);
		restorer.attach(*progress);
	}
	restorer.restore(from, st, rel);
	// A run long enough to show its progress ends with the summary too.
	bool shown = progress && progress->drawn();
	progress.reset();

	const Tally &t = restorer.tally();
	bool trouble = t.failed > 0 || t.skipped > 0;
	if (trouble || opt.verbose || opt.dry_run || shown)
		(trouble ? std::cerr : std::cout) << "kolvar: " << c.inv.command << ": "
						  << summary(t, opt.dry_run) << "\n";
	if (trouble)
		c.status = 1;
}

} // namespace kolvar::cli
