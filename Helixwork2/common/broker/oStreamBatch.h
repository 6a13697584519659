#pragma once
// Stream batching: the device link's reader thread hands every complete packet to the broker's filter.
// Stream samples are collected into one batch (address, length and data of each, back to back) instead
// of one message per sample, and the batch goes to the broker as one frame at every device heartbeat,
// or as soon as it passes 4065 bytes, so it never exceeds 4095 bytes.

#include "packet/oPacket.h"

#include <czmq.h>

#include <cstdint>

constexpr uint16_t oSTREAMBATCH_CAPACITY = 4096;
// A batch holding more than this is sent at once: one more packet (at most 30 bytes) would still fit.
constexpr uint16_t oSTREAMBATCH_SEND_ABOVE = 4065;

struct oStreamBatch {
    void* socket = nullptr; // the stream pair's filter end
    uint8_t buffer[oSTREAMBATCH_CAPACITY] = {};
    uint16_t fill = 0;
};

// The filter step for one packet: true when the packet was a stream sample (consumed into the batch),
// false for every other packet, which takes its usual way through the link. A batch that cannot be
// sent (the broker does not keep up) is dropped.
bool oStreamBatch_Filter(oStreamBatch* batch, const oPacket* packet);
