#pragma once
// The machinery behind the entity classes' accessors. Each entity class lists its accessors once, as an
// X-macro of rows X(kind, width, name, option), and this header turns every row into a member
// declaration, a member definition and an entry of the class's accessor table.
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

// Declarations inside the class body.
#define HELIXWORK_ACCESSOR_DECL(kind, width, name, option) HELIXWORK_ACCESSOR_DECL_##kind##_##width(name)
#define HELIXWORK_ACCESSOR_DECL_Get_U8(name) oErr name(uint8_t* value);
#define HELIXWORK_ACCESSOR_DECL_Get_Flag8(name) oErr name(uint8_t* value);
#define HELIXWORK_ACCESSOR_DECL_Get_U32(name) oErr name(uint32_t* value);
#define HELIXWORK_ACCESSOR_DECL_Get_S32(name) oErr name(int32_t* value);
#define HELIXWORK_ACCESSOR_DECL_Get_Bytes(name)                                                              \
    oErr name(uint8_t* buffer, uint64_t capacity, uint64_t* received);
#define HELIXWORK_ACCESSOR_DECL_Get_U32List(name)                                                            \
    oErr name(uint32_t* buffer, uint64_t capacity, uint64_t* count);
#define HELIXWORK_ACCESSOR_DECL_Set_U8(name) oErr name(uint8_t value);
#define HELIXWORK_ACCESSOR_DECL_Set_Flag8(name) oErr name(uint8_t value);
#define HELIXWORK_ACCESSOR_DECL_Set_U32(name) oErr name(uint32_t value);
#define HELIXWORK_ACCESSOR_DECL_Set_S32(name) oErr name(int32_t value);
#define HELIXWORK_ACCESSOR_DECL_Set_Bytes(name) oErr name(const uint8_t* data, uint64_t length);
#define HELIXWORK_ACCESSOR_DECL_Set_U32List(name) oErr name(const uint32_t* values, uint64_t count);
#define HELIXWORK_ACCESSOR_DECL_Call_None(name) oErr name();
#define HELIXWORK_ACCESSOR_DECL_GetSub_U8(name) oErr name(uint8_t subindex, uint8_t* value);
#define HELIXWORK_ACCESSOR_DECL_SetSub_U8(name) oErr name(uint8_t subindex, uint8_t value);

// Definitions in the class's source file; every one forwards to one EntityClass operation.
#define HELIXWORK_ACCESSOR_DEF(cls, kind, width, name, option)                                               \
    HELIXWORK_ACCESSOR_DEF_##kind##_##width(cls, name, option)
#define HELIXWORK_ACCESSOR_DEF_Get_U8(cls, name, option)                                                     \
    oErr cls::name(uint8_t* value) {                                                                         \
        return getUEI8(option, value);                                                                       \
    }
#define HELIXWORK_ACCESSOR_DEF_Get_Flag8(cls, name, option) HELIXWORK_ACCESSOR_DEF_Get_U8(cls, name, option)
#define HELIXWORK_ACCESSOR_DEF_Get_U32(cls, name, option)                                                    \
    oErr cls::name(uint32_t* value) {                                                                        \
        return getUEI32(option, value);                                                                      \
    }
#define HELIXWORK_ACCESSOR_DEF_Get_S32(cls, name, option)                                                    \
    oErr cls::name(int32_t* value) {                                                                         \
        return getUEISigned32(option, value);                                                                \
    }
#define HELIXWORK_ACCESSOR_DEF_Get_Bytes(cls, name, option)                                                  \
    oErr cls::name(uint8_t* buffer, uint64_t capacity, uint64_t* received) {                                 \
        return getUEIBytes(option, buffer, capacity, received);                                              \
    }
#define HELIXWORK_ACCESSOR_DEF_Get_U32List(cls, name, option)                                                \
    oErr cls::name(uint32_t* buffer, uint64_t capacity, uint64_t* count) {                                   \
        return getUEI32List(option, buffer, capacity, count);                                                \
    }
#define HELIXWORK_ACCESSOR_DEF_Set_U8(cls, name, option)                                                     \
    oErr cls::name(uint8_t value) {                                                                          \
        return setUEI8(option, value);                                                                       \
    }
#define HELIXWORK_ACCESSOR_DEF_Set_Flag8(cls, name, option)                                                  \
    oErr cls::name(uint8_t value) {                                                                          \
        return setUEI8(option, static_cast<uint8_t>(value != 0 ? 1 : 0));                                    \
    }
#define HELIXWORK_ACCESSOR_DEF_Set_U32(cls, name, option)                                                    \
    oErr cls::name(uint32_t value) {                                                                         \
        return setUEI32(option, value);                                                                      \
    }
#define HELIXWORK_ACCESSOR_DEF_Set_S32(cls, name, option)                                                    \
    oErr cls::name(int32_t value) {                                                                          \
        return setUEI32(option, static_cast<uint32_t>(value));                                               \
    }
#define HELIXWORK_ACCESSOR_DEF_Set_Bytes(cls, name, option)                                                  \
    oErr cls::name(const uint8_t* data, uint64_t length) {                                                   \
        return setUEIBytes(option, data, length);                                                            \
    }
#define HELIXWORK_ACCESSOR_DEF_Set_U32List(cls, name, option)                                                \
    oErr cls::name(const uint32_t* values, uint64_t count) {                                                 \
        return setUEI32List(option, values, count);                                                          \
    }
#define HELIXWORK_ACCESSOR_DEF_Call_None(cls, name, option)                                                  \
    oErr cls::name() {                                                                                       \
        return callUEI(option);                                                                              \
    }
#define HELIXWORK_ACCESSOR_DEF_GetSub_U8(cls, name, option)                                                  \
    oErr cls::name(uint8_t subindex, uint8_t* value) {                                                       \
        return getUEI8(option, subindex, value);                                                             \
    }
#define HELIXWORK_ACCESSOR_DEF_SetSub_U8(cls, name, option)                                                  \
    oErr cls::name(uint8_t subindex, uint8_t value) {                                                        \
        return setUEI8(option, subindex, value);                                                             \
    }

// One entry of the accessor table.
#define HELIXWORK_ACCESSOR_INFO(kind, width, name, option)                                                   \
    ::Corvanta::Helixwork::AccessorInfo{#name, option, ::Corvanta::Helixwork::AccessorKind::kind,            \
                                        ::Corvanta::Helixwork::AccessorWidth::width},
