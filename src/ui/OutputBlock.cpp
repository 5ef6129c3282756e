/*
 * Shows a channel's frame-sharing and NDI settings and keeps the status text under each switch
 * current. Edits leave through edit() as changes of one field; values come in through
 * setChannel(), which also finds the channel's live figures and follows their changed signal. Both
 * routes end in showStates(), which rebuilds the lines from m_shown, m_figures and the runtime
 * blocker, so the first two must be up to date before it runs.
 */
#include "ui/OutputBlock.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/CommitTextField.h"
#include "ui/CoreBridge.h"
#include "ui/EffectToggle.h"
#include "ui/Theme.h"
#include "ui/UiText.h"
#include "video/BuildFeatures.h"

namespace veltrin::ui {

OutputBlock::OutputBlock(ChannelWrite write, FiguresOf figuresOf, QWidget* parent)
    : ChannelBlock(std::move(write), parent), m_figuresOf(std::move(figuresOf)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    m_syphon = new EffectToggle(translated("Chia sẻ khung hình (PipeWire)"), this);
    m_syphon->setToolTip(translated("Tần số ra = ĐÚNG tần số camera (30 → 30, 60 → 60): mỗi khung camera ra đúng "
                                   "một khung, không lặp, không bỏ. Webcam được khoá cứng tần số để không tự tụt "
                                   "khi thiếu sáng."));
    // The change refers to `on` by reference, so it is valid only until this slot returns: the
    // ChannelWrite has to run it at once, not keep it for later. The other three edits here depend
    // on the same.
    connect(m_syphon, &EffectToggle::toggled, this,
            [this](bool on) { edit([&](ChannelSettings& next) { next.syphonEnabled = on; }); });
    m_syphonName = new CommitTextField(translated("Tên chia sẻ khung hình"), QString(), this);
    connect(m_syphonName, &CommitTextField::committed, this, [this](const QString& name) {
        edit([&](ChannelSettings& next) { next.syphonName = name.toStdString(); });
    });
    m_ndi = new EffectToggle(QStringLiteral("NDI"), this);
    connect(m_ndi, &EffectToggle::toggled, this,
            [this](bool on) { edit([&](ChannelSettings& next) { next.ndiEnabled = on; }); });
    m_ndiName = new CommitTextField(translated("Tên NDI"), QString(), this);
    connect(m_ndiName, &CommitTextField::committed, this, [this](const QString& name) {
        edit([&](ChannelSettings& next) { next.ndiName = name.toStdString(); });
    });
    auto makeStatus = [this] {
        auto* status = new QLabel(this);
        status->setTextFormat(Qt::PlainText);
        status->setWordWrap(true);
        return status;
    };
    m_syphonStatus = makeStatus();
    m_ndiStatus = makeStatus();
    for (QWidget* row : {static_cast<QWidget*>(m_syphon), static_cast<QWidget*>(m_syphonStatus),
                         static_cast<QWidget*>(m_syphonName), static_cast<QWidget*>(m_ndi),
                         static_cast<QWidget*>(m_ndiStatus), static_cast<QWidget*>(m_ndiName)})
        layout->addWidget(row);
    // Has to come after the widgets are built, since setChannel() touches all six. Until a real
    // channel is handed in, the block shows default settings.
    setChannel(m_shown);
}

void OutputBlock::setChannel(const ChannelSettings& channel) {
    m_shown = channel;
    m_syphon->setOn(channel.syphonEnabled);
    m_syphonName->setCommittedText(qs(channel.syphonName));
    m_syphonName->setVisible(channel.syphonEnabled);
    m_ndi->setOn(channel.ndiEnabled);
    m_ndiName->setCommittedText(qs(channel.ndiName));
    m_ndiName->setVisible(channel.ndiEnabled);
    // The block is handed the same channel again after an edit, so the figures are looked up only
    // when the id differs; m_figuresChannel starts empty, which makes the first call differ. The
    // old connection is cut first, or the previous channel would go on triggering redraws here.
    if (m_figuresOf && m_figuresChannel != channel.id) {
        m_figuresChannel = channel.id;
        disconnect(m_figuresConnection);
        m_figures = m_figuresOf(channel.id);
        if (m_figures) m_figuresConnection = connect(m_figures.get(), &ChannelFigures::changed, this, [this] { showStates(); });
    }
    showStates();
}

void OutputBlock::showStates() {
    showFamily(m_syphonStatus, m_shown.syphonEnabled, OutputReport::Family::frameSharing, BuildFeatures::syphonBlocker());
    showFamily(m_ndiStatus, m_shown.ndiEnabled, OutputReport::Family::ndi, BuildFeatures::ndiBlocker());
}

void OutputBlock::showFamily(QLabel* status, bool on, OutputReport::Family family,
                             const std::optional<std::string>& blocker) {
    QStringList lines;
    bool failing = false, allSending = true;
    if (on && m_figures && m_figures->stats()) {
        for (const OutputReport& output : m_figures->stats()->outputs) {
            if (output.family != family) continue;
            lines << qs(output.name + ": " + output.state.text());
            failing = failing || output.state.kind == OutputState::Kind::notSending;
            // Starts true and is cleared by one output that is not sending, so it means something
            // only when at least one line was added; the early return below covers the empty case.
            allSending = allSending && output.state.kind == OutputState::Kind::sending;
        }
    }
    // Before the channel has told of its outputs, a runtime that failed to load is the reason.
    if (on && lines.isEmpty() && blocker) {
        lines << qs(OutputState::notSending(*blocker).text());
        failing = true;
    }
    status->setVisible(!lines.isEmpty());
    if (lines.isEmpty()) return;
    status->setText(lines.join(QLatin1Char('\n')));
    // One failure outweighs the rest, and green needs every line to be sending. With one output
    // sending and one waiting, neither flag decides and the text takes the secondary colour.
    const QColor colour = failing ? Theme::bad() : allSending ? Theme::good() : Theme::textSecondary();
    status->setStyleSheet(QStringLiteral("color:%1;").arg(colour.name()));
}

}  // namespace veltrin::ui
