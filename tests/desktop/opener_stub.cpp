// Stand-in for the desktop's URL opener: writes its arguments and the signal state it was started
// with into $OPENER_STUB_DIR/opened-<pid> (complete once the name appears) and exits with
// $OPENER_STUB_STATUS. A compiled program and not a shell script, because the shell clears the
// blocked-signal mask it inherits and would hide the state under test.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* dir = std::getenv("OPENER_STUB_DIR");
  if (dir == nullptr) return 100;
  const std::string base = std::string(dir) + "/opened-" + std::to_string(::getpid());
  {
    std::ofstream out(base + ".tmp");
    out << "argc=" << argc - 1 << " argv=";
    for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
    out << "\n";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) out << line << "\n";
    }
  }
  if (std::rename((base + ".tmp").c_str(), base.c_str()) != 0) return 101;
  const char* status = std::getenv("OPENER_STUB_STATUS");
  return status == nullptr ? 0 : std::atoi(status);
}
