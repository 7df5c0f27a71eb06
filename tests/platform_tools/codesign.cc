// Ad-hoc code signatures for machines without codesign: the "signature" of a bundle is the list of SHA-256
// digests of every file and link below it (the signature folder aside), one "<digest>  ./<path>" line each in
// byte order of the path; a link's digest is that of its target text followed by a newline.
//   codesign --verify --strict BUNDLE
//   codesign --sign - BUNDLE
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Each byte gives its high half first, then its low half: 0xAF becomes "af". A SHA-256 digest of
  // 32 bytes thus yields 64 lowercase characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool read_all(const stdfs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Signing and verifying both build their list here, so a change to the line format makes bundles
// signed earlier fail verification. False means that something could not be read, and out may then
// hold a partial list.
bool signature_list(const stdfs::path& bundle, std::string& out) {
  std::error_code ec;
  std::vector<std::string> entries;
  stdfs::recursive_directory_iterator it(bundle, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const stdfs::path rel = it->path().lexically_relative(bundle);
    if (rel == stdfs::path("Contents") / "_CodeSignature") {
      // The stored list lies in this folder; including it would make the signature depend on
      // itself.
      it.disable_recursion_pending();
      continue;
    }
    // Links are listed even when they dangle or point to a folder, and the walk does not descend
    // through them. Folders get no line, so adding an empty one leaves the signature valid.
    if (it->is_symlink(ec) || it->is_regular_file(ec)) entries.push_back("./" + rel.string());
  }
  // Directory iteration has no defined order; without sorting, an unchanged bundle could give a
  // different list.
  std::sort(entries.begin(), entries.end());
  out.clear();
  for (const std::string& name : entries) {
    const stdfs::path p = bundle / name.substr(2);
    std::string data;
    // Tested before reading, because opening a link would hash the file it points to instead of
    // the target text.
    if (stdfs::is_symlink(p, ec)) {
      data = stdfs::read_symlink(p, ec).string() + "\n";
      if (ec) return false;
    } else if (!read_all(p, data)) {
      return false;
    }
    out += sha256_hex(data) + "  " + name + "\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--verify") {
    if (args[1] != "--strict") return 2;
    const stdfs::path bundle = args[2];
    std::string expected;
    if (!read_all(bundle / "Contents" / "_CodeSignature" / "CodeResources", expected)) {
      std::cerr << args[2] << ": code object is not signed at all\n";
      return 1;
    }
    std::string actual;
    // Comparing the whole text catches added, removed and renamed files as well as changed
    // contents.
    if (!signature_list(bundle, actual) || actual != expected) {
      std::cerr << args[2] << ": a sealed resource is missing or invalid\n";
      return 1;
    }
    return 0;
  }
  if (args.size() == 3 && args[0] == "--sign" && args[1] == "-") {
    const stdfs::path folder = stdfs::path(args[2]) / "Contents" / "_CodeSignature";
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    std::string list;
    if (ec || !signature_list(args[2], list)) {
      std::cerr << args[2] << ": cannot sign\n";
      return 1;
    }
    {
      // The list goes to a temporary name first, so a failed write leaves an earlier signature in
      // place. The block closes the stream before the rename.
      std::ofstream out(folder / "CodeResources.new", std::ios::binary | std::ios::trunc);
      out << list;
      if (!out.flush()) return 1;
    }
    stdfs::rename(folder / "CodeResources.new", folder / "CodeResources", ec);
    return ec ? 1 : 0;
  }
  std::cerr << "usage: codesign --verify --strict BUNDLE | --sign - BUNDLE\n";
  return 2;
}
