// Request bodies as the UEI write gets them from the network: parsed under the nesting limit, echoed as
// the envelope does, and converted for every value type. Nothing may crash, leak or recurse without bound.

#include "HelixworkAsHttp/RequestBodyJson.h"
#include "HelixworkAsHttp/UeiWriteValue.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    rapidjson::Document document;
    HelixworkAsHttpV1::parseRequestBody(document, body);
    const auto request = EndpointBinder::V1::makeRequest(std::string("/fuzz"), std::cref(document));
    (void)Corvanta::DataAdapters::AsJsonifiedString(request);
    if (document.IsObject() && document.HasMember("value")) {
        for (uint32_t valueType = 0; valueType <= 8; ++valueType)
            (void)HelixworkAsHttpV1::writeDataFromJson(valueType, document["value"]);
    }
    return 0;
}
