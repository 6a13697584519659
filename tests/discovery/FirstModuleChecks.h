#pragma once
// Checks every kind of discovery shares, with at least one module of serial number other than 0 to find.

#include "discovery/oDiscovery.h"

#include <gtest/gtest.h>

// The first-module search skips a module with serial number 0, and enumeration stops at the first module
// the callback reports found. Call it inside ASSERT_NO_FATAL_FAILURE.
inline void expectFirstModuleAndEnumerationThatStopsEarly(linkType type) {
    linkSpec* first = oDiscovery_FindFirstModule(type, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->serialNumber, 0u);
    oLinkSpec_Destroy(&first);

    int offered = 0;
    auto takeOneThenStop = [](const linkSpec*, bool* found, void* reference) {
        ++*static_cast<int*>(reference);
        *found = true;
        return false;
    };
    EXPECT_EQ(oDiscovery_EnumerateModules(type, takeOneThenStop, &offered, 0), 1);
    EXPECT_EQ(offered, 1);
}
