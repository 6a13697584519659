#pragma once
// Device packets built by hand for tests that need no link.

#include "packet/oPacket.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace classlinktest {

inline oPacket makePacket(uint8_t address, const std::vector<uint8_t>& data) {
    oPacket p{};
    p.check = oPACKET_CHECK;
    p.address = address;
    p.length = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), p.data);
    return p;
}

inline std::vector<uint8_t> dataOf(const oPacket& p) {
    return {p.data, p.data + p.length};
}

} // namespace classlinktest
