// http/client.cpp: libcurl transfers, each driven by a multi handle of its own while it
// runs, so that a context's cancellation can wake the transfer loop at once; idle handles
// with their connections wait in the client's pool for the next call.
#include "http/client.hpp"

#include "http/wire.hpp"

#include <curl/curl.h>

#include "core/json.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace vrek::http {
namespace {

using core::Error;
using core::ErrorCode;

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const noexcept { curl_share_cleanup(s); }
};
struct CurlStringDeleter {
  void operator()(char* s) const noexcept { curl_free(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

// Idle transfer handles a client keeps; more are closed when returned.
constexpr std::size_t kMaxIdleHandles = 8;

// Go's connect limit of its default transport; without it curl would wait 300 s.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// The transfer loop re-checks the clock at least this often.
constexpr auto kMaxPollWait = std::chrono::milliseconds(1000);

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// "POST" -> "Post", as Go names the operation in its URL errors.
std::string op_name(std::string_view method) {
  std::string out = to_lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The URL with any password replaced by "***", so that error texts never carry it.
std::string redact(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto auth_begin = scheme_end + 3;
  auto auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  const auto at = url.substr(auth_begin, auth_end - auth_begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto userinfo = url.substr(auth_begin, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += "***";
  out += url.substr(auth_begin + at);
  return out;
}

std::string quoted_url(std::string_view url) { return "\"" + redact(url) + "\""; }

// "30s", "1.5s", "250ms": enough of Go's duration text for the limits we name.
std::string duration_text(core::Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return {};
  CurlString owned(raw);
  return std::string(raw);
}

UrlPtr parse(std::string_view url, CURLUcode* code) {
  UrlPtr u(curl_url());
  if (!u) {
    *code = CURLUE_OUT_OF_MEMORY;
    return nullptr;
  }
  const std::string text(url);
  *code = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (*code != CURLUE_OK) return nullptr;
  return u;
}

std::optional<Origin> origin_of(std::string_view url) {
  CURLUcode code = CURLUE_OK;
  auto u = parse(url, &code);
  if (!u) return std::nullopt;
  return Origin{to_lower(url_part(u.get(), CURLUPART_SCHEME)), to_lower(url_part(u.get(), CURLUPART_HOST)),
                url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

std::string host_of(std::string_view url) {
  CURLUcode code = CURLUE_OK;
  auto u = parse(url, &code);
  return u ? url_part(u.get(), CURLUPART_HOST) : std::string();
}

bool is_sensitive_header(std::string_view name) {
  return equal_fold(name, "Authorization") || equal_fold(name, "Proxy-Authorization") ||
         equal_fold(name, "Cookie") || equal_fold(name, "Cookie2") || equal_fold(name, "WWW-Authenticate");
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return equal_fold(h.name, name); });
}

// Loopback never goes through a proxy (as Go's ProxyFromEnvironment has it); whatever the
// environment excludes stays excluded.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

// One request to one URL: no redirects are followed here.
struct Hop {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct HopState {
  std::size_t max_body = 0;
  const std::function<BodyReading(int)>* reading_for = nullptr;
  bool over_limit = false;
  bool head_complete = false;
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  BodyReading reading = BodyReading::kWhole;
  JsonValueEnd json_end;
  // The caller has what it asked for: the transfer ends without the rest of the body.
  bool enough = false;

  // The head is complete: decide how much of the body is wanted. A redirect that will be
  // followed needs none of its body.
  void decide_reading() {
    const bool followed =
        is_redirect(status) && std::any_of(headers.begin(), headers.end(), [](const Header& h) {
          return equal_fold(h.name, "Location") && !h.value.empty();
        });
    if (followed) {
      reading = BodyReading::kNone;
    } else if (reading_for != nullptr && *reading_for) {
      reading = (*reading_for)(status);
    }
    enough = reading == BodyReading::kNone;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  const size_t n = size * count;
  // The caller has its answer: what else arrives is read off the wire but not kept, so that a
  // body that came whole with it leaves the connection fit for the next call; the transfer
  // loop ends the rest, closing that connection.
  if (st->enough) return n;
  const size_t room = st->max_body - std::min(st->max_body, st->body.size());
  if (n > room) {
    st->body.append(data, room);
    st->over_limit = true;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  st->body.append(data, n);
  if (st->reading == BodyReading::kFirstJsonValue && st->json_end.feed(std::string_view(data, n))) {
    st->enough = true;
  }
  return n;
}

// Called once per header line, status lines included; a new status line (after 1xx answers)
// starts the head afresh.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HopState*>(user);
  const size_t n = size * count;
  switch (read_head_line(std::string_view(data, n), st->status, st->headers)) {
    case HeadLine::kStatus: st->head_complete = false; break;
    case HeadLine::kEnd:
      if (st->status >= 200) {
        st->head_complete = true;
        st->decide_reading();
      }
      break;
    case HeadLine::kField:
    case HeadLine::kIgnored: break;
  }
  return n;
}

Error errno_cause(long os_errno, ErrorCode code, std::string fallback) {
  switch (os_errno) {
    case ECONNREFUSED: return Error(code, "connection refused");
    case ECONNRESET: return Error(code, "connection reset by peer");
    case EPIPE: return Error(code, "broken pipe");
    case ENETUNREACH: return Error(code, "network is unreachable");
    case EHOSTUNREACH: return Error(code, "no route to host");
    case ETIMEDOUT: return Error(ErrorCode::kDeadlineExceeded, "connection timed out");
    default: return Error(code, std::move(fallback));
  }
}

std::string curl_words(CURLcode rc, const char* errbuf) {
  std::string text = (errbuf != nullptr && *errbuf != '\0') ? std::string(errbuf) : curl_easy_strerror(rc);
  if (!text.empty()) text[0] = lower(text[0]);
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  return text;
}

// The cause of a failed transfer, in plain words.
Error transfer_cause(CURLcode rc, long os_errno, const char* errbuf, const Hop& hop, const HopState& st) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(ErrorCode::kUnavailable, "lookup " + host_of(hop.url) + ": no such host");
    case CURLE_COULDNT_CONNECT:
      return errno_cause(os_errno, ErrorCode::kUnavailable, "cannot connect: " + curl_words(rc, errbuf));
    case CURLE_OPERATION_TIMEDOUT:
      return Error(ErrorCode::kDeadlineExceeded,
                   "connect time limit of " + duration_text(kConnectTimeout) + " exceeded");
    case CURLE_GOT_NOTHING:
      return Error(ErrorCode::kUnavailable, "server closed the connection without answering");
    case CURLE_PARTIAL_FILE:
      return Error(ErrorCode::kUnavailable, "connection closed before the whole body arrived");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return errno_cause(os_errno, ErrorCode::kUnavailable, "connection broken: " + curl_words(rc, errbuf));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return Error(ErrorCode::kProtocolViolation, "malformed HTTP response: " + curl_words(rc, errbuf));
    case CURLE_UNSUPPORTED_PROTOCOL: {
      CURLUcode code = CURLUE_OK;
      auto u = parse(hop.url, &code);
      const std::string scheme = u ? url_part(u.get(), CURLUPART_SCHEME) : std::string();
      return Error(ErrorCode::kInvalidArgument, "unsupported protocol scheme \"" + scheme + "\"");
    }
    case CURLE_URL_MALFORMAT: return Error(ErrorCode::kInvalidArgument, "malformed URL");
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error(ErrorCode::kUnauthenticated, "tls: certificate not trusted: " + curl_words(rc, errbuf));
    case CURLE_SSL_CONNECT_ERROR:
      return Error(ErrorCode::kUnavailable, "tls: handshake failed: " + curl_words(rc, errbuf));
    case CURLE_WRITE_ERROR:
      if (st.over_limit) {
        return Error(ErrorCode::kResourceExhausted,
                     "response body larger than the limit of " + std::to_string(st.max_body) + " bytes");
      }
      return Error(ErrorCode::kInternal, curl_words(rc, errbuf));
    case CURLE_OUT_OF_MEMORY: return Error(ErrorCode::kResourceExhausted, "out of memory");
    default: return Error(ErrorCode::kUnavailable, curl_words(rc, errbuf));
  }
}

// What became of one hop.
struct HopOutcome {
  HopState state;
  std::optional<Error> error;           // the transfer failed (state may still hold a head)
  std::optional<std::string> location;  // absolute redirect target, when the answer named one
};

// One transfer handle and the multi handle that drives it; the multi handle's connection
// cache keeps the handle's connections alive between calls.
struct Slot {
  MultiPtr multi;
  EasyPtr easy;
};

}  // namespace

struct Client::Pool {
  Pool() : share(curl_share_init()) {
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Pool::lock);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~Pool() {
    // Handles go before the share they point to.
    idle.clear();
  }

  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi.reset(curl_multi_init());
    slot->easy.reset(curl_easy_init());
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
  }

  void give_back(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(slot));
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % kLockCount].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % kLockCount].unlock();
  }

  static constexpr std::size_t kLockCount = CURL_LOCK_DATA_LAST;
  std::mutex locks[kLockCount];
  SharePtr share;  // TLS sessions and DNS answers of every handle of the client
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Slot>> idle;
};

namespace {

class Transfer {
 public:
  Transfer(const ClientOptions& options, const core::Context& ctx,
           std::optional<core::Clock::time_point> limit_deadline, Client::Pool& pool,
           const std::function<BodyReading(int)>& reading)
      : options_(options), ctx_(ctx), limit_deadline_(limit_deadline), pool_(pool), reading_(reading) {}

  ~Transfer() {
    // A handle whose transfer ended normally or was cut short is fine to use again: curl
    // closes a connection that still had unread data on it.
    if (slot_) pool_.give_back(std::move(slot_));
  }

  HopOutcome run(const Hop& hop) {
    HopOutcome out;
    out.state.max_body = options_.max_body_bytes;
    out.state.reading_for = &reading_;
    if (auto err = ctx_.err()) {
      out.error = *err;
      return out;
    }
    if (!slot_) slot_ = pool_.take();
    if (!slot_) {
      out.error = Error(ErrorCode::kResourceExhausted, "cannot create a transfer");
      return out;
    }
    CURL* easy = slot_->easy.get();
    CURLM* multi = slot_->multi.get();
    curl_easy_reset(easy);
    SlistPtr header_list;
    if (auto err = build_headers(hop, header_list)) {
      out.error = *err;
      return out;
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string no_proxy = no_proxy_list();
    configure(easy, hop, header_list.get(), &out.state, errbuf, no_proxy);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      slot_.reset();
      out.error = Error(ErrorCode::kInternal, "cannot start a transfer");
      return out;
    }
    std::optional<CURLcode> done;
    std::optional<Error> stopped;
    {
      // Wakes the poll below the moment the context ends; dropped before the handle goes
      // back to the pool.
      core::CancelRegistration wake = ctx_.on_done([multi] { curl_multi_wakeup(multi); });
      while (true) {
        if (auto err = ctx_.err()) {
          stopped = *err;
          break;
        }
        const auto now = core::Clock::now();
        if (limit_deadline_ && now >= *limit_deadline_) {
          stopped = Error(ErrorCode::kDeadlineExceeded,
                          "request time limit of " + duration_text(*options_.timeout) + " exceeded");
          break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
          stopped = Error(ErrorCode::kInternal, "transfer loop failed");
          break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE) done = msg->data.result;
        }
        if (done || out.state.enough) break;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPollWait);
        if (limit_deadline_) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit_deadline_ - now);
          wait = std::clamp(left, std::chrono::milliseconds(1), wait);
        }
        long curl_wait = -1;
        curl_multi_timeout(multi, &curl_wait);
        if (curl_wait >= 0 && curl_wait < wait.count()) wait = std::chrono::milliseconds(curl_wait);
        if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
          stopped = Error(ErrorCode::kInternal, "transfer loop failed");
          break;
        }
      }
    }
    // Stopping once the wanted part is in is success, whatever curl made of the rest.
    const bool complete = out.state.enough || (done && *done == CURLE_OK);
    if (stopped && !out.state.enough) {
      out.error = std::move(stopped);
    } else if (!complete) {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      out.error = transfer_cause(*done, os_errno, errbuf, hop, out.state);
    } else {
      if (out.state.status == 0) {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        out.state.status = static_cast<int>(code);
      }
      out.state.head_complete = true;
      char* location = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        out.location = std::string(location);
      }
    }
    curl_multi_remove_handle(multi, easy);
    // The handle must not keep pointers into this call's header list and buffers.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    return out;
  }

 private:
  std::optional<Error> build_headers(const Hop& hop, SlistPtr& list) const {
    // curl_slist_append gives the (possibly new) head, or null and the list unchanged.
    auto append = [&list](const std::string& line) {
      curl_slist* head = list.release();
      curl_slist* next = curl_slist_append(head, line.c_str());
      list.reset(next != nullptr ? next : head);
      return next != nullptr;
    };
    // curl would add "Expect: 100-continue" to larger bodies and wait for an answer most
    // servers never send; without a caller's type it would label a body as a form.
    bool ok = append("Expect:");
    const bool sends_body =
        !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    if (sends_body && !has_header(hop.headers, "Content-Type")) ok = ok && append("Content-Type:");
    for (const auto& h : hop.headers) {
      if (!valid_header_name(h.name)) {
        return Error(ErrorCode::kInvalidArgument, "invalid header field name");
      }
      if (!valid_header_value(h.value)) {
        return Error(ErrorCode::kInvalidArgument, "invalid header field value for \"" + h.name + "\"");
      }
      // "Name;" is curl's way to send a header with an empty value.
      ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (!ok) return Error(ErrorCode::kResourceExhausted, "out of memory");
    return std::nullopt;
  }

  void configure(CURL* h, const Hop& hop, curl_slist* header_list, HopState* st, char* errbuf,
                 const std::string& no_proxy) const {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Lets a cancelled transfer leave a slow name lookup to finish on its own thread instead
    // of waiting for it; the resolver thread frees its state when it ends.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    if (pool_.share) curl_easy_setopt(h, CURLOPT_SHARE, pool_.share.get());
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by Client::Do
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, st);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, st);
    if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());

    const bool sends_body =
        !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    if (hop.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "GET" && !sends_body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      if (sends_body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
      }
    }
  }

  const ClientOptions& options_;
  const core::Context& ctx_;
  std::optional<core::Clock::time_point> limit_deadline_;
  Client::Pool& pool_;
  const std::function<BodyReading(int)>& reading_;
  std::unique_ptr<Slot> slot_;
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_fold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Why `url` does not parse, in lower case, or nothing when it does.
std::optional<std::string> url_problem(std::string_view url) {
  global_init();
  CURLUcode code = CURLUE_OK;
  if (parse(url, &code)) return std::nullopt;
  return to_lower(curl_url_strerror(code));
}

}  // namespace

core::Status validate_url(std::string_view url) {
  if (auto problem = url_problem(url)) {
    return core::fail(ErrorCode::kInvalidArgument, "parse " + quoted_url(url) + ": " + *problem);
  }
  return {};
}

const Client& default_client() {
  static const Client client;
  return client;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  global_init();
  pool_ = std::make_unique<Pool>();
}

Client::~Client() = default;

std::size_t Client::idle_handles() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->idle.size();
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 && u < 0x80) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string redacted_url(std::string_view url) { return redact(url); }

core::Result<Response> Client::Do(const core::Context& ctx, const Request& request) const {
  const std::string op = op_name(request.method);
  auto fail_at = [&op](const std::string& url, Error cause) {
    return core::fail(Error::wrap(op + " " + quoted_url(url), std::move(cause)));
  };
  if (auto problem = url_problem(request.url)) {
    return fail_at(request.url, Error(ErrorCode::kInvalidArgument, "invalid URL: " + *problem));
  }
  const auto initial = origin_of(request.url);

  std::optional<core::Clock::time_point> limit_deadline;
  if (options_.timeout) limit_deadline = core::Clock::now() + *options_.timeout;
  Transfer transfer(options_, ctx, limit_deadline, *pool_, request.reading);

  Hop hop{request.method, request.url, request.headers, request.body};
  long redirects = 0;
  while (true) {
    HopOutcome out = transfer.run(hop);
    if (out.error) {
      if (!out.state.head_complete) return fail_at(hop.url, std::move(*out.error));
      Response resp;
      resp.status = out.state.status;
      resp.headers = std::move(out.state.headers);
      resp.body = std::move(out.state.body);
      resp.body_error = Error::wrap(op + " " + quoted_url(hop.url), std::move(*out.error));
      return resp;
    }
    if (is_redirect(out.state.status) && out.location && !out.location->empty()) {
      if (redirects >= options_.max_redirects) {
        return fail_at(*out.location,
                       Error(ErrorCode::kProtocolViolation,
                             "stopped after " + std::to_string(options_.max_redirects) + " redirects"));
      }
      ++redirects;
      const int status = out.state.status;
      // 301/302/303 turn into a GET without body, as browsers and Go do; 307/308 repeat
      // the request as it was.
      if (status == 301 || status == 302 || status == 303) {
        if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
        hop.body.clear();
        std::erase_if(hop.headers, [](const Header& h) {
          return equal_fold(h.name, "Content-Type") || equal_fold(h.name, "Content-Length");
        });
      }
      // Credentials go only to the origin they were given for; once dropped they stay
      // dropped for the rest of the chain.
      if (origin_of(*out.location) != initial) {
        std::erase_if(hop.headers, [](const Header& h) { return is_sensitive_header(h.name); });
      }
      hop.url = std::move(*out.location);
      continue;
    }
    Response resp;
    resp.status = out.state.status;
    resp.headers = std::move(out.state.headers);
    resp.body = std::move(out.state.body);
    return resp;
  }
}

}  // namespace vrek::http
