#pragma once
// The client stream: a byte stream whose transport is a ZeroMQ DEALER connected to a broker server, so
// that a client link runs over it as a USB link runs over its USB stream. The link's writer thread
// writes whole packets (one frame each); its reader thread reads the frames from the server byte by
// byte, so a batch of stream samples reads as the samples one after another.
//
// Both threads use the server socket themselves, one at a time (no thread in between passes frames
// along). A read never waits: the stream's wait lets the reader sleep on the socket's descriptors
// without holding it, and ends at once when the link's wake descriptor speaks (a stop, a sync request).
// ZeroMQ connects in the background: creation does not wait for the server.
//
// Every request carries a ticket of the client's own that its answer brings back (oBROKER_TICKET_SIZE),
// and the link user it went for (oBROKER_USER_SIZE), which the client also keeps per ticket: the broker
// gathers the chunks of each user's byte-array writes apart. When a user gives up waiting
// (oStream_ForgetClientAnswers), the answers to its requests are dropped as they come instead of
// passing for answers to later requests, the broker is told to send those still waiting there to
// nobody, and other users' answers are read out as before. A client that closes gives up all of its
// requests.
//
// The client never reconnects: once the connection to its server ends, or cannot be made at all (no
// broker listens), a read hands out what had arrived and then answers oErrConnection, so the link
// reports a stream error and a port that another broker takes later is never read as this one's. A
// write once the loss is known sends nothing.

#include "stream/oStream.h"
#include "support/oErr.h"

#include <cstdint>

// Creates a client of the server at ip (IPv4, network byte order) and port. oErrParam for a null stream
// pointer; oErrMemory when the record or a socket cannot be made; oErrConnection when a bind or connect
// is refused; oErrResource when the wake descriptor or the stream object cannot be made. On failure
// everything made so far is released and *stream stays null.
oErr oStream_CreateClient(uint32_t ip, uint16_t port, oStream** stream);

// A user of the link gave up waiting for an answer: answers to every request written for that user
// (oStream::writeUser) so far are dropped when they arrive, and the broker drops those requests that
// still wait there. An answer of that user's being read out right now is reported as given up by the
// stream's answerFor, so the reader drops it too. Nothing happens for a stream that is no client stream.
// The caller keeps the stream from being destroyed meanwhile.
void oStream_ForgetClientAnswers(oStream* stream, uint64_t user);
