// versions: the previous versions of an object, asked of the chain the way
// the host asks for an open file's shadow copies.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <new>

#include "commands.hpp"
#include "output.hpp"
#include "vfs_calls.hpp"

namespace kolvar::cli {

void cmd_versions(Context &c)
{
	SharePath path = c.path(0);
	bool is_dir = S_ISDIR(vfs_stat(c.share, path).st_mode);
	OpenFile file(c.share, path, is_dir ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK);

	Frame frame;
	auto *data = static_cast<shadow_copy_data *>(
		memctx_zalloc(frame.ctx(), sizeof(shadow_copy_data)));
	if (data == nullptr)
		throw std::bad_alloc();
	bool labels = !c.inv.count;
	if (smb_vfs_call_get_shadow_copy_data(c.share.top(), file.fsp(), data, labels) != 0)
		fail(errno, path);

	nlohmann::ordered_json list = nlohmann::ordered_json::array();
	if (labels && data->labels != nullptr)
		for (uint32_t i = 0; i < data->num_volumes; i++)
			list.push_back(std::string(data->labels[i], strnlen(data->labels[i],
									sizeof(SHADOW_COPY_LABEL))));

	if (c.inv.json) {
		nlohmann::ordered_json out = {{"path", path.rel}, {"count", data->num_volumes}};
		if (labels)
			out["versions"] = list;
		print_json(out);
	} else if (c.inv.count) {
		std::cout << data->num_volumes << "\n";
	} else {
		for (const auto &label : list)
			std::cout << label.get<std::string>() << "\n";
	}
}

} // namespace kolvar::cli
