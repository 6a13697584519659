/*
 * Moves the process into a new network namespace, then runs ip commands through the shell to set
 * up its links. If either step fails, it prints a message and exits with status 1.
 */
#include "fuzz_network/FuzzNetwork.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace FuzzNetwork {

void enterPrivateNetwork(bool withVethPair) {
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET): this fuzz target runs in a private network namespace");
        std::exit(1);
    }
    // A new namespace's loopback device starts down, so it is brought up first.
    std::string commands = "ip link set lo up";
    if (withVethPair)
        commands += std::string(" && ip link add hxf0 type veth peer name hxf1 && ip addr add ") + kAddressA +
                    "/24 dev hxf0 && ip addr add " + kAddressB +
                    "/24 dev hxf1 && ip link set hxf0 up && ip link set hxf1 up";
    if (std::system(commands.c_str()) != 0) {
        std::fprintf(stderr, "cannot set up the private network: %s\n", commands.c_str());
        std::exit(1);
    }
}

} // namespace FuzzNetwork
