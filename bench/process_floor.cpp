// The least a process like kolvar costs: a C++ program on the same runtime
// (libstdc++ and libkolvar_host) that prints one line and
// ends. kolvar's start-up above it is its own; below it is the price of
// C++ and of loading the host library.
#include <iostream>

#include <kolvar/memctx.h>

int main()
{
	// One call into the host library, so that it is loaded as kolvar loads it.
	MEM_CTX *ctx = memctx_new(nullptr);
	memctx_free(ctx);
	std::cout << "floor\n";
	return 0;
}
