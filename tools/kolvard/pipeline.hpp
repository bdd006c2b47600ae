// What passes between the three threads of a connection: the receiver
// (framing), the handler (crypto, dispatch, replies) and the sender. Each
// stage copies a large READ or WRITE once, so with requests in flight the
// copies run side by side instead of one after another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <smb/buffer.hpp>
#include <smb/wire.hpp>

namespace kolvard {

// One frame to send: head, then payload (a READ's data), in one sendmsg.
struct OutFrame {
	smb::Bytes head;
	smb::Buffer payload;
};

// A bounded first-in first-out queue between two threads. A full queue
// holds the producer back, so a peer that sends faster than the handler
// works is slowed by TCP, not buffered without end.
template <typename T> class Channel {
public:
	explicit Channel(size_t limit) : limit_(limit) {}

	// Waits for room; false once the channel is closed (v is dropped).
	bool push(T &&v)
	{
		std::unique_lock<std::mutex> held(mu_);
		room_.wait(held, [&] { return closed_ || items_.size() < limit_; });
		if (closed_)
			return false;
		items_.push_back(std::move(v));
		count_.store(items_.size(), std::memory_order_release);
		ready_.notify_one();
		return true;
	}

	// The next item, waiting up to wait for one. Nothing when the channel
	// is closed and drained (*closed set), or when the time passed. With
	// spin, the first moments of the wait watch the queue instead of
	// sleeping: the next request of a client waiting on each reply then
	// costs no thread wake-up.
	std::optional<T> pop(std::chrono::milliseconds wait, bool *closed,
			     std::chrono::microseconds spin = {})
	{
		if (spin.count() > 0) {
			auto until = std::chrono::steady_clock::now() + spin;
			while (count_.load(std::memory_order_acquire) == 0 && !closed_flag_.load(std::memory_order_acquire) &&
			       std::chrono::steady_clock::now() < until)
				std::this_thread::yield();
		}
		std::unique_lock<std::mutex> held(mu_);
		ready_.wait_for(held, wait, [&] { return closed_ || !items_.empty(); });
		*closed = closed_ && items_.empty();
		if (items_.empty())
			return std::nullopt;
		T v = std::move(items_.front());
		items_.pop_front();
		count_.store(items_.size(), std::memory_order_release);
		busy_ = true;
		room_.notify_one();
		return v;
	}

	// The consumer is done with what it took last.
	void done()
	{
		std::lock_guard<std::mutex> held(mu_);
		busy_ = false;
	}

	// Nothing queued and the consumer not busy with an item: the only
	// producer may then do the consumer's work itself, in order.
	bool idle()
	{
		std::lock_guard<std::mutex> held(mu_);
		return items_.empty() && !busy_;
	}

	// Refuse further items; those queued can still be taken.
	void close()
	{
		std::lock_guard<std::mutex> held(mu_);
		closed_ = true;
		closed_flag_.store(true, std::memory_order_release);
		ready_.notify_all();
		room_.notify_all();
	}

private:
	const size_t limit_;
	std::mutex mu_;
	std::condition_variable ready_, room_;
	std::deque<T> items_;
	bool closed_ = false;
	bool busy_ = false;
	// Copies of the size and of closed_ that a spinning pop reads unlocked.
	std::atomic<size_t> count_ {0};
	std::atomic<bool> closed_flag_ {false};
};

// Buffers handed back by one stage for another to fill again, so a stream
// of large messages allocates (and maps) no fresh memory. Keeps at most a
// few; drop() gives them all back when the connection goes quiet.
template <typename B> class Pool {
public:
	B take()
	{
		std::lock_guard<std::mutex> held(mu_);
		if (free_.empty())
			return B();
		B b = std::move(free_.back());
		free_.pop_back();
		b.clear();
		return b;
	}
	void give(B &&b)
	{
		if (b.capacity() == 0)
			return;
		std::lock_guard<std::mutex> held(mu_);
		if (free_.size() < kKept)
			free_.push_back(std::move(b));
	}
	void drop()
	{
		std::vector<B> gone;
		std::lock_guard<std::mutex> held(mu_);
		gone.swap(free_);
	}

private:
	// Enough for the frames in flight between the stages.
	static constexpr size_t kKept = 16;
	std::mutex mu_;
	std::vector<B> free_;
};

} // namespace kolvard
