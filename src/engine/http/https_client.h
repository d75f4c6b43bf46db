// https_client: the one blocking HTTPS client of the engine (libcurl over OpenSSL), used by the
// hub heartbeat and the telemetry sender.
//
// Every client connects within 2 seconds, gives the whole request the time-out its owner chose,
// speaks HTTP/1.1 only (the one ALPN protocol offered), accepts TLS 1.2 and 1.3 only, reaches
// only https addresses and never follows a redirect: a redirect response comes back to the
// caller as its status. The server is verified either against the system's certificate store or
// against exactly one pinned certificate: then the certificate the server presents must equal
// the pinned one byte for byte, and must also pass the standard checks (chain, validity, host
// name) with the pinned certificate as the only trust anchor, so it must be self-signed: neither
// the system's authorities nor one that issued the pinned certificate lend it trust. Both checks
// run inside the TLS handshake, so a server that fails them never receives a byte of the request.
//
// A Client is built for one request and used by one thread; distinct clients share nothing but
// the library's one-time initialisation.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine_error/result.h"

namespace qs::http {

inline constexpr std::chrono::milliseconds k_connect_timeout{2000};

// A parsed pinned certificate, ready to serve as the only trust anchor of a connection.
class PinnedCertificate {
 public:
  ~PinnedCertificate();
  PinnedCertificate(PinnedCertificate&&) noexcept;
  PinnedCertificate& operator=(PinnedCertificate&&) noexcept;
  PinnedCertificate(const PinnedCertificate&) = delete;

  const std::vector<uint8_t>& der() const { return der_; }
  void* x509() const { return x509_; }

 private:
  friend std::variant<PinnedCertificate, std::string> make_pinned_certificate(std::vector<uint8_t> der);
  PinnedCertificate(std::vector<uint8_t> der, void* x509) : der_(std::move(der)), x509_(x509) {}
  std::vector<uint8_t> der_;
  void* x509_ = nullptr;  // X509*, owned
};

// The DER bytes parsed as one X.509 certificate (nothing may follow them), or the TLS
// library's description of why they cannot serve as a trust anchor.
std::variant<PinnedCertificate, std::string> make_pinned_certificate(std::vector<uint8_t> der);

struct Header {
  std::string name;
  std::string value;
};

class Client {
 public:
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) = delete;
  Client(const Client&) = delete;

  // Sends one POST with the headers and body and returns the response status; the response
  // body is read and discarded. A request that cannot be completed (name resolution,
  // connection, TLS handshake, time-out) fails with the `Message` of the client's own text.
  [[nodiscard]] engine_error::Result<long> post(std::string_view url,
                                                const std::vector<Header>& headers,
                                                std::string_view body);

  struct State;  // the library handle and what its callbacks read

 private:
  friend engine_error::Result<Client> build_client(std::chrono::milliseconds,
                                                   std::optional<PinnedCertificate>);
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A client whose whole request is bounded by `request_timeout`; with a pinned certificate the
// server is trusted only as described above, else through the system's store. Fails with the
// `Message` of the library's text when the client cannot be set up.
[[nodiscard]] engine_error::Result<Client> build_client(std::chrono::milliseconds request_timeout,
                                                        std::optional<PinnedCertificate> pinned);

// ---- test seam ----
// Lets a test reach a server of its own on the loopback interface: every connection to
// `host:port` goes to `address:port` instead, and a client that trusts the system's store also
// trusts `ca_pem`. The time-outs given replace the 2-second connection time-out and the owner's
// request time-out: a handshake on a loaded machine may take longer than the product allows,
// and a test of giving up need not wait for the product's own time-out. The program never sets
// the route; tests set it for one test and clear it after.
struct TestRoute {
  std::vector<std::string> connect_to;  // "HOST:PORT:ADDRESS:PORT", as libcurl takes it
  std::string ca_pem;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> request_timeout;
};
void set_test_route(std::optional<TestRoute> route);

}  // namespace qs::http

namespace qs::http {

// Runs `body` on a new detached thread (named `name`, or unnamed when it is empty) that nobody
// joins: the background senders of the hub heartbeat and of telemetry. Returns false, having
// run nothing, when the thread cannot be started. The process never waits for these threads.
bool start_background_sender(const std::string& name, std::function<void()> body);
// How many such threads are still running (tests wait for it to fall to zero).
size_t senders_in_flight();

}  // namespace qs::http

namespace qs::http {

// An absolute URL as the client's parser reads it; the scheme is in lower case.
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  bool has_user = false;
  bool has_password = false;
  bool has_query = false;
  bool has_fragment = false;
  std::string path;  // "/" when the address has none
  std::string text;  // the whole address as the parser renders it
};

// Parses an absolute URL; a text that is none fails with the `Message` of the parser's text.
[[nodiscard]] engine_error::Result<Url> parse_url(std::string_view text);
// The scheme, host and port of `url` followed by `path`.
std::string origin_with_path(const Url& url, std::string_view path);
// `address` with any user name and password left out, for messages: of an address the URL
// parser reads (whatever slashes follow its scheme), the user information as written; of a
// text it does not read, everything between its scheme and its last '@', since a password may
// hold any character.
std::string without_userinfo(std::string_view address);

}  // namespace qs::http
