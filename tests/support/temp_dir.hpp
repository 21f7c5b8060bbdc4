#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::test {

// A fresh folder under the system temporary folder, removed with everything in
// it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the entries directly inside the folder, sorted.
  std::vector<std::string> listing() const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// `text` as one word for a POSIX shell: in single quotes, its own quotes escaped.
std::string shell_quote(const std::string& text);

}  // namespace vesk::test
