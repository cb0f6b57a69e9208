// The check of a CA file (--broker-ca) before the first connection: the TLS layer would only say
// "TCP/TLS connect failure" about a file it cannot use, so the file's problem is named up front.
#pragma once

#include <optional>
#include <string>

namespace tervano::mqtt {

// What makes `path` unusable as a file of trusted certificates, or nullopt when it holds at least
// one PEM certificate and every certificate in it can be read. The problems: the system's reason
// when it cannot be opened ("No such file or directory", "Permission denied"), "it is a folder,
// not a file", "it is not a regular file", "it is empty", "it is larger than 16 MiB",
// "it holds a private key, not a certificate", "it holds no certificate, only PEM blocks of
// another kind (\"PUBLIC KEY\")", "it holds no certificate in PEM form (-----BEGIN
// CERTIFICATE-----)", "its PEM block 2 cannot be read: <OpenSSL's reason>" and "certificate 1
// cannot be read: <OpenSSL's reason>". Any thread.
std::optional<std::string> CaFileProblem(const std::string& path);

}  // namespace tervano::mqtt
