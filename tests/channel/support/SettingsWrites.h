#pragma once
// Counts the writes of the settings document while it lives; the files are still written.

#include "base/FileIO.h"
#include "settings/SettingsStore.h"

namespace veltrin::test {

class CountSettingsWrites {
public:
    explicit CountSettingsWrites(int& writes) {
        SettingsStore::setFileWriterForTesting(
            [&writes](const std::filesystem::path& path, std::string_view data, std::string* error) {
                if (path.filename() == SettingsStore::settingsFileName) ++writes;
                return writeFileAtomically(path, data, error);
            });
    }
    ~CountSettingsWrites() { SettingsStore::setFileWriterForTesting({}); }
    CountSettingsWrites(const CountSettingsWrites&) = delete;
    CountSettingsWrites& operator=(const CountSettingsWrites&) = delete;
};

}  // namespace veltrin::test
