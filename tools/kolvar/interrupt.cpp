/*
 * Turns termination signals into a flag that ordinary code polls. The handler stores the signal
 * number in noted; check_interrupted throws on it without clearing it, and only take_interrupt
 * resets it. Until then, a further caught signal gets its default action.
 */
#include "interrupt.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <cstdlib>
#include <unistd.h>

namespace kolvar::cli {
namespace {

volatile sig_atomic_t noted = 0;

constexpr int caught[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void note_signal(int sig)
{
	// A second signal while the first is being unwound: the user insists.
	if (noted != 0) {
		signal(sig, SIG_DFL);
		raise(sig);
		return;
	}
	noted = sig;
}

} // namespace

void catch_interrupts()
{
	struct sigaction sa {};
	sa.sa_handler = note_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; // no SA_RESTART: blocked calls return EINTR
	for (int sig : caught)
		sigaction(sig, &sa, nullptr);
}

void check_interrupted()
{
	if (int sig = noted)
		throw Interrupted(sig);
}

int wait_for_input(int fd)
{
	sigset_t block, old;
	sigemptyset(&block);
	for (int sig : caught)
		sigaddset(&block, sig);
	pthread_sigmask(SIG_BLOCK, &block, &old);
	int result;
	for (;;) {
		// Tested with the signals blocked: one arriving after this test stays pending until ppoll
		// installs the old mask, which ends the wait with EINTR and brings the loop back here.
		if (noted != 0) {
			result = 0;
			break;
		}
		struct pollfd p = {fd, POLLIN, 0};
		int rc = ppoll(&p, 1, nullptr, &old);
		if (rc > 0) {
			result = 1;
			break;
		}
		if (rc < 0 && errno != EINTR) {
			result = -1;
			break;
		}
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return result;
}

int take_interrupt()
{
	int sig = noted;
	noted = 0;
	return sig;
}

void end_by_signal(int sig)
{
	signal(sig, SIG_DFL);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	// A blocked signal would stay pending after raise, so it is unblocked first.
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	raise(sig);
	_exit(128 + sig);
}

} // namespace kolvar::cli
