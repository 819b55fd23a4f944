// Build-time packer of the Bitwig extension archive and of the C++ source that carries it.
//
//   lk_extension_packer <archive out> <c++ out> <class folder>
//
// The archive holds exactly these entries, all stored, in this order, with the ZIP writer's
// fixed times, so the same class files always give the same bytes (the runner's installer
// compares bytes):
//   META-INF/, META-INF/MANIFEST.MF, META-INF/larkspire-link-version, META-INF/services/,
//   META-INF/services/com.bitwig.extension.ExtensionDefinition,
//   LarkspireProgramLink$Json.class, LarkspireProgramLink.class, LarkspireProgramLinkDefinition.class
// The class folder must hold exactly those three class files: anything else (a class the
// compiler split off, a stub class) fails the build rather than ship or go missing.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "runner/pack/file_io.hpp"
#include "runner/pack/zip_writer.hpp"

namespace fs = std::filesystem;

namespace {

const char* const kClasses[] = {"LarkspireProgramLink$Json.class", "LarkspireProgramLink.class",
                                "LarkspireProgramLinkDefinition.class"};

constexpr const char* kManifest =
    "Manifest-Version: 1.0\r\n"
    "Created-By: lk_extension_packer (Larkspire)\r\n"
    "\r\n";

int die(const std::string& what) {
  std::fprintf(stderr, "lk_extension_packer: %s\n", what.c_str());
  return 1;
}

bool read_all(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

lk::Result<> pack(const fs::path& archive, const fs::path& classes) {
  auto file = lk::upload::File::create(archive);
  if (!file) return lk::fail(file.error());
  lk::upload::BufferedWriter out(*file, 1 << 16);
  lk::upload::ZipWriter zip(out);
  auto member = [&](const std::string& name, const std::string& data) -> lk::Result<> {
    if (auto r = zip.start_member(name, false); !r) return r;
    return zip.write(data.data(), data.size());
  };
  if (auto r = zip.add_directory("META-INF/"); !r) return r;
  if (auto r = member("META-INF/MANIFEST.MF", kManifest); !r) return r;
  if (auto r = member("META-INF/larkspire-link-version", "2.5\n"); !r) return r;
  if (auto r = zip.add_directory("META-INF/services/"); !r) return r;
  if (auto r = member("META-INF/services/com.bitwig.extension.ExtensionDefinition", "LarkspireProgramLinkDefinition\n");
      !r)
    return r;
  for (const char* name : kClasses) {
    std::string data;
    if (!read_all(classes / name, data)) return lk::fail(std::string("cannot read ") + (classes / name).string());
    if (auto r = member(name, data); !r) return r;
  }
  if (auto r = zip.finish(); !r) return r;
  if (auto r = out.flush(); !r) return r;
  return file->sync();
}

bool write_source(const fs::path& cpp, const std::string& bytes) {
  std::string s =
      "// Generated at build time by lk_extension_packer from the extension's class files; do not edit.\n"
      "#include \"runner/proglink/extension/link_extension_archive.hpp\"\n\n"
      "namespace lk::proglink {\n"
      "namespace {\n"
      "alignas(8) constexpr unsigned char kArchive[] = {";
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) s += "\n   ";
    std::snprintf(buf, sizeof buf, " %u,", static_cast<unsigned char>(bytes[i]));
    s += buf;
  }
  s += "\n};\n}  // namespace\n\n"
       "std::span<const unsigned char> link_extension_archive() { return kArchive; }\n\n"
       "}  // namespace lk::proglink\n";
  const fs::path tmp = cpp.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << s;
    if (!o.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, cpp, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return die("usage: lk_extension_packer <archive out> <c++ out> <class folder>");
  const fs::path archive = argv[1], cpp = argv[2], classes = argv[3];

  std::set<std::string> want(std::begin(kClasses), std::end(kClasses)), found;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(classes, ec))
    if (e.is_regular_file()) found.insert(fs::relative(e.path(), classes).generic_string());
  if (ec) return die("cannot list " + classes.string() + ": " + ec.message());
  if (found != want) {
    std::string got;
    for (const auto& f : found) got += " " + f;
    return die("the extension must compile to exactly its three class files; found:" + got);
  }

  if (auto r = pack(archive, classes); !r) return die(archive.string() + ": " + r.error().to_string());
  std::string bytes;
  if (!read_all(archive, bytes)) return die("cannot read back " + archive.string());
  if (!write_source(cpp, bytes)) return die("cannot write " + cpp.string());
  return 0;
}
