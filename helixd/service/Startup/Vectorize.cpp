/*
 * Wraps argv as string views without copying the text.
 */
#include "Startup/Vectorize.h"

namespace Corvanta::Utilities {

std::vector<std::string_view> vectorize(int argc, const char** argv) {
    std::vector<std::string_view> args;
    if (argv == nullptr || argc <= 0) return args;
    args.reserve(static_cast<std::size_t>(argc));
    // Stops at the first null entry even when argc counts more.
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        args.emplace_back(argv[i]);
    return args;
}

} // namespace Corvanta::Utilities
