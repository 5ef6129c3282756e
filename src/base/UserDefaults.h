#pragma once
// Small typed key-value store for interface and cache values, kept as "defaults.json"
// in the settings folder. Every change is written at once (atomically). A file that
// cannot be read as a JSON object is set aside as "defaults.broken.json" (an earlier
// copy is never overwritten) and the store starts empty. [[thread_safe]]

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace veltrin {

class UserDefaults {
public:
    /// The store in Paths::settingsFolder(); it follows Paths::setRootForTesting.
    static UserDefaults& shared();
    /// A store on an explicit file (tests).
    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();

    std::optional<bool> boolean(const std::string& key);
    std::optional<int64_t> integer(const std::string& key);
    std::optional<double> number(const std::string& key);  ///< integers read as numbers too
    std::optional<std::string> string(const std::string& key);
    bool contains(const std::string& key);

    void set(const std::string& key, bool value);
    void set(const std::string& key, int64_t value);
    void set(const std::string& key, int value) { set(key, int64_t(value)); }
    void set(const std::string& key, double value);
    void set(const std::string& key, const std::string& value);
    void set(const std::string& key, const char* value) { set(key, std::string(value)); }
    void remove(const std::string& key);

    struct Impl;

private:
    UserDefaults();
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veltrin
