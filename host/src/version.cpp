// The host layer's version, for diagnostics.
extern "C" const char *kolvar_host_version(void)
{
	return "0.1";
}
