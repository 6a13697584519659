#pragma once
// The machinery behind the entity classes' accessors. Each entity class lists its accessors once, as an
// X-macro of rows X(kind, width, name, option), and this header turns every row into a member
// function and an entry of the class's accessor table.
//
// Kinds: Get (output pointer), Set (value), Call (nothing), GetSub and SetSub (the first argument is the
// subindex). Widths and the operations behind them:
//   U8      getUEI8 / setUEI8 with uint8_t
//   Flag8   as U8, but a set sends 1 for any non-zero argument
//   U32     getUEI32 / setUEI32 with uint32_t
//   S32     getUEI32 / setUEI32 with int32_t holding the same 32 bits
//   Bytes   getUEIBytes (buffer, capacity, received) / setUEIBytes (data, length)
//   U32List a byte array of 32-bit elements, 4 bytes each, least significant byte first; capacity and
//           count are in elements; a byte count that is no multiple of 4 gives oErrMemory
//   None    only for Call

#include "support/oErr.h"

#include <cstdint>
#include <span>

namespace Corvanta::Helixwork {

enum class AccessorKind : uint8_t { Get, Set, Call, GetSub, SetSub };
enum class AccessorWidth : uint8_t { None, U8, Flag8, U32, S32, Bytes, U32List };

// One row of an entity class's accessor table.
struct AccessorInfo {
    const char* name;
    uint8_t option;
    AccessorKind kind;
    AccessorWidth width;
};

} // namespace Corvanta::Helixwork

// Every accessor of a class, defined inline from its list, and the class's accessor table. Used once
// inside the body of an EntityClass subclass: HELIXWORK_ENTITY_ACCESSORS(HELIXWORK_PORT_CLASS_ACCESSORS).
#define HELIXWORK_ENTITY_ACCESSORS(LIST)                                                                     \
    LIST(HELIXWORK_ACCESSOR_MEMBER)                                                                          \
    /* Every accessor with its option, kind and width. */                                                    \
    static std::span<const ::Corvanta::Helixwork::AccessorInfo> accessors() {                                \
        static constexpr ::Corvanta::Helixwork::AccessorInfo table[] = {LIST(HELIXWORK_ACCESSOR_INFO)};      \
        return table;                                                                                        \
    }

// One accessor; every one forwards to one EntityClass operation.
#define HELIXWORK_ACCESSOR_MEMBER(kind, width, name, option) HELIXWORK_ACCESSOR_##kind##_##width(name, option)
#define HELIXWORK_ACCESSOR_Get_U8(name, option)                                                              \
    oErr name(uint8_t* value) {                                                                              \
        return getUEI8(option, value);                                                                       \
    }
#define HELIXWORK_ACCESSOR_Get_Flag8(name, option) HELIXWORK_ACCESSOR_Get_U8(name, option)
#define HELIXWORK_ACCESSOR_Get_U32(name, option)                                                             \
    oErr name(uint32_t* value) {                                                                             \
        return getUEI32(option, value);                                                                      \
    }
#define HELIXWORK_ACCESSOR_Get_S32(name, option)                                                             \
    oErr name(int32_t* value) {                                                                              \
        return getUEISigned32(option, value);                                                                \
    }
#define HELIXWORK_ACCESSOR_Get_Bytes(name, option)                                                           \
    oErr name(uint8_t* buffer, uint64_t capacity, uint64_t* received) {                                      \
        return getUEIBytes(option, buffer, capacity, received);                                              \
    }
#define HELIXWORK_ACCESSOR_Get_U32List(name, option)                                                         \
    oErr name(uint32_t* buffer, uint64_t capacity, uint64_t* count) {                                        \
        return getUEI32List(option, buffer, capacity, count);                                                \
    }
#define HELIXWORK_ACCESSOR_Set_U8(name, option)                                                              \
    oErr name(uint8_t value) {                                                                               \
        return setUEI8(option, value);                                                                       \
    }
#define HELIXWORK_ACCESSOR_Set_Flag8(name, option)                                                           \
    oErr name(uint8_t value) {                                                                               \
        return setUEI8(option, static_cast<uint8_t>(value != 0 ? 1 : 0));                                    \
    }
#define HELIXWORK_ACCESSOR_Set_U32(name, option)                                                             \
    oErr name(uint32_t value) {                                                                              \
        return setUEI32(option, value);                                                                      \
    }
#define HELIXWORK_ACCESSOR_Set_S32(name, option)                                                             \
    oErr name(int32_t value) {                                                                               \
        return setUEI32(option, static_cast<uint32_t>(value));                                               \
    }
#define HELIXWORK_ACCESSOR_Set_Bytes(name, option)                                                           \
    oErr name(const uint8_t* data, uint64_t length) {                                                        \
        return setUEIBytes(option, data, length);                                                            \
    }
#define HELIXWORK_ACCESSOR_Set_U32List(name, option)                                                         \
    oErr name(const uint32_t* values, uint64_t count) {                                                      \
        return setUEI32List(option, values, count);                                                          \
    }
#define HELIXWORK_ACCESSOR_Call_None(name, option)                                                           \
    oErr name() {                                                                                            \
        return callUEI(option);                                                                              \
    }
#define HELIXWORK_ACCESSOR_GetSub_U8(name, option)                                                           \
    oErr name(uint8_t subindex, uint8_t* value) {                                                            \
        return getUEI8(option, subindex, value);                                                             \
    }
#define HELIXWORK_ACCESSOR_SetSub_U8(name, option)                                                           \
    oErr name(uint8_t subindex, uint8_t value) {                                                             \
        return setUEI8(option, subindex, value);                                                             \
    }

// One entry of the accessor table.
#define HELIXWORK_ACCESSOR_INFO(kind, width, name, option)                                                   \
    ::Corvanta::Helixwork::AccessorInfo{#name, option, ::Corvanta::Helixwork::AccessorKind::kind,            \
                                        ::Corvanta::Helixwork::AccessorWidth::width},
