/*
 * Follows the keyboard-like input nodes udev knows and turns their events into HID values for the
 * main queue. open() subscribes to udev, adds the nodes already present, then starts one thread
 * that polls a wake-up descriptor, the udev monitor and each node. Key events pass through
 * libevdev, drain() and the node's translator before they are posted as callbacks; arrivals and
 * removals are posted the same way. The State is filled before the thread starts and the node map
 * belongs to the thread afterwards, so it needs no lock.
 */
#include "channel/EvdevInputBackend.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "base/ThreadGuard.h"

namespace veltrin {

namespace {

// The input subsystem also lists parent devices without a node and others such as
// /dev/input/mouse0; only the event nodes speak the evdev protocol that libevdev reads.
bool isKeyboardNode(udev_device* device) {
    const char* node = udev_device_get_devnode(device);
    if (!node || std::strncmp(node, "/dev/input/event", 16) != 0) return false;
    const auto flag = [device](const char* name) {
        const char* value = udev_device_get_property_value(device, name);
        return value && std::strcmp(value, "1") == 0;
    };
    return flag("ID_INPUT_KEYBOARD") || flag("ID_INPUT_KEY");
}

// The keyboard nodes present now.
std::vector<std::string> keyboardNodes(udev* context) {
    std::vector<std::string> nodes;
    udev_enumerate* enumerate = udev_enumerate_new(context);
    if (!enumerate) return nodes;
    udev_enumerate_add_match_subsystem(enumerate, "input");
    udev_enumerate_scan_devices(enumerate);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
        udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
        if (!device) continue;
        if (isKeyboardNode(device)) nodes.emplace_back(udev_device_get_devnode(device));
        udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
    return nodes;
}

std::optional<std::string> textOrNone(const char* text) {
    if (!text || !*text) return std::nullopt;
    return std::string(text);
}

}  // namespace

struct EvdevInputBackend::State {
    // The handles are raw and a Node does not release them itself: moving one into the map cannot
    // close them twice, but dropping one without closeNode() leaks them.
    struct Node {
        int fd = -1;
        libevdev* device = nullptr;
        std::unique_ptr<EvdevKeyTranslator> translator;
    };

    std::shared_ptr<SerialQueue> mainQueue;
    Callbacks callbacks;
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::map<std::string, Node> nodes;  // reader thread only

    ~State() {
        for (auto& [path, node] : nodes) closeNode(node);
        if (monitor) udev_monitor_unref(monitor);
        if (context) udev_unref(context);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // libevdev_free() does not close the descriptor, so both are released here; the reset makes a
    // second call do nothing.
    static void closeNode(Node& node) {
        if (node.device) libevdev_free(node.device);
        if (node.fd >= 0) ::close(node.fd);
        node = Node{};
    }

    // Jobs carry copies of the callback and its data, not a pointer to the State, so one still
    // queued can call back after the backend is gone.
    void post(std::function<void()> work) { mainQueue->async([work = std::move(work)] { work(); }); }

    void addNode(const std::string& path) {
        // A node plugged in while open() is enumerating can turn up both there and in the monitor.
        if (nodes.count(path)) return;
        Node node;
        // Non-blocking, because drain() reads until -EAGAIN and would otherwise hang the one
        // reader thread.
        node.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (node.fd < 0) return;  // no access to this one: the access answer tells the user
        if (libevdev_new_from_fd(node.fd, &node.device) != 0) {
            closeNode(node);
            return;
        }
        HIDDeviceInfo info;
        info.id = path;
        info.vendorID = libevdev_get_id_vendor(node.device);
        info.productID = libevdev_get_id_product(node.device);
        info.serialNumber = textOrNone(libevdev_get_uniq(node.device));
        // One physical device shows one node per interface ("…/input0", "…/input1"): the port
        // path without that suffix names the device.
        if (auto phys = textOrNone(libevdev_get_phys(node.device))) {
            info.location = std::regex_replace(*phys, std::regex("/input[0-9]+$"), "");
        }
        info.product = textOrNone(libevdev_get_name(node.device));
        const int bus = libevdev_get_id_bustype(node.device);
        if (bus == BUS_USB) info.transport = "usb";
        if (bus == BUS_BLUETOOTH) info.transport = "bluetooth";
        node.translator = std::make_unique<EvdevKeyTranslator>(bus == BUS_USB || bus == BUS_BLUETOOTH);
        nodes.emplace(path, std::move(node));
        post([callback = callbacks.deviceAdded, info] { if (callback) callback(info); });
    }

    // The udev notice and a failed read can both report one unplugging; whichever comes second
    // finds nothing, so deviceRemoved is posted once.
    void removeNode(const std::string& path) {
        const auto found = nodes.find(path);
        if (found == nodes.end()) return;
        closeNode(found->second);
        nodes.erase(found);
        post([callback = callbacks.deviceRemoved, path] { if (callback) callback(path); });
    }

    void readMonitor() {
        while (udev_device* device = udev_monitor_receive_device(monitor)) {
            const char* action = udev_device_get_action(device);
            const char* node = udev_device_get_devnode(device);
            if (action && node) {
                if (std::strcmp(action, "remove") == 0) {
                    removeNode(node);
                } else if (std::strcmp(action, "add") == 0 && isKeyboardNode(device)) {
                    addNode(node);
                }
            }
            udev_device_unref(device);
        }
    }

    // The path must be held in nodes and must not refer to the map's own key, because removeNode()
    // erases that before it posts the path.
    void readNode(const std::string& path) {
        Node& node = nodes.at(path);
        const auto next = [&node](unsigned flags, input_event& event) {
            return libevdev_next_event(node.device, flags, &event);
        };
        const auto emit = [this, &path](const EvdevKeyTranslator::KeyValue& key) {
            HIDInputValue value{path, key.usage.page, key.usage.usage, key.value};
            post([callback = callbacks.value, value] { if (callback) callback(value); });
        };
        if (drain(next, *node.translator, emit) == Drain::drop) {
            SystemLog::write("bàn phím " + path + " đã rút ra hoặc không đọc được nữa — bỏ qua.");
            removeNode(path);
        }
    }

    void run() {
        while (!stopping.load()) {
            // Rebuilt on each pass because nodes come and go. Slots 0 and 1 are fixed, so paths[i]
            // belongs to fds[i + 2]: with two keyboards the second, paths[1], is fds[3].
            std::vector<pollfd> fds{{wakeFd, POLLIN, 0}, {udev_monitor_get_fd(monitor), POLLIN, 0}};
            std::vector<std::string> paths;
            for (const auto& [path, node] : nodes) {
                fds.push_back({node.fd, POLLIN, 0});
                paths.push_back(path);
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                SystemLog::write(std::string("bộ nghe phím HID dừng: ") + std::strerror(errno));
                return;
            }
            if (stopping.load()) return;
            if (fds[1].revents) readMonitor();
            for (size_t i = 0; i < paths.size(); ++i) {
                // readMonitor() may just have removed a node that is still in this pass's list.
                if (fds[i + 2].revents && nodes.count(paths[i])) readNode(paths[i]);
            }
        }
    }
};

EvdevInputBackend::EvdevInputBackend() = default;

// Without a successful open() there is no thread to stop. Otherwise the eventfd write ends the
// unlimited poll(), and the join comes before the State is released.
EvdevInputBackend::~EvdevInputBackend() {
    if (m_thread.joinable()) {
        m_state->stopping.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_state->wakeFd, &one, sizeof one);
        m_thread.join();
    }
}

// One readable keyboard is enough: EACCES on the first node and success on the second gives
// granted. Other failures on their own, such as a node that has vanished, leave the answer
// unknown.
HIDAccess EvdevInputBackend::checkAccess() {
    udev* context = udev_new();
    if (!context) return HIDAccess::unknown;
    bool denied = false;
    HIDAccess answer = HIDAccess::unknown;
    for (const std::string& path : keyboardNodes(context)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            answer = HIDAccess::granted;
            break;
        }
        if (errno == EACCES || errno == EPERM) denied = true;
    }
    udev_unref(context);
    if (answer != HIDAccess::granted && denied) answer = HIDAccess::denied;
    return answer;
}

// Answers 0 or a negative error code. A call while already open also answers 0, but its queue and
// callbacks are ignored.
int EvdevInputBackend::open(std::shared_ptr<SerialQueue> mainQueue, Callbacks callbacks) {
    if (m_thread.joinable()) return 0;
    auto state = std::make_shared<State>();
    state->mainQueue = std::move(mainQueue);
    state->callbacks = std::move(callbacks);
    state->context = udev_new();
    if (!state->context) return -ENOMEM;
    // The "udev" source delivers events after the rules have run, when the ID_INPUT_* properties
    // that isKeyboardNode() needs are set.
    state->monitor = udev_monitor_new_from_netlink(state->context, "udev");
    if (!state->monitor) return -ENODEV;
    udev_monitor_filter_add_match_subsystem_devtype(state->monitor, "input", nullptr);
    if (const int status = udev_monitor_enable_receiving(state->monitor); status < 0) return status;
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wakeFd < 0) return -errno;
    // Enumerating after the monitor is receiving leaves no gap in which a new keyboard could be
    // missed.
    for (const std::string& path : keyboardNodes(state->context)) state->addNode(path);
    m_state = state;
    m_thread = std::thread([state] { runGuarded("keyboard input thread", [&] { state->run(); }); });
    return 0;
}

// In sync mode -EAGAIN means the replay is over, not that the node is empty, so reading goes on in
// normal mode until -EAGAIN comes there too. The statuses SUCCESS, SYNC, SYNC, -EAGAIN, SUCCESS,
// -EAGAIN feed four events and answer keep.
EvdevInputBackend::Drain EvdevInputBackend::drain(const std::function<int(unsigned, input_event&)>& next,
                                                  EvdevKeyTranslator& translator,
                                                  const std::function<void(const EvdevKeyTranslator::KeyValue&)>& emit) {
    unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
    for (;;) {
        input_event event{};
        const int status = next(flags, event);
        if (status == LIBEVDEV_READ_STATUS_SUCCESS || status == LIBEVDEV_READ_STATUS_SYNC) {
            // After a dropped stretch libevdev replays the state changes in sync mode.
            if (status == LIBEVDEV_READ_STATUS_SYNC) flags = LIBEVDEV_READ_FLAG_SYNC;
            if (auto key = translator.feed(event.type, event.code, event.value)) emit(*key);
            continue;
        }
        if (status == -EAGAIN) {
            if (flags == LIBEVDEV_READ_FLAG_SYNC) {
                flags = LIBEVDEV_READ_FLAG_NORMAL;
                continue;
            }
            return Drain::keep;
        }
        return Drain::drop;  // ENODEV when unplugged; any other failure would only repeat
    }
}

}  // namespace veltrin
