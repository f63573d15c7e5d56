#include "node/http.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace tesmir::node::http {

namespace {

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// Where a trust store was loaded from, as it stood: the path's identity and its last change;
// nothing when it cannot be examined.
struct Stamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return Stamp{true, st.st_dev, st.st_ino, st.st_size,
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string info_text(CURL* curl, CURLINFO what) {
  char* v = nullptr;
  if (curl_easy_getinfo(curl, what, &v) != CURLE_OK || v == nullptr) return {};
  return v;
}

}  // namespace

// Trust: the library's own bundle and directory, the default verification paths, then the
// bundle or directory the environment names on top of them (OpenSSL alone would use the
// variables instead of the defaults). Parsing the bundles is most of a request's cost, so the
// loaded store is kept and shared by the client's connections; it is loaded again whenever
// what it was loaded from differs at a request: the variables' values, any of the files or
// directories (replaced, grown, touched), or the verification settings of the connection.
struct Client::Trust {
  // The library's defaults, in place of the ones it would otherwise parse at every request.
  std::string library_file, library_dir;

  struct Source {
    std::string env_file, env_dir;
    std::vector<Stamp> stamps;
    unsigned long flags = 0;
    int depth = 0;
    bool operator==(const Source&) const = default;
  };
  std::mutex m;
  std::optional<Source> source;
  X509_STORE* store = nullptr;

  ~Trust() {
    if (store != nullptr) X509_STORE_free(store);
  }

  std::vector<std::string> files(const Source& s) const {
    return {library_file, X509_get_default_cert_file(), s.env_file};
  }
  std::vector<std::string> dirs(const Source& s) const {
    return {library_dir, X509_get_default_cert_dir(), s.env_dir};
  }

  // The store for a connection whose own (empty) store carries `base`'s settings, with one
  // reference for the caller; nothing when the library's bundle cannot be loaded (a request
  // would have refused that before).
  X509_STORE* current(X509_STORE* base) {
    const X509_VERIFY_PARAM* param = X509_STORE_get0_param(base);
    Source now{env_text("SSL_CERT_FILE"), env_text("SSL_CERT_DIR"), {}, X509_VERIFY_PARAM_get_flags(param),
               X509_VERIFY_PARAM_get_depth(param)};
    for (const std::string& f : files(now)) now.stamps.push_back(stamp_of(f));
    for (const std::string& d : dirs(now)) now.stamps.push_back(stamp_of(d));
    std::lock_guard lk(m);
    if (store == nullptr || source != now) {
      X509_STORE* fresh = X509_STORE_new();
      if (fresh == nullptr) return nullptr;
      X509_STORE_set1_param(fresh, param);
      bool library_loaded = library_file.empty();
      for (const std::string& f : files(now))
        if (!f.empty() && X509_STORE_load_file(fresh, f.c_str()) == 1 && f == library_file) library_loaded = true;
      for (const std::string& d : dirs(now))
        if (!d.empty()) X509_STORE_load_path(fresh, d.c_str());
      ERR_clear_error();
      if (!library_loaded) {
        X509_STORE_free(fresh);
        return nullptr;
      }
      if (store != nullptr) X509_STORE_free(store);
      store = fresh;
      source = std::move(now);
    }
    X509_STORE_up_ref(store);
    return store;
  }

  static CURLcode configure(CURL*, void* sslctx, void* self) {
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    X509_STORE* store = static_cast<Trust*>(self)->current(SSL_CTX_get_cert_store(ctx));
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(ctx, store);  // takes the reference
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return CURLE_OK;
  }
};

namespace {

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
  std::unique_ptr<Client> client(new Client(timeout_seconds, options));
  client->trust_->library_file = info_text(probe, CURLINFO_CAINFO);
  client->trust_->library_dir = info_text(probe, CURLINFO_CAPATH);
  curl_easy_cleanup(probe);
  return client;
}

Client::Client(std::uint64_t timeout_seconds, ClientOptions options)
    : timeout_seconds_(timeout_seconds), options_(options), trust_(std::make_unique<Trust>()) {}

Client::~Client() = default;

namespace {

// The settings every request shares: HTTPS only unless the client allows plain HTTP
// (redirects likewise), peer and host verified, the node's cipher list, the whole-request
// time-out.
void common_options(CURL* curl, const std::string& url, std::uint64_t timeout_seconds, const ClientOptions& options,
                    char* errbuf, curl_ssl_ctx_callback configure_tls, void* trust) {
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
  // The trust store comes from the client's cache, so the library parses no bundle itself.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, configure_tls);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, trust);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
}

std::string transport_text(CURLcode rc, const char* errbuf) {
  std::string text = curl_easy_strerror(rc);
  if (errbuf[0] != '\0' && text != errbuf) text += ": " + std::string(errbuf);
  return text;
}

std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

bool request_stop_raised(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// Called by the library through the whole request, about once a second even while nothing
// moves (a lookup, a connection, a server that never answers): a non-zero answer ends it.
int abort_at_stop(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return request_stop_raised(static_cast<const std::atomic<bool>*>(stop)) ? 1 : 0;
}

void watch_stop(CURL* curl, const std::atomic<bool>* stop) {
  if (stop == nullptr) return;
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_at_stop);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

Failure stopped_failure(long status) {
  return Failure{Failure::Kind::Stopped, "the request was abandoned: the node is stopping", 0, status};
}

// A request that ended with the stop raised ended for it, whatever the library reports (a
// write the callback refused, say): the caller learns that it was cut, not why it broke.
bool cut_by_stop(CURLcode rc, const std::atomic<bool>* stop) { return rc != CURLE_OK && request_stop_raised(stop); }

}  // namespace

std::expected<Response, Failure> Client::get(const std::string& url, std::size_t limit,
                                             const std::atomic<bool>* stop) const {
  if (request_stop_raised(stop)) return std::unexpected(stopped_failure(0));
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(Failure{Failure::Kind::Transport, "cannot create a request handle", 0, 0});
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body body{curl, limit, {}, false, 0, false};
  common_options(curl, url, timeout_seconds_, options_, errbuf, &Trust::configure, trust_.get());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  watch_stop(curl, stop);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  if (cut_by_stop(rc, stop)) return std::unexpected(stopped_failure(status));
  if (body.too_large) {
    // The status line came before the body: a refused status is reported as such.
    if (status < 200 || status > 299) return Response{status, {}};
    return std::unexpected(Failure{Failure::Kind::TooLarge, {}, body.size, status});
  }
  if (rc != CURLE_OK) return std::unexpected(Failure{Failure::Kind::Transport, transport_text(rc, errbuf), 0, status});
  return Response{status, std::move(body.data)};
}

std::expected<long, Failure> Client::post(const std::string& url, std::string_view content_type,
                                          std::string_view body, const std::atomic<bool>* stop) const {
  if (request_stop_raised(stop)) return std::unexpected(stopped_failure(0));
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(Failure{Failure::Kind::Transport, "cannot create a request handle", 0, 0});
  char errbuf[CURL_ERROR_SIZE] = {0};
  common_options(curl, url, timeout_seconds_, options_, errbuf, &Trust::configure, trust_.get());
  const std::string header = "Content-Type: " + std::string(content_type);
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  // No "Expect: 100-continue" round trip before the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  watch_stop(curl, stop);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (cut_by_stop(rc, stop)) return std::unexpected(stopped_failure(status));
  if (rc != CURLE_OK) return std::unexpected(Failure{Failure::Kind::Transport, transport_text(rc, errbuf), 0, status});
  return status;
}

std::expected<Response, Failure> Client::post_for_body(const std::string& url, std::string_view content_type,
                                                      std::string_view body, std::span<const std::string> headers,
                                                      std::size_t limit, const std::atomic<bool>* stop) const {
  if (request_stop_raised(stop)) return std::unexpected(stopped_failure(0));
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(Failure{Failure::Kind::Transport, "cannot create a request handle", 0, 0});
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body answer{curl, limit, {}, false, 0, false};
  common_options(curl, url, timeout_seconds_, options_, errbuf, &Trust::configure, trust_.get());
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
  watch_stop(curl, stop);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  if (cut_by_stop(rc, stop)) return std::unexpected(stopped_failure(status));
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
