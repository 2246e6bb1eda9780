// Ports for servers that a test starts later (the console's, a worker's, a fake student's).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A port free on every one of the addresses, chosen below the kernel's range of ephemeral
// ports: a port from that range can be taken at any moment by an outgoing connection of a test
// running beside this one, and a server started on it later then fails with "address in use".
int unused_port(const std::vector<std::string>& ips = {"127.0.0.1"});

}  // namespace testsupport
