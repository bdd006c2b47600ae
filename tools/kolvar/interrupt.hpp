// SIGINT, SIGTERM and SIGHUP during a request: the handler only notes the
// signal; the copy loops ask between steps and unwind by exception, so the
// destructors remove what the request had made (temporaries above all)
// before the program ends as the signal asks.
#pragma once

#include <exception>

namespace kolvar::cli {

class Interrupted : public std::exception {
public:
	explicit Interrupted(int sig) : sig_(sig) {}
	int signal() const { return sig_; }
	const char *what() const noexcept override { return "interrupted"; }

private:
	int sig_;
};

// Catch the three signals (without restarting slow calls, so a blocked
// read or write returns EINTR and its loop comes here). For requests that
// make temporaries only: the others keep the default action, so a signal
// ends them at once. A second signal ends the program at once too.
void catch_interrupts();

// Throws Interrupted when one of the signals has arrived.
void check_interrupted();

// Wait until fd has input (1) or one of the signals has arrived (0; noted,
// not taken), -1 on an error. A signal landing just before the wait is
// not lost: the signals are blocked but for the wait itself.
int wait_for_input(int fd);

// Forget a noted signal (the shell, once a command it ended is unwound, or
// a Ctrl-C while a line was being typed). Returns the signal, 0 for none.
int take_interrupt();

// End the process by the noted signal with its default action, so the
// parent sees how the program ended.
[[noreturn]] void end_by_signal(int sig);

} // namespace kolvar::cli
