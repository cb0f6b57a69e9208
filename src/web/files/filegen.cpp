// tervano_filegen: turns a web build directory into the C++ source of the embedded file table.
//
//   tervano_filegen <webdir> --out <table.cpp> [--depfile <file>] [--manifest <file>]
//                   [--source-date-epoch <seconds>]
//
// Every regular file under <webdir> becomes one record: gzip-compressed at the highest level with a
// fixed header (no name, time 0), unless the gzip form would not be smaller; SHA-256 of the content;
// the MIME text chosen by extension. All records share one modification time, the newest one of the
// files, or SOURCE_DATE_EPOCH (environment or option) so that builds are reproducible. The output is
// rewritten only when its text changes, which keeps a rebuild of an unchanged web build cheap.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace fs = std::filesystem;

namespace {

// RFC 1952 header as every stored stream starts: deflate, no flags, time 0, best compression, OS unknown.
constexpr std::array<unsigned char, 10> kGzipHeader = {0x1f, 0x8b, 0x08, 0x00, 0x00,
                                                       0x00, 0x00, 0x00, 0x02, 0xff};

struct Entry {
  std::string path;  // relative, "/" separators
  std::string mime;
  std::string stored;
  bool compressed = false;
  std::int64_t size = 0;
  std::string hash;
};

struct Mtime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator<(const Mtime& o) const { return sec != o.sec ? sec < o.sec : nsec < o.nsec; }
};

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "tervano_filegen: " << msg << "\n";
  std::exit(1);
}

std::string mimeOf(const fs::path& p) {
  std::string ext = p.extension().string();
  ext = tervano::ascii::toLower(ext);
  // Source maps and anything unknown get an empty Content-Type: the browser only fetches maps from
  // its developer tools, which do not care.
  static const std::array<std::pair<const char*, const char*>, 17> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".ico", "image/vnd.microsoft.icon"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "application/javascript"},
      {".mjs", "application/javascript"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) die("SHA-256 failed");
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += tervano::ascii::kHexLower[md[i] >> 4];
    out += tervano::ascii::kHexLower[md[i] & 15];
  }
  return out;
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    die("deflateInit2 failed");
  gz_header head{};
  head.os = 255;  // "unknown": the stored bytes must not depend on the build host
  if (deflateSetHeader(&zs, &head) != Z_OK) die("deflateSetHeader failed");
  std::string out(deflateBound(&zs, data.size()) + kGzipHeader.size(), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) die("deflate failed");
  out.resize(zs.total_out);
  if (out.size() < kGzipHeader.size() ||
      !std::equal(kGzipHeader.begin(), kGzipHeader.end(), out.begin(),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
    die("unexpected gzip header from zlib");
  return out;
}

// A C++ string literal body: printable ASCII as is, everything else as a three-digit octal escape
// (which, unlike \x, cannot swallow a following character).
void appendEscaped(std::string& out, std::string_view bytes) {
  static const char* kOct = "01234567";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += kOct[c >> 6];
      out += kOct[(c >> 3) & 7];
      out += kOct[c & 7];
    }
  }
}

std::string literal(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s);
  return out + "\"";
}

// The data as adjacent string literals, one per line of bounded length.
void appendDataLiteral(std::string& out, std::string_view bytes) {
  constexpr std::size_t kPerLine = 4096;
  if (bytes.empty()) {
    out += "    \"\"";
    return;
  }
  for (std::size_t off = 0; off < bytes.size(); off += kPerLine) {
    out += off ? "\n    \"" : "    \"";
    appendEscaped(out, bytes.substr(off, kPerLine));
    out += '"';
  }
}

std::optional<std::int64_t> parseEpoch(const char* s) {
  if (!s || !*s) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (*end != '\0' || errno != 0) die(std::string("bad SOURCE_DATE_EPOCH: ") + s);
  return v;
}

std::string generate(const std::vector<Entry>& entries, const std::optional<Mtime>& mtime) {
  std::string out =
      "// Generated by tervano_filegen from the web build; do not edit.\n"
      "#include \"web/files/static_files.h\"\n\n"
      "namespace tervano::files {\n"
      "namespace {\n\n";
  if (mtime)
    out +=
        "// Every file carries the time of the web build.\n"
        "const std::chrono::sys_time<std::chrono::nanoseconds> kMtime(std::chrono::seconds(" +
        std::to_string(mtime->sec) + ") + std::chrono::nanoseconds(" + std::to_string(mtime->nsec) +
        "));\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += "// " + entries[i].path + "\n";
    out += "const char kData" + std::to_string(i) + "[] =\n";
    appendDataLiteral(out, entries[i].stored);
    out += ";\n\n";
  }
  out += "}  // namespace\n\n";
  out += "const std::map<std::string_view, staticFilesFile, std::less<>> staticFiles = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    out += "    {" + literal(e.path) + ",\n     {std::string_view(kData" + std::to_string(i) + ", " +
           std::to_string(e.stored.size()) + "), " + literal(e.mime) + ", " +
           (mtime ? "kMtime" : "std::nullopt") + ", " + std::to_string(e.compressed ? e.size : 0) + ", " +
           literal(e.hash) + "}},\n";
  }
  out += "};\n\n}  // namespace tervano::files\n";
  return out;
}

std::string makeEscape(const std::string& p) {
  std::string out;
  for (const char c : p) {
    if (c == ' ' || c == '\\' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

void writeIfChanged(const fs::path& p, const std::string& text) {
  std::ifstream in(p, std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str() == text) return;
  }
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o.write(text.data(), static_cast<std::streamsize>(text.size()))) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

}  // namespace

int main(int argc, char** argv) {
  std::string webdir, out, depfile, manifest;
  std::optional<std::int64_t> epoch = parseEpoch(std::getenv("SOURCE_DATE_EPOCH"));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--out")
      out = value();
    else if (a == "--depfile")
      depfile = value();
    else if (a == "--manifest")
      manifest = value();
    else if (a == "--source-date-epoch")
      epoch = parseEpoch(value().c_str());
    else if (!a.empty() && a[0] == '-')
      die("unknown option " + a);
    else if (webdir.empty())
      webdir = a;
    else
      die("more than one web directory");
  }
  if (webdir.empty() || (out.empty() && manifest.empty()))
    die("usage: tervano_filegen <webdir> --out <table.cpp> [--depfile <file>] [--manifest <file>] "
        "[--source-date-epoch <seconds>]");
  if (!fs::is_directory(webdir)) die("not a directory: " + webdir);

  std::vector<fs::path> files;
  // Directories go into the depfile too: adding or removing a file changes its directory's time.
  std::vector<fs::path> dirs{fs::path(webdir)};
  for (const auto& de :
       fs::recursive_directory_iterator(webdir, fs::directory_options::follow_directory_symlink)) {
    if (de.is_directory())
      dirs.push_back(de.path());
    else if (de.is_regular_file())
      files.push_back(de.path());
  }
  std::vector<Entry> entries;
  std::optional<Mtime> newest;
  for (const auto& p : files) {
    Entry e;
    e.path = fs::relative(p, webdir).generic_string();
    e.mime = mimeOf(p);
    const std::string content = readFile(p);
    e.size = static_cast<std::int64_t>(content.size());
    e.hash = sha256Hex(content);
    std::string gz = gzip(content);
    e.compressed = gz.size() < content.size();
    e.stored = e.compressed ? std::move(gz) : content;
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) die("cannot stat " + p.string());
    const Mtime m{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (!newest || *newest < m) newest = m;
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  if (epoch && newest) newest = Mtime{*epoch, 0};

  if (!out.empty()) writeIfChanged(out, generate(entries, newest));
  if (!depfile.empty()) {
    std::string d = makeEscape(fs::absolute(out).string()) + ":";
    for (const auto& p : dirs) d += " \\\n  " + makeEscape(fs::absolute(p).string());
    for (const auto& p : files) d += " \\\n  " + makeEscape(fs::absolute(p).string());
    writeIfChanged(depfile, d + "\n");
  }
  if (!manifest.empty()) {
    std::ostringstream m;
    if (newest)
      m << "mtime\t" << newest->sec << "." << std::to_string(1000000000 + newest->nsec).substr(1) << "\n";
    else
      m << "mtime\tnone\n";
    for (const auto& e : entries)
      m << e.path << "\t" << (e.compressed ? "gzip" : "raw") << "\t" << e.size << "\t" << e.stored.size()
        << "\t" << e.hash << "\t" << e.mime << "\n";
    if (manifest == "-")
      std::cout << m.str();
    else
      writeIfChanged(manifest, m.str());
  }
  return 0;
}
