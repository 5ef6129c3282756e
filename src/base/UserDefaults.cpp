#include "base/UserDefaults.h"

#include <nlohmann/json.hpp>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "base/SystemLog.h"

namespace veltrin {
namespace fs = std::filesystem;
using nlohmann::json;

struct UserDefaults::Impl {
    std::mutex lock;
    std::optional<fs::path> fixedFile;  // set for explicit stores
    fs::path file;
    uint64_t pathsGeneration = 0;
    bool loaded = false;
    json values = json::object();

    fs::path currentFile() const {
        return fixedFile ? *fixedFile : Paths::settingsFolder() / "defaults.json";
    }

    // Caller holds `lock`.
    void loadIfNeeded() {
        if (!fixedFile && pathsGeneration != Paths::generation()) loaded = false;
        if (loaded) return;
        loaded = true;
        pathsGeneration = Paths::generation();
        file = currentFile();
        values = json::object();
        std::error_code ec;
        if (!fs::exists(file, ec)) return;
        std::string error;
        auto text = readFile(file, &error);
        if (text) {
            json parsed = json::parse(*text, nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object()) {
                values = std::move(parsed);
                return;
            }
            error = "not a JSON object";
        }
        setAside(error);
    }

    void setAside(const std::string& reason) {
        fs::path target = file.parent_path() / "defaults.broken.json";
        std::error_code ec;
        if (fs::exists(target, ec)) {
            target = file.parent_path() / ("defaults " + fileTimestamp() + ".broken.json");
        }
        fs::copy_file(file, target, fs::copy_options::skip_existing, ec);
        SystemLog::write("user defaults unreadable (" + reason + "), set aside as " + target.string() +
                         (ec ? " failed: " + ec.message() : ""));
        if (ec) broken = true;  // could not keep a copy: never overwrite the original
    }

    void save() {
        if (broken) return;
        std::string error;
        if (!ensureDirectory(file.parent_path(), &error) ||
            !writeFileAtomically(file, values.dump(2) + "\n", &error)) {
            SystemLog::write("cannot save user defaults: " + error);
        }
    }

    template <class T>
    void put(const std::string& key, const T& value) {
        std::lock_guard guard(lock);
        loadIfNeeded();
        values[key] = value;
        save();
    }

    bool broken = false;
};

UserDefaults& UserDefaults::shared() {
    static UserDefaults* store = new UserDefaults();  // never destroyed: used from any thread at exit
    return *store;
}

UserDefaults::UserDefaults() : m_impl(std::make_unique<Impl>()) {}

UserDefaults::UserDefaults(fs::path file) : m_impl(std::make_unique<Impl>()) { m_impl->fixedFile = std::move(file); }

UserDefaults::~UserDefaults() = default;

std::optional<bool> UserDefaults::boolean(const std::string& key) {
    std::lock_guard guard(m_impl->lock);
    m_impl->loadIfNeeded();
    auto it = m_impl->values.find(key);
    if (it == m_impl->values.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<int64_t> UserDefaults::integer(const std::string& key) {
    std::lock_guard guard(m_impl->lock);
    m_impl->loadIfNeeded();
    auto it = m_impl->values.find(key);
    if (it == m_impl->values.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

std::optional<double> UserDefaults::number(const std::string& key) {
    std::lock_guard guard(m_impl->lock);
    m_impl->loadIfNeeded();
    auto it = m_impl->values.find(key);
    if (it == m_impl->values.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::string> UserDefaults::string(const std::string& key) {
    std::lock_guard guard(m_impl->lock);
    m_impl->loadIfNeeded();
    auto it = m_impl->values.find(key);
    if (it == m_impl->values.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool UserDefaults::contains(const std::string& key) {
    std::lock_guard guard(m_impl->lock);
    m_impl->loadIfNeeded();
    return m_impl->values.contains(key);
}

void UserDefaults::set(const std::string& key, bool value) { m_impl->put(key, value); }
void UserDefaults::set(const std::string& key, int64_t value) { m_impl->put(key, value); }
void UserDefaults::set(const std::string& key, double value) { m_impl->put(key, value); }
void UserDefaults::set(const std::string& key, const std::string& value) { m_impl->put(key, value); }

void UserDefaults::remove(const std::string& key) {
    std::lock_guard guard(m_impl->lock);
    m_impl->loadIfNeeded();
    if (m_impl->values.erase(key) > 0) m_impl->save();
}

}  // namespace veltrin
