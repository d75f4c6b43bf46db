// A small HTTPS server on 127.0.0.1 for tests that send: it accepts connections one after the
// other on its own thread, completes a TLS handshake with the certificate it was given, records
// the raw bytes of each request it receives (head and body), and answers with a fixed response,
// or holds the connection open without answering for a test of time-outs. It stops by itself
// when the object is destroyed; every wait is bounded.
//
// Certificates are made inside the test with OpenSSL: self-signed ones for a host name (the
// pinned certificate is also a certificate authority, so that one it signs would chain to it),
// and ones issued by another certificate. Test-only code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qs::test {

struct TestKey;  // an EVP_PKEY, shared by the certificates made with it

struct TestCertificate {
  std::vector<uint8_t> der;
  std::string pem;
  std::shared_ptr<TestKey> key;
};

std::shared_ptr<TestKey> make_test_key();
// A self-signed certificate for `host` (a DNS name or an IPv4 address) with this serial.
TestCertificate make_self_signed_certificate(const std::shared_ptr<TestKey>& key, const std::string& host,
                                             long serial, bool is_authority = true);
// A certificate for `host` under its own key, issued and signed by `issuer`.
TestCertificate make_issued_certificate(const TestCertificate& issuer, const std::string& host, long serial);

struct ReceivedRequest {
  bool handshake_completed = false;
  std::string alpn;   // the protocol chosen, from those the client offered
  std::string bytes;  // everything received after the handshake, as received
};

class TlsTestServer {
 public:
  enum class Mode { respond, hang };

  // `response` is sent as it stands after each request (ignored in hang mode).
  TlsTestServer(const TestCertificate& certificate, std::string response, Mode mode = Mode::respond);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // Waits up to `timeout` until `count` connections have ended; returns what was received.
  std::vector<ReceivedRequest> wait_for(size_t count, std::chrono::milliseconds timeout);
  std::vector<ReceivedRequest> received();

  static std::string response_with_status(int status, const std::string& extra_headers = "");

 private:
  void run();

  struct Tls;
  std::unique_ptr<Tls> tls_;
  std::string response_;
  Mode mode_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<ReceivedRequest> received_;
  std::thread thread_;
};

}  // namespace qs::test
