#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

// A test that sends multicast (a WS-Discovery probe) or needs a fixed port
// (3702) runs in a network namespace of its own, where loopback is the only
// interface: nothing it sends can reach a real network, and no other test
// holds its ports. Call first thing in main(): outside such a namespace it
// runs the test again inside one (unshare -rn, which needs no privileges
// where user namespaces are allowed; loopback up, multicast on, the
// multicast range routed over it) and never returns; inside, it returns.
inline void RunInOwnNetworkNamespace(int argc, char** argv)
{
    static const char* const kFlag = "ORLUMEN_OWN_NETNS";
    if (std::getenv(kFlag))
        return;
    ::setenv(kFlag, "1", 1);
    std::vector<char*> args{const_cast<char*>("unshare"),
                            const_cast<char*>("-rn"),
                            const_cast<char*>("sh"),
                            const_cast<char*>("-c"),
                            const_cast<char*>("ip link set lo up && ip link set lo multicast on && "
                                              "ip route add 239.0.0.0/8 dev lo src 127.0.0.1 && "
                                              "exec \"$@\""),
                            const_cast<char*>("sh")};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    std::perror("cannot run unshare -rn for a network namespace of the test's own");
    std::exit(1);
}
