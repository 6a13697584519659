#pragma once
// The link engine: one open byte stream to a device with a reader thread (the in-pipe) that cuts the
// incoming bytes into packets, a writer thread (the out-pipe) that sends queued packets, an incoming and
// an outgoing packet FIFO between these threads and the link's users, the sync procedure that aligns
// the byte stream to packet boundaries, and the answer to the device's heartbeat.
//
// Links live in a process-wide registry and are named by a link id (never 0 for a live link, never
// reused). Several users of one device share a link through a use count: every successful create
// counts one use, every oLink_Destroy releases one, and the last release closes the link.
//
// Lookups by identifier consider the kind of link: a USB serial number never finds a TCP or client link
// whose address happens to have the same number.

#include "link/oLinkBroker.h"
#include "packet/oPacket.h"
#include "packet/oPacketFifo.h"
#include "stream/oStream.h"
#include "support/oErr.h"

#include <cstdint>

// Kinds of link, as kept in the registry (the same numbers as linkType).
enum oLinkKind : uint32_t {
    oLinkKindStream = 0, // a stream made by the caller (oLink_Create)
    oLinkKindUSB = 1,
    oLinkKindTCPIP = 2,
    oLinkKindSerial = 3,
    oLinkKindClient = 4,
};

// Link status values.
enum oLinkStatus : uint32_t {
    oLinkStatusStopped = 0,
    oLinkStatusStarting = 1,
    oLinkStatusRunning = 2, // running and in sync
    oLinkStatusStopping = 3,
    oLinkStatusSyncing = 4,
    oLinkStatusNoStream = 5,      // also the answer for an unknown id
    oLinkStatusStreamError = 6,   // a read failed (the device went away, the connection closed)
    oLinkStatusDeliveryError = 8, // a complete packet could not be queued
};

// A user packet filter runs on the in-pipe thread for every complete incoming packet; true consumes the
// packet. It must be quick, and must not install filters or stop or destroy the link.
using oLinkUserFilter = bool (*)(const oPacket* packet, void* reference);

// Largest packet log (bytes).
constexpr int32_t oLINK_PACKETLOG_MAX = 0x4000000;
// Size of a packet log whose size was never set.
constexpr uint32_t oLINK_PACKETLOG_DEFAULT = 65536;

// --- creation: each returns the new or shared link id, or 0 on failure ------------------------------

// USB link to the device with that serial number, synchronised and routed. An existing USB link for the
// serial number is shared, unless a broker server serves it (then 0: reach it through a client link).
uint32_t oLink_CreateUSB(uint32_t serialNumber);
// TCP link to a legacy network module; address in network byte order.
uint32_t oLink_CreateTCPIP(uint32_t address, uint32_t port);
// Serial link (8 data bits, no parity, 1 stop bit) named by the caller's identifier. The baud rate must
// be one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400.
uint32_t oLink_CreateSerial(uint32_t identifier, const char* devicePath, uint32_t baudRate);
// With reference 0 a new client link to the broker at address:port (address in network byte order);
// with a non-zero reference, one more use of the link with that id.
uint32_t oLink_CreateClient(uint32_t address, uint32_t port, uint32_t reference);
// Opens the USB link of the device, serves it with a broker server and returns a client link through the
// server. port and interface (IPv4, network byte order; 0 for the loopback default) are required and
// receive the server's port and interface. Needs the broker (oLink_SetBrokerOps); 0 without it.
uint32_t oLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interface, bool localOnly);
// A link over a stream made by the caller; the link owns the stream from then on, also on failure.
uint32_t oLink_Create(oStream* stream);

// --- lifetime --------------------------------------------------------------------------------------

// (Re)fills the link record of a registry entry: status 0 with a stream, 5 without, new FIFOs, an empty
// parser packet, no packet log, no user filter (a record filled before keeps its parser packet and
// mutexes). The id, or 0 when it names no entry.
uint32_t oLink_Init(uint32_t id, oStream* stream);
// Starts the pipe threads and waits (about 2 s) until both run; then routes the device to this link.
// oErrParam for an unknown id, oErrResource when a thread cannot start, oErrIndexRange when the threads
// do not come up. A running link gives oErrNone at once.
oErr oLink_Start(uint32_t id);
// Aligns the byte stream to packet boundaries (pings until the device answers twice in a row), then
// discards the pings' surplus answers. oErrNotReady when the device does not answer within about 2 s.
oErr oLink_Sync(uint32_t id);
// Queues the route-on or route-off packet. oErrNotFound for an unknown id, oErrCancel once a stop has
// begun.
oErr oLink_ForceRoute(uint32_t id, bool on);
// Routes off and stops both threads; waits for the in-pipe's current read to return. From its start on,
// and until the link starts again, puts are refused (oErrCancel). Starts, stops, syncs and resets of one
// link take turns. oErrParam for an unknown id; oErrUnknown when a thread cannot be joined.
oErr oLink_Stop(uint32_t id);
// Releases one use; the last use stops the link and frees everything, the broker server and the USB link
// behind a server's first client link included. The caller's id is set to 0. oErrParam for an unknown id.
oErr oLink_Destroy(uint32_t* id);
// Stops the link and reopens its stream (up to 20 tries, 100 ms apart), then starts it again with new
// FIFOs; the packet log is gone, the user filter stays. USB, TCP and client links only: any other link
// gives oErrParam and stays as it was. Other holders of the id may go on using it meanwhile (puts,
// waits, forgets, a packet log read or write, a filter install, a reset of their own, which waits for
// this one): they find no log, a refused put or nothing to wait for, never freed memory.
oErr oLink_Reset(uint32_t id);

// --- use -------------------------------------------------------------------------------------------

// The link's status (oLinkStatus); oLinkStatusNoStream for an unknown id.
uint32_t oLink_GetStatus(uint32_t id);
// Queues a copy of the packet for sending, as the calling user's (oLink_ForgetAnswers). oErrParam for an
// unknown id, oErrCancel once a stop has begun.
oErr oLink_PutPacket(uint32_t id, const oPacket* packet);
// The FIFO operations on the incoming FIFO; null or 0 for an unknown id. Returned packets are the
// caller's (oPacket_Destroy).
oPacket* oLink_GetPacket(uint32_t id);
oPacket* oLink_AwaitPacket(uint32_t id, uint32_t timeoutMs);
oPacket* oLink_GetFirst(uint32_t id, oPacketFifoFilter filter, void* reference);
uint32_t oLink_DrainPackets(uint32_t id, oPacketFifoFilter filter, void* reference);
// The first incoming packet the filter accepts within the timeout, while the link runs in sync; null at
// once for a link that is not in status 2, and as soon as it leaves status 2 while waiting.
oPacket* oLink_AwaitFirst(uint32_t id, oPacketFifoFilter filter, void* reference, uint32_t timeoutMs);
// The user of a client link gave up waiting for an answer: answers to every request that this user put
// on the link so far never reach the incoming FIFO from now on, however late they come (decided by the
// request each answers, not by time), those already there are taken off, and those requests that still
// wait to be sent, or wait at the broker, never reach the device. Returns without waiting for the
// link's threads. A user is a thread: it puts its requests and waits for their answers itself, so other
// users sharing the link (from their own threads) lose nothing. Nothing happens for other kinds of link.
// oErrParam for an unknown id.
oErr oLink_ForgetAnswers(uint32_t id);
// The status of the device link that a server's client link (oLink_CreateServer) reaches through the
// broker, so that a device that went away shows although the broker still answers; any other link's
// own status. oLinkStatusNoStream for an unknown id.
uint32_t oLink_GetDeviceStatus(uint32_t id);
// Installs (or with a null filter removes) the user packet filter. oErrParam for an unknown id.
oErr oLink_InstallUserPacketFilter(uint32_t id, oLinkUserFilter filter, void* reference);

// Registry details for the broker server, which queues on the device link and reads its replies
// directly. 0 for an unknown id.
uint32_t oLink_GetIdentifier(uint32_t id);
uint64_t oLink_GetInFifo(uint32_t id);
uint64_t oLink_GetOutFifo(uint32_t id);

// --- packet log: records sent (tag 1) and received (tag 2) packets in their wire form ---------------

// oErrParam for an unknown id or a size above 64 MiB; oErrBusy once the log exists; negative sizes
// are stored as 0 (the default size).
oErr oLink_PacketDebug_SetLogSize(uint32_t id, int32_t size);
// Makes the log; oErrResource when it cannot be made.
oErr oLink_PacketDebug_Enable(uint32_t id);
// oErrNotReady without a log; the log stays and goes on recording.
oErr oLink_PacketDebug_Disable(uint32_t id);
// The oldest record (oPacketLog_Get); oErrNotReady without a log.
oErr oLink_PacketDebug_Read(uint32_t id, uint8_t* tag, uint32_t* length, uint8_t* buffer);
// Adds a record of the caller's own; oErrNotReady without a log.
oErr oLink_PacketDebug_Write(uint32_t id, uint8_t tag, uint32_t length, const uint8_t* bytes);
