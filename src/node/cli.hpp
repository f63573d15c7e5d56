#pragma once
// The command line: 24 long options, eight with a TESMIR_ environment fallback, parsed once
// into `Args`. Help and version requests and usage errors are outcomes of the parse, written
// out by the caller (help and version on standard output with status 0, usage errors on
// standard error with status 2).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tesmir::node {

// An IP address literal and a port; `text` is the form it was given in.
struct SocketAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
  bool v6 = false;
  std::string text;
};
std::optional<SocketAddress> parse_socket_address(std::string_view text);

struct Args {
  std::filesystem::path data_dir;
  std::string p2p_listen;
  SocketAddress rpc_addr;
  std::vector<std::string> bootstrap;
  std::vector<std::string> dns_seeds;
  std::optional<std::filesystem::path> genesis_params;
  std::optional<std::filesystem::path> node_operational;
  std::uint8_t pow_difficulty = 20;
  std::optional<std::filesystem::path> identity_file;
  std::optional<std::string> operator_wallet;
  std::optional<std::filesystem::path> operator_keyfile;
  std::optional<std::string> payee;
  bool p2p_metered = false;
  bool no_telemetry = false;
  bool offline = false;
  bool no_emitter = false;
  std::vector<std::string> notices_feeds;
  std::string heartbeat_url;
  bool storage_provider = false;
  bool storage_earn = false;
  std::optional<std::uint64_t> storage_capacity_bytes;
  std::filesystem::path storage_path;
  bool verify_update = false;
  std::optional<std::string> node_name;
};

// What the parse ends in: the record, or a text to print and the status to end with.
struct ParseExit {
  std::string text;
  bool to_stdout;
  int status;
};
using ParseOutcome = std::variant<Args, ParseExit>;

using EnvLookup = std::function<const char*(const char*)>;

// `argv[0]` gives the program name of the usage line (its last path component).
ParseOutcome parse_args(const std::vector<std::string>& argv, const EnvLookup& env);

// The help texts: `-h` (summary) and `--help` (long), for the given program name.
std::string help_text(bool long_form, std::string_view program, const EnvLookup& env);
std::string version_text();  // "tesmir-node 9.5.0\n"

}  // namespace tesmir::node
