#pragma once
// A UEI read of one value type on an entity: the code and, when it is oErrNone, the value. With a
// subindex the request carries it after the specifier byte (a call sends it as its only value byte).

#include "module/EntityClass.h"
#include "support/oErr.h"

#include <boost/blank.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

// Consecutive values in host byte order; bytes left over after the last whole value are dropped.
template <class T> std::vector<T> vectorFromPackedBuffer(const uint8_t* buffer, size_t length) {
    std::vector<T> values(length / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), buffer, values.size() * sizeof(T));
    return values;
}

// Byte values are read into one buffer of this size; a reply that fills it is refused as an overrun, so
// the longest value accepted is one byte shorter. The link itself takes at most 128 packets (3072 bytes)
// and refuses a longer reply with oErrOverrun before the buffer is full.
constexpr size_t kUeiBytesBufferSize = 4096;

template <class T> struct UeiAutoValue { using type = boost::variant<boost::blank, T>; };
template <> struct UeiAutoValue<void> { using type = boost::variant<boost::blank>; };

template <class T> struct IsUeiVector : std::false_type {};
template <class E> struct IsUeiVector<std::vector<E>> : std::true_type {};

template <class T>
std::tuple<oErr, typename UeiAutoValue<T>::type>
GetUeiAuto(Corvanta::Helixwork::EntityClass& entity, uint8_t option,
           std::optional<uint8_t> subindex = std::nullopt) {
    using Result = typename UeiAutoValue<T>::type;
    if constexpr (std::is_void_v<T>) {
        if (!subindex) return {entity.callUEI(option), Result()};
        Corvanta::Helixwork::uei none;
        return {entity.setUEI(option, *subindex, &none), Result()};
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint8_t>) {
        uint8_t value = 0;
        const oErr e = subindex ? entity.getUEI8(option, *subindex, &value) : entity.getUEI8(option, &value);
        if (e != oErrNone) return {e, Result()};
        if constexpr (std::is_same_v<T, bool>)
            return {e, Result(value != 0)};
        else
            return {e, Result(value)};
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        uint16_t value = 0;
        const oErr e =
            subindex ? entity.getUEI16(option, *subindex, &value) : entity.getUEI16(option, &value);
        if (e != oErrNone) return {e, Result()};
        return {e, Result(value)};
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        uint32_t value = 0;
        const oErr e =
            subindex ? entity.getUEI32(option, *subindex, &value) : entity.getUEI32(option, &value);
        if (e != oErrNone) return {e, Result()};
        return {e, Result(value)};
    } else {
        static_assert(IsUeiVector<T>::value, "GetUeiAuto reads void, bool, 8, 16, 32-bit values or lists");
        using Element = typename T::value_type;
        // A byte-array request carries no subindex: asking without it would read another value.
        if (subindex) return {oErrParam, Result()};
        std::vector<uint8_t> buffer(kUeiBytesBufferSize, 0);
        uint64_t received = 0;
        const oErr e = entity.getUEIBytes(option, buffer.data(), buffer.size(), &received);
        if (e != oErrNone) return {e, Result()};
        const size_t length = static_cast<size_t>(std::min<uint64_t>(received, buffer.size()));
        if (length == buffer.size()) return {oErrOverrun, Result()};
        return {oErrNone, Result(vectorFromPackedBuffer<Element>(buffer.data(), length))};
    }
}
