#include "node/http.hpp"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tesmir::node::http {

namespace {

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// Trust: the default verification paths, then the bundle or directory the environment
// names on top of them (OpenSSL alone would use the variables instead of the defaults).
CURLcode configure_tls(CURL*, void* sslctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_load_verify_locations(ctx, X509_get_default_cert_file(), nullptr);
  SSL_CTX_load_verify_locations(ctx, nullptr, X509_get_default_cert_dir());
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0')
    SSL_CTX_load_verify_locations(ctx, f, nullptr);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0')
    SSL_CTX_load_verify_locations(ctx, nullptr, d);
  ERR_clear_error();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return CURLE_OK;
}

struct Body {
  CURL* curl;
  std::size_t limit;
  std::string data;
  bool too_large = false;
  std::uint64_t size = 0;
  bool checked_length = false;
};

std::size_t on_body(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const std::size_t len = size * n;
  if (!b->checked_length) {
    b->checked_length = true;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(b->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0 &&
        static_cast<std::uint64_t>(declared) > b->limit) {
      b->too_large = true;
      b->size = static_cast<std::uint64_t>(declared);
      return 0;
    }
  }
  if (b->data.size() + len > b->limit) {
    b->too_large = true;
    b->size = b->data.size() + len;
    return 0;
  }
  b->data.append(ptr, len);
  return len;
}

}  // namespace

std::expected<std::unique_ptr<Client>, std::string> Client::create(std::uint64_t timeout_seconds,
                                                                   ClientOptions options) {
  if (!global_init()) return std::unexpected(std::string("the HTTP library could not be initialised"));
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return std::unexpected(std::string("the HTTP library could not create a request handle"));
  curl_easy_cleanup(probe);
  return std::unique_ptr<Client>(new Client(timeout_seconds, options));
}

Client::~Client() = default;

namespace {

// The settings every request shares: HTTPS only unless the client allows plain HTTP
// (redirects likewise), peer and host verified, the node's cipher list, the whole-request
// time-out.
void common_options(CURL* curl, const std::string& url, std::uint64_t timeout_seconds, const ClientOptions& options,
                    char* errbuf) {
  const char* schemes = options.plain_http ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, schemes);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, kCipherList);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, configure_tls);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
}

std::string transport_text(CURLcode rc, const char* errbuf) {
  std::string text = curl_easy_strerror(rc);
  if (errbuf[0] != '\0' && text != errbuf) text += ": " + std::string(errbuf);
  return text;
}

std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

std::expected<Response, Failure> Client::get(const std::string& url, std::size_t limit) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(Failure{Failure::Kind::Transport, "cannot create a request handle", 0, 0});
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body body{curl, limit, {}, false, 0, false};
  common_options(curl, url, timeout_seconds_, options_, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  if (body.too_large) {
    // The status line came before the body: a refused status is reported as such.
    if (status < 200 || status > 299) return Response{status, {}};
    return std::unexpected(Failure{Failure::Kind::TooLarge, {}, body.size, status});
  }
  if (rc != CURLE_OK) return std::unexpected(Failure{Failure::Kind::Transport, transport_text(rc, errbuf), 0, status});
  return Response{status, std::move(body.data)};
}

std::expected<long, Failure> Client::post(const std::string& url, std::string_view content_type,
                                          std::string_view body) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(Failure{Failure::Kind::Transport, "cannot create a request handle", 0, 0});
  char errbuf[CURL_ERROR_SIZE] = {0};
  common_options(curl, url, timeout_seconds_, options_, errbuf);
  const std::string header = "Content-Type: " + std::string(content_type);
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  // No "Expect: 100-continue" round trip before the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return std::unexpected(Failure{Failure::Kind::Transport, transport_text(rc, errbuf), 0, status});
  return status;
}

std::expected<Response, Failure> Client::post_for_body(const std::string& url, std::string_view content_type,
                                                      std::string_view body, std::span<const std::string> headers,
                                                      std::size_t limit) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(Failure{Failure::Kind::Transport, "cannot create a request handle", 0, 0});
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body answer{curl, limit, {}, false, 0, false};
  common_options(curl, url, timeout_seconds_, options_, errbuf);
  const std::string type = "Content-Type: " + std::string(content_type);
  curl_slist* list = curl_slist_append(nullptr, type.c_str());
  list = curl_slist_append(list, "Expect:");
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  if (answer.too_large) return std::unexpected(Failure{Failure::Kind::TooLarge, {}, answer.size, status});
  if (rc != CURLE_OK) return std::unexpected(Failure{Failure::Kind::Transport, transport_text(rc, errbuf), 0, status});
  return Response{status, std::move(answer.data)};
}

std::string status_text(long status) {
  struct Phrase {
    long code;
    const char* text;
  };
  static constexpr Phrase phrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(status);
  for (const Phrase& p : phrases)
    if (p.code == status) return out + " " + p.text;
  return out;
}

}  // namespace tesmir::node::http
