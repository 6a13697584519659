// Decodes arbitrary bytes as a configuration-shaped record. Nothing may crash, and a record that decodes
// must survive encoding and decoding unchanged.
#include "../DecodeTestRecords.h"

#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/JsonCommon/RapidJSONCommon.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Corvanta::DataAdapters;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rapidjson::Document doc;
    // As a configuration document is parsed: iteratively, which keeps deeply nested input off the stack,
    // and refusing texts that are not well-formed UTF-8, which the encoder would write as U+FFFD.
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
        reinterpret_cast<const char*>(data), size);
    if (doc.HasParseError() || !textsAreWellFormedUtf8(doc)) return 0;

    auto result = JsonCodec<DecodeTest::Config>::decode(doc);
    if (auto error = getErrorFromContext(result)) {
        if (error->getNodePath().rfind("[root]", 0) != 0 || error->getError().empty()) std::abort();
        return 0;
    }
    auto config = *getResultFromContext(result);
    std::string text = AsJsonifiedString(config);
    rapidjson::Document again;
    again.Parse(text.c_str());
    auto back = getResultFromContext(JsonCodec<DecodeTest::Config>::decode(again));
    if (!back || !(*back == config)) std::abort();
    return 0;
}
