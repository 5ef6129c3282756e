#pragma once
// The rows of the block "PRESET": a name field with "Lưu" (enabled while the field is not
// empty; the name is taken as typed, spaces included, and the field is cleared after every
// save request), then one row per saved preset: its name applies it to the shown channel,
// the bin deletes it without asking. Saving, applying and their messages are the
// application's; the store turns a name into a file name only when it is safe, so a refused
// name reports an error and writes nothing. Return in the field does not save.
//
// The list follows the binding's presets. GUI thread only.

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "ui/ChannelPanelBinding.h"

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace veltrin::ui {

class PresetBlock : public QWidget {
    Q_OBJECT
public:
    explicit PresetBlock(std::shared_ptr<ChannelPanelBinding> binding, QWidget* parent = nullptr);
    ~PresetBlock() override;

    void setBinding(std::shared_ptr<ChannelPanelBinding> binding);
    void refresh();
    void save();

    QLineEdit* nameField() const { return m_name; }
    QPushButton* saveButton() const { return m_save; }
    /// The listed names, in order.
    const std::vector<std::string>& listed() const { return m_listed; }
    /// The name's apply link and delete button; null when not listed.
    QPushButton* applyButton(const std::string& name) const;
    QPushButton* deleteButton(const std::string& name) const;

private:
    struct Row {
        std::string name;
        QWidget* row;
        QPushButton* apply;
        QPushButton* remove;
    };
    void rebuildRows(const std::vector<std::string>& names);

    std::shared_ptr<ChannelPanelBinding> m_binding;
    /// The redraw on the shown binding's changed().
    QMetaObject::Connection m_redraw;
    QLineEdit* m_name = nullptr;
    QPushButton* m_save = nullptr;
    QVBoxLayout* m_rowsLayout = nullptr;
    std::vector<Row> m_rows;
    std::vector<std::string> m_listed;
    bool m_built = false;
};

}  // namespace veltrin::ui
