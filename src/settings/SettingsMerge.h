#pragma once
// Reads stored JSON by merging it onto the JSON of a default value first, so a document
// written by an older build, or edited by hand, takes the default of every key it lacks.
// Only a present value of the wrong type (a null in a required member, an unknown
// enumeration word) makes it unreadable. Keys no type knows are carried through the merge
// and ignored by the readers.
//
// Stateless; [[thread_safe]].

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/AppSettings.h"

namespace veltrin {

class SettingsMerge {
public:
    /// The largest document read at all: a show's settings take a few kilobytes a channel.
    static constexpr size_t maxDocumentBytes = size_t(2) << 20;

    /// Top-level keys whose array elements each merge onto one template value.
    using Templates = std::map<std::string, nlohmann::json>;

    /// Objects merge key by key at every depth, the saved side winning for every value that
    /// is not an object (a saved null or array replaces the default). The arrays of template
    /// keys merge element-wise onto their template; when the template has an "id", an
    /// element without one, or repeating an earlier element's, gets a fresh random UUID, so
    /// two records never share an identity. Deeper arrays are replaced whole.
    static nlohmann::json merge(const nlohmann::json& saved, const nlohmann::json& base,
                                const Templates& templates = {});

    /// `data` parsed, or nothing (with `error` set) when it is larger than maxDocumentBytes,
    /// not JSON, neither an object nor an array, or nested too deeply to merge.
    static std::optional<nlohmann::json> parseDocument(std::string_view data, std::string* error = nullptr);

    /// The JSON that `data` becomes after merging onto `defaults`, or nothing (with `error`
    /// set) when parseDocument() refuses it.
    static std::optional<nlohmann::json> mergedJson(std::string_view data, const nlohmann::json& defaults,
                                                    const Templates& templates, std::string* error = nullptr);

    /// The value read from `data` merged onto `defaults` with T's strict reader, or nothing
    /// (with `error` set to the reason) on any failure. Never throws.
    template <class T>
    static std::optional<T> decode(std::string_view data, const T& defaults, const Templates& templates = {},
                                   std::string* error = nullptr) {
        const std::optional<nlohmann::json> merged = mergedJson(data, defaults.toJson(), templates, error);
        if (!merged) return std::nullopt;
        try {
            return T::fromJson(*merged);
        } catch (const std::exception& failure) {
            if (error) *error = failure.what();
            return std::nullopt;
        }
    }

    /// A settings document: defaults AppSettings(), each of the first AppSettings::maxChannels
    /// channels merged onto ChannelSettings(); later channels are left out unread.
    static std::optional<AppSettings> decodeAppSettings(std::string_view data, std::string* error = nullptr);
    /// The templates of a settings document: "channels" onto ChannelSettings().
    static Templates appSettingsTemplates();
};

}  // namespace veltrin
