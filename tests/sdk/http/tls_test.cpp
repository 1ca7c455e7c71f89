// HTTPS against a server whose certificate is generated here: trusted only through SSL_CERT_FILE.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <httplib.h>

#include "sdk/http/http_client.hpp"
#include "sdk/http/raw_server.hpp"

namespace ulvane::sdk::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

// A fresh RSA key and a self-signed certificate for 127.0.0.1 and localhost, valid for a day.
struct SelfSigned {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  std::unique_ptr<X509, CertDeleter> cert;

  // Everything the certificate holds must be set before X509_sign at the end: the signature covers
  // the encoded contents, and a later change would make it invalid.
  static SelfSigned Make() {
    SelfSigned s;
    s.key.reset(EVP_RSA_gen(2048));
    s.cert.reset(X509_new());
    X509* c = s.cert.get();
    // Versions are stored from zero, so 2 means X.509 v3, the version that may carry the
    // extensions added below.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_set_pubkey(c, s.key.get());
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    // Issuer and subject are the same name, so a client with this certificate in its trust store
    // needs no further chain.
    X509_set_issuer_name(c, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    // A client compares the alternative names with the host it dialled: one entry covers the
    // address, one the name. CA:TRUE marks the certificate as an issuer, as fits one that serves
    // as its own trust anchor.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy (-1 appends it), so the extension made here must still be freed
      // in each round.
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(c, s.key.get(), EVP_sha256());
    return s;
  }

  // Writes the certificate without the private key, which a client does not need for trust. The
  // ASSERT leaves just this function, so a caller goes on after a failed open.
  void WritePem(const std::filesystem::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert.get());
    std::fclose(f);
  }
};

class HttpsServer {
 public:
  explicit HttpsServer(const SelfSigned& creds) : server_(creds.cert.get(), creds.key.get()) {
    server_.Post("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("tls:" + req.body, "text/plain");
    });
    server_.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Three times the handshake limit of the test below, far under the request limit.
      std::this_thread::sleep_for(750ms);
      res.set_content("slow", "text/plain");
    });
    // Binding before the thread starts fixes the port, so URL is usable once the constructor
    // returns. The wait for is_running keeps a quick destructor from calling stop() before the
    // listening loop has begun.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~HttpsServer() {
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& host, const std::string& path = "/hello") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// googletest builds a new fixture for each test, so each has its own key, certificate and server.
// The environment must be set before post, which creates its client when called.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ulvane-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    certFile_ = dir_ / "ca.pem";
    creds_.WritePem(certFile_);
    server_ = std::make_unique<HttpsServer>(creds_);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  Result<HttpResponse> post(const std::string& host) {
    auto req = NewRequest("POST", server_->URL(host), "hi");
    EXPECT_TRUE(req);
    return NewHttpClient()->Do(Context::Background(), *req);
  }

  SelfSigned creds_ = SelfSigned::Make();
  std::filesystem::path dir_;
  std::filesystem::path certFile_;
  std::unique_ptr<HttpsServer> server_;
};

// SSL_CERT_DIR is cleared so that a value inherited from the surroundings cannot supply the trust
// instead. The two hosts use both alternative names.
TEST_F(Tls, TrustedThroughSslCertFile) {
  ScopedEnv file("SSL_CERT_FILE", certFile_.string());
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = post(host);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "tls:hi");
  }
}

// The 250 ms limit runs out during the server's 750 ms pause; if it covered the whole exchange,
// this call would time out instead of returning the body.
TEST_F(Tls, HandshakeLimitDoesNotBoundASlowAnswer) {
  ScopedEnv file("SSL_CERT_FILE", certFile_.string());
  auto client = NewHttpClient(HttpClientOptions{.limits = {.TLSHandshake = std::chrono::milliseconds(250)}});
  auto req = NewRequest("POST", server_->URL("127.0.0.1", "/slow"));
  ASSERT_TRUE(req);
  auto r = client->Do(Context::Background(), *req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "slow");
}

// Server and certificate are the same as in the trusted case, so the cleared variables alone
// account for the refusal.
TEST_F(Tls, UntrustedWithoutIt) {
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  auto r = post("127.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("POST \"" + server_->URL("127.0.0.1") + "\": "));
  EXPECT_THAT(r.error().Message(), HasSubstr("certificate"));
}

TEST_F(Tls, HostNameIsVerified) {
  // Trusted, but issued for other names than the one dialled.
  ScopedEnv file("SSL_CERT_FILE", certFile_.string());
  auto r = post("127.0.0.2");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("127.0.0.2"));
}

TEST_F(Tls, TrustedThroughSslCertDir) {
  // A CA directory is looked up by subject-hash file names, as c_rehash makes them.
  char hash[16];
  // Eight hex digits of hash, then .0 as the index among certificates sharing that hash; with the
  // terminator that takes 11 of the 16 bytes.
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(creds_.cert.get()));
  auto caDir = dir_ / "certs";
  std::filesystem::create_directories(caDir);
  creds_.WritePem(caDir / hash);
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir("SSL_CERT_DIR", caDir.string());
  auto r = post("127.0.0.1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "tls:hi");
}

// The server waits for the blank line that ends a request head, so it never answers the handshake
// and the client's own 60 ms limit has to end it. The exact message shows which limit fired.
TEST(TlsHandshake, StalledHandshakeHasItsOwnLimit) {
  testing::RawServer silent("");  // accepts, then never answers the client's hello
  std::string url = "https" + silent.BaseURL().substr(4) + "/x";
  auto req = NewRequest("POST", url);
  ASSERT_TRUE(req);
  auto start = Clock::now();
  auto r =
      NewHttpClient(HttpClientOptions{.limits = {.TLSHandshake = 60ms}})->Do(Context::Background(), *req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "POST \"" + url + "\": TLS handshake timeout");
  // Far below the 30 s connection and request limits, with room for a loaded sanitizer run.
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace ulvane::sdk::http
