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

// Blocks the stop signals, finds the database through a leading --db or the environment, opens it,
// then either serves or passes the remaining arguments to an administration command. Serving binds
// the port first, then starts a thread that waits for a signal and stops the server, while the
// accept loop runs on the main thread. Errors from settings, opening, binding and serving are
// printed in one form and give exit code 1.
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

  const Environment env = process_environment();
  // --db PATH (or --db=PATH) and --help may stand anywhere on the line.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> db;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--db") {
      if (i + 1 >= argc) {
        std::cerr << "vrek-coordinator: --db needs a path\n" << kUsage;
        return kExitUsage;
      }
      db = argv[++i];
    } else if (a.starts_with("--db=")) {
      db = a.substr(5);
    } else if (a == "--help" || a == "-h" || (args.empty() && a == "help")) {
      help = true;
    } else {
      args.push_back(a);
    }
  }
  if (help) {
    std::cout << usage_of(args.empty() ? std::string_view() : std::string_view(args[0]));
    return 0;
  }
  if (!db) {
    auto path = database_path(env);
    if (!path) return exit_failed(path.error());
    db = *path;
  }
  // A command that only reads makes no database: a mistyped path is an error, not an empty list.
  if (reads_only(args) && !std::filesystem::exists(*db)) {
    std::cerr << "vrek-coordinator: no database at " << db->string()
              << " (a mistyped --db or VREK_COORDINATOR_DB? repo add or serve creates one)\n";
    return 1;
  }
  auto store = Store::Open(*db);
  if (!store) return exit_failed(store.error());
  if (args.empty() || (args.size() == 1 && args[0] == "serve")) return serve(**store, env);
  return run_admin_command(**store, args, std::cout, std::cerr);
}
