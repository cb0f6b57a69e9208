#include "exports/mqtt/ca_file.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/openssl_ptr.h"
#include "base/strfmt.h"

namespace tervano::mqtt {

namespace {

// The system's bundle of every public authority is about 200 KiB; a file far larger than that is
// no file of certificates, and is not read into memory whole.
constexpr size_t kMaxCaFileBytes = 16 * 1024 * 1024;

// OpenSSL's reason for its latest error, and its queue emptied.
std::string lastOpenSslReason() {
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// The file's bytes, or the reason it cannot be read.
std::optional<std::string> readWhole(const std::string& path, std::string& out) {
  // Non-blocking, so that a FIFO does not hold the start-up: it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  std::optional<std::string> problem;
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    problem = "it is a folder, not a file";
  } else if (!S_ISREG(st.st_mode)) {
    problem = "it is not a regular file";
  } else if (static_cast<unsigned long long>(st.st_size) > kMaxCaFileBytes) {
    problem = "it is larger than 16 MiB";
  } else {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > kMaxCaFileBytes) {
        problem = "it is larger than 16 MiB";
        break;
      }
    }
  }
  ::close(fd);
  return problem;
}

bool isCertificateBlock(std::string_view name) {
  return name == PEM_STRING_X509 || name == PEM_STRING_X509_OLD || name == PEM_STRING_X509_TRUSTED;
}

}  // namespace

std::optional<std::string> CaFileProblem(const std::string& path) {
  std::string bytes;
  if (auto problem = readWhole(path, bytes)) return problem;
  if (bytes.empty()) return "it is empty";

  ERR_clear_error();
  openssl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return "out of memory";
  int blocks = 0, certificates = 0;
  bool privateKey = false;
  std::string otherKind;
  for (;;) {
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawData = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &length) != 1) {
      const unsigned long e = ERR_peek_last_error();
      // The end of the blocks; anything else is a block that is broken.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return strprintf("its PEM block %d cannot be read: %s", blocks + 1, lastOpenSslReason().c_str());
    }
    const openssl::BufferPtr<char> name(rawName), header(rawHeader);
    const openssl::BufferPtr<unsigned char> data(rawData);
    ++blocks;
    const std::string_view kind(name.get());
    if (isCertificateBlock(kind)) {
      ++certificates;
      const unsigned char* p = data.get();
      const openssl::X509Ptr cert(kind == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &p, length)
                                                                  : d2i_X509(nullptr, &p, length));
      if (!cert)
        return strprintf("certificate %d cannot be read: %s", certificates, lastOpenSslReason().c_str());
    } else if (kind.ends_with("PRIVATE KEY")) {
      privateKey = true;
    } else if (otherKind.empty()) {
      otherKind = kind;
    }
  }
  if (certificates > 0) return std::nullopt;
  if (privateKey) return "it holds a private key, not a certificate";
  if (!otherKind.empty())
    return strprintf("it holds no certificate, only PEM blocks of another kind (%s)",
                     quote(otherKind).c_str());
  return "it holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)";
}

}  // namespace tervano::mqtt
