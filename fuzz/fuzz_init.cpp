// Set-up shared by every fuzz target: every log record down to tracing is
// formatted, as in a server at its most verbose, then dropped.
#include <cstdlib>

#include <kolvar/debug.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (debug_set_logfile("/dev/null") != 0)
		std::abort();
	debuglevel_set_class(DBGC_ALL, 10);
	debuglevel_set_class(DBGC_VFS, 10);
	return 0;
}
