#pragma once
// One thread that answers multicast discovery for every local-only broker of the process. Each broker
// still holds a responder slot of its own (its request and answer ports, so requesters hear one answer
// per broker as before), but a rack of devices no longer costs a thread per device, and the thread
// sleeps until a request or a change comes instead of waking every tenth of a second per broker.
//
//     oResponderEntry* entry = oResponderThread_Add(answerOf, server);  // null: no free slot
//     ...
//     oResponderThread_Remove(&entry);  // answerOf is never called for it again

#include "discovery/oLinkSpec.h"

// Fills the specifier to announce; false while there is nothing to announce yet (the model is unknown).
// Runs on the responder thread.
using oResponderAnswerFn = bool (*)(void* reference, linkSpec* answer);

struct oResponderEntry;

// Takes a responder slot and answers every request on it through answerOf from now on. Null when no
// slot could be had or the thread cannot run.
oResponderEntry* oResponderThread_Add(oResponderAnswerFn answerOf, void* reference);
// Stops answering for the entry, closes its slot, frees it and nulls the pointer. When it returns, the
// entry's answerOf is not running and is never called again. The thread ends (and is joined) with its
// last entry.
void oResponderThread_Remove(oResponderEntry** entry);
