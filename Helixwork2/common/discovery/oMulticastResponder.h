#pragma once
// The answering side of multicast discovery, for a device broker on this computer. The broker opens a
// responder once, then calls oMulticastResponder_Serve in its loop with its current specifier (null
// while it does not know its device's model yet), checking its own pipe between calls; Serve returns
// as soon as a request is answered, so answers never wait for the broker's other work.
//
//     oMulticastResponder* responder = oMulticastResponder_Open();
//     while (!stopRequested)
//         oMulticastResponder_Serve(responder, modelKnown ? &spec : nullptr, 100);
//     oMulticastResponder_Close(&responder);

#include "discovery/oLinkSpec.h"

#include <cstddef>

struct oMulticastResponder;

// Takes the first free request port 9850 + k on the loopback interface (receiver bound to the group
// address) and a sender towards 9950 + k. Null when no slot can be had.
oMulticastResponder* oMulticastResponder_Open();

// The slot k the responder holds.
unsigned oMulticastResponder_Slot(const oMulticastResponder* responder);

// The descriptor on which requests arrive, for a caller that waits for several responders at once
// (then Serve or AwaitRequest with a time-out of 0 takes the request); -1 for null.
int oMulticastResponder_Descriptor(const oMulticastResponder* responder);

// Waits up to timeoutMs for one datagram and reports whether it was a discovery request. Foreign or
// malformed datagrams are read and dropped.
bool oMulticastResponder_AwaitRequest(oMulticastResponder* responder, int timeoutMs);

// Sends bytes to the requesters' answer port: the count sent, or a negative value on failure.
long oMulticastResponder_Answer(oMulticastResponder* responder, const void* bytes, size_t length);

// Waits up to timeoutMs for a request and, when one comes and answer is not null, answers it at once
// with the 128-byte specifier. True when an answer was sent.
bool oMulticastResponder_Serve(oMulticastResponder* responder, const linkSpec* answer, int timeoutMs);

// Closes both sockets, frees the responder and nulls the caller's pointer. Null is ignored.
void oMulticastResponder_Close(oMulticastResponder** responder);
