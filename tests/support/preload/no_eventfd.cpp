// Preloaded into a program by tests: eventfd() fails as it does when the process is out of
// descriptors, for every caller.
#include <sys/eventfd.h>

#include <cerrno>

extern "C" int eventfd(unsigned int, int) {
  errno = EMFILE;
  return -1;
}
