#pragma once

// The update installer: the desktop's own part of an update. It fetches the
// package, checks its signature and puts the new program in place of the
// running one. One adapter per desktop implements it.

#include "updater/updater.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::updater {

// Each piece of the body: its length, and the total when the server gave one.
using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using FinishFn = std::function<void()>;

class Installer {
 public:
  virtual ~Installer() = default;
  // The package in an owner-only file, its signature already checked;
  // `on_finish` runs once after the last piece and before the signature check.
  virtual Result<std::filesystem::path> download(const AvailableUpdate& update, const ChunkFn& on_chunk,
                                                 const FinishFn& on_finish) = 0;
  // Blocking: unpacks the package, which must be the release `update`
  // names, and puts its files in place of the installed program's. The
  // package file is gone afterwards.
  virtual Status install(const std::filesystem::path& package, const AvailableUpdate& update) = 0;
  // Puts back what an interrupted install left half done and removes the
  // leftovers of earlier attempts. A failure is what the user must be told:
  // an update was cut short and could not be put right.
  virtual Status tidy() { return ok(); }
  // Why this copy cannot take an update at all (it runs from a build
  // folder, a package manager owns its files, its prefix is read-only), or
  // nothing when it can.
  virtual std::optional<std::string> cannot_update() { return std::nullopt; }
  // Replaces this process with the installed program, same arguments.
  // Returns only when that cannot be done.
  virtual Status relaunch() = 0;
};

// The installer of this desktop, built from the updater's settings; it
// keeps downloads in `work_dir`, which it makes owner-only.
std::shared_ptr<Installer> make_installer(const Config& config, std::filesystem::path work_dir);

// The installer registered in the state registry; the desktop's own one is
// registered on first use, so a test can register a different one first.
std::shared_ptr<Installer> installer(host::App& app);

}  // namespace quorvel::updater
