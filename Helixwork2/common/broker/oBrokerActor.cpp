#include "broker/oBrokerActor.h"

#include "broker/oBrokerSockets.h"
#include "support/oThread.h"

#include <czmq.h>

#include <mutex>
#include <new>
#include <string>

struct oBrokerActor {
    void* front = nullptr; // the starter's end: signals and the end message
    void* back = nullptr;  // the work's end
    std::mutex frontLock;  // a ZeroMQ socket is used by one thread at a time
    oBrokerActorFn work = nullptr;
    void* argument = nullptr;
    oThread* thread = nullptr;
};

namespace {

void* run(void* reference) {
    auto* actor = static_cast<oBrokerActor*>(reference);
    actor->work(actor->back, actor->argument);
    return nullptr;
}

void release(oBrokerActor* actor) {
    oBroker_CloseSocket(&actor->front);
    oBroker_CloseSocket(&actor->back);
    delete actor;
}

} // namespace

oBrokerActor* oBrokerActor_Start(oBrokerActorFn work, void* argument) {
    if (!work) return nullptr;
    auto* actor = new (std::nothrow) oBrokerActor;
    if (!actor) return nullptr;
    oBroker_PrepareCZMQ();
    const std::string endpoint = oBroker_UniqueEndpoint("actor");
    actor->front = oBroker_NewSocket(ZMQ_PAIR);
    actor->back = oBroker_NewSocket(ZMQ_PAIR);
    if (!actor->front || !actor->back || oBroker_Bind(actor->front, endpoint.c_str()) != 0 ||
        !oBroker_Connect(actor->back, endpoint.c_str())) {
        release(actor);
        return nullptr;
    }
    actor->work = work;
    actor->argument = argument;
    if (!(actor->thread = oThread_Create(run, actor))) {
        release(actor);
        return nullptr;
    }
    if (zsock_wait(actor->front) != 0) {
        // The work failed and has returned (or returns now: the pipe tells it to end).
        zstr_send(actor->front, "$TERM");
        oThread_Destroy(&actor->thread);
        release(actor);
        return nullptr;
    }
    return actor;
}

void oBrokerActor_Signal(oBrokerActor* actor, uint8_t status) {
    if (!actor) return;
    std::lock_guard lock(actor->frontLock);
    zsock_signal(actor->front, status);
}

void oBrokerActor_Stop(oBrokerActor** actor) {
    if (!actor || !*actor) return;
    {
        std::lock_guard lock((*actor)->frontLock);
        zstr_send((*actor)->front, "$TERM");
    }
    // The join lets this thread see everything the work did.
    oThread_Destroy(&(*actor)->thread);
    release(*actor);
    *actor = nullptr;
}
