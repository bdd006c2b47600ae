#include "ioctl.hpp"

namespace kolvard {

std::optional<Reply> file_ioctl(Client &, Request &, Open *, const smb::IoctlRequest &)
{
	return std::nullopt;
}

} // namespace kolvard
