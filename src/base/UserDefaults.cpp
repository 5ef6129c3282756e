/*
 * Keeps the values in one in-memory JSON object that is loaded on first use and written back whole
 * after a change. Getters and setters take the lock, call loadIfNeeded() and then work on
 * `values`; the setters share put(), which ends in save(). A getter treats a value of another type
 * as absent. An unreadable file is copied before the store starts empty, and if that copy fails,
 * saving is switched off so that the original stays.
 */
#include "base/UserDefaults.h"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "base/SystemLog.h"

namespace veltrin {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// The JSON writer refuses text that is not UTF-8; asking it is the exact test.
bool isUtf8(const std::string& text) {
    // dump() with its default strict handler throws a json::exception on malformed UTF-8; the text
    // it builds is thrown away.
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}
}  // namespace

struct UserDefaults::Impl {
    std::mutex lock;
    std::optional<fs::path> fixedFile;  // set for explicit stores
    fs::path file;
    // Paths::generation() as it was at the last load; a different number makes a store without a
    // fixed file load again from the current folder.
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
        // Set before the file is read, so a missing or unreadable file is dealt with once and not
        // again at each call.
        loaded = true;
        pathsGeneration = Paths::generation();
        file = currentFile();
        values = json::object();
        std::error_code ec;
        if (!fs::exists(file, ec)) return;
        std::string error;
        auto text = readFile(file, &error);
        if (text) {
            // The false argument turns parse errors into a discarded value instead of an
            // exception. A valid document of another kind, such as [1, 2], is refused as well,
            // since keys need an object.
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
        // Never over an earlier copy: the first free one of "defaults.broken.json",
        // "defaults <time>.broken.json", "defaults <time>-2.broken.json", …
        const fs::path folder = file.parent_path();
        const std::string stamp = fileTimestamp();
        fs::path target;
        std::error_code ec;
        for (int attempt = 0; attempt <= 1000; ++attempt) {
            target = attempt == 0 ? folder / "defaults.broken.json"
                     : attempt == 1 ? folder / ("defaults " + stamp + ".broken.json")
                                    : folder / ("defaults " + stamp + "-" + std::to_string(attempt) + ".broken.json");
            ec.clear();
            // With copy_options::none an existing target gives file_exists, which moves on to the
            // next name; another error ends the loop and stays in `ec`.
            if (fs::copy_file(file, target, fs::copy_options::none, ec)) break;
            if (ec != std::errc::file_exists) break;
        }
        SystemLog::write("user defaults unreadable (" + reason + "), set aside as " + target.string() +
                         (ec ? " failed: " + ec.message() : ""));
        if (ec) broken = true;  // could not keep a copy: never overwrite the original
    }

    void save() {
        if (broken) return;
        std::string error;
        // The replace handler keeps dump() from throwing on malformed text. A failed write is
        // logged and the value stays in `values`, so the next successful save carries it too.
        if (!ensureDirectory(file.parent_path(), &error) ||
            !writeFileAtomically(file, values.dump(2, ' ', false, json::error_handler_t::replace) + "\n", &error)) {
            SystemLog::write("cannot save user defaults: " + error);
        }
    }

    template <class T>
    void put(const std::string& key, const T& value) {
        // The file is JSON, which holds only UTF-8 text: such a value is refused alone,
        // and the store stays writable for every other one.
        bool text = isUtf8(key);
        if constexpr (std::is_same_v<T, std::string>) text = text && isUtf8(value);
        if (!text) {
            // The key may be the malformed part: replacement characters and ASCII escapes make it
            // printable.
            SystemLog::write("user defaults: " + json(key).dump(-1, ' ', true, json::error_handler_t::replace) +
                             " not stored: the text is not UTF-8");
            return;
        }
        std::lock_guard guard(lock);
        loadIfNeeded();
        values[key] = value;
        save();
    }

    // Once this is set, save() returns at once: changes live in memory alone, and the unreadable
    // file keeps its content.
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
    // A key holding another type gives nullopt, as if missing, while contains() still reports it.
    if (it == m_impl->values.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<int64_t> UserDefaults::integer(const std::string& key) {
    std::lock_guard guard(m_impl->lock);
    m_impl->loadIfNeeded();
    auto it = m_impl->values.find(key);
    // A stored 3.0 is a floating-point value and gives nullopt here; number() reads both 3 and
    // 3.0.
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
    // Removing an absent key writes nothing.
    if (m_impl->values.erase(key) > 0) m_impl->save();
}

}  // namespace veltrin
