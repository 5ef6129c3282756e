#pragma once
// Process-local notifications by name ("Veltrin.…") with a small user-info map.
// post() calls the observers synchronously on the posting thread, outside the center's lock,
// so an observer may add or remove observers (its removal takes effect for later posts).
// Observers registered with an owner hold it weakly and are dropped once it is gone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace veltrin {

using NotificationValue = std::variant<bool, int64_t, double, std::string>;

struct Notification {
    std::string name;
    std::map<std::string, NotificationValue> userInfo;

    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
};

class NotificationCenter {
public:
    using ObserverId = uint64_t;
    using Callback = std::function<void(const Notification&)>;

    static NotificationCenter& shared();

    ObserverId addObserver(const std::string& name, Callback callback);

    /// The callback runs only while `owner` is alive and receives it locked.
    template <class Owner>
    ObserverId addObserver(const std::string& name, const std::shared_ptr<Owner>& owner,
                           std::function<void(Owner&, const Notification&)> callback) {
        std::weak_ptr<Owner> weak = owner;
        return addObserverImpl(
            name, [weak, cb = std::move(callback)](const Notification& n) {
                if (auto strong = weak.lock()) cb(*strong, n);
            },
            [weak] { return weak.expired(); });
    }

    void removeObserver(ObserverId id);
    void post(const Notification& notification);
    void post(const std::string& name) { post(Notification{name, {}}); }

private:
    struct Observer {
        std::string name;
        Callback callback;
        std::function<bool()> ownerGone;  // empty for observers without owner
    };
    ObserverId addObserverImpl(const std::string& name, Callback callback,
                               std::function<bool()> ownerGone);

    std::mutex m_lock;
    ObserverId m_nextId = 1;
    std::map<ObserverId, Observer> m_observers;
};

/// Removes its observer when destroyed.
class ObserverRegistration {
public:
    ObserverRegistration() = default;
    ObserverRegistration(NotificationCenter& center, NotificationCenter::ObserverId id)
        : m_center(&center), m_id(id) {}
    ObserverRegistration(ObserverRegistration&& other) noexcept { *this = std::move(other); }
    ObserverRegistration& operator=(ObserverRegistration&& other) noexcept;
    ~ObserverRegistration() { reset(); }
    void reset();

private:
    NotificationCenter* m_center = nullptr;
    NotificationCenter::ObserverId m_id = 0;
};

}  // namespace veltrin
