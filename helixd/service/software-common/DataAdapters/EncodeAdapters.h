#pragma once
// Writing records as JSON. A record becomes encodable by being adapted to Boost.Fusion
// (BOOST_FUSION_ADAPT_STRUCT, or BOOST_FUSION_ADAPT_TPL_STRUCT for a template): its member names are the
// keys and its declaration order is their order. Every member needs an encodable kind: bool, integer,
// floating point, enumeration with a name table (EnumShim), container, adapted record, boost::optional,
// boost::variant, std::array<char, N>, std::map<std::string, T>, text, path, boost::blank or a RapidJSON
// value. An empty optional member, or a variant member holding boost::blank as its first alternative, is
// left out of its record.
//
// jsonable builds a value in the caller's pool; record keys, map keys and character arrays are referenced,
// not copied, so the source must outlive the value. AsJsonifiedString gives pretty-printed text with
// four-space indentation and no final line feed.
//
// Every text is written as valid UTF-8: texts often hold bytes from devices, and one ill-formed byte would
// make the whole reply unreadable. Each ill-formed part of a text is written as U+FFFD.
//
// The desktop application compiles this header too: it must not depend on the link library.

#include "software-common/DataAdapters/Utf8Text.h"
#include "software-common/Utilities/CorvEnums.h"

#include <boost/blank.hpp>
#include <boost/fusion/include/at.hpp>
#include <boost/fusion/include/sequence_facade.hpp>
#include <boost/fusion/include/size.hpp>
#include <boost/fusion/include/struct.hpp>
#include <boost/fusion/include/tag_of.hpp>
#include <boost/mpl/for_each.hpp>
#include <boost/mpl/range_c.hpp>
#include <boost/optional.hpp>
#include <boost/variant.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace Corvanta::DataAdapters {

using JsonAllocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
using JsonValue = rapidjson::GenericValue<rapidjson::UTF8<char>, JsonAllocator>;

// ---- traits ----

template <class T, class = void> struct has_const_iterator_type_member : std::false_type {};
template <class T>
struct has_const_iterator_type_member<T, std::void_t<typename T::const_iterator>> : std::true_type {};
template <class T>
inline constexpr bool has_const_iterator_type_member_v = has_const_iterator_type_member<T>::value;

template <class T>
inline constexpr bool is_adapted_struct_v =
    std::is_same_v<typename boost::fusion::traits::tag_of<T>::type, boost::fusion::struct_tag>;

// Structs defined with BOOST_FUSION_DEFINE_STRUCT_INLINE are Fusion sequence facades; Boost 1.74 gives them
// no member names, so they are recognised only to be refused with a clear message.
template <class T>
inline constexpr bool is_inlined_struct_v =
    std::is_same_v<typename boost::fusion::traits::tag_of<T>::type, boost::fusion::sequence_facade_tag>;

namespace detail {
template <class T>
inline constexpr bool is_container_v = has_const_iterator_type_member_v<T> && !std::is_same_v<bool, T>;
template <class T, bool = is_container_v<T>> struct is_char_container : std::false_type {};
template <class T> struct is_char_container<T, true> : std::is_same<char, typename T::value_type> {};
} // namespace detail

// ---- the overload set (all declared before any is defined, so they find each other) ----

template <class T, std::enable_if_t<std::is_same_v<bool, T>, int> = 0>
JsonValue jsonable(T const& x, JsonAllocator&);

template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<bool, T>, int> = 0>
JsonValue jsonable(T const& x, JsonAllocator&);

template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
JsonValue jsonable(T const& x, JsonAllocator&);

template <class E, std::enable_if_t<Utilities::HasEnumShim_v<E>, int> = 0>
JsonValue jsonable(E const& e, JsonAllocator& pool);

template <class C, std::enable_if_t<
                       has_const_iterator_type_member_v<C> && !detail::is_char_container<C>::value, int> = 0>
JsonValue jsonable(C const& c, JsonAllocator& pool);

template <class S, std::enable_if_t<is_adapted_struct_v<S> || is_inlined_struct_v<S>, int> = 0>
JsonValue jsonable(S const& s, JsonAllocator& pool);

template <class T> JsonValue jsonable(boost::optional<T> const& opt, JsonAllocator& pool);
template <class... Ts> JsonValue jsonable(boost::variant<Ts...> const& v, JsonAllocator& pool);
template <std::size_t N> JsonValue jsonable(std::array<char, N> const& a, JsonAllocator& pool);
template <class T> JsonValue jsonable(std::map<std::string, T> const& m, JsonAllocator& pool);
template <class T> JsonValue jsonable(std::reference_wrapper<T> const& ref, JsonAllocator& pool);

inline JsonValue jsonable(JsonValue const& v, JsonAllocator& pool);
inline JsonValue jsonable(char const* s, JsonAllocator& pool);
inline JsonValue jsonable(std::string const& s, JsonAllocator& pool);
inline JsonValue jsonable(std::filesystem::path const& p, JsonAllocator& pool);
inline JsonValue jsonable(boost::blank, JsonAllocator& pool);

// Members of these kinds are left out of their record when empty; every other member is always written.
template <class T> bool is_empty(boost::optional<T> const& opt) {
    return !opt;
}
template <class... Ts> bool is_empty(boost::variant<boost::blank, Ts...> const& v) {
    return v.which() == 0;
}

namespace detail {
// A text copied into the pool, made valid UTF-8 when it is not.
inline JsonValue copiedText(std::string_view text, JsonAllocator& pool) {
    if (isValidUtf8(text)) return JsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), pool);
    const std::string valid = asValidUtf8(text);
    return JsonValue(valid.data(), static_cast<rapidjson::SizeType>(valid.size()), pool);
}
// A text referenced where it is valid UTF-8 (the source must outlive the value), else a valid copy.
inline JsonValue referencedText(std::string_view text, JsonAllocator& pool) {
    if (!isValidUtf8(text)) return copiedText(text, pool);
    return JsonValue(rapidjson::StringRef(text.data(), static_cast<rapidjson::SizeType>(text.size())));
}
// Every string and key of a value, made valid UTF-8 where it is not.
inline void makeTextsValid(JsonValue& value, JsonAllocator& pool) {
    if (value.IsString()) {
        const std::string_view text(value.GetString(), value.GetStringLength());
        if (!isValidUtf8(text)) value = copiedText(text, pool);
    } else if (value.IsArray()) {
        for (auto& element : value.GetArray())
            makeTextsValid(element, pool);
    } else if (value.IsObject()) {
        for (auto& member : value.GetObject()) {
            makeTextsValid(member.name, pool);
            makeTextsValid(member.value, pool);
        }
    }
}
} // namespace detail

// ---- definitions ----

template <class T, std::enable_if_t<std::is_same_v<bool, T>, int>>
JsonValue jsonable(T const& x, JsonAllocator&) {
    return JsonValue(static_cast<bool>(x));
}

// By width and signedness, not by the exact type (uint64_t is unsigned long here, not unsigned long long).
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<bool, T>, int>>
JsonValue jsonable(T const& x, JsonAllocator&) {
    JsonValue v;
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) <= sizeof(int32_t))
            v.SetInt(static_cast<int32_t>(x));
        else
            v.SetInt64(static_cast<int64_t>(x));
    } else {
        if constexpr (sizeof(T) < sizeof(uint32_t))
            v.SetInt(static_cast<int32_t>(x));
        else if constexpr (sizeof(T) == sizeof(uint32_t))
            v.SetUint(static_cast<uint32_t>(x));
        else
            v.SetUint64(static_cast<uint64_t>(x));
    }
    return v;
}

// The writer refuses NaN and infinity and would cut the text short there; they are written as null.
template <class T, std::enable_if_t<std::is_floating_point_v<T>, int>>
JsonValue jsonable(T const& x, JsonAllocator&) {
    JsonValue v;
    if (std::isfinite(static_cast<double>(x))) v.SetDouble(static_cast<double>(x));
    return v;
}

template <class E, std::enable_if_t<Utilities::HasEnumShim_v<E>, int>>
JsonValue jsonable(E const& e, JsonAllocator& pool) {
    auto name = Utilities::EnumShim<E>::convert[e];
    if (!name) return JsonValue();
    return JsonValue(name->data(), static_cast<rapidjson::SizeType>(name->size()), pool);
}

template <class C,
          std::enable_if_t<has_const_iterator_type_member_v<C> && !detail::is_char_container<C>::value, int>>
JsonValue jsonable(C const& c, JsonAllocator& pool) {
    JsonValue array(rapidjson::kArrayType);
    array.Reserve(static_cast<rapidjson::SizeType>(std::size(c)), pool);
    for (auto const& item : c)
        array.PushBack(jsonable(item, pool), pool);
    return array;
}

namespace detail {
// Qualified on purpose: argument-dependent lookup would find std::filesystem::is_empty for a path member,
// which asks the file system.
template <class T> bool memberIsEmpty(T const& member) {
    if constexpr (requires { DataAdapters::is_empty(member); })
        return DataAdapters::is_empty(member);
    else
        return false;
}
} // namespace detail

template <class S, std::enable_if_t<is_adapted_struct_v<S> || is_inlined_struct_v<S>, int>>
JsonValue jsonable(S const& s, JsonAllocator& pool) {
    static_assert(
        !is_inlined_struct_v<S>,
        "structs defined inline with Fusion carry no member names: adapt with BOOST_FUSION_ADAPT_STRUCT");
    JsonValue object(rapidjson::kObjectType);
    constexpr int memberCount = boost::fusion::result_of::size<S>::type::value;
    boost::mpl::for_each<boost::mpl::range_c<int, 0, memberCount>>([&](auto index) {
        constexpr int I = decltype(index)::value;
        auto const& member = boost::fusion::at_c<I>(s);
        if (detail::memberIsEmpty(member)) return;
        const char* key = boost::fusion::extension::struct_member_name<S, I>::call();
        object.AddMember(JsonValue(rapidjson::StringRef(key)), jsonable(member, pool), pool);
    });
    return object;
}

template <class T> JsonValue jsonable(boost::optional<T> const& opt, JsonAllocator& pool) {
    if (!opt) return JsonValue();
    return jsonable(*opt, pool);
}

template <class... Ts> JsonValue jsonable(boost::variant<Ts...> const& v, JsonAllocator& pool) {
    return boost::apply_visitor([&pool](auto const& alternative) { return jsonable(alternative, pool); }, v);
}

template <std::size_t N> JsonValue jsonable(std::array<char, N> const& a, JsonAllocator& pool) {
    return detail::referencedText(std::string_view(a.data(), ::strnlen(a.data(), N)), pool);
}

template <class T> JsonValue jsonable(std::map<std::string, T> const& m, JsonAllocator& pool) {
    JsonValue object(rapidjson::kObjectType);
    for (auto const& [key, value] : m)
        object.AddMember(detail::referencedText(key, pool), jsonable(value, pool), pool);
    return object;
}

template <class T> JsonValue jsonable(std::reference_wrapper<T> const& ref, JsonAllocator& pool) {
    return jsonable(ref.get(), pool);
}

inline JsonValue jsonable(JsonValue const& v, JsonAllocator& pool) {
    JsonValue copy;
    copy.CopyFrom(v, pool);
    detail::makeTextsValid(copy, pool);
    return copy;
}

inline JsonValue jsonable(char const* s, JsonAllocator& pool) {
    if (!s) return JsonValue();
    return detail::copiedText(s, pool);
}

inline JsonValue jsonable(std::string const& s, JsonAllocator& pool) {
    return detail::copiedText(s, pool);
}

inline JsonValue jsonable(std::filesystem::path const& p, JsonAllocator& pool) {
    return jsonable(p.string(), pool);
}

inline JsonValue jsonable(boost::blank, JsonAllocator&) {
    return JsonValue();
}

template <class T> std::string AsJsonifiedString(T const& x) {
    JsonAllocator pool(0x10000);
    rapidjson::GenericStringBuffer<rapidjson::UTF8<char>, rapidjson::CrtAllocator> buffer(nullptr, 256);
    rapidjson::PrettyWriter<decltype(buffer), rapidjson::UTF8<char>, rapidjson::UTF8<char>,
                            rapidjson::CrtAllocator, 0>
        writer(buffer, nullptr, 32);
    JsonValue v = jsonable(x, pool);
    v.Accept(writer);
    return std::string(buffer.GetString());
}

} // namespace Corvanta::DataAdapters
