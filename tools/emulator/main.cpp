// ulvane-emulator: a local platform for trying deployment files, the demo, end-to-end tests and
// benchmarks. Prints "listening on URL" on standard output once it accepts connections, logs one
// line per request on standard error, and stops cleanly on SIGINT or SIGTERM: no new connection
// is accepted, the requests in flight finish (within the server's grace), the connections clients
// keep alive are closed, and the state is written.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <pthread.h>

#include "tools/emulator/command_line.hpp"
#include "tools/emulator/emulator.hpp"
#include "tools/emulator/server.hpp"

namespace {

using namespace ulvane::emulator;

// Wakes the emulator's injected delays once a stop is asked for, so that requests in flight
// finish at once, with their effect, instead of after their whole delay.
class Wakeable {
 public:
  void Sleep(Millis d) {
    std::unique_lock lock(mu_);
    woken_.wait_for(lock, d, [this] { return stopped_; });
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    woken_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable woken_;
  bool stopped_ = false;
};

bool writeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int run(int argc, char** argv) {
  auto settings = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!settings) {
    std::cerr << "ulvane-emulator: " << settings.error().Message() << "\n";
    return 2;
  }
  if (settings->helpShown) {
    std::cout << settings->helpText;
    return 0;
  }

  // Signals are taken by one thread only, through sigwait; every other thread has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  Wakeable delays;
  Emulator emulator(settings->emulator, WallClock::now, [&delays](Millis d) { delays.Sleep(d); });
  if (!settings->stateFile.empty()) {
    std::ifstream in(settings->stateFile, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (auto loaded = emulator.LoadState(text.str()); !loaded) {
        std::cerr << "ulvane-emulator: --state " << settings->stateFile << ": " << loaded.error().Message()
                  << "\n";
        return 1;
      }
    }
  }

  std::mutex logMu;
  ServerOptions serverOptions = settings->server;
  if (!settings->quiet) {
    serverOptions.log = [&logMu](const std::string& line) {
      std::lock_guard lock(logMu);
      std::cerr << line << '\n';
    };
  }
  Server server(emulator, serverOptions);
  if (auto bound = server.Bind(); !bound) {
    std::cerr << "ulvane-emulator: " << bound.error().Message() << "\n";
    return 1;
  }

  std::thread signalWaiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    delays.Stop();
    server.Stop();
  });
  std::cout << "listening on " << server.BaseURL() << std::endl;
  server.Run();
  // Run normally ends through Stop after a signal; should it end on its own, the waiting thread
  // is released the same way.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();

  if (!settings->stateFile.empty() && !writeFile(settings->stateFile, emulator.StateJSON() + "\n")) {
    std::cerr << "ulvane-emulator: --state " << settings->stateFile << ": cannot write the file\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
