// http/tls_test.cpp: certificates are verified; a trusted one lets the request through.
#include "http/client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/context.hpp"

namespace vrek::http {
namespace {

// Gives unique_ptr OpenSSL's own release function, so a test that leaves early on a failed ASSERT
// still frees its certificate.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A self-signed certificate for 127.0.0.1, made afresh for the test.
struct SelfSigned {
  KeyPtr key;
  X509Ptr cert;
};

// Subject and issuer are the same name and the certificate is signed with its own key. No outside
// authority backs it, so it fails by default, yet the same certificate can be handed to a client
// as its trusted authority.
SelfSigned make_self_signed() {
  SelfSigned s;
  s.key.reset(EVP_EC_gen("P-256"));
  s.cert.reset(X509_new());
  X509* c = s.cert.get();
  // The version field counts from zero: 2 means X.509 v3, the version that carries extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  // Offsets are seconds from now. Starting a minute back makes the certificate valid already at
  // the first handshake.
  X509_gmtime_adj(X509_getm_notBefore(c), -60);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_set_pubkey(c, s.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Copies the name as it stands, so the CN entry has to be added first.
  X509_set_issuer_name(c, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
  // An address in a URL is matched against the IP entry of the alternative names; CA:TRUE lets the
  // certificate act as an authority as well.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // Stores a copy, so the extension still has to be freed here.
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers every field set above, so signing comes last.
  X509_sign(c, s.key.get(), EVP_sha256());
  return s;
}

// Serves HTTPS on loopback from its own thread. The constructor returns only once the server is
// running, so a test can connect at once.
class TlsServer {
 public:
  explicit TlsServer(const SelfSigned& s) : server_(s.cert.get(), s.key.get()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The client's port identifies its connection, which lets a test tell a reused connection
      // from a new one.
      last_remote_port_ = req.remote_port;
      res.set_content("secure", "text/plain");
    });
    // Binding before the thread starts means port_ is settled before url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TlsServer() {
    // The thread sits in listen_after_bind() until the server is stopped, so joining first would
    // hang.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int last_remote_port() const { return last_remote_port_.load(); }

 private:
  // Written on a server thread and read on the test's thread, hence atomic.
  std::atomic<int> last_remote_port_{0};
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpTls, RefusesACertificateNobodyVouchesFor) {
  const SelfSigned s = make_self_signed();
  TlsServer server(s);
  Client client;
  auto resp =
      client.Do(core::Context::Background(), {"GET", server.url(), {{"Authorization", "Bearer k"}}, ""});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), core::ErrorCode::kUnauthenticated) << resp.error().text();
  EXPECT_TRUE(resp.error().text().starts_with("Get \"" + server.url() + "\": tls: ")) << resp.error().text();
}

TEST(HttpTls, AcceptsACertificateFromTheGivenAuthorities) {
  const SelfSigned s = make_self_signed();
  TlsServer server(s);
  const auto pem =
      std::filesystem::temp_directory_path() / ("vrek-http-ca-" + std::to_string(::getpid()) + ".pem");
  {
    // The inner scope closes the file, which flushes the PEM text to disk before the client is
    // given its path.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pem.c_str(), "w"), &std::fclose);
    ASSERT_TRUE(f);
    PEM_write_X509(f.get(), s.cert.get());
  }
  ClientOptions options;
  options.ca_file = pem.string();
  Client client(options);
  auto resp = client.Do(core::Context::Background(), {"GET", server.url(), {}, ""});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "secure");
  // The next call rides on the same TLS connection, without a handshake of its own.
  const int first_port = server.last_remote_port();
  auto again = client.Do(core::Context::Background(), {"GET", server.url(), {}, ""});
  std::filesystem::remove(pem);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->body, "secure");
  EXPECT_EQ(server.last_remote_port(), first_port);
}

}  // namespace
}  // namespace vrek::http
