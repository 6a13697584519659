#pragma once
// Reading Fusion-adapted records from RapidJSON values: JsonCodec<T>::decode gives the record or the first
// failure, in declaration order, as a path from "[root]" and a message. It never throws.
//
//     auto result = JsonCodec<ConfigStore_t>::decode(document);
//     if (auto error = getErrorFromContext(result))
//         logger->error("Error at {}: {}", error->getNodePath(), error->getError());
//
// Every key of a record is required; keys that name no member are ignored. Supported kinds: adapted
// records, sequence containers, maps from text, enumerations with an EnumShim name table (by name), bool,
// std::string, std::filesystem::path and unsigned integers (JSON numbers that are unsigned 32-bit integers).

#include "software-common/DataAdapters/Utf8Text.h"
#include "software-common/JsonCommon/JsonTypeNames.h"
#include "software-common/Utilities/CorvEnums.h"

#include <boost/fusion/include/at.hpp>
#include <boost/fusion/include/size.hpp>
#include <boost/fusion/include/struct.hpp>
#include <boost/fusion/include/tag_of.hpp>
#include <boost/mpl/for_each.hpp>
#include <boost/mpl/range_c.hpp>
#include <boost/optional.hpp>
#include <boost/variant.hpp>
#include <fmt/format.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Corvanta::DataAdapters {

using JsonDecodeValue =
    rapidjson::GenericValue<rapidjson::UTF8<char>, rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>>;

// One decode failure: the path of the value that failed, below the value handed to the decoder, and what
// was wrong with it.
class ErrorContext_t {
public:
    explicit ErrorContext_t(std::string error);
    ErrorContext_t(std::string_view key, std::string error);
    ErrorContext_t(std::string_view key, const ErrorContext_t& inner);

    // "[root]" followed by one "[key]" or "[index]" step per level, e.g. [root][logging][sinks][0][level].
    std::string getNodePath() const;
    const std::string& getError() const { return _error; }

private:
    std::string _nodePath;
    std::string _error;
};

template <class T> using DecodeResult = boost::variant<T, ErrorContext_t>;

template <class T> boost::optional<ErrorContext_t> getErrorFromContext(const DecodeResult<T>& result) {
    if (const auto* error = boost::get<ErrorContext_t>(&result)) return *error;
    return boost::none;
}

template <class T> boost::optional<T> getResultFromContext(const DecodeResult<T>& result) {
    if (const auto* value = boost::get<T>(&result)) return *value;
    return boost::none;
}

// ---- traits choosing the codec ----

template <class T>
inline constexpr bool is_fusion_struct_v =
    std::is_same_v<typename boost::fusion::traits::tag_of<T>::type, boost::fusion::struct_tag>;

template <class T>
concept GrowableSequence = requires {
    typename T::value_type;
    typename T::const_iterator;
}
&&requires(T& c, typename T::value_type&& v) {
    c.push_back(std::move(v));
};

template <class T>
inline constexpr bool is_container_and_not_string_v =
    GrowableSequence<T> && !std::is_same_v<T, std::string> && !std::is_same_v<T, std::filesystem::path>;

template <class T> inline constexpr bool is_enum_v = Utilities::HasEnumShim_v<T>;

template <class T>
inline constexpr bool is_unsigned_integer_v =
    std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

std::string typeMessage(const JsonDecodeValue& v, std::string_view expected);

// ---- codecs ----

template <class T, class Enable = void> struct JsonCodec {
    static_assert(sizeof(T) == 0, "no JSON decoder for this type");
};

// Unsigned members of every width accept only JSON numbers that are unsigned 32-bit integers.
template <class T> DecodeResult<T> decodeHelperUint(const JsonDecodeValue& v) {
    static_assert(is_unsigned_integer_v<T>);
    if (!v.IsUint()) return ErrorContext_t(typeMessage(v, "Unsigned Integer"));
    const uint32_t number = v.GetUint();
    const T converted = static_cast<T>(number);
    if (static_cast<uint32_t>(converted) != number)
        return ErrorContext_t(fmt::format("Integer value {} is outside range [{}, {}]", number,
                                          uint64_t{std::numeric_limits<T>::min()},
                                          uint64_t{std::numeric_limits<T>::max()}));
    return converted;
}

template <class T> struct JsonCodec<T, std::enable_if_t<is_unsigned_integer_v<T>>> {
    static DecodeResult<T> decode(const JsonDecodeValue& v) { return decodeHelperUint<T>(v); }
};

template <> struct JsonCodec<bool> {
    static DecodeResult<bool> decode(const JsonDecodeValue& v) {
        if (!v.IsBool()) return ErrorContext_t(typeMessage(v, "Boolean"));
        return v.GetBool();
    }
};

// Text and paths end at the first NUL of the JSON string.
template <> struct JsonCodec<std::string> {
    static DecodeResult<std::string> decode(const JsonDecodeValue& v) {
        if (!v.IsString())
            return ErrorContext_t(fmt::format("Item type {} is not a string", jsonTypeName(v.GetType())));
        return std::string(v.GetString());
    }
};

template <> struct JsonCodec<std::filesystem::path> {
    static DecodeResult<std::filesystem::path> decode(const JsonDecodeValue& v) {
        if (!v.IsString())
            return ErrorContext_t(
                fmt::format("Item type {} cannot be converted to a file path", jsonTypeName(v.GetType())));
        return std::filesystem::path(std::string(v.GetString()));
    }
};

template <class E> struct JsonCodec<E, std::enable_if_t<is_enum_v<E>>> {
    static DecodeResult<E> decode(const JsonDecodeValue& v) {
        if (!v.IsString()) return ErrorContext_t(typeMessage(v, "String"));
        std::string_view text(v.GetString(), v.GetStringLength());
        if (auto value = Utilities::EnumShim<E>::convert[text]) return *value;
        return ErrorContext_t(fmt::format("Invalid enumeration value: \"{}\"", text));
    }
};

template <class C>
struct JsonCodec<C, std::enable_if_t<is_container_and_not_string_v<C> && !is_fusion_struct_v<C>>> {
    static DecodeResult<C> decode(const JsonDecodeValue& v) {
        if (!v.IsArray()) return ErrorContext_t(typeMessage(v, "Array"));
        C container;
        rapidjson::SizeType index = 0;
        for (const auto& element : v.GetArray()) {
            auto item = JsonCodec<typename C::value_type>::decode(element);
            if (auto* error = boost::get<ErrorContext_t>(&item))
                return ErrorContext_t(std::to_string(index), *error);
            container.push_back(std::move(boost::get<typename C::value_type>(item)));
            ++index;
        }
        return container;
    }
};

// Members in document order; a name seen before is an error even when its value is also bad.
template <class E> struct JsonCodec<std::map<std::string, E>> {
    static DecodeResult<std::map<std::string, E>> decode(const JsonDecodeValue& v) {
        if (!v.IsObject()) return ErrorContext_t(typeMessage(v, "Object"));
        std::map<std::string, E> map;
        for (const auto& member : v.GetObject()) {
            std::string key(member.name.GetString(), member.name.GetStringLength());
            auto item = JsonCodec<E>::decode(member.value);
            if (map.count(key)) return ErrorContext_t(key, fmt::format("Duplicate map key \"{}\"", key));
            if (auto* error = boost::get<ErrorContext_t>(&item)) return ErrorContext_t(key, *error);
            map.emplace(std::move(key), std::move(boost::get<E>(item)));
        }
        return map;
    }
};

// Members in declaration order; the first failure wins and the partly filled record is dropped.
template <class S> struct JsonCodec<S, std::enable_if_t<is_fusion_struct_v<S>>> {
    static DecodeResult<S> decode(const JsonDecodeValue& v) {
        if (!v.IsObject()) return ErrorContext_t(typeMessage(v, "Object"));
        S record{};
        boost::optional<ErrorContext_t> error;
        constexpr int memberCount = boost::fusion::result_of::size<S>::type::value;
        boost::mpl::for_each<boost::mpl::range_c<int, 0, memberCount>>([&](auto index) {
            constexpr int I = decltype(index)::value;
            if (error) return;
            const char* key = boost::fusion::extension::struct_member_name<S, I>::call();
            auto found = v.FindMember(key);
            if (found == v.MemberEnd()) {
                error = ErrorContext_t(key, std::string("Missing mandatory object key"));
                return;
            }
            auto& member = boost::fusion::at_c<I>(record);
            using Member = std::remove_reference_t<decltype(member)>;
            auto item = JsonCodec<Member>::decode(found->value);
            if (auto* inner = boost::get<ErrorContext_t>(&item))
                error = ErrorContext_t(key, *inner);
            else
                member = std::move(boost::get<Member>(item));
        });
        if (error) return *error;
        return record;
    }
};

// True when every text in value (strings and member names, at any depth) is well-formed UTF-8. Checking
// the encoding while parsing is not enough: the parser turns the escape of a lone surrogate into bytes
// that are not. The encoder writes each ill-formed part as U+FFFD, so such a text would not come back as
// it went. Without recursion, for documents of any depth.
template <class Encoding, class Allocator>
bool textsAreWellFormedUtf8(const rapidjson::GenericValue<Encoding, Allocator>& value) {
    using Value = rapidjson::GenericValue<Encoding, Allocator>;
    const auto wellFormed = [](const Value& text) {
        return isValidUtf8(std::string_view(text.GetString(), text.GetStringLength()));
    };
    std::vector<const Value*> pending{&value};
    while (!pending.empty()) {
        const Value& next = *pending.back();
        pending.pop_back();
        if (next.IsString() && !wellFormed(next)) return false;
        if (next.IsArray()) {
            for (const auto& element : next.GetArray())
                pending.push_back(&element);
        } else if (next.IsObject()) {
            for (const auto& member : next.GetObject()) {
                if (!wellFormed(member.name)) return false;
                pending.push_back(&member.value);
            }
        }
    }
    return true;
}

} // namespace Corvanta::DataAdapters
