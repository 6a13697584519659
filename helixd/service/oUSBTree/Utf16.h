#pragma once
// UTF-16 code units (as USB string descriptors carry them) to UTF-8 text.

#include <string>
#include <string_view>

// Throws std::invalid_argument on an unpaired surrogate.
std::string utf16ToUtf8(std::u16string_view units);
