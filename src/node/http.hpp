#pragma once
// The node's HTTPS client: GET and POST requests with a whole-request time-out and a bound on the
// body, TLS with the node's cipher list, peer and host-name verification, the default trust
// store plus SSL_CERT_FILE / SSL_CERT_DIR, redirects followed over HTTPS only and the usual
// proxy variables honoured. A request handed a stop ends soon after it is raised, whatever the
// peer does (a server that accepts and never answers included), so that a thread the node
// joins at its stop is not held for the rest of the time-out. The transport library stays
// inside http.cpp.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tesmir::node::http {

inline constexpr const char* kCipherList = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

struct Response {
  long status = 0;
  std::string body;
};

struct Failure {
  // Stopped: the request's stop was raised before it ended.
  enum class Kind : std::uint8_t { Transport, TooLarge, Stopped };
  Kind kind = Kind::Transport;
  std::string text;        // Transport and Stopped: what went wrong
  std::uint64_t size = 0;  // TooLarge: the announced length, or the bytes received when the limit was passed
  long status = 0;         // the status line seen, when one was
};

// The status code followed by its standard reason phrase ("404 Not Found"); the code alone
// for a code without one.
std::string status_text(long status);

struct ClientOptions {
  // Plain http:// besides https://, for an endpoint the operator configured (a local
  // daemon); the maker's service is reached over HTTPS only.
  bool plain_http = false;
  // Redirects are followed (over the allowed schemes); off, a 3xx answer is the final one.
  bool follow_redirects = true;
};

class Client {
 public:
  // A client whose every request must finish within `timeout_seconds`.
  static std::expected<std::unique_ptr<Client>, std::string> create(std::uint64_t timeout_seconds,
                                                                    ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Every request takes an optional `stop`: once it is raised the request ends (Stopped)
  // within about a second, at any stage of it (name lookup, connection, TLS, waiting, body).

  // GET `url`; a body (announced or received) longer than `limit` bytes stops the transfer.
  std::expected<Response, Failure> get(const std::string& url, std::size_t limit,
                                       const std::atomic<bool>* stop = nullptr) const;
  // POST `body` with the given Content-Type; only the final status is kept, the response
  // body is read and dropped.
  std::expected<long, Failure> post(const std::string& url, std::string_view content_type, std::string_view body,
                                    const std::atomic<bool>* stop = nullptr) const;
  // POST `body` with the given Content-Type and extra headers ("Name: value"); keeps the
  // final status and the response body, which must not pass `limit` bytes (TooLarge).
  std::expected<Response, Failure> post_for_body(const std::string& url, std::string_view content_type,
                                                 std::string_view body, std::span<const std::string> headers,
                                                 std::size_t limit, const std::atomic<bool>* stop = nullptr) const;

 private:
  struct Trust;
  Client(std::uint64_t timeout_seconds, ClientOptions options);
  std::uint64_t timeout_seconds_;
  ClientOptions options_;
  // The trust store the client's requests verify with, loaded once and loaded again only when
  // SSL_CERT_FILE / SSL_CERT_DIR or the files they and the defaults name have changed.
  std::unique_ptr<Trust> trust_;
};

}  // namespace tesmir::node::http
