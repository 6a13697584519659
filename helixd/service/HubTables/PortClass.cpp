/*
 * Each adapter fills one local out-value from a port entity and converts it. A speed bitmap
 * becomes a single PORT_SPEED, and microunit integers become Voltage and Amperes records that keep
 * the raw count beside the scaled value. Numeric codes become PortDataRole, and a byte becomes a
 * bool.
 */
#include "HubTables/PortClass.h"

#include "HubTables/EntityName.h"

using Corvanta::Helixwork::PortClass;

PORT_SPEED highestSpeedFromSpeedBitmap(uint8_t bitmap) {
    PORT_SPEED speed = PORT_SPEED_UNKNOWN;
    // The tests run from the lowest speed bit up, so the last set bit wins: 0x43 (bits 6, 1 and 0)
    // gives FULL, and 0x40 alone gives HIGH.
    if (bitmap & 0x40) {
        speed = PORT_SPEED_HIGH;
        if (bitmap & 0x01) speed = PORT_SPEED_LOW;
        if (bitmap & 0x02) speed = PORT_SPEED_FULL;
        if (bitmap & 0x04) speed = PORT_SPEED_HIGH;
    }
    // This test follows the bit 6 block, so bit 7 overrides it: 0xC4 gives SUPER and 0x90 gives
    // SUPER_PLUS. A bitmap with neither bit 6 nor bit 7 set stays UNKNOWN.
    if (bitmap & 0x80) {
        speed = PORT_SPEED_SUPER;
        if (bitmap & 0x08) speed = PORT_SPEED_SUPER;
        if (bitmap & 0x10) speed = PORT_SPEED_SUPER_PLUS;
    }
    return speed;
}

Voltage voltageFromMicrovolts(int32_t raw) {
    // Example: raw 5000000 gives 5.0 volts, and the raw integer is stored beside it unrounded.
    return Voltage{static_cast<double>(raw) / 1000000.0, "volts", raw};
}

Amperes amperesFromMicroamperes(int32_t raw) {
    return Amperes{static_cast<double>(raw) / 1000000.0, "amperes", raw};
}

boost::variant<oErr, PORT_SPEED> getHighestCurrentDataSpeedOf(PortClass& port) {
    uint8_t bitmap = 0;
    if (const oErr e = port.getDataSpeed(&bitmap); e != oErrNone) return e;
    return highestSpeedFromSpeedBitmap(bitmap);
}

boost::variant<oErr, boost::optional<std::string>> getCustomNameOf(PortClass& port) {
    return HubTablesDetail::customNameOfEntity(port);
}

boost::variant<oErr, PortDataRole> getPortDatalRoleOf(PortClass& port) {
    uint8_t role = 0;
    if (const oErr e = port.getDataRole(&role); e != oErrNone) return e;
    // The byte is cast with no range check, so any code the hub reports passes through as a
    // PortDataRole value.
    return static_cast<PortDataRole>(role);
}

boost::variant<oErr, bool> getEnabledOf(PortClass& port) {
    uint8_t enabled = 0;
    if (const oErr e = port.getEnabled(&enabled); e != oErrNone) return e;
    // Any non-zero byte counts as enabled, not only 1.
    return enabled != 0;
}

boost::variant<oErr, Voltage> getVbusVoltageOf(PortClass& port) {
    int32_t raw = 0;
    if (const oErr e = port.getVbusVoltage(&raw); e != oErrNone) return e;
    return voltageFromMicrovolts(raw);
}

boost::variant<oErr, Amperes> getVbusCurrentOf(PortClass& port) {
    int32_t raw = 0;
    if (const oErr e = port.getVbusCurrent(&raw); e != oErrNone) return e;
    return amperesFromMicroamperes(raw);
}
