/*
 * Lists the binding's presets as rows with an apply and a delete button, under a field that saves
 * the current settings by name. Buttons only call the binding; the list follows when its changed
 * signal leads to refresh(), which compares names and rebuilds the rows if they differ. The
 * binding can be exchanged at any time through setBinding(), but must not be null.
 */
#include "ui/PresetBlock.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "ui/PanelRows.h"
#include "ui/PanelStatusRows.h"
#include "ui/Theme.h"
#include "ui/UiText.h"

namespace veltrin::ui {

PresetBlock::PresetBlock(std::shared_ptr<ChannelPanelBinding> binding, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* entry = new QHBoxLayout;
    m_name = new QLineEdit(this);
    m_name->setPlaceholderText(translated("Tên preset"));
    m_save = new QPushButton(translated("Lưu"), this);
    m_save->setEnabled(false);
    connect(m_name, &QLineEdit::textChanged, this, [this](const QString& text) { m_save->setEnabled(!text.isEmpty()); });
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    entry->addWidget(m_name, 1, Qt::AlignVCenter);
    entry->addWidget(m_save, 0, Qt::AlignVCenter);
    column->addLayout(entry);
    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(10);
    column->addLayout(m_rowsLayout);
    // Comes last because it fills m_rowsLayout at once through refresh().
    setBinding(std::move(binding));
}

PresetBlock::~PresetBlock() = default;

void PresetBlock::setBinding(std::shared_ptr<ChannelPanelBinding> binding) {
    m_binding = std::move(binding);
    // Without this, an old binding still held elsewhere would go on triggering redraws here. On
    // the first call there is no connection yet and nothing happens.
    disconnect(m_redraw);
    m_redraw = connect(m_binding.get(), &ChannelPanelBinding::changed, this, [this] { refresh(); });
    refresh();
}

void PresetBlock::save() {
    const std::string name = m_name->text().toStdString();
    if (name.empty()) return;
    // Clearing also disables the save button through textChanged, which is why the name is copied
    // out first.
    m_name->clear();
    m_binding->savePreset(m_binding->settings(), name);
}

void PresetBlock::refresh() {
    std::vector<std::string> names = m_binding->presets();
    // The comparison spares the rows on changes that leave the names alone. Order counts: "A", "B"
    // turning into "B", "A" rebuilds.
    if (!m_built || names != m_listed) rebuildRows(names);
}

void PresetBlock::rebuildRows(const std::vector<std::string>& names) {
    m_built = true;
    m_listed = names;
    for (Row& row : m_rows) retireLater(m_rowsLayout, row.row);  // the bin pressed may be in one
    // Emptied at once, so applyButton() and deleteButton() cannot return a button from a retired
    // row.
    m_rows.clear();
    for (const std::string& name : names) {
        auto* row = new QWidget(this);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        // "&" would mark a shortcut letter; a preset name shows as typed.
        auto* apply = new QPushButton(qs(name).replace(QLatin1Char('&'), QStringLiteral("&&")), row);
        apply->setFlat(true);
        apply->setCursor(Qt::PointingHandCursor);
        apply->setStyleSheet(QStringLiteral("QPushButton{color:%1;border:none;text-align:left;padding:0;}")
                                 .arg(Theme::accentSoft().name()));
        // The name is captured by copy, since the row outlives the list passed in. The binding and
        // the settings' id are read at the click, so rows kept across setBinding() act on the new
        // binding.
        connect(apply, &QPushButton::clicked, this,
                [this, name] { m_binding->applyPreset(name, m_binding->settings().id); });
        line->addWidget(apply, 0, Qt::AlignVCenter);
        line->addStretch(1);
        auto* remove = new QPushButton(
            QIcon::fromTheme(QStringLiteral("user-trash"), style()->standardIcon(QStyle::SP_TrashIcon)), QString(), row);
        remove->setFlat(true);
        remove->setStyleSheet(QStringLiteral("QPushButton{color:%1;border:none;}").arg(Theme::textSecondary().name()));
        // Takes nothing off the screen itself; the row goes when refresh() next finds a list
        // without the name.
        connect(remove, &QPushButton::clicked, this, [this, name] { m_binding->deletePreset(name); });
        line->addWidget(remove, 0, Qt::AlignVCenter);
        m_rowsLayout->addWidget(row);
        m_rows.push_back({name, row, apply, remove});
    }
}

// Gives the first row with that name, or null when it is not listed. The pointer is good only
// until the next rebuild, so look it up again after a change.
QPushButton* PresetBlock::applyButton(const std::string& name) const {
    for (const Row& row : m_rows)
        if (row.name == name) return row.apply;
    return nullptr;
}

QPushButton* PresetBlock::deleteButton(const std::string& name) const {
    for (const Row& row : m_rows)
        if (row.name == name) return row.remove;
    return nullptr;
}

}  // namespace veltrin::ui
