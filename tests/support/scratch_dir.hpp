// A private folder under /tmp for one test, removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lorn::test {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/lorn-test-XXXXXX";
    // A test without its folder would write somewhere else: stop it here instead.
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp /tmp/lorn-test-XXXXXX");
    path_ = pattern;
  }
  ~ScratchDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Folders a failed case left without write permission are made removable first.
    for (auto& e : fs::recursive_directory_iterator(path_, ec)) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) {
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace lorn::test
