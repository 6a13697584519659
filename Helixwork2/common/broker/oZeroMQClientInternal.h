#pragma once
// The client stream's record, for the stream's own source and its tests.

#include <czmq.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

constexpr uint16_t oZEROMQCLIENT_CHECK = 0x2C1E;

struct oZeroMQClient {
    uint16_t check = oZEROMQCLIENT_CHECK;
    // The DEALER connected to the server, used by the reader and the writer thread: a ZeroMQ socket is
    // not thread-safe, so every call on it (send, receive, ZMQ_EVENTS) is made under serverLock.
    void* server = nullptr;
    std::mutex serverLock;
    // The server socket's notification descriptor (ZMQ_FD), polled by the reader without the lock. It
    // signals a change, not a state: whoever calls on the socket may take a notification another waits
    // for, so the writer wakes the reader through wake when its send left an answer waiting.
    int serverFd = -1;
    int wake = -1; // an eventfd
    // Receives the server DEALER's disconnect events (the reader only). The DEALER never reconnects: a
    // port whose broker went away may be taken by another, and its answers would be read as this one's.
    void* monitor = nullptr;
    int monitorFd = -1;
    std::string endpoint; // the server's, as connected
    // Set by the reader under serverLock once the answers that came before the loss are in leftOver.
    std::atomic<bool> connectionLost{false};
    struct Answer {
        std::vector<uint8_t> content;
        uint32_t ticket;
    };
    std::deque<Answer> leftOver; // the reader only
    // The frame being read out (reader thread only), valid while holdingFrame.
    zmq_msg_t frame;
    bool frameOpen = false; // frame was initialised and must be closed
    bool holdingFrame = false;
    size_t position = 0;
    size_t size = 0;

    // Every request goes out with a ticket (counting from 1, never 0), and its answer comes back with it.
    std::atomic<uint32_t> lastTicket{0}; // written under serverLock
    // The requests whose answers may still come, oldest first, each with the user that put it: an
    // answer is read out only while its request is listed and not forgotten. Answers come in the order
    // of their requests, so one that comes drops every request listed before its own.
    struct Sent {
        uint32_t ticket;
        uint64_t user;
        bool forgotten;
    };
    std::mutex ticketLock; // guards sent and the reading fields
    std::deque<Sent> sent;
    // The frame being read out, from the moment it is taken until the reader asks for the next one (the
    // link has passed on what it held by then): its ticket (0 for none), the user of its request, and
    // whether that user forgot its answers since.
    uint32_t readingTicket = 0;
    uint64_t readingUser = 0;
    bool readingForgotten = false;
};
