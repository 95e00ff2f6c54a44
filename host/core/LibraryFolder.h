#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace varnel {

// The folder of the shared library (or program) that holds `symbol`, with
// symbolic links resolved; no value when the loader cannot tell. Header only,
// so that the address is looked up from the library asking. Link libdl.
inline std::optional<std::filesystem::path> libraryFolderOf(const void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(info.dli_fname, ec);
  return (ec ? std::filesystem::absolute(info.dli_fname) : resolved).parent_path();
}

}  // namespace varnel
