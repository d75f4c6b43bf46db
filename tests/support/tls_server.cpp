/*
 * Makes throwaway certificates with OpenSSL and runs a one-thread TLS server that presents one of
 * them. A certificate travels as DER together with its shared key, and the server's constructor
 * loads both into its context before it binds a port and starts the thread. That thread handles
 * one connection at a time and appends a record when the connection is over, while the test thread
 * reads copies of the records under the same mutex. An atomic flag, checked between short polls,
 * ends the thread.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qs::test {

struct TestKey {
  EVP_PKEY* pkey = nullptr;
  ~TestKey() { EVP_PKEY_free(pkey); }
};

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Issuer and subject go into the context because some extension values are derived from them; for
// a self-signed certificate both are the same object. X509_add_ext stores a copy, so the extension
// made here is still ours to free.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

bool is_ipv4(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Takes ownership of `cert` and frees it, so callers must not use it afterwards. The PEM text is
// copied out before BIO_free because the data pointer refers to the BIO's own memory.
TestCertificate finish(X509* cert, std::shared_ptr<TestKey> key) {
  TestCertificate out;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  require(len > 0, "der");
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  out.key = std::move(key);
  X509_free(cert);
  return out;
}

X509* new_certificate(EVP_PKEY* subject_key, const std::string& host, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past keeps the present moment inside the validity period, which ends a
  // day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, subject_key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

std::shared_ptr<TestKey> make_test_key() {
  auto key = std::make_shared<TestKey>();
  key->pkey = EVP_EC_gen("P-256");
  require(key->pkey != nullptr, "key");
  return key;
}

TestCertificate make_self_signed_certificate(const std::shared_ptr<TestKey>& key, const std::string& host,
                                             long serial, bool is_authority) {
  X509* cert = new_certificate(key->pkey, host, serial);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_subject_alt_name, (is_ipv4(host) ? "IP:" : "DNS:") + host);
  if (is_authority) add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  // Signing comes last because the signature covers the names, key and extensions set above.
  require(X509_sign(cert, key->pkey, EVP_sha256()) > 0, "sign");
  return finish(cert, key);
}

TestCertificate make_issued_certificate(const TestCertificate& issuer, const std::string& host, long serial) {
  auto key = make_test_key();
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = issuer.der.data();
  X509* issuer_cert = d2i_X509(nullptr, &p, static_cast<long>(issuer.der.size()));
  require(issuer_cert != nullptr, "issuer");
  X509* cert = new_certificate(key->pkey, host, serial);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  add_extension(cert, issuer_cert, NID_subject_alt_name, (is_ipv4(host) ? "IP:" : "DNS:") + host);
  // The signature uses the issuer's key, while the returned certificate carries its own new key,
  // which a server needs to present it.
  require(X509_sign(cert, issuer.key->pkey, EVP_sha256()) > 0, "sign");
  X509_free(issuer_cert);
  return finish(cert, key);
}

struct TlsTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// Picks http/1.1 if the client offers it. Without a match the handshake goes on with no protocol
// selected. The list is in ALPN wire form, a length byte before each name, and is static because
// the chosen pointer must outlive the callback.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  static const unsigned char k_http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, k_http11, sizeof k_http11, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Reads one request: the head up to the empty line, then Content-Length bytes of body.
std::string read_request(SSL* ssl) {
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  // The total is unknown until the head is complete, so the loop starts without a limit. With the
  // empty line found at 50 and a Content-Length of 5, it becomes 50 + 4 + 5 = 59.
  size_t want = SIZE_MAX;
  while (data.size() < want) {
    int n = SSL_read(ssl, buf, sizeof buf);
    // A close, an error or a receive time-out ends the request early, and the bytes read so far
    // are still returned.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        std::string head = data.substr(0, head_end);
        // Header names ignore case, so the search runs on a lower-case copy while the recorded
        // bytes stay as sent.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t at = head.find("\r\ncontent-length:");
        // 17 is the length of the search text including its leading line break; stoul skips the
        // space after the colon and stops at the line end. Without the header the body length
        // stays 0.
        if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
        want = head_end + 4 + length;
      }
    }
  }
  return data;
}

}  // namespace

TlsTestServer::TlsTestServer(const TestCertificate& certificate, std::string response, Mode mode)
    : tls_(std::make_unique<Tls>()), response_(std::move(response)), mode_(mode) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  const unsigned char* p = certificate.der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.der.size()));
  require(cert != nullptr && SSL_CTX_use_certificate(tls_->ctx, cert) == 1, "server certificate");
  // The context holds its own reference to the certificate by now.
  X509_free(cert);
  require(SSL_CTX_use_PrivateKey(tls_->ctx, certificate.key->pkey) == 1, "server key");
  SSL_CTX_set_alpn_select_cb(tls_->ctx, select_alpn, nullptr);

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still 0, so the kernel picks a free one, and getsockname below reads
  // back which.
  require(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  require(listen(listen_fd_, 8) == 0, "listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since run() uses the context and the listening socket at once.
  thread_ = std::thread([this] { run(); });
}

// The socket is closed only after the join, because the thread polls it until it sees the flag.
// The members, including the TLS context, are destroyed after that.
TlsTestServer::~TlsTestServer() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

void TlsTestServer::run() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets an idle loop notice the stop flag soon.
    if (poll(&pfd, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Bounds each blocking receive during the handshake and the request, so a silent client cannot
    // hold the only thread forever.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ReceivedRequest got;
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      got.handshake_completed = true;
      const unsigned char* proto = nullptr;
      unsigned int proto_len = 0;
      SSL_get0_alpn_selected(ssl, &proto, &proto_len);
      got.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
      got.bytes = read_request(ssl);
      if (mode_ == Mode::hang) {
        // Hold the connection without answering until the client gives up or the test ends.
        while (!stop_) {
          pollfd cp{fd, POLLIN, 0};
          // A close by the client also makes the socket readable, so this ends on more data as
          // well as on disconnection.
          if (poll(&cp, 1, 20) > 0) break;
        }
      } else {
        SSL_write(ssl, response_.data(), static_cast<int>(response_.size()));
        SSL_shutdown(ssl);
      }
    } else {
      // A refused handshake: record whatever application bytes arrived (there should be none).
      ERR_clear_error();
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    SSL_free(ssl);
    close(fd);
    std::lock_guard lock(mutex_);
    // Failed handshakes are recorded too, with handshake_completed false, and so count towards
    // wait_for().
    received_.push_back(std::move(got));
  }
}

// Checks every 10 ms, releasing the mutex while asleep so that run() can append. On time-out it
// returns what there is, possibly fewer than `count`, so callers must check the size.
std::vector<ReceivedRequest> TlsTestServer::wait_for(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (received_.size() >= count) return received_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return received();
}

std::vector<ReceivedRequest> TlsTestServer::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

// Extra headers are placed before the closing empty line, so each must end with its own "\r\n", as
// in "Retry-After: 1\r\n".
std::string TlsTestServer::response_with_status(int status, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n" + extra_headers +
         "\r\n";
}

}  // namespace qs::test
