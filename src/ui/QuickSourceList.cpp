/*
 * Shows a channel's quick sources as a grid of chips that switch the source on a click, with the
 * transition settings above them and a key cell on each chip. State flows one way: refresh() reads
 * the binding and sets the widgets, while clicks go out through write() or straight to the
 * binding, whose changed() leads back to refresh(). Chips are built anew only when their computed
 * state differs. Recording a key is a state of its own, opened by startRecording() and closed by
 * disarm(), which has to run before the binding is replaced or another channel is served.
 */
#include "ui/QuickSourceList.h"

#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <filesystem>

#include "base/TextFormat.h"
#include "channel/HotkeyManager.h"
#include "channel/X11KeyTable.h"
#include "ui/EffectPanel.h"
#include "ui/EffectToggle.h"
#include "ui/PanelRows.h"
#include "ui/PanelStatusRows.h"
#include "ui/ParameterSlider.h"
#include "ui/Theme.h"
#include "ui/FittedText.h"
#include "ui/UiText.h"

namespace veltrin::ui {
namespace {

// Compared with the result of keyCodeForX11Keysym(), so it is a code of that table and not an X11
// keysym.
constexpr uint32_t escapeKeyCode = 53;
// Masked out when a captured key is judged: Shift alone does not make a plain key acceptable,
// since 0x200 & ~0x200 leaves 0.
constexpr uint32_t shiftBit = 0x200;

// The Linux wording of the system-wide mode: Ctrl, Alt and Super are the keys it needs.
constexpr const char* systemWidePrompt = "Bấm tổ hợp phím muốn gắn (cần Ctrl/Alt/Super hoặc phím F) — Esc để huỷ.";
constexpr const char* anyKeyPrompt =
    "Bấm phím BẤT KỲ trên bàn phím BẤT KỲ (bàn phím rời, Bluetooth, bàn phím số, phím F13–F24, phím media) — Esc để huỷ.";
constexpr const char* plainKeyRefused = "Phím trơn sẽ chặn gõ chữ ở mọi app — cần thêm Ctrl/Alt/Super, hoặc dùng phím F.";

// One entry of the colour picker. The value is what the channel's settings store and also the
// item's data, by which refreshAccess() finds the entry again; changing a value here would leave
// settings saved with the old one without a matching entry.
struct CaptureColour {
    const char* title;
    const char* value;
};
constexpr std::array<CaptureColour, 4> captureColours{{{"Tự động (chuẩn video 16–235)", "auto"},
                                                        {"Toàn dải 0–255", "full"},
                                                        {"BT.709 (HD) dải chuẩn", "bt709"},
                                                        {"BT.601 (SD) dải chuẩn", "bt601"}}};

QFont sized(QFont font, qreal points, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

QLabel* wrappedWarning(QWidget* parent) {
    QLabel* label = panelLabel(QString(), 10, QFont::Normal, false, Theme::warn(), parent);
    label->setWordWrap(true);
    return label;
}

/// A flat button whose one-line text is cut in the middle when it does not fit.
class ElidedNameButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    // Paints the text and nothing else, so the chip's fill shows through and no button frame
    // appears. The colour comes from the palette's ButtonText, which is why rebuildChips() sets a
    // palette on this button instead of a style sheet.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::ButtonText));
        painter.setFont(font());
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, width());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }
    // QPushButton asks for room for its whole text; with that minimum a long source name would
    // widen the chip and the text would never be cut. Four average characters let the layout
    // shrink it.
    QSize minimumSizeHint() const override { return {fontMetrics().averageCharWidth() * 4, QPushButton::minimumSizeHint().height()}; }
};

}  // namespace

QuickSourceList::QuickSourceList(std::shared_ptr<ChannelPanelBinding> binding,
                                 ChannelWrite write, QWidget* parent)
    : QWidget(parent), m_write(std::move(write)) {
    // The widgets have to exist before setBinding(), which ends in refresh() and sets their texts
    // and visibility. The binding must not be null.
    build();
    setBinding(std::move(binding));
}

QuickSourceList::~QuickSourceList() {
    // Withdraws a pending learn request while m_binding is still held, and moves the generation on
    // so that a late answer is dropped.
    disarm();
}

void QuickSourceList::setBinding(std::shared_ptr<ChannelPanelBinding> binding) {
    // The learn ticket belongs to the binding that issued it, so recording is ended before
    // m_binding is replaced. The old connection is cut as well, or changes of the former binding
    // would go on redrawing this list.
    if (m_binding) disarm();
    m_binding = std::move(binding);
    disconnect(m_redraw);
    m_redraw = connect(m_binding.get(), &ChannelPanelBinding::changed, this, [this] { refresh(); });
    refresh();
}

// Gives each source its display name, and adds a distinguishing part where names repeat. Media
// files get as many trailing folders as it takes to tell them apart, other kinds their identifier.
// For /a/x/intro.mp4 and /b/x/intro.mp4 one folder gives "x" twice, two give "a/x" and "b/x", so
// the titles become "intro.mp4 — a/x" and "intro.mp4 — b/x". The result has the same order and
// length as the input, which refresh() relies on when it pairs them by index.
std::vector<QuickSourceList::ChipLabel> QuickSourceList::chipLabels(const std::vector<SourceDescriptor>& sources) {
    std::vector<ChipLabel> labels;
    for (const SourceDescriptor& source : sources) labels.push_back({source.displayName, source.displayName});
    std::vector<bool> done(sources.size(), false);
    for (size_t i = 0; i < sources.size(); ++i) {
        if (done[i]) continue;
        std::vector<size_t> same;
        // Starting at i is enough: an earlier source of the same name would already have marked
        // this one as done.
        for (size_t j = i; j < sources.size(); ++j)
            if (sources[j].displayName == sources[i].displayName) same.push_back(j);
        for (size_t j : same) done[j] = true;
        if (same.size() < 2) continue;

        // The media files' folders, innermost first.
        std::vector<size_t> media;
        // Indexed by the source's position in the input, not in the group, so trailing() can take
        // the same index; entries of other sources stay empty.
        std::vector<std::vector<std::string>> folders(sources.size());
        size_t depth = 0;
        for (size_t j : same) {
            if (sources[j].kind != SourceKind::media) continue;
            media.push_back(j);
            const std::filesystem::path parent = std::filesystem::path(sources[j].identifier).parent_path();
            for (const auto& part : parent) folders[j].insert(folders[j].begin(), part.string());
            depth = std::max(depth, folders[j].size());
        }
        // Joins the last count folders, outermost first, by walking the innermost-first list
        // backwards. A count beyond the path's depth takes the whole path. The root is itself the
        // part "/", so no second slash follows it: "/", "a", "x" gives "/a/x".
        const auto trailing = [&](size_t j, size_t count) {
            std::string text;
            for (size_t k = std::min(count, folders[j].size()); k-- > 0;) {
                if (!text.empty() && text != "/") text += "/";
                text += folders[j][k];
            }
            return text;
        };
        size_t count = 1;
        // Stops at the first count for which all tails differ; sorting puts equal tails side by
        // side for adjacent_find. If none below depth does, count ends at depth and the full
        // folder paths are shown. With no media file in the group, depth is 0 and the loop does
        // not run.
        for (; count < depth; ++count) {
            std::vector<std::string> tails;
            for (size_t j : media) tails.push_back(trailing(j, count));
            std::sort(tails.begin(), tails.end());
            if (std::adjacent_find(tails.begin(), tails.end()) == tails.end()) break;
        }
        for (size_t j : same) {
            const bool file = sources[j].kind == SourceKind::media;
            labels[j].title = sources[j].displayName + " — " + (file ? trailing(j, count) : sources[j].identifier);
            labels[j].toolTip = sources[j].identifier;
        }
    }
    return labels;
}

int QuickSourceList::columnCount(int width) {
    // n chips need n widths but only n − 1 gaps, so one gap is added to the width before dividing
    // by chip plus gap. A width too small for a single chip still yields one column, which keeps
    // layoutChips() from dividing by zero.
    return std::max(1, (width + chipSpacing) / (minimumChipWidth + chipSpacing));
}

// Creates the fixed widgets once, in their order from top to bottom. Which of them show, and with
// what values, is left to refresh(); only the chips are created later, by rebuildChips().
void QuickSourceList::build() {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);

    // Transition: cut or fade, and the fade time while fading.
    auto* transitionRow = new QHBoxLayout;
    transitionRow->setSpacing(8);
    auto* transitionTitle = new ElidedLabel(this);
    transitionTitle->setMaximumLines(2);
    transitionTitle->setFont(panelLabel(QString(), 11, QFont::Normal, false, Theme::textPrimary(), transitionTitle)->font());
    setLabelColour(transitionTitle, Theme::textPrimary());
    transitionTitle->setWholeText(translated("Chuyển nguồn:"));
    transitionRow->addWidget(transitionTitle, 1);
    auto* segments = new QWidget(this);
    segments->setMaximumWidth(240);
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    // A button group is exclusive by default: checking one segment unchecks the other, so
    // refreshTransition() has to check just the current one.
    m_transition = new QButtonGroup(this);
    m_cut = new ElidedButton(translated("Cắt (Cut)"), segments);
    m_fade = new ElidedButton(translated("Hoà dần (Fade)"), segments);
    // The chosen segment wears the accent, as the chosen chip does; the other is the chips'
    // faint white. Fusion's own checked look is a shade the dark palette hides.
    segments->setObjectName(QStringLiteral("transitionSegments"));
    segments->setStyleSheet(
        QStringLiteral("#transitionSegments QPushButton{color:%1;background:rgba(255,255,255,0.06);"
                       "border:1px solid %2;padding:3px 8px;}"
                       "#transitionSegments QPushButton:checked{color:black;background:%3;border-color:%3;"
                       "font-weight:600;}")
            .arg(Theme::textPrimary().name(QColor::HexArgb), Theme::stroke().name(), Theme::accent().name()));
    for (QPushButton* button : {m_cut, m_fade}) {
        button->setCheckable(true);
        m_transition->addButton(button);
        segmentRow->addWidget(button, 1);
    }
    // clicked comes from a click and not from setChecked(), so showing the stored transition in
    // refreshTransition() does not write it back. The same holds for the fade button.
    connect(m_cut, &QPushButton::clicked, this,
            [this] { write([](ChannelSettings& s) { s.sourceTransition = SourceTransition::cut; }); });
    connect(m_fade, &QPushButton::clicked, this,
            [this] { write([](ChannelSettings& s) { s.sourceTransition = SourceTransition::fade; }); });
    transitionRow->addWidget(segments, 1);
    stack->addLayout(transitionRow);
    m_fadeSlider = makeSlider("Thời gian fade (giây)", 0.5f, 0.1f, 5.0f, 0.5f,
                              "Hoà từ khung cuối của nguồn cũ sang nguồn mới, tính từ khung đầu tiên nguồn mới đã tách "
                              "nền — không lộ khung chưa có mask.",
                              this);
    connect(m_fadeSlider, &ParameterSlider::valueEdited, this,
            [this](float seconds) { write([&](ChannelSettings& s) { s.sourceFadeSeconds = seconds; }); });
    stack->addWidget(m_fadeSlider);

    // Keyboard access: without it, how to get it; with it, the signal colours and the switch
    // that ties a new key to its keyboard.
    m_accessRequest = new QWidget(this);
    auto* requestColumn = new QVBoxLayout(m_accessRequest);
    requestColumn->setContentsMargins(0, 0, 0, 0);
    requestColumn->setSpacing(4);
    auto* requestRow = new QHBoxLayout;
    requestRow->setSpacing(6);
    requestRow->addWidget(panelLabel(translated("Phím tắt"), 12, QFont::Normal, false, Theme::textPrimary(), m_accessRequest),
                          0, Qt::AlignVCenter);
    requestRow->addStretch(1);
    // Access is the "input" group: nothing to ask for, so the button reads it again once the
    // user has joined the group.
    m_accessButton = new ElidedButton(translated("Kiểm tra lại"), m_accessRequest);
    connect(m_accessButton, &QPushButton::clicked, this, [this] { m_binding->recheckKeyboardAccess(); });
    requestRow->addWidget(m_accessButton, 0, Qt::AlignVCenter);
    requestColumn->addLayout(requestRow);
    const QString howTo = translated(HIDKeyMonitor::accessDeniedText);
    QLabel* explanation = panelLabel(howTo, 10, QFont::Normal, false, Theme::textSecondary(), m_accessRequest);
    explanation->setWordWrap(true);
    keepWrappedLinesWhole(explanation);
    explanation->setTextInteractionFlags(Qt::TextSelectableByMouse);
    requestColumn->addWidget(explanation);
    m_accessRequest->setToolTip(plainToolTip(howTo));
    stack->addWidget(m_accessRequest);

    m_colourRow = new QWidget(this);
    auto* colourRow = new QHBoxLayout(m_colourRow);
    colourRow->setContentsMargins(0, 0, 0, 0);
    colourRow->addWidget(panelLabel(translated("Màu tín hiệu camera"), 12, QFont::Normal, false, Theme::textPrimary(), m_colourRow));
    colourRow->addStretch(1);
    m_colourPicker = new QComboBox(m_colourRow);
    m_colourPicker->setMaximumWidth(230);
    for (const CaptureColour& colour : captureColours) m_colourPicker->addItem(translated(colour.title), QString::fromLatin1(colour.value));
    // activated is sent for a choice by the user, not for setCurrentIndex(), so a refresh does not
    // write the colour back. The index is valid for captureColours because the items were added
    // from it in the same order.
    connect(m_colourPicker, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || size_t(index) >= captureColours.size()) return;
        write([&](ChannelSettings& s) { s.captureColor = captureColours[size_t(index)].value; });
    });
    colourRow->addWidget(m_colourPicker);
    m_colourRow->setToolTip(translated("Màu trong app đậm, gắt hơn màn camera → chọn Toàn dải. Nhạt, xám → về Tự động. Chế "
                                      "độ nào giống camera nhất là đúng chế độ camera đang xuất."));
    stack->addWidget(m_colourRow);
    m_keyboardSwitch = new EffectToggle(translated("Phím chỉ nhận từ ĐÚNG bàn phím đã bấm lúc gắn"), this);
    m_keyboardSwitch->label()->setFont(sized(m_keyboardSwitch->label()->font(), 11));
    m_keyboardSwitch->setToolTip(translated("Phím gắn RIÊNG cho từng kênh. Kênh khác gắn cùng một phím thì bấm phím đó là "
                                           "các kênh cùng nhảy — mỗi kênh sang nguồn đã gắn cho nó."));
    connect(m_keyboardSwitch, &EffectToggle::toggled, this, [this](bool on) { m_binding->setBindToKeyboard(on); });
    stack->addWidget(m_keyboardSwitch);

    // The recording prompt, the refusal and the chips.
    m_prompt = wrappedWarning(this);
    stack->addWidget(m_prompt);
    m_message = wrappedWarning(this);
    stack->addWidget(m_message);
    m_grid = new QWidget(this);
    m_gridLayout = new QGridLayout(m_grid);
    m_gridLayout->setContentsMargins(0, 0, 0, 0);
    m_gridLayout->setHorizontalSpacing(chipSpacing);
    m_gridLayout->setVerticalSpacing(chipSpacing);
    m_gridLayout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_grid->setToolTip(translated("Chuyển nhanh — bấm tên, hoặc bấm phím. Bấm ô phím để gắn phím khác (chuột phải: xoá phím). × để ẩn."));
    stack->addWidget(m_grid);
    m_showHidden = new ElidedButton(QString(), this);
    m_showHidden->setFlat(true);
    m_showHidden->setCursor(Qt::PointingHandCursor);
    m_showHidden->setFont(sized(m_showHidden->font(), 10));
    m_showHidden->setStyleSheet(QStringLiteral("QPushButton{color:%1;border:none;text-align:left;padding:0;}")
                                    .arg(Theme::accentSoft().name()));
    connect(m_showHidden, &QPushButton::clicked, this, [this] { m_binding->showAllQuickSources(); });
    stack->addWidget(m_showHidden, 0, Qt::AlignLeft);
}

void QuickSourceList::write(const ChannelEdit& edit) {
    // Edits of the channel's settings (transition, fade time, signal colour, chosen source) come
    // through here, so an owner that passed a ChannelWrite receives them in place of the binding.
    // Hotkeys, hidden sources and the keyboard switch are not channel edits in this sense and go
    // to the binding directly.
    if (m_write) {
        m_write(edit);
    } else {
        m_binding->write(edit);
    }
}

// Brings every widget in line with the binding. It runs on the binding's changed() and after each
// step of a recording, so it must stay cheap and repeatable. The check for a changed channel comes
// first, because the prompt and the chips below are drawn from m_recording.
void QuickSourceList::refresh() {
    const ChannelSettings settings = m_binding->settings();
    // The panel now shows another channel: a key must not land there.
    if (m_recording && m_recordingChannel != settings.id) disarm();
    refreshTransition(settings);
    const HIDKeyMonitor::Access access = m_binding->keyboardAccess();
    refreshAccess(access, settings);

    const std::vector<SourceDescriptor> visible = m_binding->visibleQuickSources();
    const std::vector<SourceDescriptor> sources = m_binding->sources();
    const bool any = !visible.empty();
    m_prompt->setText(translated(access == HIDKeyMonitor::Access::granted ? anyKeyPrompt : systemWidePrompt));
    m_prompt->setVisible(any && m_recording);
    m_message->setText(qs(m_keyMessage.value_or("")));
    m_message->setVisible(any && m_keyMessage);
    std::vector<ChipState> chips;
    const std::vector<ChipLabel> labels = chipLabels(visible);
    // The position counts visible sources only and is handed to hotkeyLabel() with the source's
    // id, so a chip's key text may depend on where it stands in the list. A chip being recorded
    // shows the request for a key instead of its label.
    for (size_t position = 0; position < visible.size(); ++position) {
        const SourceDescriptor& source = visible[position];
        ChipState chip{source, labels[position], EffectPanel::isChannelSource(source, settings.source, sources),
                       m_recording == source.id(), QString()};
        if (chip.recording) {
            chip.keyText = translated("bấm phím…");
        } else {
            const auto label = m_binding->hotkeyLabel(source.id(), int(position));
            chip.keyText = label ? qs(*label) : translated("gắn phím");
        }
        chips.push_back(std::move(chip));
    }
    // Equal states leave the existing buttons in place, so an unrelated change does not replace a
    // chip under the pointer. It also means that whatever a chip draws has to be part of
    // ChipState; a value read only in rebuildChips() would not reach the screen when it changes.
    if (chips != m_chipStates) rebuildChips(chips);
    m_grid->setVisible(any);

    const size_t hidden = m_binding->hiddenQuickSources().size();
    m_showHidden->setText(translatedCount("Hiện lại %@ nguồn đã ẩn", hidden, {std::to_string(hidden)}));
    m_showHidden->setVisible(hidden > 0);
}

void QuickSourceList::refreshTransition(const ChannelSettings& settings) {
    const bool fading = settings.sourceTransition == SourceTransition::fade;
    (fading ? m_fade : m_cut)->setChecked(true);
    // Set while cutting too, so the slider already has the stored time when it appears.
    m_fadeSlider->setValue(settings.sourceFadeSeconds);
    m_fadeSlider->setVisible(fading);
}

void QuickSourceList::refreshAccess(HIDKeyMonitor::Access access, const ChannelSettings& settings) {
    // Anything but granted, including unknown, shows the request row and hides the colour picker
    // and the keyboard switch. Those two are then left with their old values, which is harmless
    // while hidden: the refresh that shows them again also sets them.
    const bool granted = access == HIDKeyMonitor::Access::granted;
    m_accessRequest->setVisible(!granted);
    m_colourRow->setVisible(granted);
    m_keyboardSwitch->setVisible(granted);
    if (!granted) return;
    const QSignalBlocker quiet(m_colourPicker);
    // A stored value that matches no entry makes findData() return −1, and the picker then shows
    // no choice instead of a wrong one.
    m_colourPicker->setCurrentIndex(m_colourPicker->findData(qs(settings.captureColor)));
    m_keyboardSwitch->setOn(m_binding->bindToKeyboard());
}

void QuickSourceList::rebuildChips(const std::vector<ChipState>& chips) {
    m_chipStates = chips;
    // This can run inside a click on one of these very chips: a key cell's click calls
    // startRecording(), which refreshes and ends up here. Deleting the frames on the spot would
    // destroy the button that is still sending its signal.
    for (Chip& chip : m_chips) retireLater(m_gridLayout, chip.frame);
    m_chips.clear();
    for (const ChipState& state : chips) {
        // The handlers below capture the key by value, because they outlive this loop and
        // m_chipStates is replaced by the next rebuild.
        const std::string key = state.source.id();
        auto* frame = new QWidget(m_grid);
        frame->setObjectName(QStringLiteral("chip"));
        frame->setAttribute(Qt::WA_StyledBackground);
        const QColor fill = state.active ? QColor(Theme::accent().red(), Theme::accent().green(), Theme::accent().blue(), 217)
                                         : QColor(255, 255, 255, 15);
        const QColor text = state.active ? QColor(Qt::black) : Theme::textPrimary();
        // The #chip selector keeps the fill and the rounded corners off the buttons inside the
        // frame. The alpha is written as a fraction: 217 of 255 becomes about 0.85 for the active
        // chip, 15 becomes about 0.06 for the others.
        frame->setStyleSheet(QStringLiteral("#chip{background:rgba(%1,%2,%3,%4);border-radius:6px;}")
                                 .arg(fill.red()).arg(fill.green()).arg(fill.blue()).arg(fill.alphaF()));
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(8, 5, 8, 5);
        row->setSpacing(4);

        auto* name = new ElidedNameButton(qs(state.label.title), frame);
        name->setFlat(true);
        name->setFont(sized(name->font(), 11, state.active ? QFont::DemiBold : QFont::Normal));
        QPalette palette = name->palette();
        palette.setColor(QPalette::ButtonText, text);
        name->setPalette(palette);
        name->setToolTip(plainToolTip(qs(state.label.toolTip)));
        name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        const SourceDescriptor source = state.source;
        connect(name, &QPushButton::clicked, this, [this, source] { choose(source); });
        row->addWidget(name, 1);

        auto* cell = new QPushButton(state.keyText, frame);
        QFont mono = sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), 9);
        cell->setFont(mono);
        const QString outline = state.recording ? Theme::warn().name()
                                                : QStringLiteral("rgba(%1,%2,%3,0.5)")
                                                      .arg(Theme::textSecondary().red())
                                                      .arg(Theme::textSecondary().green())
                                                      .arg(Theme::textSecondary().blue());
        cell->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:transparent;border:1px solid %2;"
                                           "border-radius:4px;padding:2px 5px;}")
                                .arg(text.name(), outline));
        connect(cell, &QPushButton::clicked, this, [this, key] { startRecording(key); });
        // With this policy a right click opens a menu made of the widget's own actions, so adding
        // the action is all that is needed to offer clearing the key.
        cell->setContextMenuPolicy(Qt::ActionsContextMenu);
        auto* clear = new QAction(translated("Xoá phím đã gắn"), cell);
        connect(clear, &QAction::triggered, this, [this, key] { m_binding->clearHotkey(key); });
        cell->addAction(clear);
        row->addWidget(cell);

        auto* hide = new QPushButton(QStringLiteral("×"), frame);
        hide->setFlat(true);
        hide->setFont(sized(hide->font(), 9, QFont::Bold));
        hide->setStyleSheet(QStringLiteral("QPushButton{color:%1;border:none;padding:0 2px;}").arg(text.name()));
        hide->setToolTip(translated("Ẩn nguồn này khỏi danh sách chuyển nhanh"));
        connect(hide, &QPushButton::clicked, this, [this, key] { m_binding->hideQuickSource(key); });
        row->addWidget(hide);
        m_chips.push_back({key, frame, name, cell, hide});
    }
    // No real column count is 0, so this defeats the early return in layoutChips() and the new
    // frames are placed even when the width has not changed.
    m_columns = 0;
    layoutChips();
}

void QuickSourceList::layoutChips() {
    // Before the grid has been given a width, the list's own width stands in for it. The early
    // return makes the call cheap enough for every resize; the frames move only when the number of
    // columns changes.
    const int columns = columnCount(m_grid->width() > 0 ? m_grid->width() : width());
    if (columns == m_columns) return;
    m_columns = columns;
    for (const Chip& chip : m_chips) m_gridLayout->removeWidget(chip.frame);
    // QGridLayout does not forget columns once used. Going from three columns to two, the third
    // would keep its stretch of 1 and hold a third of the width empty, so all stretches are
    // cleared before the current ones are set.
    for (int c = 0; c < m_gridLayout->columnCount(); ++c) m_gridLayout->setColumnStretch(c, 0);
    for (size_t i = 0; i < m_chips.size(); ++i) {
        m_chips[i].frame->setMinimumWidth(minimumChipWidth);
        // Fills row by row: with three columns, chip 4 lands in row 1, column 1.
        m_gridLayout->addWidget(m_chips[i].frame, int(i) / columns, int(i) % columns);
    }
    for (int c = 0; c < columns; ++c) m_gridLayout->setColumnStretch(c, 1);
}

void QuickSourceList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutChips();
}

void QuickSourceList::choose(const SourceDescriptor& source) {
    const ChannelSettings settings = m_binding->settings();
    // The same test that marks a chip as active, so clicking the lit chip writes nothing and its
    // format preference survives.
    if (EffectPanel::isChannelSource(source, settings.source, m_binding->sources())) return;
    write([&](ChannelSettings& next) {
        next.source = source;
        // Reset together with the source, so a format picked for the previous one is not applied
        // to the new one.
        next.formatPreference = FormatPreference{};
    });
}

// Recording --------------------------------------------------------------------------------

void QuickSourceList::startRecording(const std::string& sourceKey) {
    // Ends any earlier recording first, so one chip at most waits for a key. disarm() also raises
    // the generation, so the copy below has to be taken after it; otherwise this recording's own
    // answer would be dropped as outdated.
    disarm();
    m_keyMessage.reset();
    m_recording = sourceKey;
    // The channel is fixed now, so that a learned key is bound to the channel the user was looking
    // at when recording began.
    m_recordingChannel = m_binding->settings().id;
    const uint64_t generation = m_generation;
    const HIDKeyMonitor::Access access = m_binding->monitorAccess();
    if (access != HIDKeyMonitor::Access::granted) {
        // This recording takes application keys; a fresh answer serves the next one.
        if (access == HIDKeyMonitor::Access::unknown) m_binding->recheckKeyboardAccess();
        m_capture.start([this](const KeyCapture::Key& key) { handleCapturedKey(key); });
    } else {
        // The monitor hears the key from the device; the application must not type it too.
        m_capture.start([](const KeyCapture::Key&) {});
        const QPointer<QuickSourceList> self(this);
        m_learnTicket = m_binding->learnKeyboardKey([self, generation](std::optional<HIDKeyMonitor::KeyEvent> key) {
            // The answer may come after the list is gone, after the recording was ended, or after
            // a newer one began; each case is dropped here. The generation tells two recordings
            // apart even when both are for the same source.
            if (!self || self->m_generation != generation || !self->m_recording) return;
            // Both are copied because disarm() clears the optionals. The ticket is dropped before
            // disarm() because this request has been answered and must not be stopped again. An
            // answer without a key only ends the recording.
            const std::string source = *self->m_recording;
            const Uuid channel = *self->m_recordingChannel;
            self->m_learnTicket.reset();
            self->disarm();
            if (key) self->m_binding->bindKeyboardKey(source, *key, channel);
            self->refresh();
        });
    }
    refresh();
}

void QuickSourceList::handleCapturedKey(const KeyCapture::Key& key) {
    // Handles a key from the application's own capture, the route taken when the keyboard monitor
    // has no access. The source key is copied because disarm() clears m_recording.
    if (!m_recording) return;
    const std::string source = *m_recording;
    const std::optional<uint32_t> code = keyCodeForX11Keysym(key.keysym);
    if (!code) {
        // A key the hotkey table cannot name (a shifted symbol, a media key) cannot be
        // bound: keep listening for another.
        m_capture.start([this](const KeyCapture::Key& next) { handleCapturedKey(next); });
        return;
    }
    // Recording ends before anything is bound, so a refresh set off by bindHotkey() already draws
    // the chip as idle.
    disarm();
    if (*code != escapeKeyCode) {
        // A key is accepted with a modifier other than Shift, or if it is a function key. A letter
        // with Shift alone is refused with a message; with another modifier added it is bound, and
        // Shift is kept because the unmasked modifiers are passed on. Escape gets neither a
        // binding nor a message.
        if ((key.modifiers & ~shiftBit) != 0 || HotkeyManager::isFunctionKey(*code)) {
            m_keyMessage.reset();
            m_binding->bindHotkey(source, *code, key.modifiers);
        } else {
            m_keyMessage = lookedUp(plainKeyRefused);
        }
    }
    refresh();
}

void QuickSourceList::disarm() {
    // Returns to the idle state from any point of a recording and does nothing harmful when none
    // is running. It neither redraws nor clears m_keyMessage: callers refresh where needed, and a
    // refusal stays visible until the next recording starts.
    if (m_learnTicket && m_binding) m_binding->stopLearningKey(*m_learnTicket);
    m_learnTicket.reset();
    m_capture.stop();
    m_recording.reset();
    m_recordingChannel.reset();
    // Marks learn callbacks handed out so far as outdated.
    ++m_generation;
}

// Lookup -----------------------------------------------------------------------------------

const QuickSourceList::Chip* QuickSourceList::findChip(const std::string& sourceKey) const {
    // The result points into m_chips, so it holds only until the next rebuildChips(). The
    // accessors below take one widget from it at once and return null for a source without a chip;
    // their widgets too are replaced by a rebuild, so they should be looked up anew after a
    // refresh.
    for (const Chip& chip : m_chips)
        if (chip.key == sourceKey) return &chip;
    return nullptr;
}

QWidget* QuickSourceList::chip(const std::string& sourceKey) const {
    const Chip* found = findChip(sourceKey);
    return found ? found->frame : nullptr;
}
QPushButton* QuickSourceList::chipNameButton(const std::string& sourceKey) const {
    const Chip* found = findChip(sourceKey);
    return found ? found->name : nullptr;
}
QPushButton* QuickSourceList::chipKeyCell(const std::string& sourceKey) const {
    const Chip* found = findChip(sourceKey);
    return found ? found->keyCell : nullptr;
}
QPushButton* QuickSourceList::chipHideButton(const std::string& sourceKey) const {
    const Chip* found = findChip(sourceKey);
    return found ? found->hide : nullptr;
}

std::vector<std::string> QuickSourceList::chipKeys() const {
    // In grid order, row by row, which is the order of the visible sources.
    std::vector<std::string> keys;
    for (const Chip& chip : m_chips) keys.push_back(chip.key);
    return keys;
}

}  // namespace veltrin::ui
