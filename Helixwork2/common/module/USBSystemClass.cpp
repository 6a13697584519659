/*
 * Expands the USB-system table twice: once into definitions of the declared accessors, and once
 * into a constant AccessorInfo array in table order.
 */
#include "module/USBSystemClass.h"

namespace Corvanta::Helixwork {

#define HELIXWORK_X(kind, width, name, option)                                                               \
    HELIXWORK_ACCESSOR_DEF(USBSystemClass, kind, width, name, option)
HELIXWORK_USB_SYSTEM_CLASS_ACCESSORS(HELIXWORK_X)
#undef HELIXWORK_X

namespace {
constexpr AccessorInfo ACCESSORS[] = {
#define HELIXWORK_X(kind, width, name, option) HELIXWORK_ACCESSOR_INFO(kind, width, name, option)
    HELIXWORK_USB_SYSTEM_CLASS_ACCESSORS(HELIXWORK_X)
#undef HELIXWORK_X
};
} // namespace

// The array has static storage, so the returned span stays valid.
std::span<const AccessorInfo> USBSystemClass::accessors() {
    return ACCESSORS;
}

} // namespace Corvanta::Helixwork
