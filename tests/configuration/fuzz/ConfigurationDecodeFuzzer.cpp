// Decodes arbitrary bytes into the service's configuration record, as a configuration file reaches it.
// Nothing may crash; a failure names a node under the root, and a record that decodes survives
// encoding and decoding unchanged.
#include "software-common/Configuration/ServiceConfiguration.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/JsonCommon/RapidJSONCommon.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Corvanta::DataAdapters;
using Helixd::Configuration::ConfigStore_t;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rapidjson::Document doc;
    // As a configuration document is parsed: iteratively, which keeps deeply nested input off the stack,
    // and refusing texts that are not well-formed UTF-8, which the encoder would write as U+FFFD.
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
        reinterpret_cast<const char*>(data), size);
    if (doc.HasParseError() || !textsAreWellFormedUtf8(doc)) return 0;

    auto result = JsonCodec<ConfigStore_t>::decode(doc);
    if (auto error = getErrorFromContext(result)) {
        if (error->getNodePath().rfind("[root]", 0) != 0 || error->getError().empty()) std::abort();
        return 0;
    }
    const ConfigStore_t config = *getResultFromContext(result);
    const std::string text = AsJsonifiedString(config);
    rapidjson::Document again;
    again.Parse(text.c_str());
    auto back = getResultFromContext(JsonCodec<ConfigStore_t>::decode(again));
    if (!back || !(*back == config)) std::abort();
    return 0;
}
