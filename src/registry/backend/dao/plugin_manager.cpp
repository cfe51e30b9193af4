/*
 * Builds the storage facade over the disk store. LoadBackend picks the source: with no plug-in
 * path it goes through LoadDefault to LoadDisk, otherwise LoadPlugin checks that the file exists
 * and then ends in an error, without falling back to the disk store.
 */
#include <sys/stat.h>

#include <cerrno>

#include "registry/backend/dao/dao.hpp"
#include "platform/errors/try.hpp"
#include "registry/backend/disk/disk.hpp"
#include "sevlog/sevlog.hpp"

namespace registry::dao {

Result<Backend> LoadDisk(std::shared_ptr<disk::DiskProvider> provider, const std::string& vmDir,
                         const std::string& imageDir, const std::string& stateFileDir) {
  // The names must pass before the sweep, which deletes files beneath these very directories. The
  // sweep in turn runs before any store exists, so it cannot remove a temporary file that this
  // backend is still writing.
  KOVA_TRY(disk::CheckDirOptions(vmDir, imageDir, stateFileDir));
  // What a process stopped in the middle of a write or a removal left behind.
  provider->SweepTemporaries(vmDir, {imageDir, stateFileDir});
  sevlog::Info("Initializing image store on ", imageDir);
  auto img = std::make_shared<disk::ImageBackend>(imageDir, provider);
  sevlog::Info("Initializing state file store on ", stateFileDir);
  auto sf = std::make_shared<disk::ImageBackend>(stateFileDir, provider);
  sevlog::Info("Initializing VM store on ", vmDir);
  auto vms = std::make_shared<disk::Backend>(provider, img, sf, vmDir);
  auto b = MakeBackend(vms, img, sf);
  sevlog::Info("Disk backend initialized succesfully");
  return b;
}

// Reads the directory options at call time, so they must be parsed before this runs.
Result<Backend> PluginManager::LoadDefault() {
  return LoadDisk(disk::GetDiskProvider(), disk::vmDirPath.Get(), disk::imageDirPath.Get(),
                  disk::stateFileDirPath.Get());
}

Result<Backend> PluginManager::LoadBackend() {
  if (pluginPath.empty()) {
    sevlog::Info("Loading default backend...");
    return LoadDefault();
  }
  sevlog::Info("Trying to load backend plugin from ", pluginPath);
  return LoadPlugin();
}

Result<Backend> PluginManager::LoadPlugin() {
  struct stat st;
  if (::stat(pluginPath.c_str(), &st) != 0) return std::unexpected(disk::PathError("stat", pluginPath, errno));
  sevlog::Info("Plugin file ", pluginPath, " exists, moving on...");
  platform::Error err("plugin: not implemented");
  sevlog::Error("Error loading plugin ", err.text());
  return std::unexpected(err);
}

}  // namespace registry::dao
