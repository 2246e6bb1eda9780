#include "support/cleanup_on_death.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace testsupport {

CleanupOnDeath::CleanupOnDeath(const std::string& command, const std::vector<std::string>& args) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair failed");
  // The word "done" comes only from the destructor; an end of input without it means that
  // this process is gone.
  // The shell that waits is started in the background by one that ends at once: it is no child
  // of this process (tests count their children). The socket comes as descriptor 3, since a
  // background list reads /dev/null in place of the standard input.
  const std::string script = "(IFS= read -r word; [ \"$word\" = done ] && exit 0; " + command + ") <&3 3<&- &";
  std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: Ctrl+C on the terminal or a kill of the test's group leaves it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = ::posix_spawn(&pid_, av[0], &fa, &attr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    throw std::runtime_error("cannot start the clean-up shell");
  }
  fd_ = sv[0];
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

CleanupOnDeath::~CleanupOnDeath() {
  (void)!::send(fd_, "done\n", 5, MSG_NOSIGNAL);
  ::close(fd_);
}

}  // namespace testsupport
