// Reads, on the live tree or a previous version: stat, ls, cat, get,
// readlink, realpath, xattr, acl, df.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <iostream>
#include <vector>

#include <kolvar/services.h>

#include "commands.hpp"
#include "local_file.hpp"
#include "names.hpp"
#include "output.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {

void cmd_stat(Context &c)
{
	SharePath path = c.path(0);
	// lstat, so a symbolic link is described itself and not what it points to.
	struct stat st = vfs_lstat(c.share, path);
	if (c.inv.json)
		print_json(stat_json(path, st));
	else
		std::cout << stat_text(path, st);
}

void cmd_ls(Context &c)
{
	SharePath dir = c.path_or_root(0);
	struct stat st = vfs_lstat(c.share, dir);
	std::vector<std::string> names;
	// Anything but a directory leaves names empty and is shown as a single entry. That includes a
	// symbolic link to a directory, since lstat doesn't follow it.
	if (S_ISDIR(st.st_mode)) {
		names = vfs_list(c.share, dir);
		std::sort(names.begin(), names.end());
	}
	bool details = c.inv.long_list || c.inv.json;
	nlohmann::ordered_json entries = nlohmann::ordered_json::array();
	// Prints one entry, or with JSON collects it for the document printed at the end. A plain
	// listing returns before the lstat, so it costs no extra call per name.
	auto show = [&](const SharePath &entry, std::string_view name) {
		if (!details) {
			std::cout << shown_name(name) << "\n";
			return;
		}
		// An entry that vanishes after the directory was read is looked up here by name, so a
		// detailed listing can meet errors that a plain one doesn't.
		struct stat est = vfs_lstat(c.share, entry);
		if (c.inv.json)
			entries.push_back(entry_json(name, est));
		else
			std::cout << long_entry_text(name, est,
						     S_ISLNK(est.st_mode) ? vfs_readlink(c.share, entry) : "")
				  << "\n";
	};
	if (S_ISDIR(st.st_mode))
		for (const auto &name : names)
			show(child_of(dir, name), name);
	else
		show(dir, last_component(dir.rel));
	if (c.inv.json) {
		nlohmann::ordered_json doc = nlohmann::ordered_json::object();
		put_name(doc, "path", dir.rel);
		doc["version"] = version_json(dir);
		doc["entries"] = std::move(entries);
		print_json(doc);
	}
}

namespace {

void write_stdout(const char *data, size_t n)
{
	if (fwrite(data, 1, n, stdout) != n)
		throw ActionFailed(errno, "stdout");
}

void copy_to_stdout(OpenFile &file)
{
	vfs_read_all(file, write_stdout);
	// stdio may hold back the last bytes, so an error such as a full disk can first appear at the
	// flush. Without this check, a truncated copy could pass for success.
	if (fflush(stdout) != 0)
		throw ActionFailed(errno, "stdout");
}

// Where get writes, as cp decides it: the named file, or the source's
// name inside a named (or the current) directory.
std::string local_target(const std::string &given, const SharePath &source)
{
	// For a source "docs/a.txt", an empty target gives "a.txt" and "out/" gives "out/a.txt". Plain
	// "out" gives "out/a.txt" if it is an existing directory, otherwise "out" itself.
	std::string name = last_component(source.rel);
	if (given.empty())
		return name;
	struct stat st {};
	// A trailing slash means a directory even if none exists, so a mistyped directory isn't
	// silently created as a file. stat follows links, so a link to a directory counts as one.
	if (given.ends_with('/') || (::stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
		return given + (given.ends_with('/') ? "" : "/") + name;
	return given;
}

} // namespace

void cmd_cat(Context &c)
{
	auto file = open_regular(c.share, c.path(0));
	copy_to_stdout(*file);
}

void cmd_get(Context &c)
{
	SharePath path = c.path(0);
	auto file = open_regular(c.share, path);
	if (c.inv.operand(1) == "-") {
		copy_to_stdout(*file);
		return;
	}
	// local_target would have no last component to work with for the root.
	if (path.is_root())
		throw UsageError(path.shown + ": the share root has no name to copy to");
	AtomicLocalFile out(local_target(c.inv.operand(1), path));
	// The mode is taken from the open file, so it belongs to the same object the data is read
	// from.
	mode_t mode = file->status().st_mode;
	vfs_read_all(*file, [&](const char *data, size_t n) { out.write(data, n); });
	// Commit comes last: an exception from the reads or the close leaves the function before the
	// local target is put in place.
	file->close();
	out.commit(mode);
}

void cmd_readlink(Context &c)
{
	std::cout << vfs_readlink(c.share, c.path(0)) << "\n";
}

void cmd_realpath(Context &c)
{
	SharePath path = c.path(0);
	Frame frame;
	// The result is allocated on the frame, so it has to be printed before the frame ends.
	smb_filename *resolved =
		smb_vfs_call_realpath(c.share.top(), frame.ctx(), c.share.fname(frame.ctx(), path));
	if (resolved == nullptr)
		fail(errno, path);
	std::cout << resolved->base_name << "\n";
}

void cmd_xattr(Context &c)
{
	SharePath path = c.path(0);
	const std::string &attr = c.inv.operand(1);
	// With an attribute named, its value is printed; an empty operand lists the attribute names
	// instead.
	if (!attr.empty()) {
		std::cout << value_text(vfs_getxattr(c.share, path, attr)) << "\n";
		return;
	}
	std::vector<std::string> names = vfs_xattr_names(c.share, path);
	std::sort(names.begin(), names.end());
	for (const auto &n : names)
		std::cout << shown_name(n) << "\n";
}

namespace {

// Gives the mask in hex, then the names of the bits it knows. A mask of 3 becomes "0x00000003
// READ_DATA|WRITE_DATA"; bits missing from the table show only in the hex part.
std::string rights_text(uint32_t mask)
{
	static constexpr std::pair<uint32_t, const char *> rights[] = {
		{FILE_READ_DATA, "READ_DATA"},
		{FILE_WRITE_DATA, "WRITE_DATA"},
		{FILE_APPEND_DATA, "APPEND_DATA"},
		{FILE_READ_EA, "READ_EA"},
		{FILE_WRITE_EA, "WRITE_EA"},
		{FILE_EXECUTE, "EXECUTE"},
		{FILE_DELETE_CHILD, "DELETE_CHILD"},
		{FILE_READ_ATTRIBUTES, "READ_ATTRIBUTES"},
		{FILE_WRITE_ATTRIBUTES, "WRITE_ATTRIBUTES"},
		{SEC_STD_DELETE, "DELETE"},
		{SEC_STD_READ_CONTROL, "READ_CONTROL"},
		{SEC_STD_WRITE_DAC, "WRITE_DAC"},
		{SEC_STD_WRITE_OWNER, "WRITE_OWNER"},
		{SEC_STD_SYNCHRONIZE, "SYNCHRONIZE"},
	};
	// "0x", eight digits and the terminator take 11 bytes, the most a 32-bit mask can need.
	char hex[16];
	snprintf(hex, sizeof hex, "0x%08x", mask);
	std::string text = hex;
	// A blank sets the first name off from the hex value; after that the separator becomes "|".
	const char *sep = " ";
	for (auto [bit, name] : rights)
		if (mask & bit) {
			text += sep;
			text += name;
			sep = "|";
		}
	return text;
}

std::string trustee_name(const security_ace &ace)
{
	switch (ace.trustee) {
	case SEC_TRUSTEE_OWNER: return "owner";
	case SEC_TRUSTEE_GROUP: return "group";
	// Named users and groups are shown by numeric id, without a lookup, while the owner and owning
	// group need no id because cmd_acl prints theirs first.
	case SEC_TRUSTEE_USER: return "user " + std::to_string(ace.id);
	case SEC_TRUSTEE_NAMED_GROUP: return "group " + std::to_string(ace.id);
	default: return "everyone";
	}
}

} // namespace

void cmd_acl(Context &c)
{
	SharePath path = c.path(0);
	Frame frame;
	security_descriptor *sd = nullptr;
	NTSTATUS status = smb_vfs_call_get_nt_acl_at(c.share.top(), c.share.cwd(),
						    c.share.fname(frame.ctx(), path),
						    SECINFO_OWNER | SECINFO_GROUP | SECINFO_DACL,
						    frame.ctx(), &sd);
	// This call reports through an NTSTATUS, so the code is mapped to an errno value before fail()
	// can use it.
	if (!NT_STATUS_IS_OK(status))
		fail(map_errno_from_nt_status(status), path);
	// Success without a descriptor would crash the output below, so it is reported as an I/O
	// error.
	if (sd == nullptr)
		fail(EIO, path);
	std::cout << "owner: " << sd->owner_uid << "\n"
		  << "group: " << sd->group_gid << "\n";
	for (uint32_t i = 0; i < sd->num_aces; i++)
		std::cout << "allow " << trustee_name(sd->aces[i]) << ": "
			  << rights_text(sd->aces[i].access_mask) << "\n";
}

void cmd_df(Context &c)
{
	SharePath path = c.path_or_root(0);
	Frame frame;
	uint64_t bsize = 0, dfree = 0, dsize = 0;
	uint64_t rc = smb_vfs_call_disk_free(c.share.top(), c.share.fname(frame.ctx(), path),
					     &bsize, &dfree, &dsize);
	// UINT64_MAX is the failure mark; any other return value is ignored, and the figures come from
	// the three output arguments.
	if (rc == UINT64_MAX)
		fail(errno, path);
	// Sizes arrive in blocks: 1000 blocks of 4096 bytes print as 4096000 bytes, followed by the
	// rounded form.
	auto line = [&](const char *what, uint64_t blocks) {
		std::cout << what << ": " << blocks * bsize << " bytes ("
			  << human_size(static_cast<double>(blocks) * static_cast<double>(bsize))
			  << ")\n";
	};
	std::cout << "block size: " << bsize << "\n";
	line("total", dsize);
	line("free", dfree);
}

} // namespace kolvar::cli
