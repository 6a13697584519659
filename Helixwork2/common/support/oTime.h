#pragma once
// The link library's millisecond clock and sleeps.

#include <cstdint>

// Milliseconds of the monotonic clock, counted from an arbitrary start (usually the boot). Every
// time-out and deadline of the library is measured on it, so setting the wall clock can neither stretch
// nor cut a wait. It is not a date: use oTime_GetWallClockMS for timestamps. 0 when the clock cannot be
// read.
uint64_t oTime_GetMSTicks();

// Milliseconds of the wall clock since the Unix epoch, for timestamps only. 0 when it cannot be read.
uint64_t oTime_GetWallClockMS();

// Sleeps for the given number of milliseconds (0 returns at once). Signals do not cut the sleep short.
void oTime_MSSleep(uint32_t milliseconds);
