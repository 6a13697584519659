#include "software-common/Threading/PollerThreadSafe.h"

bool defaultExceptionHandler(const std::exception&) {
    return false;
}
