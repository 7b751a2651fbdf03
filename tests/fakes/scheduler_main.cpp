// The fake scheduler as a program, for benchmarks and load scripts: it serves until SIGINT or
// SIGTERM and prints "port=<port> ident=<ident>" once it listens.
//
//   fake_scheduler -host 127.0.0.1 -accept feedtoken -login usertoken=schedtoken
#include "tests/fakes/scheduler.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  trov::fakes::FakeSchedulerOptions options;
  std::vector<std::string> accepted;
  std::vector<std::pair<std::string, std::string>> logins;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "-host") {
      options.host = value;
    } else if (flag == "-type") {
      options.type = value;
    } else if (flag == "-accept") {
      accepted.push_back(value);
    } else if (flag == "-login" && value.find('=') != std::string::npos) {
      logins.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    } else {
      std::fprintf(stderr, "usage: fake_scheduler [-host H] [-type A|B] [-accept TOKEN]... [-login USER=SCHED]...\n");
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "fake_scheduler: flag %s needs a value\n", argv[argc - 1]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's threads start

  trov::fakes::FakeScheduler scheduler(options);
  for (const auto& token : accepted) scheduler.acceptToken(token);
  for (const auto& [user, sched] : logins) scheduler.setLoginToken(user, sched);
  std::printf("port=%u ident=%s\n", scheduler.port(), scheduler.ident().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
