#pragma once
// Broker packets built from a byte list.

#include "broker/oBrokerPacket.h"

#include <cstdint>
#include <vector>

inline oPacket packet(uint8_t address, std::vector<uint8_t> data) {
    return oBroker_MakePacket(address, static_cast<uint8_t>(data.size()), data.data());
}
