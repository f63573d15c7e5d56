// A source that reads through the view, or builds a reader over it, but forgets the read check's
// header is told so in its first error line; a read the check refuses is still met with no
// matching read, and a read of values compiles. Each a scratch source compiled syntax-only with
// the build's own command for a source of the state library (compile_commands.json).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "state/engine/source_text.hpp"

namespace tesmir::engine::testing {
namespace rooms_and_costs_read_check_cases {
namespace {

namespace fs = std::filesystem;
const fs::path kBuild{TESMIR_BINARY_DIR};

// The folder and command of one compile of the state library, as the build tree runs it.
struct StateCompile {
  std::string directory;
  std::string command;
};

std::optional<StateCompile> a_state_compile() {
  const auto doc = json::parse(text_of(kBuild / "compile_commands.json"));
  if (!doc || !doc->is_array()) return std::nullopt;
  for (const json::Value& e : doc->as_array()) {
    const json::Value* dir = e.find("directory");
    const json::Value* cmd = e.find("command");
    if (!dir || !cmd || !dir->is_string() || !cmd->is_string()) continue;
    if (cmd->as_string().find("tesmir_state.dir") == std::string::npos) continue;
    return StateCompile{dir->as_string(), cmd->as_string()};
  }
  return std::nullopt;
}

// `code` compiled syntax-only as the state library's sources are: the status and what the
// compiler said.
std::pair<int, std::string> compile_probe(const StateCompile& c, const fs::path& source) {
  std::string cmd = c.command;
  for (const char* drop : {R"(^\S*ccache\s+)", R"(\s-o\s+\S+)", R"(\s-c\s+\S+)", R"(\s-M[MD]?D\b)",
                           R"(\s-M[TF]\s+\S+)"})
    cmd = std::regex_replace(cmd, std::regex(drop), "");
  cmd = "cd \"" + c.directory + "\" && " + cmd + " -fsyntax-only \"" + source.string() + "\" 2>&1";
  std::string said;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "could not run " + cmd};
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) said += buf;
  return {::pclose(p), said};
}

std::string first_error_line(const std::string& said) {
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);)
    if (line.find("error:") != std::string::npos) return line;
  return {};
}

constexpr std::string_view kReads = R"(
namespace tesmir::engine {
inline std::uint64_t rooms_probe_count(const state::StateDb&, const std::uint64_t& n) { return n; }
inline std::uint64_t rooms_probe_bump(const state::StateDb&, std::uint64_t& n) { return ++n; }
struct RoomsProbeReader {
  RoomsProbeReader(const state::StateDb&, std::uint64_t n) : n(n) {}
  std::uint64_t n;
};
)";

struct Probe {
  const char* what;
  bool includes_the_check;
  const char* body;
  // What the first error line holds; empty: the source compiles.
  const char* first_error;
};

TEST(RoomsAndCostsReadCheck, AForgottenReadCheckIsNamedInTheFirstErrorLine) {
  const auto c = a_state_compile();
  ASSERT_TRUE(c) << "no compile of the state library in " << (kBuild / "compile_commands.json");
  const std::string kInclude = R"(include "state/engine/read_check.hpp" in this source)";
  const std::vector<Probe> probes = {
      {"a read, the check forgotten", false,
       "inline std::uint64_t rooms_probe_read(const View& v) { return v.read<&rooms_probe_count>(std::uint64_t{1}); }",
       "a read through the view needs the read check"},
      {"a reader, the check forgotten", false,
       "inline std::uint64_t rooms_probe_build(const View& v) { return v.reader<RoomsProbeReader>(std::uint64_t{2}).n; }",
       "a reader built over the view needs the read check"},
      {"a read the check refuses", true,
       "inline std::uint64_t rooms_probe_refused(const View& v, std::uint64_t& n) { return v.read<&rooms_probe_bump>(n); }",
       "no matching function for call to"},
      {"a read of values", true,
       "inline std::uint64_t rooms_probe_read(const View& v) { return v.read<&rooms_probe_count>(std::uint64_t{1}) + "
       "v.reader<RoomsProbeReader>(std::uint64_t{2}).n; }",
       ""},
  };
  const fs::path folder = fs::temp_directory_path() / ("rooms_and_costs_read_check_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    SCOPED_TRACE(p.what);
    const fs::path source = folder / ("probe_" + std::to_string(i) + ".cpp");
    {
      std::ofstream out(source);
      out << "#include <cstdint>\n#include \"state/engine/verb.hpp\"\n";
      if (p.includes_the_check) out << "#include \"state/engine/read_check.hpp\"\n";
      out << kReads << p.body << "\n}  // namespace tesmir::engine\n";
    }
    const auto [status, said] = compile_probe(*c, source);
    const std::string first = first_error_line(said);
    if (*p.first_error == '\0') {
      EXPECT_EQ(status, 0) << said;
      continue;
    }
    EXPECT_NE(status, 0);
    EXPECT_NE(first.find(p.first_error), std::string::npos) << "first error line: " << first << "\n" << said;
    // Only a forgotten check is told to include it.
    if (p.includes_the_check) EXPECT_EQ(first.find("read_check.hpp"), std::string::npos) << first;
    else EXPECT_NE(first.find(kInclude), std::string::npos) << first;
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace rooms_and_costs_read_check_cases
}  // namespace tesmir::engine::testing
