#pragma once
// A fresh folder below the system's temporary folder, removed with the object. Tests that
// touch settings or logs redirect Paths into one (PathsRedirect), never the user's folders.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/Paths.h"

namespace veltrin::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrin-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

/// Points every Paths folder into a temporary folder for the lifetime of the object, then
/// puts back the redirection that was in force before (a test binary's own, say), so later
/// tests never fall through to the user's folders.
class PathsRedirect {
public:
    PathsRedirect() : m_previous(Paths::rootForTesting()) { Paths::setRootForTesting(m_dir.path()); }
    ~PathsRedirect() { Paths::setRootForTesting(m_previous); }
    const std::filesystem::path& root() const { return m_dir.path(); }

private:
    std::filesystem::path m_previous;
    TempDir m_dir;
};

}  // namespace veltrin::test
