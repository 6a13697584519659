/*
 * Builds CorvException, copying any details text so what() stays valid after the caller's view
 * ends.
 */
#include "software-common/Utilities/CorvThrow.h"

CorvException::CorvException(oErr code, boost::optional<std::string_view> details)
    : code(code), _details(details ? std::string(*details) : std::string()) {}

CorvException::~CorvException() = default;

const char* CorvException::what() const noexcept {
    return _details.c_str();
}
