// karv-update-tool: the maker's side of the updater. Makes an update key
// pair and signs release packages for the manifest (docs/updater.md).
//
//   karv-update-tool keygen SECRET_KEY_FILE     new pair; prints the public key
//   karv-update-tool pubkey SECRET_KEY_FILE     prints the public key again
//   karv-update-tool sign SECRET_KEY_FILE PACKAGE VERSION [TARGET]
//                                               prints the package's signature
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "updater/manifest.h"
#include "updater/signing.h"
#include "updater/version.h"

namespace up = karv::updater;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "karv-update-tool: %s\n", text.c_str());
  return 1;
}

karv::Result<up::SecretKey> read_secret(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return karv::make_error(std::string("cannot read ") + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return up::parse_secret_key(ss.str());
}

int keygen(const char* path) {
  auto key = up::generate_secret_key();
  if (!key) return fail(key.error());
  // Never overwrites: a lost secret key cannot sign updates for installed copies.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string("cannot create ") + path + " (it must not exist yet)");
  std::string text = up::format_secret_key(*key) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) return fail(std::string("cannot write ") + path);
  std::printf("%s\n", up::format_public_key(*key).c_str());
  return 0;
}

int sign(const char* key_path, const char* package, const char* version, const char* target) {
  auto key = read_secret(key_path);
  if (!key) return fail(key.error());
  auto v = up::parse_version(version);
  if (!v) return fail(v.error());
  std::ifstream in(package, std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + package);
  up::PackageSigner signer(*key, v->text, target);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    signer.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return fail(std::string("cannot read ") + package);
  std::printf("%s\n", up::format_signature(signer.finish()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keygen" && argc == 3) return keygen(argv[2]);
  if (cmd == "pubkey" && argc == 3) {
    auto key = read_secret(argv[2]);
    if (!key) return fail(key.error());
    std::printf("%s\n", up::format_public_key(*key).c_str());
    return 0;
  }
  if (cmd == "sign" && (argc == 5 || argc == 6))
    return sign(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : std::string(up::current_target()).c_str());
  std::fprintf(stderr,
               "usage: karv-update-tool keygen SECRET_KEY_FILE\n"
               "       karv-update-tool pubkey SECRET_KEY_FILE\n"
               "       karv-update-tool sign SECRET_KEY_FILE PACKAGE VERSION [TARGET]\n");
  return 2;
}
