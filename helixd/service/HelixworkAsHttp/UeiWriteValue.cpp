#include "HelixworkAsHttp/UeiWriteValue.h"

#include "software-common/Logging/LoggerRegistry.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

static std::shared_ptr<spdlog::logger> writeValueLogger =
    Corvanta::Logging::createLogger("HelixworkAsHttp");

namespace HelixworkAsHttpV1 {

namespace {

using EndpointBinder::V1::Error;
using Result = boost::variant<Error, WriteData>;

constexpr const char* kNotBool = "Value Entry is not a bool type";
constexpr const char* kNotU8 = "Value Entry is not a uint8_t type";
constexpr const char* kNotU16 = "Value Entry is not a uint16_t type";
constexpr const char* kNotU32 = "Value Entry is not a uint32_t type";
constexpr const char* kNotInteger = "Value can not be converted to an integer value.";
constexpr const char* kNotStringOrArray = "Value must be either a string or an array";
constexpr const char* kNotArray = "Value must be an array";

Error parseError(const char* message) {
    return Error(oErrParse, message);
}

// A type error: logged before it is returned.
Error invalidEntry(const char* message) {
    SPDLOG_LOGGER_INFO(writeValueLogger, "Invalid Value Entry");
    return parseError(message);
}

std::string textOf(const rapidjson::Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

// Base 10 on the whole text: leading white space and a sign are taken, trailing characters ignored.
// Integer is int (8- and 16-bit values) or long long (32-bit values, which reach 4294967295).
template <class Integer> std::optional<Integer> integerFromText(const std::string& text) {
    try {
        if constexpr (std::is_same_v<Integer, int>)
            return std::stoi(text, nullptr, 10);
        else
            return std::stoll(text, nullptr, 10);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return std::nullopt;
}

// A JSON integer or numeric string as a number: nullopt when it is neither. An integer too large for 64
// signed bits stands as the largest such number, which no range admits.
template <class Integer> std::optional<int64_t> numberOf(const rapidjson::Value& value) {
    if (value.IsInt64()) return value.GetInt64();
    if (value.IsUint64()) return std::numeric_limits<int64_t>::max();
    if (value.IsString()) {
        if (auto number = integerFromText<Integer>(textOf(value))) return *number;
    }
    return std::nullopt;
}

Result booleanValue(const rapidjson::Value& value) {
    if (value.IsBool()) return WriteData(value.GetBool() ? 1u : 0u);
    if (value.IsInt()) return WriteData(value.GetInt() != 0 ? 1u : 0u);
    if (value.IsString()) {
        std::string upper = textOf(value);
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (upper == "TRUE" || upper == "1") return WriteData(1u);
        if (upper == "FALSE" || upper == "0") return WriteData(0u);
    }
    return invalidEntry(kNotBool);
}

// An unsigned scalar from 0 to maximum.
Result boundedValue(const rapidjson::Value& value, int64_t maximum, const char* rangeMessage) {
    int64_t number = 0;
    if (value.IsString()) {
        auto converted = integerFromText<int>(textOf(value));
        if (!converted) return parseError(kNotInteger);
        number = *converted;
    } else if (value.IsInt()) {
        number = value.GetInt();
    } else {
        return invalidEntry(kNotU32);
    }
    if (number < 0 || number > maximum) return invalidEntry(rangeMessage);
    return WriteData(static_cast<unsigned>(number));
}

// Unsigned 32-bit values: 0 to 4294967295, and the negative numbers down to -2147483648 as their
// two's-complement pattern (so -1 writes 4294967295).
constexpr int64_t kWordMinimum = INT32_MIN;
constexpr int64_t kWordMaximum = UINT32_MAX;

Result wordValue(const rapidjson::Value& value) {
    if (!value.IsString() && !value.IsInt64() && !value.IsUint64()) return invalidEntry(kNotU32);
    const auto number = numberOf<long long>(value);
    if (!number) return parseError(kNotInteger);
    if (*number < kWordMinimum || *number > kWordMaximum) return invalidEntry(kNotU32);
    return WriteData(static_cast<unsigned>(static_cast<uint32_t>(*number)));
}

// Each element within [minimum, maximum], as width bytes, least significant first: the order in which a
// read gives them, so a list read and written back unchanged reaches the device unchanged.
template <class Integer>
Result listValue(const rapidjson::Value& array, unsigned width, int64_t minimum, int64_t maximum,
                 const char* rangeMessage) {
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(array.Size()) * width);
    for (const auto& element : array.GetArray()) {
        auto number = numberOf<Integer>(element);
        if (!number) return invalidEntry(kNotInteger);
        if (*number < minimum || *number > maximum) return invalidEntry(rangeMessage);
        const auto pattern = static_cast<uint32_t>(*number);
        for (unsigned shift = 0; shift < width; ++shift)
            bytes.push_back(static_cast<uint8_t>(pattern >> (8 * shift)));
    }
    return WriteData(std::move(bytes));
}

} // namespace

Result writeDataFromJson(uint32_t valueType, const rapidjson::Value& value) {
    switch (valueType) {
    case 1:
        return booleanValue(value);
    case 2:
        return boundedValue(value, UINT8_MAX, kNotU8);
    case 3:
        return boundedValue(value, UINT16_MAX, kNotU16);
    case 5:
        if (value.IsString()) {
            const std::string text = textOf(value);
            return WriteData(std::vector<uint8_t>(text.begin(), text.end()));
        }
        if (value.IsArray()) return listValue<int>(value, 1, 0, UINT8_MAX, kNotU8);
        return parseError(kNotStringOrArray);
    case 6:
        if (!value.IsArray()) return parseError(kNotArray);
        return listValue<int>(value, 2, 0, UINT16_MAX, kNotU16);
    case 7:
        if (!value.IsArray()) return parseError(kNotArray);
        return listValue<long long>(value, 4, kWordMinimum, kWordMaximum, kNotU32);
    default: // 4, and types the table does not know
        return wordValue(value);
    }
}

} // namespace HelixworkAsHttpV1
