// A byte buffer that grows without zero-filling what it adds, for frames
// and payloads that a receive, a read or a decryption overwrites at once:
// a 1 MiB message through std::vector would first be cleared, one more
// pass over the memory than the transfer needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace smb {

class Buffer {
public:
	Buffer() = default;
	Buffer(Buffer &&other) noexcept { swap(other); }
	Buffer &operator=(Buffer &&other) noexcept
	{
		Buffer gone(std::move(other)); // other is left empty
		swap(gone);
		return *this;
	}
	Buffer(const Buffer &) = delete;
	Buffer &operator=(const Buffer &) = delete;

	uint8_t *data() { return bytes_.get(); }
	const uint8_t *data() const { return bytes_.get(); }
	size_t size() const { return size_; }
	size_t capacity() const { return capacity_; }
	bool empty() const { return size_ == 0; }
	std::span<uint8_t> span() { return {bytes_.get(), size_}; }
	std::span<const uint8_t> view() const { return {bytes_.get(), size_}; }

	// Keeps the first min(size, n) bytes; what is added is left unset.
	void resize(size_t n)
	{
		if (n > capacity_) {
			std::unique_ptr<uint8_t[]> grown(new uint8_t[n]);
			if (size_ > 0)
				std::memcpy(grown.get(), bytes_.get(), size_);
			bytes_ = std::move(grown);
			capacity_ = n;
		}
		size_ = n;
	}
	void clear() { size_ = 0; }

private:
	void swap(Buffer &o) noexcept
	{
		std::swap(bytes_, o.bytes_);
		std::swap(size_, o.size_);
		std::swap(capacity_, o.capacity_);
	}

	std::unique_ptr<uint8_t[]> bytes_;
	size_t size_ = 0;
	size_t capacity_ = 0;
};

} // namespace smb
