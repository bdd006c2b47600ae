/*
 * Moves one transfer over several channels at once: stream_channels runs a thread per channel and
 * hands them all the same take function, whose atomic counter gives each piece's offset to one
 * channel only.
 */
#include "channels.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace smbclient {

uint64_t stream_channels(std::span<SmbClient *const> channels, const FileId &id, bool writing, uint64_t total,
			 std::span<const uint8_t> data, unsigned depth)
{
	std::atomic<uint64_t> next {0}, moved {0};
	std::mutex failed_mu;
	std::exception_ptr failed;
	auto take = [&]() -> std::optional<uint64_t> {
		uint64_t at = next.fetch_add(data.size());
		return at < total ? std::optional(at) : std::nullopt;
	};
	std::vector<std::thread> threads;
	for (SmbClient *c : channels)
		threads.emplace_back([&, c] {
			// A buffer per channel: reads land in it, writes send it.
			std::vector<uint8_t> buf(data.begin(), data.end());
			try {
				moved += c->stream_pieces(id, writing, total, buf, depth, take);
			} catch (...) {
				std::lock_guard<std::mutex> held(failed_mu);
				failed = std::current_exception();
				next = total; // the others stop taking pieces
			}
		});
	for (auto &t : threads)
		t.join();
	// Safe to rethrow only after the joins, since the threads use the locals above by reference;
	// the last failure stored wins.
	if (failed)
		std::rethrow_exception(failed);
	return moved;
}

} // namespace smbclient
