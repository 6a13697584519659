#pragma once
// The process's arguments as views into its own argument memory.

#include <string_view>
#include <vector>

namespace Corvanta::Utilities {

// Every argument, the program name included.
std::vector<std::string_view> vectorize(int argc, const char** argv);

} // namespace Corvanta::Utilities
