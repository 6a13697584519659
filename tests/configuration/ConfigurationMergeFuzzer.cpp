// Merges arbitrary bytes as a configuration document over the built-in defaults. Nothing may crash; a
// document that merges gives a configuration that merging "{}" over leaves unchanged, and that still
// carries the built-in sinks first.
#include "software-common/Configuration/ServiceConfiguration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Helixd::Configuration;
using Corvanta::RapidJSON::mergeStructWithString;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ConfigStore_t defaults = getDefaultConfiguration();
    const std::string document(reinterpret_cast<const char*>(data), size);
    const auto merged = mergeStructWithString(defaults, document);
    if (!merged) return 0;

    const auto& sinks = merged->logging.sinks;
    if (sinks.consoleSinks.empty() ||
        !(sinks.consoleSinks.front() == defaults.logging.sinks.consoleSinks.front()))
        std::abort();
    if (sinks.fileSinks.empty() || !(sinks.fileSinks.front() == defaults.logging.sinks.fileSinks.front()))
        std::abort();
    const auto again = mergeStructWithString(*merged, "{}");
    if (!again || !(*again == *merged)) std::abort();
    return 0;
}
