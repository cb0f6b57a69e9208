// The generator as a process, on throw-away web build directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/http_loopback.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each test works in its own temporary directory. web_ is the generator's input and root_ lies one
// level above it, so a table written to root_ does not become an input file of the next run.
class FileGen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    web_ = root_ / "web";
    fs::create_directories(web_);
  }

  // The stream is a temporary and closes at the end of its statement. The time has to be set after
  // that, because the write itself would move the modification time to now.
  void write(const std::string& rel, const std::string& content, long long sec = 1000, long nsec = 0) {
    const fs::path p = web_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    setTime(p, sec, nsec);
  }
  static void setTime(const fs::path& p, long long sec, long nsec) {
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    const timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }

  // Runs the generator with `args` after the web directory; returns its standard output, or
  // nullopt when it exits with a failure. env: assignments put in front of the command.
  std::optional<std::string> run(const std::string& args,
                                 const std::string& env = "env -u SOURCE_DATE_EPOCH") {
    // The default prefix removes a SOURCE_DATE_EPOCH inherited from the surrounding build, which
    // would otherwise fix the time under test. args goes in unquoted so that it can hold several
    // options, so callers put quotes around paths themselves.
    const std::string cmd = env + " '" + std::string(TERVANO_FILEGEN) + "' '" + web_.string() + "' " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    // A generator that cannot be started ends up here as well, since the shell then exits with a
    // failure status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
  }

  static std::string line(const std::string& manifest, const std::string& path) {
    // The newline and the tab around the path make it match as a whole name: "a.js" does not find
    // the line of "a.js.map". The mtime line comes first, so a file's line has a newline in front
    // of it.
    const auto at = manifest.find("\n" + path + "\t");
    if (at == std::string::npos) return {};
    return manifest.substr(at + 1, manifest.find('\n', at + 1) - at - 1);
  }

  // tmp_ must stay declared before root_: members are initialised in the order of declaration, and
  // root_ takes its path from tmp_.
  tervano::testing::TempDir tmp_{"tervano-filegen"};
  const fs::path root_ = tmp_.path();
  fs::path web_;
};

TEST_F(FileGen, AllFilesShareTheNewestModificationTime) {
  // The largest fraction, .5, belongs to an older file, so seconds have to be compared before
  // nanoseconds. The newest file lies in a subdirectory and was not written last.
  write("a.txt", "a", 1000, 500000000);
  write("deep/er/b.txt", "b", 2000, 250000000);
  write("c.txt", "c", 1500);
  const auto m = run("--manifest -");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->substr(0, m->find('\n')), "mtime\t2000.250000000");
}

TEST_F(FileGen, SourceDateEpochFixesTheTime) {
  write("a.txt", "a", 2000);
  auto m = run("--manifest -", "SOURCE_DATE_EPOCH=1626189569");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->substr(0, m->find('\n')), "mtime\t1626189569.000000000");
  // The option wins over the variable: 5 is used, not 7.
  m = run("--manifest - --source-date-epoch 5", "SOURCE_DATE_EPOCH=7");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->substr(0, m->find('\n')), "mtime\t5.000000000");
  // A value that is no number fails the run instead of falling back to the files' times.
  EXPECT_FALSE(run("--manifest -", "SOURCE_DATE_EPOCH=soon"));
}

TEST_F(FileGen, EmptyBuildHasNoTimeAndNoFiles) {
  const auto m = run("--manifest -");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "mtime\tnone\n");
}

TEST_F(FileGen, MimeTypeFollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"A.PNG", "image/png"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.js", "application/javascript"},
      {"a.svg", "image/svg+xml"},
      {"a.woff2", "font/woff2"},
      {"a.js.map", ""},
      {"a.xyz", ""},
      {"Makefile", ""},
  };
  // The case of the extension does not count, as A.PNG shows, and a.js.map is not taken for
  // JavaScript.
  for (const auto& [name, mime] : cases) write(name, "x");
  const auto m = run("--manifest -");
  ASSERT_TRUE(m);
  for (const auto& [name, mime] : cases) {
    SCOPED_TRACE(name);
    const std::string l = line(*m, name);
    ASSERT_FALSE(l.empty());
    // The type is the last field of the line. An empty type leaves the line ending in a tab, and
    // the text after it is empty.
    EXPECT_EQ(l.substr(l.rfind('\t') + 1), mime);
  }
}

TEST_F(FileGen, StoresRawWhenGzipWouldNotBeSmaller) {
  // A gzip header and trailer alone take 18 bytes, so 4 bytes cannot get smaller, while 5000 equal
  // characters do.
  write("small.txt", "tiny");
  write("big.txt", std::string(5000, 'z'));
  const auto m = run("--manifest -");
  ASSERT_TRUE(m);
  // path, stored form, size, stored length, hash, mime
  EXPECT_EQ(line(*m, "small.txt").rfind("small.txt\traw\t4\t4\t", 0), 0u) << *m;
  EXPECT_EQ(line(*m, "big.txt").rfind("big.txt\tgzip\t5000\t", 0), 0u) << *m;
  EXPECT_NE(
      line(*m, "small.txt").find("\t8950abfda7b727630760dd35bcf5c3daa7631aff223a90f7728c0d2521dde10c\t"),
      std::string::npos);
}

TEST_F(FileGen, RewritesTheTableOnlyWhenItChanges) {
  write("index.html", "<p>one</p>");
  const fs::path out = root_ / "table.cpp";
  ASSERT_TRUE(run("--out '" + out.string() + "' --depfile '" + out.string() + ".d'"));
  const std::string first = tervano::testing::readFileBytes(out.string());
  EXPECT_NE(first.find("{\"index.html\","), std::string::npos);

  // An old time on the table makes a rewrite visible: the 1000 seconds survive only if the second
  // run leaves the file alone.
  setTime(out, 1000, 0);
  ASSERT_TRUE(run("--out '" + out.string() + "'"));
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);

  write("index.html", "<p>two</p>", 3000);
  ASSERT_TRUE(run("--out '" + out.string() + "'"));
  EXPECT_NE(tervano::testing::readFileBytes(out.string()), first);

  // The depfile names the files and their directories, so additions also regenerate.
  const std::string dep = tervano::testing::readFileBytes(out.string() + ".d");
  EXPECT_EQ(dep.rfind(out.string() + ":", 0), 0u);
  EXPECT_NE(dep.find((web_ / "index.html").string()), std::string::npos);
  // The space ends the directory's own entry. Without it the search would already succeed on the
  // path of index.html, which begins with the same text.
  EXPECT_NE(dep.find(web_.string() + " "), std::string::npos);
}

TEST_F(FileGen, MissingDirectoryFails) {
  web_ = root_ / "absent";
  EXPECT_FALSE(run("--manifest -"));
}

}  // namespace
