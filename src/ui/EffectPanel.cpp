/*
 * Shows one channel's settings in a scrolling column of blocks and writes the user's edits back
 * through a binding. The widgets are built once; after that, refresh() pulls settings, sources and
 * scan state from the binding whenever it reports a change, and rebuilds only the format rows when
 * their inputs differ. Edits travel the other way through writeChannel(), which also updates the
 * registered channel views. The static functions hold the matching rules for sources, resolutions
 * and rates, apart from any widget.
 */
#include "ui/EffectPanel.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "i18n/Texts.h"
#include "ui/PanelStatusRows.h"
#include "ui/Theme.h"
#include "video/SourceCapabilities.h"
#include "video/model/MediaLibrary.h"
#include "ui/FittedText.h"
#include "ui/UiText.h"

namespace veltrin::ui {

namespace {

// Item role that carries a source's id in the picker; the visible text is only its display name,
// which need not be unique.
constexpr int tagRole = Qt::UserRole;

}  // namespace

// The widgets must exist before the binding is set, because setBinding() ends in refresh(), which
// fills them.
EffectPanel::EffectPanel(std::shared_ptr<ChannelPanelBinding> binding, QWidget* parent, MediaFileDialog fileDialog)
    : QScrollArea(parent), m_fileDialog(std::move(fileDialog)) {
    build();
    m_languageObserver = Localization::shared().addObserver([this](AppLanguage) { retranslate(); });
    setBinding(std::move(binding));
}

EffectPanel::~EffectPanel() {
    // The observer captures this, so it has to be removed before the panel goes away.
    Localization::shared().removeObserver(m_languageObserver);
}

// Swaps the channel behind the panel while keeping its widgets. The binding must not be null,
// since refresh() reads it at once.
void EffectPanel::setBinding(std::shared_ptr<ChannelPanelBinding> binding) {
    m_binding = std::move(binding);
    // Without this the previous binding, if something else keeps it alive, would go on triggering
    // refreshes.
    disconnect(m_redraw);
    m_redraw = connect(m_binding.get(), &ChannelPanelBinding::changed, this, [this] { refresh(); });
    // Listeners already see the new binding here, but the panel's own widgets still show the old
    // one until refresh() below.
    emit bindingChanged();
    refresh();
}

QLabel* EffectPanel::translatedLabel(std::string_view key) {
    QLabel* title = panelLabel(translated(key), 10, QFont::Bold, false, Theme::textSecondary());
    m_fixedLabels.emplace_back(title, key);
    return title;
}

void EffectPanel::retranslate() {
    for (auto& [label, key] : m_fixedLabels) label->setText(translated(key));
    m_name->setPlaceholderText(translated("Tên"));
    m_addMedia->setText(translated("Thêm ảnh / clip"));
    m_addMedia->setToolTip(translated("Thêm ảnh hoặc video làm nguồn — dùng để chỉnh tham số khi chưa có camera."));
    // build() calls this before a binding exists, hence the check. The refresh renews texts that
    // depend on state, such as the rescan button's and the picker's.
    if (m_binding) refresh();
}

void EffectPanel::build() {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // With the bar always present, the column keeps its width when blocks grow or shrink past the
    // visible height.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::background());
    setPalette(palette);
    setBackgroundRole(QPalette::Window);

    auto* column = new QWidget;
    // Scrolls only vertically: the column is always the width the window gives the panel.
    column->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->setAutoFillBackground(true);
    column->setPalette(palette);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(14);

    // Block 1: the name field, without a panel of its own.
    auto* nameBlock = new QWidget;
    auto* nameStack = new QVBoxLayout(nameBlock);
    nameStack->setContentsMargins(0, 0, 0, 0);
    nameStack->setSpacing(6);
    nameStack->addWidget(translatedLabel("TÊN KÊNH"));
    m_name = new QLineEdit;
    // textEdited fires for the user's typing but not for setText(), so the name that refresh()
    // puts into the field is not written back. Each keystroke is a write of its own.
    connect(m_name, &QLineEdit::textEdited, this,
            [this](const QString& text) { writeChannel([&](ChannelSettings& s) { s.name = text.toStdString(); }); });
    nameStack->addWidget(m_name);
    m_blocks[0] = nameBlock;
    m_rows[0] = nameStack;
    stack->addWidget(nameBlock);

    // Titles for blocks 1 and up: block i takes titles[i - 1], since the name block at index 0 has
    // its own label. The order here must therefore follow the block indices.
    const std::array<std::string_view, blockCount - 1> titles{
        "NGUỒN VÀO", "TÁCH NỀN", Texts::colorSection, "NỀN", "OUTPUT RIÊNG CỦA KÊNH", "PLUGIN RESOLUME", "PRESET"};
    for (size_t i = 1; i < blockCount; ++i) {
        auto* container = new PanelBackground;
        container->setHighlighted(false);
        auto* outer = new QVBoxLayout(container);
        outer->setContentsMargins(12, 12, 12, 12);
        outer->setSpacing(10);
        outer->addWidget(translatedLabel(titles[i - 1]));
        auto* rows = new QVBoxLayout;
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(10);
        outer->addLayout(rows);
        m_blocks[i] = container;
        m_rows[i] = rows;
        stack->addWidget(container);
    }
    // Takes up spare height, so that the blocks stay together at the top of a tall window.
    stack->addStretch(1);

    // The source block: picker, quick-switch group (filled by its own block), formats, actions.
    QVBoxLayout* sourceRows = m_rows[size_t(Block::source)];
    m_sourcePicker = new QComboBox;
    m_sourcePicker->setModel(new QStandardItemModel(m_sourcePicker));
    // activated reports only the user's choices, so rebuilding the list in code never changes the
    // channel's source.
    connect(m_sourcePicker, &QComboBox::activated, this,
            [this](int index) { chooseSource(m_sourcePicker->itemData(index, tagRole).toString().toStdString()); });
    sourceRows->addWidget(m_sourcePicker);
    m_quickSwitch = new QVBoxLayout;
    m_quickSwitch->setContentsMargins(0, 0, 0, 0);
    m_quickSwitch->setSpacing(4);
    sourceRows->addLayout(m_quickSwitch);
    m_formatSlot = new QVBoxLayout;
    m_formatSlot->setContentsMargins(0, 0, 0, 0);
    sourceRows->addLayout(m_formatSlot);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    m_rescan = new ElidedButton(QString(), nullptr);
    m_rescan->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh")));
    m_rescan->setText(translated("Quét lại"));
    // Looks up m_binding at the time of the click, so the button follows a later setBinding().
    connect(m_rescan, &QPushButton::clicked, this, [this] { m_binding->rescanSources(); });
    m_addMedia = new ElidedButton();
    m_addMedia->setIcon(QIcon::fromTheme(QStringLiteral("folder-new")));
    connect(m_addMedia, &QPushButton::clicked, this, [this] { addMedia(); });
    actions->addWidget(m_rescan, 0, Qt::AlignVCenter);
    actions->addWidget(m_addMedia, 0, Qt::AlignVCenter);
    actions->addStretch(1);
    sourceRows->addLayout(actions);

    setWidget(column);
    retranslate();
}

// Runs the view once so that it starts with the current settings, then keeps it for each later
// refresh or write. A view must not register another view while it is being run from those loops,
// because growing the vector would invalidate their iteration.
void EffectPanel::addChannelView(ChannelView view) {
    view(m_binding->settings());
    m_channelViews.push_back(std::move(view));
}

void EffectPanel::writeChannel(const ChannelEdit& edit) {
    m_binding->write(edit);
    // Read back instead of reusing the edit, so the views show what the binding holds after the
    // write. The name field, picker and format rows are not touched here; refresh() updates those.
    const ChannelSettings written = m_binding->settings();
    for (const ChannelView& view : m_channelViews) view(written);
}

void EffectPanel::refresh() {
    const ChannelSettings settings = m_binding->settings();
    for (const ChannelView& view : m_channelViews) view(settings);
    const QString name = qs(settings.name);
    // setText() moves the cursor to the end, so setting an unchanged name would disturb someone
    // typing in the middle of it.
    if (m_name->text() != name) m_name->setText(name);
    refreshSourcePicker(settings, m_binding->sources());
    const bool scanning = m_binding->isScanning();
    m_rescan->setText(translated(scanning ? "Đang quét…" : "Quét lại"));
    // Disabled during a scan, so a second one cannot be started from here until the binding
    // reports the end.
    m_rescan->setEnabled(!scanning);
    rebuildFormatControls(settings);
    watchCurrentCamera(settings);
}

// Source picker ------------------------------------------------------------------------------

bool EffectPanel::isChannelSource(const SourceDescriptor& entry, const std::optional<SourceDescriptor>& current,
                                  const std::vector<SourceDescriptor>& sources) {
    // Decides whether a list entry stands for the channel's source. The same id always matches; a
    // syphon entry may also match by name. For example, with a stored key A named Cam and a listed
    // key B named Cam, B matches only while A is not listed.
    if (!current) return false;
    if (entry.id() == current->id()) return true;
    if (entry.kind == SourceKind::syphon && current->kind == SourceKind::syphon &&
        entry.displayName == current->displayName) {
        // A frame-sharing server that restarted under a new key is found again by its name,
        // but only while its old key is gone.
        return std::none_of(sources.begin(), sources.end(),
                            [&](const SourceDescriptor& s) { return s.id() == current->id(); });
    }
    return false;
}

std::vector<SourceDescriptor> EffectPanel::pickerSources(const std::optional<SourceDescriptor>& current,
                                                         const std::vector<SourceDescriptor>& sources) {
    // The picker must be able to show the channel's source even when it is offline. If no entry
    // stands for it, the stored descriptor is appended; otherwise the list is returned unchanged,
    // so a restarted server does not appear twice.
    if (!current) return sources;
    if (std::any_of(sources.begin(), sources.end(),
                    [&](const SourceDescriptor& s) { return isChannelSource(s, current, sources); }))
        return sources;
    std::vector<SourceDescriptor> listed = sources;
    listed.push_back(*current);
    return listed;
}

void EffectPanel::refreshSourcePicker(const ChannelSettings& settings, const std::vector<SourceDescriptor>& sources) {
    const std::vector<SourceDescriptor> listed = pickerSources(settings.source, sources);
    // The cast relies on build() having given the picker a QStandardItemModel.
    auto* model = static_cast<QStandardItemModel*>(m_sourcePicker->model());
    // Clearing and refilling the model moves the current index; the blocker keeps those steps from
    // being signalled as changes.
    const QSignalBlocker blocker(m_sourcePicker);
    model->clear();
    auto* none = new QStandardItem(translated("— chưa chọn —"));
    none->setData(QString(), tagRole);
    model->appendRow(none);
    for (SourceKind kind : allSourceKinds) {
        // A header is added only when the first source of its kind turns up, so kinds without
        // sources leave no empty group.
        bool headed = false;
        for (const SourceDescriptor& source : listed) {
            if (source.kind != kind) continue;
            if (!headed) {
                auto* header = new QStandardItem(qs(label(kind)));
                // Without flags the header can be neither selected nor activated, so it never
                // reaches chooseSource().
                header->setFlags(Qt::NoItemFlags);
                model->appendRow(header);
                headed = true;
            }
            auto* item = new QStandardItem(qs(source.displayName));
            item->setData(qs(source.id()), tagRole);
            item->setToolTip(plainToolTip(qs(source.displayName)));
            model->appendRow(item);
        }
    }
    // The id to select can differ from the stored one: a server matched by name is listed under
    // its new key, and that is the tag findData() has to look for.
    std::string selected;
    if (settings.source) {
        selected = settings.source->id();
        for (const SourceDescriptor& source : listed)
            if (isChannelSource(source, settings.source, sources)) {
                selected = source.id();
                break;
            }
    }
    // findData() gives -1 when nothing matches, and max(0, -1) then selects row 0, the entry for
    // no source.
    m_sourcePicker->setCurrentIndex(std::max(0, m_sourcePicker->findData(qs(selected), tagRole)));
}

// Looks the tag up in a freshly built list, not in the one the picker was filled from. A tag that
// is no longer found, like that of the entry for no source, clears the channel's source.
void EffectPanel::chooseSource(const std::string& tag) {
    const ChannelSettings settings = m_binding->settings();
    const std::vector<SourceDescriptor> sources = m_binding->sources();
    const std::vector<SourceDescriptor> listed = pickerSources(settings.source, sources);
    const auto found =
        std::find_if(listed.begin(), listed.end(), [&](const SourceDescriptor& s) { return s.id() == tag; });
    // Picking the source already in use would otherwise reset its format preference for nothing.
    // This also covers a server matched by name.
    if (found != listed.end() && isChannelSource(*found, settings.source, sources)) return;
    const std::optional<SourceDescriptor> chosen = found != listed.end() ? std::optional(*found) : std::nullopt;
    writeChannel([&](ChannelSettings& s) {
        s.source = chosen;
        // The preference was picked from the previous source's formats, so the new source starts
        // on automatic.
        s.formatPreference = FormatPreference{};
    });
}

void EffectPanel::addMedia() {
    const auto chosen = m_fileDialog(this, lookedUp("Chọn ảnh hoặc clip để thêm vào danh sách nguồn"));
    // A cancelled dialog ends silently; only a selection without a supported file gets a message.
    if (!chosen) return;
    std::vector<std::filesystem::path> kept;
    std::copy_if(chosen->begin(), chosen->end(), std::back_inserter(kept),
                 [](const std::filesystem::path& file) { return MediaLibrary::isMediaFile(file); });
    if (kept.empty()) {
        m_binding->showToast(lookedUp("Không có file nào được hỗ trợ."));
        return;
    }
    // All supported files are added, but only the first becomes the channel's source. With three
    // files chosen and one unsupported, two are added and the message says 2.
    m_binding->addMediaFiles(kept);
    writeChannel([&](ChannelSettings& s) {
        s.source = SourceDescriptor{SourceKind::media, kept.front().string(), kept.front().filename().string()};
        s.formatPreference = FormatPreference{};
    });
    m_binding->showToast(formatText(lookedUp("Đã thêm %@ file."), {std::to_string(kept.size())}));
}

void EffectPanel::watchCurrentCamera(const ChannelSettings& settings) {
    std::optional<std::string> key;
    if (settings.source) key = settings.source->id();
    // refresh() comes through here on every change, so the camera is watched only when the source
    // id differs from last time. Having no source is remembered too, so choosing the same camera
    // again later starts a new watch.
    if (key == m_watchedKey) return;
    m_watchedKey = key;
    if (settings.source && settings.source->kind == SourceKind::avfoundation)
        m_binding->watchCamera(settings.source->identifier);
}

// Formats ------------------------------------------------------------------------------------

std::string EffectPanel::rateText(double rate) { return ActiveFormatStatus::rateText(rate); }

std::vector<double> EffectPanel::availableRates(const FormatPreference& preference,
                                                const std::vector<SourceFormat>& formats) {
    // With a size and a known pixel format, the rates are those of that one format, in its own
    // order. If the pixel format is absent or not found, the rates of all formats of that size are
    // merged.
    if (preference.width && preference.height) {
        std::vector<const SourceFormat*> sized;
        for (const SourceFormat& format : formats)
            if (format.width == *preference.width && format.height == *preference.height) sized.push_back(&format);
        if (preference.fourCC)
            for (const SourceFormat* format : sized)
                if (format->fourCC == *preference.fourCC) return format->frameRates;
        std::vector<double> rates;
        for (const SourceFormat* format : sized)
            for (double rate : format->frameRates)
                if (std::find(rates.begin(), rates.end(), rate) == rates.end()) rates.push_back(rate);
        // Highest first after merging: formats with 30, 25 and 60, 30 give 60, 30, 25, the shared
        // 30 appearing once.
        std::sort(rates.begin(), rates.end(), std::greater<>());
        return rates;
    }
    // Without a chosen size, the first listed format supplies the rates.
    return formats.empty() ? std::vector<double>{} : formats.front().frameRates;
}

FormatPreference EffectPanel::choosingResolution(const FormatPreference& preference,
                                                 const std::vector<SourceFormat>& formats, const std::string& tag) {
    const auto found =
        std::find_if(formats.begin(), formats.end(), [&](const SourceFormat& f) { return f.id() == tag; });
    // The automatic entry lands here as well, since its tag names no format; it clears the rate
    // along with the size.
    if (found == formats.end()) return FormatPreference{};
    std::optional<double> rate;
    if (preference.frameRate) {
        // Rates are compared with a tolerance, as they are floating point: 59.94 fits 59.9401, but
        // 60 does not fit 59.94. A rate that does not fit gives way to the format's first one, and
        // an automatic rate stays automatic.
        const bool fits = std::any_of(found->frameRates.begin(), found->frameRates.end(),
                                      [&](double r) { return std::abs(r - *preference.frameRate) < 0.01; });
        if (fits)
            rate = preference.frameRate;
        else if (!found->frameRates.empty())
            rate = found->frameRates.front();
    }
    return FormatPreference{found->width, found->height, found->fourCC, rate};
}

void EffectPanel::chooseResolution(const std::string& tag) {
    const ChannelSettings settings = m_binding->settings();
    if (!settings.source) return;
    const FormatPreference chosen =
        choosingResolution(settings.formatPreference, m_binding->formats(*settings.source), tag);
    writeChannel([&](ChannelSettings& s) { s.formatPreference = chosen; });
}

void EffectPanel::chooseRate(double rate) {
    // A negative rate is the picker's marker for automatic. The size and pixel format stay as they
    // are.
    writeChannel([&](ChannelSettings& s) { s.formatPreference.frameRate = rate < 0 ? std::nullopt : std::optional(rate); });
}

void EffectPanel::rebuildFormatControls(const ChannelSettings& settings) {
    const std::vector<SourceFormat> formats =
        settings.source ? m_binding->formats(*settings.source) : std::vector<SourceFormat>{};
    // Everything the rows are built from. Other edits, such as to the name, leave the key equal,
    // so the pickers survive them and an open list is not torn down. Anything new that the rows
    // depend on has to be added here.
    FormatRowsKey key{settings.id, settings.source ? std::optional(settings.source->id()) : std::nullopt, formats,
                      settings.formatPreference};
    if (key == m_formatRowsKey) return;
    m_formatRowsKey = std::move(key);

    if (m_formatControls) {
        // The old rows may be the sender of the choice that led here: delete them later.
        m_formatControls->hide();
        m_formatSlot->removeWidget(m_formatControls);
        m_formatControls->deleteLater();
    }
    // The old pickers live on until the event loop deletes them, so the pointers are cleared now;
    // the branches below may not create new ones.
    m_formatControls = nullptr;
    m_resolutionPicker = nullptr;
    m_ratePicker = nullptr;
    if (!settings.source) return;

    const auto stats = m_binding->statsModel(settings.id);
    // No formats to choose from: a single row shows what is being received, and both picker
    // pointers stay null.
    if (formats.empty()) {
        auto* row = new ReceivingFormatRow(stats);
        row->setToolTip(translated("Nguồn mạng và nguồn chia sẻ khung hình do bên gửi quyết định độ phân giải và tần số — đổi ở đầu phát."));
        m_formatControls = row;
        m_formatSlot->addWidget(row);
        return;
    }

    const FormatPreference& preference = settings.formatPreference;
    m_formatControls = new QWidget;
    auto* stack = new QVBoxLayout(m_formatControls);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    auto labelled = [&](std::string_view title, QComboBox* picker) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(translated(title)));
        row->addWidget(picker, 1);
        stack->addLayout(row);
    };

    m_resolutionPicker = new QComboBox;
    m_resolutionPicker->addItem(translated(Texts::automatic), QString());
    for (const SourceFormat& format : formats) m_resolutionPicker->addItem(qs(displayLabel(format)), qs(format.id()));
    // Must be spelled like the format ids used as item tags, or findData() cannot match. A 1920 by
    // 1080 preference without a pixel format gives "1920x1080|"; without a size the string stays
    // empty and selects the automatic entry.
    QString selected;
    if (preference.width && preference.height)
        selected = qs(std::to_string(*preference.width) + "x" + std::to_string(*preference.height) + "|" +
                      preference.fourCC.value_or(""));
    m_resolutionPicker->setCurrentIndex(m_resolutionPicker->findData(selected));
    connect(m_resolutionPicker, &QComboBox::activated, this, [this](int index) {
        chooseResolution(m_resolutionPicker->itemData(index).toString().toStdString());
    });
    labelled("Độ phân giải", m_resolutionPicker);

    const std::vector<double> rates = availableRates(preference, formats);
    m_ratePicker = new QComboBox;
    // -1.0 stands for automatic in the item data and in the lookup below, and chooseRate() turns
    // it back into no rate.
    m_ratePicker->addItem(translated(Texts::automatic), -1.0);
    for (double rate : rates) m_ratePicker->addItem(qs(rateText(rate) + " Hz"), rate);
    m_ratePicker->setCurrentIndex(m_ratePicker->findData(preference.frameRate.value_or(-1.0)));
    m_ratePicker->setEnabled(!rates.empty());
    connect(m_ratePicker, &QComboBox::activated, this,
            [this](int index) { chooseRate(m_ratePicker->itemData(index).toDouble()); });
    labelled("Tần số", m_ratePicker);

    stack->addWidget(new ActiveFormatStatus(stats));
    m_formatSlot->addWidget(m_formatControls);
}

}  // namespace veltrin::ui
