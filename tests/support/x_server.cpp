#include "tests/support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zendri::test {
namespace {

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment, int keep_fd,
            int error_fd = -1) {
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
  if (error_fd >= 0) {
    ::dup2(error_fd, 1);
    ::dup2(error_fd, 2);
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

// What a file holds, cut to its last `limit` bytes.
std::string tail_of(int fd, size_t limit = 4096) {
  std::string text;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 2 * limit) text.erase(0, text.size() - limit);
  }
  if (text.size() > limit) text.erase(0, text.size() - limit);
  return text;
}

}  // namespace

bool x_server_available() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

XServer::XServer(const std::string& screen) {
  if (!x_server_available()) return;
  const char* stand_in = std::getenv("ZENDRI_TEST_XVFB");
  const std::string program = stand_in && *stand_in ? stand_in : "/usr/bin/Xvfb";
  // Xvfb picks a display no other server listens on (-displayfd: it walks up
  // from 0, saying so for each one in use) and writes its number once it
  // listens. A server that ends without one lost it, or a resource, to
  // another start: it is started again, a few times at most. The deadline
  // only bounds a server that hangs, so it allows for a busy two-core machine.
  for (int start = 0; start < 3 && display_.empty(); ++start) {
    char log_path[] = "/tmp/zendri-xvfb-XXXXXX";
    const int log = ::mkstemp(log_path);
    int fds[2];
    if (log < 0 || ::pipe(fds) != 0) {
      failure_ = "no pipe or log file for Xvfb";
      if (log >= 0) ::close(log);
      return;
    }
    ::unlink(log_path);
    const pid_t pid = spawn({program, "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"},
                            {}, fds[1], log);
    ::close(fds[1]);
    pollfd pfd{fds[0], POLLIN, 0};
    char buf[32] = {};
    const int ready = pid > 0 ? ::poll(&pfd, 1, 120000) : -1;
    if (ready > 0 && ::read(fds[0], buf, sizeof buf - 1) > 0) {
      display_ = ":" + std::to_string(std::atoi(buf));
      pid_ = pid;
    } else if (pid > 0) {
      ::kill(pid, SIGTERM);
      wait_exit(pid, 5);
      failure_ = std::string(ready == 0 ? "Xvfb wrote no display within 120 s" : "Xvfb ended without a display") +
                 " (start " + std::to_string(start + 1) + " of 3); it said:\n" + tail_of(log);
    }
    ::close(fds[0]);
    ::close(log);
    // A server that hangs is not waited for again.
    if (ready == 0) break;
  }
  if (!display_.empty()) failure_.clear();
  else std::fprintf(stderr, "%s\n", failure_.c_str());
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
