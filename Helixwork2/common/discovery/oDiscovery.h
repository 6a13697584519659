#pragma once
// Finding the devices that can be reached: USB enumeration of the maker's devices, legacy UDP discovery
// of network modules, and discovery of device brokers (multicast on this computer, UDP beacons on a
// network interface). Every call is self-contained and runs on the caller's thread; nothing is reported
// as an error, a failure only means that nothing is found through it.

#include "discovery/oLinkSpec.h"

#include <cstddef>
#include <cstdint>

// Offered each specifier found. Sets *found when it takes the specifier (the discovery counts those)
// and returns false to end the discovery early. The specifier is valid only during the call.
typedef bool (*oDiscoveryCallback)(const linkSpec* spec, bool* found, void* reference);

// Enumerates devices of the given link type: USB, TCPIP (legacy network modules) or network clients of
// device brokers; any other type finds nothing. The interface (IPv4, network byte order) is used by
// broker discovery only. Returns how many specifiers the callback took.
uint8_t oDiscovery_EnumerateModules(linkType type, oDiscoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress);

// A new specifier of the first device found with that serial number, or null. Free it with
// oLinkSpec_Destroy.
linkSpec* oDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t interfaceAddress);

// A new specifier of the first device found with a non-zero serial number, or null.
linkSpec* oDiscovery_FindFirstModule(linkType type, uint32_t interfaceAddress);

// Discovers device brokers. An interface of 0 or 127.0.0.1 means this computer only: multicast
// discovery over loopback, taking only brokers that announce 127.0.0.1. Otherwise beacon discovery on
// the given interface, or multicast discovery when the computer has no IPv4 interface.
uint8_t oDiscovery_Enumerate_oEtherModules(oDiscoveryCallback callback, void* reference,
                                           uint32_t interfaceAddress);

// Stores up to maximum IPv4 addresses (network byte order) of this computer's network interfaces and
// returns their count. CZMQ's process-wide interface setting is cleared while the list is read and put
// back afterwards.
size_t oDiscovery_GetIPv4Interfaces(uint32_t* list, size_t maximum);

// Writes the dotted-decimal text of address (network byte order) into the zeroed buffer and returns its
// length; 0 when the buffer is null or smaller than 16 bytes.
size_t oDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);

// CZMQ's process-wide interface setting (zsys_interface) is changed for a while by beacon discovery,
// by oDiscovery_GetIPv4Interfaces and by a broker's beacon set-up and shutdown. Whoever changes or reads
// it holds this lock meanwhile, so that no two of them overlap. Not recursive: the discovery functions
// above take it themselves.
void oDiscovery_LockInterfaceSetting();
void oDiscovery_UnlockInterfaceSetting();

// While held, USB enumeration reuses one libusb context, whose device list follows the hot-plug events,
// instead of making a context (and reading every USB device of the computer) for each call: for a caller
// that enumerates again and again, such as a scan every second. Each hold needs its release; the context
// goes with the last release.
void oDiscovery_HoldUsbContext();
void oDiscovery_ReleaseUsbContext();

// Keeps CZMQ from installing its own SIGINT/SIGTERM handlers, so only the service's signal wait sees
// them, and sets CZMQ up once for all threads. Call before the first CZMQ call of the process; later
// calls do nothing. Every discovery entry point that uses CZMQ calls it first.
void oDiscovery_PrepareCZMQ();
