#pragma once
// The global show actions and their keys: toggle keying for all channels, one row per channel
// that has a per-channel key, and the emergency stop. Clicking a row's key cell records the
// next key of any keyboard as an extra binding; a secondary click clears it. The default
// system-wide keys are only shown.
//
// A recording is a token: hiding or destroying the sheet disarms it, so a key typed later in
// any application is never bound (a key bound to the stop by accident stops every output).
//
// Threads: widgets on the GUI thread; the state and the keyboard monitor on the state's main
// queue, reached through its sync().

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channel/HIDKeyMonitor.h"

class QPushButton;
class QVBoxLayout;

namespace veltrin {
class AppState;
}

namespace veltrin::ui {

class CoreBridge;

class HotkeySheet : public QWidget {
    Q_OBJECT
public:
    using LearnHandler = std::function<void(std::optional<HIDKeyMonitor::KeyEvent>)>;
    struct Environment {
        /// Starts the keyboard monitor (asking for access when needed) and arms its one-shot
        /// learn handler, answering the request's ticket; called on the state's main queue.
        /// Null: the process's monitor.
        std::function<uint64_t(LearnHandler)> learn;
        /// Withdraws the request of a ticket, so the next press reaches the hotkeys again; on
        /// the state's main queue. Null: the process's monitor.
        std::function<void(uint64_t)> stopLearning;
    };

    HotkeySheet(std::shared_ptr<AppState> state, Environment environment, QWidget* parent = nullptr);
    ~HotkeySheet() override;

    void refresh();
    /// The row's key cell for an action identifier; null when there is no such row.
    QPushButton* keyCell(const std::string& action) const;
    std::vector<std::string> actions() const;
    const std::optional<std::string>& recordingAction() const { return m_recording; }
    void startRecording(const std::string& action);
    QPushButton* closeButton() const { return m_close; }

signals:
    void closeRequested();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void disarm();

    std::shared_ptr<AppState> m_state;
    std::shared_ptr<CoreBridge> m_bridge;
    Environment m_environment;
    std::optional<std::string> m_recording;
    std::shared_ptr<bool> m_armed;
    uint64_t m_learnTicket = 0;
    QVBoxLayout* m_rows = nullptr;
    std::vector<std::pair<std::string, QPushButton*>> m_cells;
    QPushButton* m_close = nullptr;
};

}  // namespace veltrin::ui
