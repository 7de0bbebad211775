// box [options] -- command ...: runs the command in private mount, IPC, network and UTS
// namespaces. First form: namespaces only.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  int i = 1;
  while (i < argc && std::strcmp(argv[i], "--") != 0) ++i;
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: box [options] -- command ...\n");
    return 2;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS) != 0) {
    std::perror("box: unshare");
    return 2;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("box: make / private");
    return 2;
  }
  execvp(argv[i + 1], argv + i + 1);
  std::perror("box: exec");
  return 127;
}
