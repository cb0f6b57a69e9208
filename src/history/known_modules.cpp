/*
 * Turns the set of modules into JSON text and back, and moves that text between memory and one
 * file in the given directory. Parsing is strict about the outer shape but drops a bad entry
 * alone: moduleFrom yields a whole module or none, and its neighbours stay. No state is kept
 * between calls, so a save replaces everything the file held with the set it is given.
 */
#include "history/known_modules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/strfmt.h"
#include "base/write_all.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace tervano::history {
namespace {

// A few hundred modules with 255 long channel names stay far below; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// Null when the name is absent. The pointer leads into `object`, which must outlive it.
const json::Value* member(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const auto& [key, value] : object.members)
    if (key == name) found = &value;  // the later one wins
  return found;
}

std::optional<std::string> text(const json::Value& object, std::string_view name) {
  const auto* v = member(object, name);
  if (!v || v->kind != json::Value::Kind::String) return std::nullopt;
  return v->text;
}

// One bad channel refuses the whole module. `serial` is written only on success, so the caller may
// use it only when a module comes back.
std::optional<KnownModule> moduleFrom(const json::Value& m, std::uint32_t& serial) {
  if (m.kind != json::Value::Kind::Object) return std::nullopt;
  const auto* s = member(m, "serial");
  const auto serialValue = s ? json::toUnsigned(*s, 0xFFFFFFFFu) : std::nullopt;
  const auto name = text(m, "name");
  const auto* channels = member(m, "channels");
  if (!serialValue || !name || !channels || channels->kind != json::Value::Kind::Array) return std::nullopt;
  KnownModule module{*name, {}};
  for (const auto& c : channels->items) {
    if (c.kind != json::Value::Kind::Object) return std::nullopt;
    const auto* nb = member(c, "nb");
    const auto nbValue = nb ? json::toUnsigned(*nb, 255) : std::nullopt;
    auto cname = text(c, "name"), unit = text(c, "unit"), fmt = text(c, "fmt");
    // Channels are listed in order, 1 first, none left out.
    if (!nbValue || *nbValue != module.channels.size() + 1 || !cname || !unit || !fmt) return std::nullopt;
    // Each channel added raises the number expected next: the first must have nb 1, and after two
    // channels only nb 3 passes.
    module.channels.push_back({std::move(*cname), std::move(*unit), std::move(*fmt)});
  }
  serial = static_cast<std::uint32_t>(*serialValue);
  return module;
}

std::string filePath(const std::string& dir) { return dir + "/" + std::string(kKnownModulesFile); }

}  // namespace

std::string KnownModulesJSON(const KnownModules& modules) {
  json::Writer w;
  w.beginObject().key("modules").beginArray();
  for (const auto& [serial, m] : modules) {
    w.beginObject().key("serial").number(serial).key("name").string(m.name).key("channels").beginArray();
    for (std::size_t i = 0; i < m.channels.size(); ++i) {
      const auto& c = m.channels[i];
      w.beginObject()
          .key("nb")
          .number(static_cast<std::uint64_t>(i + 1))
          .key("name")
          .string(c.name)
          .key("unit")
          .string(c.unit)
          .key("fmt")
          .string(c.format)
          .endObject();
    }
    w.endArray().endObject();
  }
  w.endArray().endObject();
  // Without a text from the writer the result is an empty list, which ParseKnownModules still
  // accepts.
  return w.take().value_or("{\"modules\":[]}");
}

Result<KnownModules> ParseKnownModules(std::string_view textIn) {
  auto doc = json::parse(textIn);
  if (!doc) return doc.error();
  // `list` points into `doc`, so `doc` has to live until the loop is done.
  const auto* list = doc->kind == json::Value::Kind::Object ? member(*doc, "modules") : nullptr;
  if (!list || list->kind != json::Value::Kind::Array) return Failure{"no \"modules\" list"};
  KnownModules out;
  for (const auto& m : list->items) {
    std::uint32_t serial = 0;
    // When a serial occurs twice, the later valid entry replaces the earlier one.
    if (auto module = moduleFrom(m, serial)) out[serial] = std::move(*module);
  }
  return out;
}

Result<KnownModules> LoadKnownModules(const std::string& dir) {
  const std::string path = filePath(dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is the normal first start and no failure; any other error, such as a lack of
  // permission, is reported.
  if (fd < 0 && errno == ENOENT) return KnownModules{};
  if (fd < 0) return Failure{strprintf("cannot read %s: %s", path.c_str(), std::strerror(errno))};
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // n is tested for <= 0 first, since the cast would turn -1 into a huge size. The limit is
    // checked before appending, so `content` never grows past kMaxFileBytes.
    if (n <= 0 || content.size() + static_cast<std::size_t>(n) > kMaxFileBytes) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = ParseKnownModules(content);
  if (!parsed) return Failure{strprintf("cannot read %s: %s", path.c_str(), parsed.error().msg.c_str())};
  return parsed;
}

Error SaveKnownModules(const std::string& dir, const KnownModules& modules) {
  const std::string path = filePath(dir);
  std::string tmp = path + ".XXXXXX";
  // mkostemp writes the chosen name over the X's in `tmp`, which rename and unlink then use. The
  // file lies in the same directory as the target, because rename cannot cross file systems.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Failure{strprintf("cannot write %s: %s", path.c_str(), std::strerror(errno))};
  const std::string body = KnownModulesJSON(modules) + "\n";
  (void)::fchmod(fd, 0644);  // as readable as the recordings beside it (mkostemp makes it 0600)
  const Error written = writeAll(fd, body);
  ::close(fd);
  // A set `written` is a failure; it skips the rename, so the old file stays as it was.
  if (written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept before unlink, which may change errno. It tells the reason only when the rename failed;
    // a failed write brings its own message.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Failure{
        strprintf("cannot write %s: %s", path.c_str(), written ? written->msg.c_str() : std::strerror(err))};
  }
  return std::nullopt;
}

}  // namespace tervano::history
