// SPDX-License-Identifier: BSD-3-Clause
#include "temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

// Gives each test a directory of its own and removes it with everything in it when the object
// goes. The helpers build their paths with Sub, so path_ must be set first, which the constructor
// ensures by throwing if no directory can be made. The free functions work on any path or shell
// command.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kolvw-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::MakeDir(const std::string& name) const {
    std::string p = Sub(name);
    std::filesystem::create_directories(p);
    return p;
}

std::string TempDir::WriteFile(const std::string& name,
                               const std::vector<unsigned char>& data) const {
    std::string p = Sub(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    return p;
}

std::string TempDir::WriteText(const std::string& name, const std::string& text) const {
    return WriteFile(name, std::vector<unsigned char>(text.begin(), text.end()));
}

void TempDir::Symlink(const std::string& target, const std::string& name) const {
    std::filesystem::create_symlink(target, Sub(name));
}

std::vector<unsigned char> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opened at the end, so tellg gives the size. A file that cannot be opened yields an empty
    // vector, just like an empty file.
    std::vector<unsigned char> data(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
}

bool HaveProgram(const std::string& name) {
    return RunCommand("command -v " + name + " >/dev/null 2>&1");
}

bool RunCommand(const std::string& command) {
    return system(command.c_str()) == 0;
}
