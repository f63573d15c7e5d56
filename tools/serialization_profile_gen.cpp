// The build step that embeds the serialization source roster and writes the provenance
// record into the executable. It reads a manifest written by CMake, one directive per line,
// fields separated by tabs:
//
//   root      <source tree>
//   roster    <path relative to the root>           (any order; embedded sorted)
//   dep       <name> <version> <features,...> <file|file|...>   (in roster order)
//   source    <registry source identifier>
//   compiler  <release>
//   target    <multiarch triplet>
//   features  <core feature,...>
//
// and writes one C++ source defining the roster texts and the provenance text. A dependency's
// checksum is SHA-256 over its files (each as its path length, path, size and bytes); the
// artifact receipt is SHA-256 over the embedded roster in the same framing. The roster digest
// is the one the node recomputes, from the same header.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/build_profile.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

std::vector<std::string> list(const std::string& s, char sep) {
  std::vector<std::string> out;
  for (auto& x : split(s, sep))
    if (!x.empty()) out.push_back(x);
  return out;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

void frame(tesmir::crypto::Sha256Hasher& h, std::string_view name, std::string_view bytes) {
  auto le = [&](std::uint64_t v, int n) {
    std::uint8_t b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.update(std::span<const std::uint8_t>(b, static_cast<std::size_t>(n)));
  };
  le(name.size(), 4);
  h.update(name);
  le(bytes.size(), 8);
  h.update(bytes);
}

// A C++ string literal holding exactly these bytes: printable ASCII as itself, the rest as
// three-digit octal escapes (which cannot run into a following digit), broken after line feeds.
void literal(std::ostream& out, std::string_view bytes) {
  out << '"';
  std::size_t col = 0;
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out << '\\' << c;
    } else if (c == '?') {
      out << "\\?";
    } else if (c >= 0x20 && c < 0x7f) {
      out << c;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
    }
    if (c == '\n' || ++col > 4000) {
      out << "\"\n\"";
      col = 0;
    }
  }
  out << '"';
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string json_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + json_string(v[i]);
  return out + "]";
}

struct Dep {
  std::string name, version;
  std::vector<std::string> features, files;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: serialization_profile_gen <manifest> <output.cpp>\n";
    return 2;
  }
  std::string manifest;
  if (!read_file(argv[1], manifest)) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string root, source, compiler, target;
  std::vector<std::string> roster_paths, core_features;
  std::vector<Dep> deps;
  for (const auto& line : split(manifest, '\n')) {
    if (line.empty()) continue;
    auto f = split(line, '\t');
    if (f[0] == "root" && f.size() == 2) root = f[1];
    else if (f[0] == "roster" && f.size() == 2) roster_paths.push_back(f[1]);
    else if (f[0] == "dep" && f.size() == 5) deps.push_back({f[1], f[2], list(f[3], ','), list(f[4], '|')});
    else if (f[0] == "source" && f.size() == 2) source = f[1];
    else if (f[0] == "compiler" && f.size() == 2) compiler = f[1];
    else if (f[0] == "target" && f.size() == 2) target = f[1];
    else if (f[0] == "features" && f.size() == 2) core_features = list(f[1], ',');
    else {
      std::cerr << "bad manifest line: " << line << "\n";
      return 1;
    }
  }
  std::sort(roster_paths.begin(), roster_paths.end());
  roster_paths.erase(std::unique(roster_paths.begin(), roster_paths.end()), roster_paths.end());
  std::sort(core_features.begin(), core_features.end());

  std::vector<std::string> texts(roster_paths.size());
  std::vector<tesmir::SourceRosterEntry> roster;
  for (std::size_t i = 0; i < roster_paths.size(); ++i) {
    if (!read_file(root + "/" + roster_paths[i], texts[i])) {
      std::cerr << "cannot read " << roster_paths[i] << "\n";
      return 1;
    }
  }
  for (std::size_t i = 0; i < roster_paths.size(); ++i) roster.push_back({roster_paths[i], texts[i]});

  tesmir::crypto::Sha256Hasher receipt;
  for (const auto& e : roster) frame(receipt, e.path, e.text);

  std::string provenance = "{\"format_version\":1,\"source_digest\":" +
                           json_string(tesmir::crypto::hex_encode(tesmir::roster_digest(roster))) +
                           ",\"core_features\":" + json_list(core_features) + ",\"serialization_dependencies\":[";
  for (std::size_t i = 0; i < deps.size(); ++i) {
    tesmir::crypto::Sha256Hasher h;
    for (const auto& file : deps[i].files) {
      std::string bytes;
      const std::string path = file.starts_with("/") ? file : root + "/" + file;
      if (!read_file(path, bytes)) {
        std::cerr << "cannot read " << path << "\n";
        return 1;
      }
      frame(h, file, bytes);
    }
    auto features = deps[i].features;
    std::sort(features.begin(), features.end());
    provenance += std::string(i ? "," : "") + "{\"name\":" + json_string(deps[i].name) +
                  ",\"version\":" + json_string(deps[i].version) + ",\"source\":" + json_string(source) +
                  ",\"checksum\":" + json_string(tesmir::crypto::hex_encode(h.finalize())) +
                  ",\"features\":" + json_list(features) + "}";
  }
  provenance += "],\"compiler\":{\"cxx\":" + json_string(compiler) + ",\"target\":" + json_string(target) +
                "},\"artifact_receipt_sha256\":" + json_string(tesmir::crypto::hex_encode(receipt.finalize())) + "}";

  std::ostringstream out;
  out << "// Generated by the serialization profile build step; not edited by hand.\n"
      << "#include \"core/build_profile.hpp\"\n\nnamespace tesmir::build_profile_data {\n\nnamespace {\n";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out << "constexpr char kText" << i << "[] =\n";
    literal(out, texts[i]);
    out << ";\n";
  }
  out << "}  // namespace\n\nconst SourceRosterEntry ROSTER[] = {\n";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out << "    {";
    literal(out, roster_paths[i]);
    out << ", std::string_view(kText" << i << ", sizeof kText" << i << " - 1)},\n";
  }
  out << "};\nconst std::size_t ROSTER_SIZE = " << texts.size() << ";\n\nconst std::string_view PROVENANCE = ";
  literal(out, provenance);
  out << ";\n\n}  // namespace tesmir::build_profile_data\n";

  // Rewrite only on change, so an unchanged roster costs no recompilation.
  std::string previous;
  const std::string generated = out.str();
  if (read_file(argv[2], previous) && previous == generated) return 0;
  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o << generated;
  return o ? 0 : 1;
}
