// Debug records: per-class levels, a record built per thread from a header
// and text pieces, and one sink for completed records (a test's Capture,
// the log file or stderr).
#include <kolvar/debug.h>
#include <kolvar/log_capture.hpp>
#include <kolvar/logging.hpp>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Level per class; a class never set follows DBGC_ALL.
std::atomic<int> levels[DBGC_MAX];
// Kept apart from the level because 0 is itself a valid setting: a class set to 0 stays at 0,
// while an unset one follows DBGC_ALL.
std::atomic<bool> level_set[DBGC_MAX];

// The record this thread is building.
struct Pending {
	bool active = false;
	kolvar::log::Record rec;
};
thread_local Pending pending;
thread_local bool panicking = false;

// mu guards both file and captures.
struct Sink {
	std::mutex mu;
	FILE *file = nullptr; // the log file, or nullptr for stderr
	// Live captures, innermost last; the innermost one receives records.
	std::vector<std::pair<const kolvar::log::Capture *, std::vector<kolvar::log::Record>>> captures;
};

Sink &sink()
{
	static Sink s;
	return s;
}

bool valid_class(int cls)
{
	return cls >= 0 && cls < DBGC_MAX;
}

std::string format_record(const kolvar::log::Record &r)
{
	timespec ts{};
	clock_gettime(CLOCK_REALTIME, &ts);
	tm local{};
	localtime_r(&ts.tv_sec, &local);
	char when[32];
	std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
	char head[96];
	// Microseconds are zero-padded to six digits: 1234567 ns prints as .001234. The time is that
	// of writing, not of the header call.
	std::snprintf(head, sizeof head, "[%s.%06ld, %d, class=", when, ts.tv_nsec / 1000, r.level);

	std::string out = head;
	out += kolvar::log::class_name(r.cls);
	out += "] " + r.location + "(" + r.function + ")\n";
	// Every line of the text is indented by two blanks.
	std::size_t start = 0;
	// Each pass copies one line with its newline, so "a\nb\n" becomes "  a\n  b\n". Empty text
	// adds nothing after the header line.
	while (start < r.text.size()) {
		std::size_t nl = r.text.find('\n', start);
		std::size_t end = nl == std::string::npos ? r.text.size() : nl + 1;
		out += "  ";
		out.append(r.text, start, end - start);
		start = end;
	}
	if (out.back() != '\n')
		out += '\n';
	return out;
}

// Hand a completed record to the sink.
void emit(kolvar::log::Record &&r)
{
	Sink &s = sink();
	// Held through the write, so records from different threads do not interleave.
	std::lock_guard lock(s.mu);
	if (!s.captures.empty()) {
		s.captures.back().second.push_back(std::move(r));
		return;
	}
	std::string text = format_record(r);
	FILE *f = s.file ? s.file : stderr;
	std::fwrite(text.data(), 1, text.size(), f);
	std::fflush(f);
}

void finish_pending()
{
	if (!pending.active)
		return;
	// Cleared before emit, so a record whose delivery throws is not delivered a second time.
	pending.active = false;
	// A header that never got text still yields a record, with "\n" as its text.
	if (pending.rec.text.empty() || pending.rec.text.back() != '\n')
		pending.rec.text += '\n';
	emit(std::move(pending.rec));
	pending.rec = {};
}

void start_pending(int level, int cls, const char *location, const char *func)
{
	pending.active = true;
	pending.rec = {level, cls, location ? location : "", func ? func : "", {}};
}

} // namespace

namespace kolvar::log {

// apply_levels matches its words against these names, so changing one changes what the "log level"
// option accepts.
std::string class_name(int cls)
{
	switch (cls) {
	case DBGC_ALL:
		return "all";
	case DBGC_VFS:
		return "vfs";
	default:
		return std::to_string(cls);
	}
}

void reset_levels()
{
	for (int c = 0; c < DBGC_MAX; c++) {
		levels[c].store(0);
		level_set[c].store(false);
	}
}

Capture::Capture()
{
	Sink &s = sink();
	std::lock_guard lock(s.mu);
	s.captures.emplace_back(this, std::vector<Record>{});
}

// Searches by address instead of popping the last entry, so captures may end in any order.
Capture::~Capture()
{
	Sink &s = sink();
	std::lock_guard lock(s.mu);
	for (auto it = s.captures.begin(); it != s.captures.end(); ++it) {
		if (it->first == this) {
			s.captures.erase(it);
			return;
		}
	}
}

std::vector<Record> Capture::records() const
{
	Sink &s = sink();
	std::lock_guard lock(s.mu);
	for (const auto &[owner, recs] : s.captures) {
		if (owner == this)
			return recs;
	}
	return {};
}

void Capture::clear()
{
	Sink &s = sink();
	std::lock_guard lock(s.mu);
	for (auto &[owner, recs] : s.captures) {
		if (owner == this)
			recs.clear();
	}
}

} // namespace kolvar::log

extern "C" {

// With DBGC_ALL at 3, an unset or out-of-range class gives 3.
int debuglevel_get_class(int cls)
{
	if (valid_class(cls) && level_set[cls].load(std::memory_order_relaxed))
		return levels[cls].load(std::memory_order_relaxed);
	return levels[DBGC_ALL].load(std::memory_order_relaxed);
}

void debuglevel_set_class(int cls, int level)
{
	if (!valid_class(cls))
		return;
	levels[cls].store(level, std::memory_order_relaxed);
	level_set[cls].store(true, std::memory_order_relaxed);
}

bool dbghdrclass(int level, int cls, const char *location, const char *func)
{
	try {
		// Runs even when the new record is filtered out; otherwise later text would be appended to
		// the previous record. After a false return nothing is pending, so a dbgtext call would
		// start a level 0 record of its own.
		finish_pending();
		if (debuglevel_get_class(cls) < level)
			return false;
		start_pending(level, cls, location, func);
		return true;
	} catch (...) {
		pending = {};
		return false;
	}
}

bool dbgtext(const char *fmt, ...)
{
	try {
		va_list ap;
		va_start(ap, fmt);
		va_list ap2;
		va_copy(ap2, ap);
		// Measuring consumes the argument list, so it works on the copy and leaves ap for the real
		// formatting.
		int len = std::vsnprintf(nullptr, 0, fmt, ap2);
		va_end(ap2);
		std::string piece;
		if (len > 0) {
			// One byte extra for the terminating NUL, trimmed again below: "ab" needs 3 bytes and
			// ends as 2.
			piece.resize(static_cast<std::size_t>(len) + 1);
			std::vsnprintf(piece.data(), piece.size(), fmt, ap);
			piece.resize(static_cast<std::size_t>(len));
		}
		va_end(ap);
		if (len < 0)
			return false;

		// Text without a header still forms a record, of level 0.
		if (!pending.active)
			start_pending(0, DBGC_ALL, "", "");
		pending.rec.text += piece;
		// Only a newline at the very end completes the record; "a\nb" stays pending and the next
		// piece continues it.
		if (!pending.rec.text.empty() && pending.rec.text.back() == '\n')
			finish_pending();
		return true;
	} catch (...) {
		pending = {};
		return false;
	}
}

void debug_set_stderr(void)
{
	Sink &s = sink();
	std::lock_guard lock(s.mu);
	if (s.file)
		std::fclose(s.file);
	s.file = nullptr;
}

int debug_set_logfile(const char *path)
{
	// Opened before the old file is closed, so a failure leaves the current sink in place. Records
	// are appended, and the descriptor is closed on exec.
	FILE *f = std::fopen(path, "ae");
	if (!f)
		return -errno;
	Sink &s = sink();
	std::lock_guard lock(s.mu);
	if (s.file)
		std::fclose(s.file);
	s.file = f;
	return 0;
}

void smb_panic(const char *why)
{
	// A panic raised while this thread is already panicking aborts at once instead of recursing.
	if (panicking)
		std::abort();
	panicking = true;
	std::string text = std::string("PANIC: ") + (why ? why : "") + "\n";
	try {
		// Delivers a half-built record first, so it precedes the panic message.
		finish_pending();
		// Goes straight to the sink, so no class level can filter it out.
		emit({0, DBGC_ALL, DBG_LOCATION, __func__, text});
		// The process ends now: say why on stderr too when records went
		// elsewhere.
		bool elsewhere;
		{
			Sink &s = sink();
			std::lock_guard lock(s.mu);
			elsewhere = s.file || !s.captures.empty();
		}
		if (elsewhere)
			std::fputs(text.c_str(), stderr);
	} catch (...) {
		std::fputs(text.c_str(), stderr);
	}
	std::abort();
}

} // extern "C"
