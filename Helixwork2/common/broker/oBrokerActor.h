#pragma once
// A thread of the broker that serves sockets of its own and takes orders through a pipe (an inproc
// PAIR): the broker's actor. Unlike CZMQ's actors, whose constructor ends the process when no
// descriptor is left for the pipe, a start that cannot make its pipe or its thread is an error.

#include <cstdint>

struct oBrokerActor;

// The actor's work, run on its own thread: pipe is its end of the pipe. It signals once
// (zsock_signal) as it is ready (0) or has failed (anything else; it then returns), and returns when a
// message on the pipe tells it to end (any message it has no use for) or the pipe fails.
using oBrokerActorFn = void (*)(void* pipe, void* argument);

// Starts the work and waits for its first signal. Null when the pipe or the thread cannot be made, or
// the work signalled failure (it has ended then).
oBrokerActor* oBrokerActor_Start(oBrokerActorFn work, void* argument);
// Sends a signal of that status (zsock_signal) to the work; any thread may.
void oBrokerActor_Signal(oBrokerActor* actor, uint8_t status);
// Tells the work to end, waits until its thread has ended, closes the pipe and frees the actor; nulls
// the pointer. Nothing for null.
void oBrokerActor_Stop(oBrokerActor** actor);
