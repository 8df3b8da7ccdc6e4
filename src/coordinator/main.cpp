// coordinator/main.cpp: the vrek-coordinator process: the server, or one administration
// command against the database.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/cli.hpp"
#include "coordinator/server.hpp"
#include "coordinator/settings.hpp"
#include "coordinator/store.hpp"
#include "core/output.hpp"

namespace {

using namespace vrek::coordinator;

int exit_failed(const vrek::core::Error& error) {
  std::cerr << "vrek-coordinator: " << error.text() << "\n";
  return 1;
}

// Serves until SIGTERM or SIGINT; requests in flight are answered before the exit.
int serve(Store& store, const Environment& env) {
  auto settings = load_serve_settings(env);
  if (!settings) return exit_failed(settings.error());
  ServerOptions options;
  options.host = settings->listen.host;
  options.port = settings->listen.port;
  options.api_key = std::move(settings->api_key);
  options.max_body_bytes = settings->max_body_bytes;
  options.refresh_seconds = settings->refresh_seconds;
  options.claim_stale_seconds = settings->claim_stale_seconds;
  options.claim_expire_seconds = settings->claim_expire_seconds;
  auto server = Server::Bind(store, std::move(options));
  if (!server) return exit_failed(server.error());

  // The signals are taken by one waiting thread; every other thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  std::thread waiter([&signals, &server] {
    int signo = 0;
    sigwait(&signals, &signo);
    (*server)->stop();
  });

  const std::string& host = (*server)->options().host;
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  vrek::core::printf("🚀 vrek-coordinator listening on http://{}:{} (database {})\n", shown, (*server)->port(),
                     store.path().string());
  if (!is_loopback_address(host)) {
    vrek::core::print("🔑 listening beyond loopback: the page asks for the API key\n");
  }
  auto served = (*server)->serve();
  pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter when serving ended on its own
  waiter.join();
  server->reset();
  if (!served) return exit_failed(served.error());
  vrek::core::print("👋 vrek-coordinator stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  const Environment env = process_environment();
  std::optional<std::filesystem::path> db;
  if (args.size() >= 2 && args[0] == "--db") {
    db = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::cout << kUsage;
    return 0;
  }
  if (!db) {
    auto path = database_path(env);
    if (!path) return exit_failed(path.error());
    db = *path;
  }
  auto store = Store::Open(*db);
  if (!store) return exit_failed(store.error());
  if (args.empty() || (args.size() == 1 && args[0] == "serve")) return serve(**store, env);
  return run_admin_command(**store, args, std::cout, std::cerr);
}
