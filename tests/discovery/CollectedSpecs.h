/*
 * Collects every specifier that discovery offers: collect copies each one into the Collected
 * passed as the reference, marks it found and asks for more, and withSerial counts the copies
 * holding one serial number.
 */
#pragma once
// A discovery callback that collects every specifier offered, taking them all.

#include "discovery/oLinkSpec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

struct Collected {
    std::vector<linkSpec> specs;
    size_t withSerial(uint32_t serialNumber) const {
        return static_cast<size_t>(std::count_if(
            specs.begin(), specs.end(), [&](const linkSpec& s) { return s.serialNumber == serialNumber; }));
    }
};

inline bool collect(const linkSpec* spec, bool* found, void* reference) {
    static_cast<Collected*>(reference)->specs.push_back(*spec);
    *found = true;
    return true;
}
