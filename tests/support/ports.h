// Ports for servers that a test starts later (the console's, a worker's, a fake student's).
#pragma once

namespace testsupport {

// A port that the kernel chose (bind to port 0) on every address at once, and that stays
// bound until the test program ends: no other test's server or outgoing connection can take
// it meanwhile. The holding socket never listens and allows address reuse, so a server of this
// test that binds the port with SO_REUSEADDR (every server here does) takes it; connections
// to it are refused until one listens.
int held_port();

}  // namespace testsupport
