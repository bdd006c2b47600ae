// Number parsing with an error report, and string helpers.
#include <kolvar/services.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Whether c is a digit of the given base (2..36; 0 is read as 10).
bool is_digit_of(char c, int base)
{
	int v;
	if (c >= '0' && c <= '9')
		v = c - '0';
	else if (std::isalpha(static_cast<unsigned char>(c)))
		v = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
	else
		return false;
	return v < (base == 0 ? 10 : base);
}

} // namespace

extern "C" {

unsigned long long smb_strtoull(const char *nptr, char **endptr, int base, int *err, int flags)
{
	int ignored;
	int *e = err ? err : &ignored;
	*e = 0;
	if (endptr)
		*endptr = const_cast<char *>(nptr);
	if (!nptr) {
		*e = EINVAL;
		return 0;
	}

	const char *p = nptr;
	if (flags & SMB_STR_FULL_STR_CONV) {
		// The text must start with a digit: no blank, no sign.
		if (!is_digit_of(*p, base)) {
			*e = EINVAL;
			return 0;
		}
	} else {
		while (std::isspace(static_cast<unsigned char>(*p)))
			p++;
		if (*p == '-') {
			*e = EINVAL;
			return 0;
		}
	}

	int saved = errno;
	errno = 0;
	char *end = nullptr;
	unsigned long long v = std::strtoull(nptr, &end, base);
	int parse_error = errno;
	errno = saved;
	if (endptr)
		*endptr = end;

	if (parse_error == ERANGE) {
		*e = ERANGE;
		return v;
	}
	if (parse_error != 0 || end == nptr) {
		*e = EINVAL;
		return 0;
	}
	if ((flags & SMB_STR_FULL_STR_CONV) && *end != '\0') {
		*e = EINVAL;
		return 0;
	}
	return v;
}

unsigned long smb_strtoul(const char *nptr, char **endptr, int base, int *err, int flags)
{
	int ignored;
	int *e = err ? err : &ignored;
	unsigned long long v = smb_strtoull(nptr, endptr, base, e, flags);
	if (*e == 0 && v > ULONG_MAX) {
		*e = ERANGE;
		return ULONG_MAX;
	}
	return static_cast<unsigned long>(v);
}

char *strrchr_m(const char *s, char c)
{
	return s ? const_cast<char *>(std::strrchr(s, c)) : nullptr;
}

} // extern "C"
