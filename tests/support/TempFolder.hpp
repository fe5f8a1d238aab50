#pragma once
// A fresh folder under the system's temporary directory for one test, removed with everything
// in it when the test ends. Files are written byte for byte.

#include "platform/Environment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace portico::testing {

class TempFolder {
  public:
    TempFolder() {
        static std::atomic<int> counter{0};
        const auto base = std::filesystem::temp_directory_path();
        path_ = base / ("portico-files-" + std::to_string(std::random_device{}()) + "-" +
                        std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const {
        return path_;
    }
    std::string Text() const {
        return path_.string();
    }

    void Write(const std::string& relative, std::string_view bytes) const {
        const auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << file;
    }
    void MakeFolder(const std::string& relative) const {
        std::filesystem::create_directories(path_ / relative);
    }

  private:
    std::filesystem::path path_;
};

// Sets a file's modification time, so the Last-Modified of its answers is known to the test.
inline void SetModified(const std::filesystem::path& file, std::chrono::sys_seconds instant) {
    std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(instant));
}

// Open descriptors of this process, for checking that released records close their handles;
// nothing where the system does not list them (Windows).
inline std::optional<std::size_t> OpenDescriptorCount() {
    return platform::OpenDescriptorCount();
}

} // namespace portico::testing
