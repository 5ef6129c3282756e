/*
 * Reads a saved settings document by laying it over the current defaults, so one that lacks newer
 * members still passes the strict readers. Text is first limited in size, parsed and checked for
 * depth, and only then merged, because merging recurses. List elements named in the templates are
 * each filled from a template and given distinct ids. The result goes to AppSettings::fromJson(),
 * and a failure at any stage comes back as an empty optional with an optional error text.
 */
#include "settings/SettingsMerge.h"

#include <set>

#include "base/Uuid.h"

namespace veltrin {

namespace {
// Gives every element of a template array its own identity: an element that brought no
// "id" would otherwise inherit the template's one id, and channels sharing an id would
// share their running chain and statistics.
class IdentityKeeper {
public:
    explicit IdentityKeeper(const nlohmann::json& templateValue)
        : m_active(templateValue.is_object() && templateValue.contains("id")) {}

    void apply(const nlohmann::json& savedElement, nlohmann::json& mergedElement) {
        // Does nothing when the template has no id, or when either element is not an object and so
        // has no members to fix.
        if (!m_active || !savedElement.is_object() || !mergedElement.is_object()) return;
        const auto saved = savedElement.find("id");
        if (saved != savedElement.end()) {
            if (!saved->is_string()) return;  // the strict reader reports it
            const std::optional<Uuid> id = Uuid::parse(saved->get<std::string>());
            if (!id) return;                  // likewise
            // The first element with a given id keeps it; a later duplicate falls through and gets
            // a new one, as does an element without an id.
            if (m_seen.insert(*id).second) return;
        }
        Uuid fresh = Uuid::random();
        while (!m_seen.insert(fresh).second) fresh = Uuid::random();
        mergedElement["id"] = fresh.string();
    }

private:
    bool m_active;
    std::set<Uuid> m_seen;
};

// Copying and merging recurse once per level; a hand-made document nested thousands of
// levels deep must fail to read rather than overflow the stack. The check stops at the limit.
constexpr int maximumDepth = 256;

// Counts objects and arrays, not plain values. With a limit of 1, [1] passes and [[1]] does not;
// with 256, the 257th nested level is refused.
bool nestedDeeperThan(const nlohmann::json& value, int limit) {
    if (!value.is_structured()) return false;
    if (limit == 0) return true;
    for (const nlohmann::json& child : value) {
        if (nestedDeeperThan(child, limit - 1)) return true;
    }
    return false;
}
}  // namespace

nlohmann::json SettingsMerge::merge(const nlohmann::json& saved, const nlohmann::json& base,
                                    const Templates& templates) {
    // Anything but a pair of objects is not blended: the saved value wins whole, even a null or
    // one of the wrong type, which is left for the strict reader to judge.
    if (!saved.is_object() || !base.is_object()) return saved;
    // Starting from the defaults keeps keys the document lacks: {"a":1} over {"a":0,"b":2} gives
    // {"a":1,"b":2}.
    nlohmann::json result = base;
    for (const auto& [key, value] : saved.items()) {
        const auto templateEntry = templates.find(key);
        if (templateEntry != templates.end() && value.is_array()) {
            IdentityKeeper identities(templateEntry->second);
            nlohmann::json elements = nlohmann::json::array();
            for (const nlohmann::json& element : value) {
                // Templates are not passed down, so they apply to keys of the outermost object
                // only.
                nlohmann::json merged = merge(element, templateEntry->second);
                identities.apply(element, merged);
                elements.push_back(std::move(merged));
            }
            result[key] = std::move(elements);
        } else if (const auto existing = base.find(key); existing != base.end()) {
            result[key] = merge(value, *existing);
        } else {
            // A key unknown to the defaults is kept as saved. A channel's source arrives this way,
            // since the template channel has none and leaves the key out.
            result[key] = value;
        }
    }
    return result;
}

std::optional<nlohmann::json> SettingsMerge::parseDocument(std::string_view data, std::string* error) {
    if (data.size() > maxDocumentBytes) {
        if (error) *error = "the document is larger than " + std::to_string(maxDocumentBytes >> 20) + " MB";
        return std::nullopt;
    }
    // The last argument turns exceptions off, so bad text yields a discarded value to test for.
    nlohmann::json saved = nlohmann::json::parse(data, nullptr, false);
    if (saved.is_discarded()) {
        if (error) *error = "not valid JSON";
        return std::nullopt;
    }
    if (!saved.is_object() && !saved.is_array()) {
        if (error) *error = "the document is neither a JSON object nor an array";
        return std::nullopt;
    }
    if (nestedDeeperThan(saved, maximumDepth)) {
        if (error) *error = "the document is nested more than " + std::to_string(maximumDepth) + " levels deep";
        return std::nullopt;
    }
    return saved;
}

std::optional<nlohmann::json> SettingsMerge::mergedJson(std::string_view data, const nlohmann::json& defaults,
                                                        const Templates& templates, std::string* error) {
    const std::optional<nlohmann::json> saved = parseDocument(data, error);
    if (!saved) return std::nullopt;
    return merge(*saved, defaults, templates);
}

// Built from a default channel, whose JSON includes an id; that id is what switches the identity
// check on for channels.
SettingsMerge::Templates SettingsMerge::appSettingsTemplates() {
    return Templates{{"channels", ChannelSettings().toJson()}};
}

std::optional<AppSettings> SettingsMerge::decodeAppSettings(std::string_view data, std::string* error) {
    std::optional<nlohmann::json> saved = parseDocument(data, error);
    if (!saved) return std::nullopt;
    // Channels past those the application runs would each be merged and read for nothing.
    if (saved->is_object()) {
        const auto channels = saved->find("channels");
        if (channels != saved->end() && channels->is_array() && channels->size() > AppSettings::maxChannels) {
            // Surplus channels are cut from the end, so the first maxChannels keep their order.
            channels->erase(channels->begin() + std::ptrdiff_t(AppSettings::maxChannels), channels->end());
        }
    }
    try {
        return AppSettings::fromJson(merge(*saved, AppSettings().toJson(), appSettingsTemplates()));
    } catch (const std::exception& failure) {
        // The reader's message is passed on as it stands.
        if (error) *error = failure.what();
        return std::nullopt;
    }
}

}  // namespace veltrin
