/*
 * Draws one row per show action from the settings and lets the user record an extra key for it.
 * refresh() copies titles and keys out on the state's queue, then rebuilds the row widgets from
 * that copy. A click leads to startRecording(), which arms a shared token and hands a one-shot
 * handler to the monitor; the handler binds the key on the state's queue and posts back to the GUI
 * thread to end the recording. disarm() ends it from this side, and must run before a new
 * recording, on hiding and on destruction.
 */
#include "ui/HotkeySheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <limits>

#include "base/SerialQueue.h"
#include "base/TextFormat.h"
#include "channel/AppState.h"
#include "channel/HotkeyManager.h"
#include "i18n/Localization.h"
#include "ui/CoreBridge.h"
#include "ui/MainQueue.h"
#include "ui/Theme.h"
#include "ui/UiText.h"

namespace veltrin::ui {
namespace {

// The access check is made again only while access is not granted, and its answer is stored before
// the monitor starts.
uint64_t learnWithSharedMonitor(HotkeySheet::LearnHandler handler) {
    HIDKeyMonitor& monitor = HIDKeyMonitor::shared();
    if (monitor.access() != HIDKeyMonitor::Access::granted) monitor.storeAccess(monitor.checkAccess());
    monitor.start();
    return monitor.learn(std::move(handler));
}

}  // namespace

HotkeySheet::HotkeySheet(std::shared_ptr<AppState> state, Environment environment, QWidget* parent)
    : QWidget(parent), m_state(std::move(state)), m_bridge(CoreBridge::of(m_state)), m_environment(std::move(environment)) {
    if (!m_environment.learn) m_environment.learn = learnWithSharedMonitor;
    if (!m_environment.stopLearning)
        m_environment.stopLearning = [](uint64_t ticket) { HIDKeyMonitor::shared().stopLearning(ticket); };
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    auto* title = new QLabel(translated("Phím tắt toàn cục"), this);
    title->setStyleSheet(QStringLiteral("font-size:15pt;font-weight:bold;"));
    column->addWidget(title);
    auto* intro = new QLabel(translated("Hoạt động kể cả khi Veltrin đang ở nền — bấm được ngay trong lúc chạy show."), this);
    intro->setWordWrap(true);
    column->addWidget(intro);
    // An inner layout of its own, so refresh() can empty and refill the rows while the title, hint
    // and close button stay put.
    m_rows = new QVBoxLayout;
    column->addLayout(m_rows);
    auto* hint = new QLabel(translated("Bấm ô phím rồi bấm phím mới — bàn phím nào cũng được, kể cả bàn phím ngoài. Chuột phải: bỏ phím đã gắn. Phím mặc định luôn chạy."), this);
    hint->setWordWrap(true);
    column->addWidget(hint);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    m_close = new QPushButton(translated("Đóng"), this);
    m_close->setDefault(true);
    connect(m_close, &QPushButton::clicked, this, &HotkeySheet::closeRequested);
    bottom->addWidget(m_close);
    column->addLayout(bottom);

    connect(m_bridge.get(), &CoreBridge::stateChanged, this, &HotkeySheet::refresh);
    refresh();
}

// The members are still alive in the destructor's body, so disarm() can reach the state's queue.
HotkeySheet::~HotkeySheet() { disarm(); }

void HotkeySheet::refresh() {
    struct Row {
        std::string title, action, fallback, label;
    };
    std::vector<Row> rows;
    // Everything the rows need is copied into strings here; the widgets are built after the queue
    // is released.
    m_state->mainQueue()->sync([&] {
        const auto& keys = m_state->settings.hotkeys;
        const auto row = [&](std::string title, std::string action, uint32_t code, uint32_t modifiers) {
            const auto label = m_state->hotkeyLabel(action, std::numeric_limits<int>::max());
            rows.push_back({std::move(title), action, HotkeyManager::describe(code, modifiers), label.value_or("")});
        };
        row(lookedUp("Bật/tắt tách nền tất cả kênh"), "action:toggleAll", keys.toggleAllKeyCode, keys.toggleAllModifiers);
        const auto& channels = m_state->settings.channels;
        // Stops at the shorter of the two lists: with five channels and four keys the channel rows
        // end at action:channel:3.
        for (size_t i = 0; i < channels.size() && i < keys.toggleChannelBaseKeyCode.size(); ++i)
            row(formatText(lookedUp("Bật/tắt %@"), {channels[i].name}), "action:channel:" + std::to_string(i),
                keys.toggleChannelBaseKeyCode[i], keys.toggleChannelModifiers);
        row(lookedUp("Dừng khẩn cấp mọi output"), "action:panic", keys.panicKeyCode, keys.panicModifiers);
    });

    // takeAt() hands over the item, and deleting a layout does not delete the widgets it placed;
    // they are children of the sheet and are deleted one by one. A stretch has no widget, and
    // deleting null does nothing.
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        if (QLayout* layout = item->layout()) {
            while (QLayoutItem* inner = layout->takeAt(0)) {
                delete inner->widget();
                delete inner;
            }
        }
        delete item;
    }
    m_cells.clear();
    for (const Row& row : rows) {
        auto* line = new QHBoxLayout;
        auto* title = new QLabel(this);
        title->setTextFormat(Qt::PlainText);  // channel names are user text
        title->setText(qs(row.title));
        line->addWidget(title);
        line->addStretch();
        // While recording the cell shows the prompt; otherwise the extra key comes before the
        // default, as in F5  ·  Ctrl+1, or the default stands alone.
        const std::string text = m_recording == row.action ? lookedUp("bấm phím…")
                                 : row.label.empty()       ? row.fallback
                                                           : row.label + "  ·  " + row.fallback;
        auto* cell = new QPushButton(qs(text), this);
        cell->setStyleSheet(QStringLiteral("font-family:monospace;font-size:11pt;"));
        cell->setContextMenuPolicy(Qt::CustomContextMenu);
        const std::string action = row.action;
        connect(cell, &QPushButton::clicked, this, [this, action] { startRecording(action); });
        connect(cell, &QPushButton::customContextMenuRequested, this, [this, cell, action](const QPoint& at) {
            QMenu menu;
            QAction* clear = menu.addAction(translated("Bỏ phím đã gắn"));
            // A dismissed menu returns null, which differs from clear.
            if (menu.exec(cell->mapToGlobal(at)) == clear)
                m_state->mainQueue()->sync([&] { m_state->clearHotkey(action); });
        });
        line->addWidget(cell);
        m_rows->addLayout(line);
        m_cells.emplace_back(row.action, cell);
    }
}

// The pointer holds until the next refresh(), which deletes the cells.
QPushButton* HotkeySheet::keyCell(const std::string& action) const {
    for (const auto& [name, cell] : m_cells)
        if (name == action) return cell;
    return nullptr;
}

std::vector<std::string> HotkeySheet::actions() const {
    std::vector<std::string> result;
    for (const auto& cell : m_cells) result.push_back(cell.first);
    return result;
}

void HotkeySheet::startRecording(const std::string& action) {
    disarm();
    m_recording = action;
    m_armed = std::make_shared<bool>(true);
    // Weak, so a handler the monitor still keeps extends neither the recording nor the state's
    // life.
    const std::weak_ptr<bool> token = m_armed;
    const std::weak_ptr<AppState> state = m_state;
    const auto ended = MainQueue::bind<>(this, [this] {
        m_recording.reset();
        refresh();
    });
    // The handler runs on the state's main queue; it binds only while its token is armed.
    LearnHandler handler = [token, state, action, ended](std::optional<HIDKeyMonitor::KeyEvent> key) {
        const auto armed = token.lock();
        if (!armed || !*armed) return;
        *armed = false;
        // Without a key the recording ends and nothing is bound.
        if (key) {
            if (auto owner = state.lock()) owner->bindHIDHotkey(action, *key);
        }
        ended();
    };
    // The handler runs on this same queue, so it cannot run before the ticket is stored.
    m_state->mainQueue()->sync([&] { m_learnTicket = m_environment.learn(std::move(handler)); });
    refresh();
}

void HotkeySheet::disarm() {
    if (m_armed) {
        // Read by the handler on the state's main queue: written there too. The monitor's
        // request is withdrawn as well, or it would swallow the next press of a show key.
        m_state->mainQueue()->sync([&] {
            // A token already false means that the handler has run and its request is spent.
            if (*m_armed) m_environment.stopLearning(m_learnTicket);
            *m_armed = false;
        });
        m_armed.reset();
    }
    m_recording.reset();
}

// The rows are rebuilt so that the prompt is gone when the sheet is shown again.
void HotkeySheet::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    disarm();
    refresh();
}

}  // namespace veltrin::ui
