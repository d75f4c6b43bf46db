#include "http/https_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

#include "util/text.h"

namespace qs::http {

namespace {

namespace msg {
constexpr const char* out_of_memory = "out of memory";
constexpr const char* client_not_created = "the HTTP client could not be created";
constexpr const char* library_not_initialised = "the HTTP library could not be initialised";
constexpr const char* certificate_unparsed = "the certificate could not be parsed";
constexpr const char* headers_not_prepared = "the request headers could not be prepared";
constexpr const char* trailing_certificate_bytes = "trailing bytes after the certificate";
}  // namespace msg

std::once_flag g_init_once;
bool g_init_ok = false;

std::mutex g_route_mutex;
std::optional<TestRoute> g_route;

bool ensure_initialised() {
  std::call_once(g_init_once, [] { g_init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return g_init_ok;
}

std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// ---- pinned certificate ----

PinnedCertificate::~PinnedCertificate() { X509_free(static_cast<X509*>(x509_)); }

PinnedCertificate::PinnedCertificate(PinnedCertificate&& other) noexcept
    : der_(std::move(other.der_)), x509_(std::exchange(other.x509_, nullptr)) {}

PinnedCertificate& PinnedCertificate::operator=(PinnedCertificate&& other) noexcept {
  if (this != &other) {
    X509_free(static_cast<X509*>(x509_));
    der_ = std::move(other.der_);
    x509_ = std::exchange(other.x509_, nullptr);
  }
  return *this;
}

std::variant<PinnedCertificate, std::string> make_pinned_certificate(std::vector<uint8_t> der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return openssl_error_text(msg::certificate_unparsed);
  if (p != der.data() + der.size()) {
    X509_free(cert);
    return std::string(msg::trailing_certificate_bytes);
  }
  return PinnedCertificate(std::move(der), cert);
}

// ---- client ----

struct Client::State {
  CURL* curl = nullptr;
  std::chrono::milliseconds request_timeout{0};
  std::optional<PinnedCertificate> pinned;
  std::optional<TestRoute> route;
  curl_slist* connect_to = nullptr;
  // The pinned certificate alone, as the trust anchors of every chain the verifier builds.
  STACK_OF(X509)* anchors = nullptr;
  std::string host;  // the host of the request in progress, for the pinned verifier
  char error[CURL_ERROR_SIZE] = {};

  ~State() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(connect_to);
    sk_X509_free(anchors);  // the certificate itself belongs to `pinned`
  }
};

namespace {

// The exact-leaf verifier: runs in place of the library's chain check during the handshake.
int verify_exact_leaf(X509_STORE_CTX* store_ctx, void* arg) {
  const auto* state = static_cast<const Client::State*>(arg);
  const PinnedCertificate* pinned = &*state->pinned;
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  unsigned char* der = nullptr;
  int len = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
  bool same = len >= 0 && static_cast<size_t>(len) == pinned->der().size() &&
              std::memcmp(der, pinned->der().data(), pinned->der().size()) == 0;
  OPENSSL_free(der);
  if (!same) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // Equal bytes: the standard checks still decide, with the pinned certificate as the only
  // anchor (chain, validity period, host name set on the context below). The anchors are taken
  // from the pin alone rather than from the context's store, which the HTTP library may fill
  // with the system's authorities after our set-up; and a chain must end in a self-signed
  // anchor, so a pinned certificate that some authority issued is never trusted on its own.
  X509_STORE_CTX_set0_trusted_stack(store_ctx, state->anchors);
  X509_VERIFY_PARAM_clear_flags(X509_STORE_CTX_get0_param(store_ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return X509_verify_cert(store_ctx);
}

CURLcode setup_pinned_context(CURL*, void* ssl_ctx, void* user) {
  auto* state = static_cast<Client::State*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  if (X509_STORE_add_cert(store, static_cast<X509*>(state->pinned->x509())) != 1) {
    X509_STORE_free(store);
    return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_cert_store(ctx, store);  // replaces every anchor the library loaded
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_clear_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = X509_VERIFY_PARAM_set1_ip_asc(param, state->host.c_str());
  if (ok != 1) ok = X509_VERIFY_PARAM_set1_host(param, state->host.c_str(), 0);
  if (ok != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_exact_leaf, state);
  return CURLE_OK;
}

std::string url_host(std::string_view url) {
  std::string host;
  CURLU* u = curl_url();
  if (u == nullptr) return host;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
      host = h;
      // An IPv6 literal comes back in brackets.
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    curl_free(h);
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;

void set_test_route(std::optional<TestRoute> route) {
  std::lock_guard lock(g_route_mutex);
  g_route = std::move(route);
}

engine_error::Result<Client> build_client(std::chrono::milliseconds request_timeout,
                                          std::optional<PinnedCertificate> pinned) {
  if (!ensure_initialised())
    return engine_error::EngineError::message(msg::library_not_initialised);
  auto state = std::make_unique<Client::State>();
  state->request_timeout = request_timeout;
  state->pinned = std::move(pinned);
  {
    std::lock_guard lock(g_route_mutex);
    state->route = g_route;
  }
  std::chrono::milliseconds connect_timeout = k_connect_timeout;
  if (state->route) {
    connect_timeout = state->route->connect_timeout.value_or(connect_timeout);
    request_timeout = state->route->request_timeout.value_or(request_timeout);
    state->request_timeout = request_timeout;
  }
  state->curl = curl_easy_init();
  if (state->curl == nullptr)
    return engine_error::EngineError::message(msg::client_not_created);
  CURL* c = state->curl;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, state->error));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count())));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout.count())));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(c, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body));
  if (state->pinned) {
    state->anchors = sk_X509_new_null();
    if (state->anchors == nullptr || sk_X509_push(state->anchors, static_cast<X509*>(state->pinned->x509())) != 1)
      return engine_error::EngineError::message(msg::client_not_created);
    // Nothing but the pin may become a trust anchor: no certificate file or folder of the
    // system, and no chain that stops short of a self-signed anchor.
    set(curl_easy_setopt(c, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN)));
    set(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, setup_pinned_context));
    set(curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, state.get()));
  } else if (state->route && !state->route->ca_pem.empty()) {
    curl_blob blob{state->route->ca_pem.data(), state->route->ca_pem.size(), CURL_BLOB_COPY};
    set(curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob));
  }
  if (state->route) {
    for (const auto& entry : state->route->connect_to) {
      curl_slist* next = curl_slist_append(state->connect_to, entry.c_str());
      if (next == nullptr)
        return engine_error::EngineError::message(msg::client_not_created);
      state->connect_to = next;
    }
    set(curl_easy_setopt(c, CURLOPT_CONNECT_TO, state->connect_to));
  }
  if (rc != CURLE_OK) return engine_error::EngineError::message(curl_easy_strerror(rc));
  return Client(std::move(state));
}

engine_error::Result<long> Client::post(std::string_view url, const std::vector<Header>& headers,
                                        std::string_view body) {
  CURL* c = state_->curl;
  state_->host = url_host(url);
  state_->error[0] = '\0';
  curl_slist* list = nullptr;
  bool list_ok = true;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) list_ok = false;
    else list = next;
  };
  for (const auto& h : headers) append(h.name + ": " + h.value);
  // Only the headers the request needs: no "Accept", and no "Expect: 100-continue" pause.
  append("Accept:");
  append("Expect:");
  if (!list_ok) {
    curl_slist_free_all(list);
    return engine_error::EngineError::message(msg::headers_not_prepared);
  }
  std::string address(url);
  CURLcode rc = curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  if (rc == CURLE_OK) rc = curl_easy_perform(c);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    std::string text = state_->error[0] != '\0' ? std::string(state_->error) : std::string(curl_easy_strerror(rc));
    return engine_error::EngineError::message(std::move(text));
  }
  return status;
}

}  // namespace qs::http

#include <atomic>

#include "platform/platform.h"

namespace qs::http {

namespace {
std::atomic<size_t> g_senders{0};
}  // namespace

bool start_background_sender(const std::string& name, std::function<void()> body) {
  ++g_senders;
  auto thread = platform::start_thread(name, [body = std::move(body)] {
    body();
    --g_senders;
  });
  if (!thread.ok()) {
    --g_senders;
    return false;
  }
  thread->detach();
  return true;
}

size_t senders_in_flight() { return g_senders.load(); }

}  // namespace qs::http

namespace qs::http {

namespace {

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

engine_error::Result<Url> parse_url(std::string_view text) {
  if (!ensure_initialised())
    return engine_error::EngineError::message(msg::library_not_initialised);
  CURLU* u = curl_url();
  if (u == nullptr) return engine_error::EngineError::message(msg::out_of_memory);
  std::string input(text);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, input.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return engine_error::EngineError::message(curl_url_strerror(rc));
  }
  Url url;
  url.scheme = util::text::ascii_lower(url_part(u, CURLUPART_SCHEME).value_or(""));
  url.host = url_part(u, CURLUPART_HOST).value_or("");
  url.port = url_part(u, CURLUPART_PORT);
  url.has_user = url_part(u, CURLUPART_USER).has_value();
  url.has_password = url_part(u, CURLUPART_PASSWORD).has_value();
  url.has_query = url_part(u, CURLUPART_QUERY).has_value();
  url.has_fragment = url_part(u, CURLUPART_FRAGMENT).has_value();
  url.path = url_part(u, CURLUPART_PATH).value_or("/");
  url.text = url_part(u, CURLUPART_URL).value_or(input);
  curl_url_cleanup(u);
  return url;
}

std::string origin_with_path(const Url& url, std::string_view path) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += ":" + *url.port;
  out += path;
  return out;
}

namespace {

// The length of a leading "http:" or "https:" (in any case) and the slashes after it, or 0. Any
// other opening may be a user name ("me:pw@host"), so it is not kept as a scheme.
size_t scheme_prefix_length(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string scheme = util::text::ascii_lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return 0;
  size_t i = colon + 1;
  while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
  return i;
}

// `text` with its scheme prefix kept and everything after it up to and including the last '@'
// before `region_end` dropped; `text` unchanged when there is no such '@'.
std::string drop_through_last_at(std::string_view text, size_t prefix, size_t region_end) {
  size_t at = text.substr(0, region_end).rfind('@');
  if (at == std::string_view::npos || at < prefix) return std::string(text);
  std::string out(text.substr(0, prefix));
  out += text.substr(at + 1);
  return out;
}

}  // namespace

std::string without_userinfo(std::string_view address) {
  if (address.find('@') == std::string_view::npos) return std::string(address);
  const size_t prefix = scheme_prefix_length(address);
  bool parsed = false;
  bool has_credentials = false;
  if (ensure_initialised()) {
    if (CURLU* u = curl_url()) {
      std::string input(address);
      if (curl_url_set(u, CURLUPART_URL, input.c_str(), 0) == CURLUE_OK) {
        parsed = true;
        has_credentials = url_part(u, CURLUPART_USER).has_value() ||
                          url_part(u, CURLUPART_PASSWORD).has_value() ||
                          url_part(u, CURLUPART_OPTIONS).has_value();
      }
      curl_url_cleanup(u);
    }
  }
  if (parsed && !has_credentials) return std::string(address);
  if (parsed) {
    // The address as written, less its user information: the authority runs from the scheme's
    // slashes to the first character that ends it, and the credentials end at its last '@'.
    size_t end = address.find_first_of("/?#\\", prefix);
    std::string out = drop_through_last_at(address, prefix, end == std::string_view::npos ? address.size() : end);
    if (out.size() != address.size()) return out;
  }
  // Text the parser refuses, or whose credentials could not be located: a password may hold any
  // character, so everything before the last '@' may belong to it.
  return drop_through_last_at(address, prefix, address.size());
}

}  // namespace qs::http
