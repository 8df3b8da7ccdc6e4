// coordinator/server.cpp: routes, the bearer key, the page's access rule, its sign-in and its
// throttle of failed keys.
#include "coordinator/server.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <chrono>
#include <span>
#include <utility>

#include "coordinator/page.hpp"
#include "core/output.hpp"
#include "core/time.hpp"
#include "httpd/server.hpp"

namespace vrek::coordinator {
namespace {

// Answers the coordinator's HTTP requests: the agents' API, the metrics and the status page with
// its sign-in and actions. Bind checks the options, builds the Server and opens the listener,
// whose callback is handle; serve then runs it until stop. handle passes a request to handle_api,
// metrics or handle_page, which check method and access before they reach the store. Handlers may
// run on several threads, so sessions_ and failures_ are used only under their own mutexes. Page
// changes take two steps: confirm_page issues a form with a token, and act verifies that token
// before it writes.
constexpr std::string_view kJson = "application/json";
// SQLite orders the writes; more threads would only wait on its lock.
constexpr std::size_t kHandlerThreads = 4;
// Used for setting, reading and clearing the cookie; the three must agree on the name or sign-out
// stops working.
constexpr std::string_view kSessionCookie = "vrek_session";
// Accepts a whole decimal number above 0 and nothing else. Missing and malformed text both give
// nullopt, so callers treat them alike.
std::optional<std::int64_t> positive_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // The pointer check refuses trailing text: for "12x" parsing stops at the x. A number too large
  // for 64 bits is reported through ec.
  if (ec != std::errc() || ptr != text->data() + text->size() || n <= 0) return std::nullopt;
  return n;
}

// Longest agent or state text the filter form may send.
constexpr std::size_t kMaxFilterBytes = 256;
// The last page number accepted (an offset SQLite counts through stays small).
constexpr std::int64_t kMaxPage = 100000;
// Nothing on the page runs script or loads anything; the policy makes injected markup inert
// even if escaping were ever missed.
constexpr std::string_view kPagePolicy = "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'";

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Two lowercase digits a byte, high half first: 0xAF gives "af", and 32 random bytes give 64
// characters. The result contains no character that would need quoting in a cookie or a form
// field.
std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

httpd::Response json_response(const ApiReply& reply) {
  httpd::Response res;
  res.status = reply.status;
  res.content_type = std::string(kJson);
  res.body = reply.body;
  return res;
}

// Gives the HTML answers their common headers. DENY keeps the page out of frames, where a click on
// its buttons could be tricked out of the user; no-store keeps the data and form tokens out of
// caches, also after signing out.
httpd::Response page_response(int status, std::string html) {
  httpd::Response res;
  res.status = status;
  res.content_type = "text/html; charset=utf-8";
  res.headers = {{"Content-Security-Policy", std::string(kPagePolicy)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"X-Frame-Options", "DENY"},
                 {"Cache-Control", "no-store"}};
  res.body = std::move(html);
  return res;
}

// The form posts, so the key travels in the body and not in the address. An empty notice leaves
// out the paragraph.
std::string login_form(std::string_view notice) {
  std::string html =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vrek coordinator: sign "
      "in</title>"
      "</head><body><h1>Vrek coordinator</h1>";
  if (!notice.empty()) html += "<p>" + html_escape(notice) + "</p>";
  html +=
      "<form method=\"post\" action=\"/login\"><label>API key <input type=\"password\" name=\"key\" "
      "autocomplete=\"current-password\"></label> <button type=\"submit\">Sign "
      "in</button></form></body></html>\n";
  return html;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or empty.
std::string cookie_value(std::string_view header, std::string_view name) {
  // Takes one part off the front on each round, so the loop ends even for input such as ";;". The
  // first cookie with the name wins.
  while (!header.empty()) {
    const auto end = header.find(';');
    std::string_view part = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size test makes part[name.size()] a valid index. The "=" test keeps a longer name such
    // as "vrek_session_old" from matching.
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return {};
}

// An absent header, another scheme and a "Bearer " with nothing after it all come back as an empty
// string, which callers treat as no key given.
std::string bearer_token(const httpd::Request& req) {
  constexpr std::string_view kPrefix = "Bearer ";
  const std::string value = req.header("Authorization");
  if (value.size() < kPrefix.size() || value.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  return value.substr(kPrefix.size());
}

// Returns -1 for a character that is no hex digit; form_decode relies on this to leave a malformed
// escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "%41" is 'A', '+' is a space.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The text is gone over once, so "%2B" ends as a
      // plus sign and does not become a space.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The first value of `name` in a form body or query ("a=1&b=2"), decoded; nullopt when absent.
std::optional<std::string> form_value(std::string_view form, std::string_view name) {
  while (!form.empty()) {
    const auto end = form.find('&');
    // The form is split before anything is decoded, so an escaped "&" (%26) or "=" (%3D) inside a
    // value does not end it.
    const std::string_view pair = form.substr(0, end);
    form = end == std::string_view::npos ? std::string_view() : form.substr(end + 1);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name) {
      // A name without "=" counts as present with an empty value. Callers can thus tell "page" in
      // the query from no page at all.
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

namespace {
}  // namespace

bool is_loopback_address(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// Judges the Host header, which the client chooses, so it is a condition in addition to the peer
// address and never a replacement for it. An empty Host gives false.
bool is_loopback_host(std::string_view host) {
  // Drop the port: "[::1]:8080" -> "[::1]", "127.0.0.1:80" -> "127.0.0.1".
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // Only a port may follow the bracket: "[::1]:8080" passes and "[::1]x" does not.
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    // For "[::1]" the bracket is at index 4, so three characters from index 1 on remain: "::1".
    host = host.substr(1, close - 1);
    return host == "::1";
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  // Digits and dots only: "127.0.0.1.attacker.example" is a name, not loopback.
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Compares the API key and also the form tokens. The two texts may differ in length; they are
// hashed first and only the digests are compared.
bool keys_equal(std::string_view presented, std::string_view expected) {
  // Digests have one length whatever the keys' lengths, so the comparison leaks neither.
  const auto a = sha256(presented);
  const auto b = sha256(expected);
  // CRYPTO_memcmp goes through all the bytes, so its time does not show where the first difference
  // lies, as an ordinary comparison could.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// api_ is built from the members and not from the parameter, which has been moved from by then.
// Members are initialised in the order of their declaration, so store_ and options_ must stay
// declared ahead of api_.
Server::Server(Store& store, ServerOptions options)
    : store_(store),
      options_(std::move(options)),
      api_(store_, options_.clock, options_.claim_expire_seconds) {
  std::array<unsigned char, 32> random{};
  // A constructor has no result to report failure with: when no random bytes are to be had, the
  // secret stays empty and Bind refuses to go on.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) == 1) csrf_secret_ = to_hex(random);
}

Server::~Server() = default;

// The options are checked before anything is built, and the secret before the listener is opened,
// so a failed start leaves no socket behind. The Server is handed out only when it is complete.
core::Result<std::unique_ptr<Server>> Server::Bind(Store& store, ServerOptions options) {
  if (options.api_key.empty()) {
    return core::fail(core::ErrorCode::kInvalidArgument,
                      "an API key is required (VREK_COORDINATOR_API_KEY_FILE)");
  }
  // On loopback a short key is accepted; on other addresses anyone who can reach the port may
  // guess, so a minimum length is demanded.
  if (!is_loopback_address(options.host) && options.host != "localhost" &&
      options.api_key.size() < kMinRemoteKeyBytes) {
    return core::fail(core::ErrorCode::kInvalidArgument,
                      "the API key must hold at least " + std::to_string(kMinRemoteKeyBytes) +
                          " characters on an address beyond loopback (" + options.host + ")");
  }
  // This check makes the later cast to 16 bits lossless. Port 0 is let through.
  if (options.port < 0 || options.port > 65535) {
    return core::fail(core::ErrorCode::kInvalidArgument, "port out of range: " + std::to_string(options.port));
  }
  // Has to come before the options are moved into the Server, because the constructor passes the
  // clock on to api_.
  if (!options.clock) options.clock = [] { return core::unix_now(); };
  std::unique_ptr<Server> server(new Server(store, std::move(options)));
  if (server->csrf_secret_.empty()) {
    return core::fail(core::ErrorCode::kInternal, "no random bytes for the page's form tokens");
  }
  const auto& o = server->options_;
  httpd::Limits limits;
  limits.max_body_bytes = o.max_body_bytes;
  limits.max_connections = o.max_connections;
  limits.max_connections_per_address = o.max_connections_per_address;
  limits.request_deadline = std::chrono::milliseconds(o.request_deadline_ms);
  limits.handler_threads = kHandlerThreads;
  auto http = httpd::Server::bind(
      o.host, static_cast<std::uint16_t>(o.port),
      [s = server.get()](const httpd::Request& req) { return s->handle(req); }, limits, [](int status) {
        const char* message = status == 413   ? "request body too large"
                              : status == 431 ? "request head too large"
                              : status == 400 ? "malformed request"
                                              : "internal error";
        return json_response(error_reply(status, message));
      });
  if (!http) return core::fail(std::move(http).error());
  server->http_ = std::move(*http);
  // Read from the bound listener and not from the options, which may have asked for port 0.
  server->port_ = server->http_->port();
  return server;
}

core::Status Server::serve() {
  http_->run();
  return {};
}

void Server::stop() { http_->stop(); }

std::string Server::csrf_token(const httpd::Request& req) const {
  // Bound to the session (or to the loopback caller without one) and to this run's secret: a
  // page of another site can neither read nor guess it.
  const std::string session = cookie_value(req.header("Cookie"), kSessionCookie);
  // The token is computed anew whenever it is needed and is stored nowhere. Signing in again or
  // restarting the coordinator changes one of its inputs, so a confirmation page opened before
  // that is refused and has to be reloaded.
  return to_hex(sha256(csrf_secret_ + ":" + (session.empty() ? std::string("no session") : session)));
}

// This text is stored with an escalation mark and written to the log as the one who acted.
std::string Server::actor(const httpd::Request& req) const {
  const bool signed_in = !cookie_value(req.header("Cookie"), kSessionCookie).empty();
  return "page from " + req.remote_address + (signed_in ? " (signed in)" : "");
}

namespace {

// One page action as the confirmation and the POST name it.
struct PageAction {
  std::string action;  // "release", "acknowledge", "resolve"
  std::int64_t project = 0;
  std::int64_t task = 0;
  std::int64_t id = 0;
  std::string question;
};

// Reads the query of the confirmation page and the body of the POST by the same rules, so what
// could be confirmed can also be carried out. An unknown action or a missing, zero or malformed
// number gives nullopt.
std::optional<PageAction> read_action(std::string_view form) {
  PageAction a;
  a.action = form_value(form, "action").value_or("");
  if (a.action == "release") {
    auto project = positive_number(form_value(form, "project"));
    auto task = positive_number(form_value(form, "task"));
    if (!project || !task) return std::nullopt;
    a.project = *project;
    a.task = *task;
    a.question = fmt::format("Release the claim of task #{} in project {}? Another agent may then claim it.", a.task,
                             a.project);
    return a;
  }
  if (a.action == "acknowledge" || a.action == "resolve") {
    auto id = positive_number(form_value(form, "id"));
    if (!id) return std::nullopt;
    a.id = *id;
    a.question = fmt::format("{} escalation {}?", a.action == "resolve" ? "Resolve" : "Acknowledge", a.id);
    return a;
  }
  return std::nullopt;
}

}  // namespace

// Changes nothing itself, so it may be a GET. It shows the question and a form that posts the same
// action back.
httpd::Response Server::confirm_page(const httpd::Request& req) {
  const auto action = read_action(req.query);
  if (!action) return page_response(400, "<!DOCTYPE html><p>No such action.</p><p><a href=\"/\">Back</a></p>\n");
  std::string html =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vrek coordinator: confirm</title>"
      "</head><body><h1>Vrek coordinator</h1>";
  html += "<p id=\"question\">" + html_escape(action->question) + "</p>";
  html += "<form method=\"post\" action=\"/action\">";
  // The fields are written from the parsed action, not copied from the query, so extra parameters
  // in the address do not reach the form.
  auto hidden = [&html](std::string_view name, const std::string& value) {
    html += fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">", name, html_escape(value));
  };
  hidden("action", action->action);
  if (action->action == "release") {
    hidden("project", std::to_string(action->project));
    hidden("task", std::to_string(action->task));
  } else {
    hidden("id", std::to_string(action->id));
  }
  hidden("csrf", csrf_token(req));
  html += "<button type=\"submit\" id=\"confirm\">Confirm</button> <a href=\"/\">Cancel</a></form></body></html>\n";
  return page_response(200, std::move(html));
}

httpd::Response Server::act(const httpd::Request& req) {
  // A form posted from another origin is refused whatever it carries; so is one without the
  // token of this session.
  const std::string origin = req.header("Origin");
  if (!origin.empty() && origin != "null" && origin != "http://" + req.header("Host")) {
    return page_response(403, "<!DOCTYPE html><p>Refused: the form came from another site.</p>\n");
  }
  // A missing token is compared as an empty text and fails, since the expected one is 64 hex
  // digits. This check also decides for requests that carry no Origin header.
  if (!keys_equal(form_value(req.body, "csrf").value_or(""), csrf_token(req))) {
    return page_response(403, "<!DOCTYPE html><p>Refused: the form is stale or forged; reload the page.</p>\n");
  }
  if (origin == "null") {
    return page_response(403, "<!DOCTYPE html><p>Refused: the form came from another site.</p>\n");
  }
  const auto action = read_action(req.body);
  if (!action) return page_response(400, "<!DOCTYPE html><p>No such action.</p>\n");
  // Built once, so the database and the log line name the same caller.
  const std::string who = actor(req);
  core::Status done;
  std::string what;
  if (action->action == "release") {
    done = store_.release_claim(action->project, action->task);
    what = fmt::format("claim of task {} in project {} released", action->task, action->project);
  } else {
    const auto mark = action->action == "resolve" ? EscalationMark::kResolved : EscalationMark::kAcknowledged;
    done = store_.mark_escalation(action->id, mark, who, now());
    what = fmt::format("escalation {} {}", action->id, action->action == "resolve" ? "resolved" : "acknowledged");
  }
  if (!done) {
    // The store's own message goes to the browser only in this case. Other errors may tell details
    // of the database, so they go to the log and the page shows a general text.
    if (done.error().code() == core::ErrorCode::kNotFound) {
      return page_response(404, "<!DOCTYPE html><p>" + html_escape(done.error().message()) +
                                    "</p><p><a href=\"/\">Back</a></p>\n");
    }
    core::printf("⚠️ coordinator: {}\n", done.error().text());
    return page_response(500, "<!DOCTYPE html><p>The database could not be written; see the coordinator's log.</p>\n");
  }
  core::printf("🛠️ coordinator: {} by {} at {}\n", what, who, now());
  // 303 makes the browser fetch the status page with a GET. Reloading it then does not post the
  // action a second time.
  httpd::Response res = page_response(303, {});
  res.headers.push_back({"Location", "/"});
  return res;
}

// Writes the counters in the Prometheus text format. Both store counts are read before any output,
// so an error gives a clean 500 and not half a list.
httpd::Response Server::metrics() {
  const auto claims = store_.standing_claim_count();
  const auto escalations = store_.escalation_count();
  if (!claims || !escalations) {
    core::printf("⚠️ coordinator: {}\n", (!claims ? claims.error() : escalations.error()).text());
    return json_response(error_reply(500, "internal error; see the coordinator's log"));
  }
  const httpd::Counters http = http_->counters();
  std::string text;
  auto metric = [&text](std::string_view name, std::string_view type, std::string_view help,
                        const std::vector<std::pair<std::string, std::uint64_t>>& samples) {
    text += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    // The labels follow the name directly, with their braces, as in name{bound="all"} 3. An empty
    // label text leaves just the name and the value. HELP and TYPE appear once, however many
    // samples follow.
    for (const auto& [labels, value] : samples) text += fmt::format("{}{} {}\n", name, labels, value);
  };
  metric("vrek_coordinator_claims", "gauge", "Standing claims.", {{"", static_cast<std::uint64_t>(*claims)}});
  metric("vrek_coordinator_escalations", "gauge", "Escalations recorded.",
         {{"", static_cast<std::uint64_t>(*escalations)}});
  metric("vrek_coordinator_connections_open", "gauge", "HTTP connections open.", {{"", http.open}});
  metric("vrek_coordinator_connections_refused_total", "counter",
         "Connections closed at accept for a bound, in all or per source address.",
         {{"{bound=\"all\"}", http.refused}, {"{bound=\"address\"}", http.refused_per_address}});
  metric("vrek_coordinator_requests_timed_out_total", "counter",
         "Connections closed because their request did not arrive whole in time.", {{"", http.timed_out}});
  metric("vrek_coordinator_failed_sign_ins_total", "counter", "Wrong keys, at the page or the API.",
         {{"", failed_sign_ins_.load()}});
  httpd::Response res;
  res.content_type = "text/plain; version=0.0.4; charset=utf-8";
  res.body = std::move(text);
  return res;
}

// Only asks whether the address may try; it counts nothing. Callers ask before comparing the key,
// so a blocked address is refused even with the right one until its window has passed.
bool Server::sign_in_allowed(const std::string& address) {
  std::lock_guard lock(failures_mutex_);
  const auto it = failures_.find(address);
  if (it == failures_.end()) return true;
  // The window runs from the first failure and is not extended by later ones. Once it is over the
  // entry is dropped, which also frees a place in the table.
  if (it->second.window_start + kFailedSignInWindowSeconds <= now()) {
    failures_.erase(it);
    return true;
  }
  return it->second.count < options_.max_failed_sign_ins;
}

// Both ways to present a key report here, so wrong keys at the API and at the sign-in form add up
// for one address.
void Server::count_failed_sign_in(const std::string& address, std::string_view where) {
  int count = 0;
  {
    std::lock_guard lock(failures_mutex_);
    const std::int64_t t = now();
    auto it = failures_.find(address);
    if (it == failures_.end()) {
      // The table has a fixed bound, so memory does not grow with the number of addresses. The
      // scan for the oldest entry runs only when the table is full and the address is new.
      if (failures_.size() >= kMaxTrackedAddresses) {
        // Forget the oldest window first; an attacker with many addresses evicts only itself.
        auto oldest = failures_.begin();
        for (auto i = failures_.begin(); i != failures_.end(); ++i) {
          if (i->second.window_start < oldest->second.window_start) oldest = i;
        }
        failures_.erase(oldest);
      }
      it = failures_.emplace(address, FailedSignIns{t, 0}).first;
    } else if (it->second.window_start + kFailedSignInWindowSeconds <= t) {
      // The old window is over: the address starts a new one and this failure becomes its first.
      it->second = FailedSignIns{t, 0};
    }
    // The count is copied out under the lock and the printing happens after it is released, so
    // slow output does not hold up other requests.
    count = ++it->second.count;
  }
  failed_sign_ins_.fetch_add(1);
  // One line per failure up to the bound, and one when the bound is reached, so that a flood
  // cannot fill the log.
  if (count < options_.max_failed_sign_ins) {
    core::printf("🔒 coordinator: wrong key from {} ({})\n", address, where);
  } else if (count == options_.max_failed_sign_ins) {
    core::printf("🔒 coordinator: wrong key from {} ({}); {} failures, further tries refused for {} s\n",
                 address, where, count, kFailedSignInWindowSeconds);
  }
}

// Returns the refusal to send, or nullopt when the request may go on. A missing key gets a 401
// without being counted, because nothing was guessed.
std::optional<httpd::Response> Server::refuse_unauthorized(const httpd::Request& req) {
  auto refuse = [](int status, std::string_view message) {
    httpd::Response res = json_response(error_reply(status, message));
    if (status == 401) res.headers.push_back({"WWW-Authenticate", "Bearer"});
    if (status == 429) res.headers.push_back({"Retry-After", std::to_string(kFailedSignInWindowSeconds)});
    return res;
  };
  const std::string token = bearer_token(req);
  if (token.empty()) return refuse(401, "missing bearer key (Authorization: Bearer <key>)");
  // Has to stand before the comparison; otherwise a blocked address could go on trying keys and
  // learn from the answer which one is right.
  if (!sign_in_allowed(req.remote_address)) return refuse(429, "too many wrong keys from this address; try later");
  if (!keys_equal(token, options_.api_key)) {
    count_failed_sign_in(req.remote_address, "API");
    return refuse(401, "wrong bearer key");
  }
  return std::nullopt;
}

// Three ways in, tried in turn: a loopback caller, the bearer key, a session cookie. A failed one
// falls through to the next, and the result says nothing about which one applied.
bool Server::page_allowed(const httpd::Request& req) {
  // Loopback callers see the page without the key, unless the Host names something else: a
  // page in a browser that a foreign name was rebound to 127.0.0.1 must not read it.
  if (is_loopback_address(req.remote_address) && is_loopback_host(req.header("Host"))) return true;
  if (const std::string token = bearer_token(req); !token.empty() && keys_equal(token, options_.api_key)) {
    return true;
  }
  const std::string session = cookie_value(req.header("Cookie"), kSessionCookie);
  if (session.empty()) return false;
  // Sessions are kept by their digest, so the lookup's timing says nothing about the token.
  const std::string digest = to_hex(sha256(session));
  std::lock_guard lock(sessions_mutex_);
  const auto it = sessions_.find(digest);
  if (it == sessions_.end()) return false;
  // Expiry is checked at use, so a session ends on time even if no sign-in has cleared the table
  // since. Lookup and removal share one lock.
  if (it->second <= now()) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

// Returns the token for the cookie, or an empty string when no random bytes are available. The
// table keeps only the digest, so the token cannot be read back from it.
std::string Server::new_session() {
  std::array<unsigned char, 32> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return {};
  std::string token = to_hex(random);
  const std::int64_t t = now();
  std::lock_guard lock(sessions_mutex_);
  // Each sign-in clears the expired sessions, which keeps abandoned ones from piling up without a
  // timer. The bound is the same as in page_allowed: a session is over once its end time is
  // reached.
  std::erase_if(sessions_, [t](const auto& entry) { return entry.second <= t; });
  sessions_[to_hex(sha256(token))] = t + kSessionSeconds;
  return token;
}

// Removes only the session whose token the caller presents. A missing or unknown cookie changes
// nothing, so signing out twice does no harm.
void Server::end_session(const httpd::Request& req) {
  const std::string session = cookie_value(req.header("Cookie"), kSessionCookie);
  if (session.empty()) return;
  std::lock_guard lock(sessions_mutex_);
  sessions_.erase(to_hex(sha256(session)));
}

httpd::Response Server::handle(const httpd::Request& req) {
  // Answered without a key and without touching the store, so a probe learns only that the process
  // handles requests.
  if (req.path == "/health") {
    if (req.method != "GET" && req.method != "HEAD") return json_response(error_reply(405, "use GET"));
    return json_response(ApiReply{200, R"({"status":"ok"})"});
  }
  if (req.path.starts_with("/api/")) return handle_api(req);
  // The metrics need the bearer key even from loopback, unlike the page.
  if (req.path == "/metrics") {
    if (req.method != "GET" && req.method != "HEAD") return json_response(error_reply(405, "use GET"));
    if (auto refused = refuse_unauthorized(req)) return *refused;
    return metrics();
  }
  return handle_page(req);
}

// For known endpoints the method is checked before the key, so a request with the wrong method
// gets a 405 and is not counted as a failed key.
httpd::Response Server::handle_api(const httpd::Request& req) {
  // /api/vrek/projects/<id>/<action>
  constexpr std::string_view kProjects = "/api/vrek/projects/";
  const std::string_view path = req.path;
  if (path == "/api/vrek/active-repos") {
    if (req.method != "GET") return json_response(error_reply(405, "use GET"));
    if (auto refused = refuse_unauthorized(req)) return *refused;
    return json_response(api_.active_repositories());
  }
  if (path == "/api/vrek/repositories" || path == "/api/vrek/claims" || path == "/api/vrek/escalations") {
    if (req.method != "GET") return json_response(error_reply(405, "use GET"));
    if (auto refused = refuse_unauthorized(req)) return *refused;
    // Loads the newest page of all the lists although one of them is sent. The JSON thus has the
    // same row limit as the status page, with the total passed along for claims and escalations.
    auto data = load_page_data(store_);
    if (!data) {
      core::printf("⚠️ coordinator: {}\n", data.error().text());
      return json_response(error_reply(500, "internal error; see the coordinator's log"));
    }
    if (path == "/api/vrek/repositories") return json_response(ApiReply{200, repositories_json(data->repositories)});
    if (path == "/api/vrek/claims") {
      return json_response(
          ApiReply{200, claims_json(data->claims, data->claim_count, now(), options_.claim_stale_seconds)});
    }
    return json_response(ApiReply{200, escalations_json(data->escalations, data->escalation_count)});
  }
  if (path.starts_with(kProjects)) {
    // For "/api/vrek/projects/12/claim" the rest is "12/claim", which splits into project "12" and
    // action "claim". The project is passed on as text.
    const std::string_view rest = path.substr(kProjects.size());
    const auto slash = rest.find('/');
    // Requiring the slash past index 0 refuses an empty project, as in "projects//claim".
    if (slash != std::string_view::npos && slash > 0) {
      const std::string project(rest.substr(0, slash));
      const std::string_view action = rest.substr(slash + 1);
      // The whole remainder is compared, so "claim/" or "claim/x" is unknown and ends in the 404
      // below.
      const bool known = action == "claim" || action == "release" || action == "status";
      if (known) {
        const std::string_view method = action == "status" ? "PUT" : "POST";
        if (req.method != method) return json_response(error_reply(405, "use " + std::string(method)));
        if (auto refused = refuse_unauthorized(req)) return *refused;
        ApiReply reply;
        if (action == "claim") {
          reply = api_.claim(project, req.body);
          // A claim that was granted and one that was lost to another agent are both worth a line;
          // other outcomes are not logged here.
          if (options_.log_requests && (reply.status == 201 || reply.status == 409)) {
            core::printf("{} claim of project {}: {} {}\n", reply.status == 201 ? "📌" : "🚫", project,
                         reply.status, reply.body);
          }
        } else if (action == "release") {
          reply = api_.release(project, req.body);
          if (options_.log_requests && reply.status == 200) {
            core::printf("🔓 release in project {}: {}\n", project, reply.body);
          }
        } else {
          reply = api_.status(project, req.body);
          if (options_.log_requests && reply.status == 200)
            core::printf("📝 status update for project {}: {}\n", project, reply.body);
        }
        return json_response(reply);
      }
    }
  }
  return json_response(error_reply(404, "no such endpoint"));
}

// Serves the browser side. The status page, the confirmation and the action ask page_allowed
// first; sign-in and sign-out have to work without it.
httpd::Response Server::handle_page(const httpd::Request& req) {
  if (req.path == "/") {
    if (req.method != "GET" && req.method != "HEAD") return json_response(error_reply(405, "use GET"));
    if (!page_allowed(req)) {
      return page_response(401, login_form("Sign in with the coordinator's API key to see this page."));
    }
    std::int64_t page = 0;
    // positive_number refuses 0, so "0" and an empty value are let through here as the first page,
    // the same as no parameter.
    if (auto text = form_value(req.query, "page"); text && !text->empty() && *text != "0") {
      auto n = positive_number(text);
      // The upper bound also keeps the offset small: 100000 * 200 is 20,000,000 rows at most.
      if (!n || *n > kMaxPage) return page_response(400, "<!DOCTYPE html><p>No such page.</p>\n");
      page = *n;
    }
    auto data = load_page_data(store_, page);
    if (!data) {
      core::printf("⚠️ coordinator: {}\n", data.error().text());
      return page_response(500, "<!DOCTYPE html><p>The database could not be read; see the coordinator's log.</p>\n");
    }
    PageFilter filter;
    if (auto project = form_value(req.query, "project"); project && !project->empty()) {
      std::int64_t id = 0;
      // Not positive_number: any whole number is taken, also 0 or a negative one. A project that
      // does not exist is no error and just matches no rows.
      const auto [ptr, ec] = std::from_chars(project->data(), project->data() + project->size(), id);
      if (ec != std::errc() || ptr != project->data() + project->size()) {
        return page_response(400, "<!DOCTYPE html><p>The project must be a number.</p>\n");
      }
      filter.project = id;
    }
    // The limit is applied to the decoded text. The value is repeated in the form and in the
    // paging links, so its length bounds what a request can add to the page.
    filter.agent = form_value(req.query, "agent").value_or("").substr(0, kMaxFilterBytes);
    filter.state = form_value(req.query, "state").value_or("").substr(0, kMaxFilterBytes);
    return page_response(200, render_page(*data, now(), options_.refresh_seconds, options_.claim_stale_seconds, filter));
  }
  if (req.path == "/login") {
    if (req.method == "GET") return page_response(200, login_form({}));
    if (req.method != "POST") return json_response(error_reply(405, "use GET or POST"));
    // Asked before the key is read, so a blocked address gets the same answer whatever it sends.
    if (!sign_in_allowed(req.remote_address)) {
      httpd::Response res = page_response(429, login_form("Too many wrong keys from this address; try again later."));
      res.headers.push_back({"Retry-After", std::to_string(kFailedSignInWindowSeconds)});
      return res;
    }
    // The key comes from the form's body only: a key in the URL ends up in logs and history.
    const std::string key = form_value(req.body, "key").value_or("");
    // An empty key counts as a failure here, unlike a missing bearer key at the API, since the
    // form was submitted.
    if (key.empty() || !keys_equal(key, options_.api_key)) {
      count_failed_sign_in(req.remote_address, "sign-in");
      return page_response(401, login_form("Wrong key."));
    }
    const std::string token = new_session();
    if (token.empty()) return page_response(500, login_form("No session could be made; try again."));
    httpd::Response res = page_response(303, {});
    // HttpOnly keeps scripts from reading the token, and SameSite=Strict keeps the browser from
    // sending it with requests that start on other sites. Max-Age equals the lifetime in the
    // session table, so both sides forget the session together.
    res.headers.push_back({"Set-Cookie", std::string(kSessionCookie) + "=" + token +
                                             "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                             std::to_string(kSessionSeconds)});
    res.headers.push_back({"Location", "/"});
    return res;
  }
  if (req.path == "/confirm") {
    if (req.method != "GET") return json_response(error_reply(405, "use GET"));
    if (!page_allowed(req)) return page_response(401, login_form("Sign in with the coordinator's API key."));
    return confirm_page(req);
  }
  if (req.path == "/action") {
    if (req.method != "POST") return json_response(error_reply(405, "use POST"));
    if (!page_allowed(req)) return page_response(401, login_form("Sign in with the coordinator's API key."));
    return act(req);
  }
  if (req.path == "/logout") {
    if (req.method != "POST") return json_response(error_reply(405, "use POST"));
    // The session is removed on the server first, so a copy of the cookie kept elsewhere stops
    // working too.
    end_session(req);
    httpd::Response res = page_response(303, {});
    // An empty value with Max-Age=0 makes the browser delete the cookie. The path must be the one
    // used at sign-in, or the old cookie would remain.
    res.headers.push_back({"Set-Cookie", std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"});
    res.headers.push_back({"Location", "/login"});
    return res;
  }
  return json_response(error_reply(404, "no such endpoint"));
}

}  // namespace vrek::coordinator
