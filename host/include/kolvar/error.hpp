// The host layer's exception: a one-line message meant for a person.
#pragma once

#include <stdexcept>
#include <string>

namespace kolvar {

class Error : public std::runtime_error {
public:
	explicit Error(const std::string &what) : std::runtime_error(what) {}
};

} // namespace kolvar
