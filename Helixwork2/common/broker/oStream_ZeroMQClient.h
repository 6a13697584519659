#pragma once
// The client stream: a byte stream whose transport is a ZeroMQ DEALER connected to a broker server, so
// that a client link runs over it as a USB link runs over its USB stream. The link's writer thread
// writes whole packets (one frame each); its reader thread reads the frames from the server byte by
// byte, so a batch of stream samples reads as the samples one after another.
//
// Both threads use the server socket themselves, one at a time (no thread in between passes frames
// along): the reader sleeps on the socket's descriptor without holding it. ZeroMQ connects in the
// background: a server that is not there makes no creation fail, its packets are simply not answered.
//
// Every request carries a ticket of the client's own that its answer brings back (oBROKER_TICKET_SIZE),
// so an answer that comes after its requester gave up (oStream_ForgetClientAnswers) is dropped instead
// of passing for the answer to a later request.
//
// The client never reconnects: once the connection to its server ends, a read hands out what had
// arrived and then answers oErrConnection, so the link reports a stream error and a port that another
// broker takes later is never read as this one's. A write once the loss is known sends nothing.

#include "stream/oStream.h"
#include "support/oErr.h"

#include <cstdint>

// How long a read waits for a frame from the server before it answers oErrNotReady (oErrConnection
// once the connection to the server has ended).
constexpr int oZEROMQCLIENT_READ_WAIT_MS = 1000;

// Creates a client of the server at ip (IPv4, network byte order) and port. oErrParam for a null stream
// pointer; oErrMemory when the record or a socket cannot be made; oErrConnection when a bind or connect
// is refused; oErrResource when the wake descriptor or the stream object cannot be made. On failure
// everything made so far is released and *stream stays null.
oErr oStream_CreateClient(uint32_t ip, uint16_t port, oStream** stream);

// The link's user gave up waiting for an answer: answers to every request written so far are dropped
// when they arrive. An answer being read out at this moment has reached the link once this returns, so
// the caller can take it out of the link's queue. Nothing happens for a stream that is no client stream.
void oStream_ForgetClientAnswers(oStream* stream);
