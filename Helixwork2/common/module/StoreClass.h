#pragma once
// Store entity: the index is the store number; slots are addressed by value or subindex.
// Every accessor is one UEI operation with a fixed option code, listed once in the table below and
// defined from it (EntityAccessors.h).

#include "module/EntityAccessors.h"
#include "module/EntityClass.h"

#include <cstdint>

// X(kind, width, name, option); see EntityAccessors.h.
#define HELIXWORK_STORE_CLASS_ACCESSORS(X)                                                                   \
    X(Set, U8, slotEnable, 1)                                                                                \
    X(Set, U8, slotDisable, 2)                                                                               \
    X(GetSub, U8, getSlotState, 3)                                                                           \
    X(GetSub, U8, getSlotLocked, 7)                                                                          \
    X(SetSub, U8, setSlotLocked, 7)

namespace Corvanta::Helixwork {

class StoreClass : public EntityClass {
public:
    static constexpr uint8_t CLASS_CODE = 77;

    StoreClass() = default;
    ~StoreClass() override = default;

    void init(Module* module, uint8_t index) { EntityClass::init(module, CLASS_CODE, index); }

    HELIXWORK_ENTITY_ACCESSORS(HELIXWORK_STORE_CLASS_ACCESSORS)

    // Whole-slot transfers (the link's store-slot protocol).
    oErr loadSlot(uint8_t slot, const uint8_t* data, uint16_t length);
    oErr unloadSlot(uint8_t slot, uint64_t capacity, uint8_t* buffer, uint64_t* read);
    oErr getSlotCapacity(uint8_t slot, uint64_t* capacity);
    oErr getSlotSize(uint8_t slot, uint64_t* size);
};

} // namespace Corvanta::Helixwork
