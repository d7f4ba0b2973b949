/*
 * Builds the signed packages that updater tests feed to the code under test. A fresh Ed25519 key
 * pair signs arbitrary bytes in minisign's layout, and an in-memory tar writer turns a list of
 * entries into package bytes. On top of these, a package description is expanded into a full
 * installation tree, which goes through the same writer. The usual path is description, entries,
 * archive string, then a signature over that string from the key whose public half the test
 * configures.
 */
#pragma once

// Keys, signatures and packages made at test time: nothing of the kind is
// kept in the tree.

#include "updater/minisign.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <sys/sysmacros.h>

#include <array>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::testing {

// A minisign key pair: the public half as the build carries it (base64 of
// the key file), the private half kept for signing.
class MinisignKey {
 public:
  MinisignKey() {
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &raw) != 1)
      throw std::runtime_error("key generation failed");
    // The context is needed only for generation. The generated key passes to key_, which frees it
    // through Free, so the object can be moved but not copied.
    EVP_PKEY_CTX_free(ctx);
    key_.reset(raw);
    std::random_device rd;
    // The id is random and not derived from the key. It goes into both the public key file and
    // each signature, which is how the two are matched.
    for (auto& b : key_id_) b = static_cast<char>(rd());
  }

  std::string public_key_file_base64() const {
    std::array<unsigned char, 32> pk{};
    size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pk.data(), &len);
    // The decoded key line is 42 bytes: the two-letter algorithm tag, the 8-byte key id and the
    // 32-byte Ed25519 key. The tag stays "Ed" here even when signatures are prehashed.
    std::string raw = "Ed" + std::string(key_id_.data(), key_id_.size()) +
                      std::string(reinterpret_cast<const char*>(pk.data()), len);
    std::string file =
        "untrusted comment: minisign public key\n" + updater::minisign::base64_encode(raw) + "\n";
    return updater::minisign::base64_encode(file);
  }

  // base64 of a signature file; `prehashed` signs the BLAKE2b-512 digest.
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:quorvel.tar.gz") const {
    // Ed25519 signs whichever message is chosen here: 64 digest bytes when prehashed, otherwise
    // the data itself. The tag "ED" or "Ed" written below must agree with this choice, because a
    // verifier picks its method from it.
    std::string message = prehashed ? blake2b(data) : data;
    std::string sig = raw_sign(message);
    // The global signature covers the 64 raw signature bytes followed by the trusted comment,
    // without its "trusted comment: " label or newline. Changing the comment afterwards therefore
    // breaks this signature but not the first one.
    std::string global = raw_sign(sig + trusted_comment);
    // Before base64 this line is 2 + 8 + 64 = 74 bytes: tag, key id, signature.
    std::string line =
        std::string(prehashed ? "ED" : "Ed") + std::string(key_id_.data(), key_id_.size()) + sig;
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       updater::minisign::base64_encode(line) + "\ntrusted comment: " + trusted_comment +
                       "\n" + updater::minisign::base64_encode(global) + "\n";
    return updater::minisign::base64_encode(file);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  std::string raw_sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::array<unsigned char, 64> sig{};
    size_t len = sig.size();
    // Ed25519 does its own hashing, so the digest argument must be null, and OpenSSL accepts the
    // message only in the one-shot EVP_DigestSign call, not in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<const char*>(sig.data()), len);
  }

  // Returns the 64 raw digest bytes, not hex, since they are signed as they are.
  static std::string blake2b(const std::string& data) {
    std::array<unsigned char, 64> digest{};
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_blake2b512(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest.data()), len);
  }

  std::unique_ptr<EVP_PKEY, Free> key_;
  std::array<char, 8> key_id_{};
};

// One archive entry, named exactly as given.
struct PackageEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice } kind = Kind::File;
  std::string path;
  std::string content;  // file body, or the link target
  int mode = 0644;
};

inline PackageEntry file_entry(std::string path, std::string content, int mode = 0644) {
  return {PackageEntry::Kind::File, std::move(path), std::move(content), mode};
}
inline PackageEntry dir_entry(std::string path) {
  return {PackageEntry::Kind::Dir, std::move(path), {}, 0755};
}
// The target is stored unchanged, so a relative one is resolved from the folder that holds the
// link.
inline PackageEntry symlink_entry(std::string path, std::string target) {
  return {PackageEntry::Kind::Symlink, std::move(path), std::move(target), 0777};
}
inline PackageEntry hardlink_entry(std::string path, std::string target) {
  return {PackageEntry::Kind::Hardlink, std::move(path), std::move(target), 0644};
}

// For kinds that carry neither a body nor a target, such as Fifo and CharDevice.
inline PackageEntry special_entry(PackageEntry::Kind kind, std::string path) {
  return {kind, std::move(path), {}, 0644};
}

// A gzip-compressed tar archive of the entries (plain tar with `gzip` off).
inline std::string make_package(const std::vector<PackageEntry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The archive is written into this fixed buffer, so the finished package has to fit in 16 MiB.
  // Compressed or not, it is the output size that counts.
  std::vector<char> buffer(16 * 1024 * 1024);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    // A fixed time keeps the entry headers independent of the clock.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case PackageEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A tar header holds the body size, so it must be set before the header is written and
        // must equal the bytes written after it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case PackageEntry::Kind::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case PackageEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case PackageEntry::Kind::Hardlink:
        // A hard link is a regular file entry that names another archive member. It gets no size
        // and no body, as content holds the member's name.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case PackageEntry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case PackageEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == PackageEntry::Kind::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the buffered data and the end of the archive, so used is final only after this
  // call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// What a release package holds besides the program: its version file,
// its list, and any further files.
struct AppPackage {
  std::string version = "0.1.23";
  std::string named_version;           // the VERSION file's text; empty: `version`
  std::string top;                     // the top folder; empty: quorvel-<version>
  // Paths are relative to the top folder, for example "share/quorvel/x". Hard link targets are
  // relative to it too.
  std::vector<PackageEntry> extra;     // below the top folder, listed
  std::vector<PackageEntry> unlisted;  // below the top folder, not listed
  bool with_version_file = true;
  bool with_list = true;
};

// An installation tree as the install rules lay it out, whose program
// prints its arguments into a file beside the tree, so a relaunch can be
// seen from outside.
inline std::vector<PackageEntry> app_entries(const AppPackage& p) {
  // With the defaults this gives "quorvel-0.1.23/". A given top is written without a trailing
  // slash, since one is added here.
  const std::string top = (p.top.empty() ? "quorvel-" + p.version : p.top) + "/";
  // The script takes the parent of its own folder as the tree's root. Run as /opt/q/bin/quorvel
  // with the argument --x, it writes /opt/q.relaunched with the version on the first line and --x
  // on the second. Each run replaces the file.
  std::string program =
      "#!/bin/sh\n"
      "here=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
      "printf '%s\\n' \"" +
      p.version + "\" \"$@\" > \"$here.relaunched\"\n";
  std::vector<PackageEntry> listed{
      file_entry("bin/quorvel", program, 0755),
      file_entry("libexec/quorvel/quorvel-app", "app " + p.version + "\n", 0755)};
  if (p.with_version_file)
    listed.push_back(
        file_entry("share/quorvel/VERSION", (p.named_version.empty() ? p.version : p.named_version) + "\n"));
  listed.insert(listed.end(), p.extra.begin(), p.extra.end());
  std::string list;
  // The list is built before the manifest and the unlisted entries join, so unlisted files reach
  // the archive without being named in it. Names are relative to the top folder.
  for (const auto& e : listed) list += e.path + "\n";
  // The manifest names itself, so it counts as a listed file.
  list += "share/quorvel/install-manifest\n";
  if (p.with_list) listed.push_back(file_entry("share/quorvel/install-manifest", list));
  listed.insert(listed.end(), p.unlisted.begin(), p.unlisted.end());

  // Folders come first so that they precede their contents. Extra entries in other folders get no
  // folder entry unless the test adds one.
  std::vector<PackageEntry> out{dir_entry(top),
                                dir_entry(top + "bin/"),
                                dir_entry(top + "libexec/"),
                                dir_entry(top + "libexec/quorvel/"),
                                dir_entry(top + "share/"),
                                dir_entry(top + "share/quorvel/")};
  for (auto e : listed) {
    e.path = top + e.path;
    // Hard link targets are member names counted from the archive's root, so they need the top
    // folder too. Symlink targets are left alone.
    if (e.kind == PackageEntry::Kind::Hardlink) e.content = top + e.content;
    out.push_back(std::move(e));
  }
  return out;
}

inline std::string make_app_package(const AppPackage& p) {
  return make_package(app_entries(p));
}
// A complete, well-formed package whose top folder, VERSION text and program output all carry the
// given version.
inline std::string make_app_package(const std::string& version) {
  AppPackage p;
  p.version = version;
  return make_app_package(p);
}

}  // namespace quorvel::testing
