// SPDX-License-Identifier: BSD-3-Clause
// Temporary directories and small file helpers for tests.
#ifndef KOLV_TESTS_TEMP_DIR_H
#define KOLV_TESTS_TEMP_DIR_H

#include <string>
#include <vector>

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string Sub(const std::string& name) const { return path_ + "/" + name; }
    // Creates a directory below the temporary one and returns its path.
    std::string MakeDir(const std::string& name) const;
    // Writes a file below the temporary one and returns its path.
    std::string WriteFile(const std::string& name, const std::vector<unsigned char>& data) const;
    std::string WriteText(const std::string& name, const std::string& text) const;
    void Symlink(const std::string& target, const std::string& name) const;

  private:
    std::string path_;
};

std::vector<unsigned char> ReadWholeFile(const std::string& path);

// Whether a program is on PATH.
bool HaveProgram(const std::string& name);
// Runs a shell command; true when it exits 0.
bool RunCommand(const std::string& command);

#endif  // KOLV_TESTS_TEMP_DIR_H
