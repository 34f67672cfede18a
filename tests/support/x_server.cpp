#include "tests/support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zendri::test {
namespace {

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment, int keep_fd) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Gone with the test program, however it ends: a test that crashes (Qt
  // ends the process when its X server goes) leaves no server behind holding
  // ctest's output open.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  for (const std::string& e : environment) ::putenv(::strdup(e.c_str()));
  if (keep_fd >= 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int wait_exit(pid_t pid, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool x_server_available() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

XServer::XServer(const std::string& screen) {
  int fds[2];
  if (!x_server_available() || ::pipe(fds) != 0) return;
  pid_ = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"}, {},
               fds[1]);
  ::close(fds[1]);
  pollfd pfd{fds[0], POLLIN, 0};
  char buf[32] = {};
  // Xvfb writes its display number once it listens, or exits and closes the
  // pipe; the deadline only bounds a server that hangs, so it allows for a
  // busy two-core machine.
  if (::poll(&pfd, 1, 120000) > 0 && ::read(fds[0], buf, sizeof buf - 1) > 0) display_ = ":" + std::to_string(std::atoi(buf));
  ::close(fds[0]);
}

XServer::~XServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_exit(pid_, 5);
}

int run_test_child(const std::string& test, const std::string& display, const std::vector<std::string>& environment,
                   double seconds) {
  std::vector<std::string> env = environment;
  env.push_back("DISPLAY=" + display);
  const pid_t child =
      spawn({"/proc/self/exe", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"}, env, -1);
  return child > 0 ? wait_exit(child, seconds) : -1;
}

}  // namespace zendri::test
