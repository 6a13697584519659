/*
 * Creates a uniquely named directory under the system temporary path when constructed, and deletes
 * it with its contents when destroyed. Tests build file paths inside it and write or read whole
 * files there.
 */
#pragma once
// A private scratch directory for one test, removed with everything in it afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "support_layer_XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer; on
        // failure root_ stays empty and ok() is false.
        if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        // The error_code overload keeps cleanup from throwing out of a destructor.
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    bool ok() const { return !root_.empty(); }
    std::string path(const std::string& name = "") const {
        return name.empty() ? root_.string() : (root_ / name).string();
    }

    std::string write(const std::string& name, const std::string& content) const {
        std::string file = path(name);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when write returns.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        // Binary mode returns the bytes unchanged; a file that cannot be opened gives an empty
        // string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path root_;
};
