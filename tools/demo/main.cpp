// tools/demo/main.cpp: vrek-demo-services, the demo cluster's stand-ins for GitHub and
// Ollama (`serve`), and the relay that brings a real Ollama into the demo's namespaces
// (`relay`).
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_output.hpp"
#include "github_standin.hpp"
#include "ollama_standin.hpp"
#include "relay.hpp"

namespace vrek::demo {
namespace {

constexpr const char* kUsage =
    "usage: vrek-demo-services serve --listen HOST --token-file FILE [--github-port N] [--ollama-port N]\n"
    "                                [--no-ollama] [--lag-ms N] [--escalate-at N] [--delay-ms N]\n"
    "       vrek-demo-services serve --listen HOST --no-github [--ollama-port N] [--escalate-at N] "
    "[--delay-ms N]\n"
    "       vrek-demo-services relay LISTEN TARGET    (tcp:HOST:PORT or unix:PATH each)\n";

// Prints the help to stderr and returns 2 for the caller to pass on as the exit status, which
// keeps a bad command line apart from a failure at run time (1).
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Returns the file's content without surrounding whitespace, so the newline an editor or `echo`
// leaves does not become part of the token: " abc\n" gives b = 1, e = 3 and so "abc". A file that
// cannot be opened reads as empty and comes back as "", just like a blank one; serve() refuses
// both.
std::string read_token(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  auto b = t.find_first_not_of(" \t\r\n");
  auto e = t.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : t.substr(b, e - b + 1);
}

// Blocks SIGINT and SIGTERM in every thread and waits for one of them.
void wait_for_stop_signal() {
  // Must hold the same signals as block_stop_signals(): sigwait() can only collect a signal that
  // is already blocked, otherwise its default action ends the process before the servers are
  // stopped.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signo = 0;
  sigwait(&set, &signo);
}

void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int serve(const std::vector<std::string>& args) {
  std::string host, token_file;
  int github_port = 8081, ollama_port = 11434;
  bool ollama = true, github_on = true;
  long lag_ms = 0, escalate_at = 3, delay_ms = 400;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    try {
      if (a == "--listen" && has_value) {
        host = args[++i];
      } else if (a == "--token-file" && has_value) {
        token_file = args[++i];
      } else if (a == "--github-port" && has_value) {
        github_port = std::stoi(args[++i]);
      } else if (a == "--ollama-port" && has_value) {
        ollama_port = std::stoi(args[++i]);
      } else if (a == "--lag-ms" && has_value) {
        lag_ms = std::stol(args[++i]);
      } else if (a == "--escalate-at" && has_value) {
        escalate_at = std::stol(args[++i]);
      } else if (a == "--delay-ms" && has_value) {
        delay_ms = std::stol(args[++i]);
      } else if (a == "--no-ollama") {
        ollama = false;
      } else if (a == "--no-github") {
        github_on = false;
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (host.empty() || (github_on && token_file.empty()) || (!github_on && !ollama) || lag_ms < 0 ||
      escalate_at < 1 || delay_ms < 0)
    return usage();
  std::string token;
  if (github_on) {
    token = read_token(token_file);
    if (token.empty()) {
      std::fprintf(stderr, "vrek-demo-services: no token in %s\n", token_file.c_str());
      return 1;
    }
  }

  block_stop_signals();
  GitHubStandIn github(seed_repositories(std::chrono::system_clock::now()), token,
                       std::chrono::milliseconds(lag_ms));
  httplib::Server github_server;
  if (github_on) github.install(github_server);
  httplib::Server ollama_server;
  if (ollama) {
    install_ollama(ollama_server, OllamaOptions{.model = "phi3",
                                                .escalate_at = static_cast<std::size_t>(escalate_at),
                                                .delay = std::chrono::milliseconds(delay_ms)});
  }
  if ((github_on && !github_server.bind_to_port(host, github_port)) ||
      (ollama && !ollama_server.bind_to_port(host, ollama_port))) {
    std::fprintf(stderr, "vrek-demo-services: cannot listen on %s\n", host.c_str());
    return 1;
  }
  std::thread g([&] {
    if (github_on) github_server.listen_after_bind();
  });
  std::thread o([&] {
    if (ollama) ollama_server.listen_after_bind();
  });
  if (github_on) {
    line("🐙 GitHub stand-in on http://" + host + ":" + std::to_string(github_port) +
         "/ (acme/widgets, acme/gadgets)");
  }
  if (ollama)
    line("🦙 Ollama stand-in on http://" + host + ":" + std::to_string(ollama_port) + " (model phi3)");
  wait_for_stop_signal();
  github_server.stop();
  ollama_server.stop();
  g.join();
  o.join();
  return 0;
}

int relay(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage();
  auto listen = parse_endpoint(args[0]);
  auto target = parse_endpoint(args[1]);
  if (!listen || !target) return usage();
  // run_relay() returns only when it cannot go on, so reaching the next line is a failure and the
  // status is 1.
  std::string why = run_relay(*listen, *target);
  std::fprintf(stderr, "vrek-demo-services relay: %s\n", why.c_str());
  return 1;
}

}  // namespace
}  // namespace vrek::demo

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return vrek::demo::usage();
  std::string command = args.front();
  // Drops the command word, so serve() and relay() see only their own arguments.
  args.erase(args.begin());
  if (command == "serve") return vrek::demo::serve(args);
  if (command == "relay") return vrek::demo::relay(args);
  return vrek::demo::usage();
}
