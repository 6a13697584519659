// The client stream when the process runs out of file descriptors at some step of its creation: the
// creation fails with an error and releases what it made; nothing ends the process.

#include "BrokerTestSockets.h"
#include "broker/oStream_ZeroMQClient.h"
#include "descriptor_limit/DescriptorShortage.h"
#include "process_stats/ProcessStats.h"
#include "test_wait/Eventually.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using namespace brokertest;

namespace {

TEST(ClientStreamShortage, EachStepThatFindsNoDescriptorIsAnError) {
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    ASSERT_NE(router, nullptr);
    const int port = zsock_bind(router, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    // From no descriptor to spare up to enough for the whole creation: the steps run short one by one
    // (the wake descriptor, the server socket, the monitor's sockets, ...). Descriptors still open above
    // the lowest free one use up some of the spare: a ZeroMQ socket's descriptor is closed later, on
    // ZeroMQ's own thread, so each step waits until those of the step before are gone. Otherwise, on a
    // loaded machine, they pile up and eat every spare the steps add.
    const size_t open = helix::procstats::openDescriptors(getpid());
    bool created = false;
    for (unsigned spare = 0; spare <= 64 && !created; ++spare) {
        SCOPED_TRACE("descriptors to spare: " + std::to_string(spare));
        oStream* stream = nullptr;
        oErr result = oErrNone;
        {
            helix::testlimits::DescriptorShortage shortage(spare);
            result = oStream_CreateClient(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port), &stream);
        }
        if (spare == 0) {
            EXPECT_NE(result, oErrNone);
        }
        created = result == oErrNone;
        EXPECT_EQ(created, stream != nullptr) << result;
        if (stream) oStream_Destroy(&stream);
        ASSERT_TRUE(helix::testwait::eventually(
            [&] { return helix::procstats::openDescriptors(getpid()) <= open; }))
            << helix::procstats::openDescriptors(getpid()) << " descriptors open, " << open << " before";
    }
    EXPECT_TRUE(created) << "with enough descriptors the stream is made";

    // The failures released what they had made: a stream is made as before.
    oStream* stream = nullptr;
    EXPECT_EQ(oStream_CreateClient(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port), &stream), oErrNone);
    oStream_Destroy(&stream);
    zsock_destroy(&router);
}

} // namespace
