/*
 * Builds the background-removal section of a channel's settings panel and keeps it in step with
 * the channel it is given. Data runs one way in each direction: setChannel copies the settings
 * into the widgets, while a user's flip of a switch goes out through edit as a small change to
 * ChannelSettings. Facts that are not in the settings, such as a fallback model name or a
 * performance warning, are asked from the optional service callbacks on every setChannel. The
 * constructor must create every widget before its closing setChannel call, because that method
 * uses them without null checks.
 */
#include "ui/MatteBlock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/TextFormat.h"
#include "ui/EffectToggle.h"
#include "ui/Theme.h"
#include "ui/TuningBlock.h"
#include "ui/FittedText.h"
#include "ui/UiText.h"

namespace veltrin::ui {

namespace {

// What runs here, on the CPU: RVM with the person segmenter when on; the backdrop keyer with
// its fallbacks when off.
constexpr const char* multiPersonOnHint =
    "BẬT: RVM + tách người (model selfie-segmentation, thiếu model thì trừ nền) — tách được NHIỀU người, cả người "
    "từ đầu tới chân; biên mịn hơn. Chạy trên CPU qua OpenCV, nặng hơn chế độ TẮT. Đổi chế độ: hình đứng 2–3 giây "
    "để nạp model.";
// Both hint texts stay as source strings here and are translated when setChannel picks one, so the
// tooltip follows the engine of the channel shown.
constexpr const char* multiPersonOffHint =
    "TẮT: tách phông đơn sắc (xanh lá, xanh dương, đỏ) khi thấy phông; không thấy thì chạy model veltrin, thiếu model "
    "thì RVM, rồi đến tách người. Chạy trên CPU, nhẹ nhất; cần giữ kín NHIỀU người thì BẬT.";
constexpr const char* lowLatencyOnHint =
    "BẬT: model luôn xử lý khung MỚI NHẤT, không để khung xếp hàng — độ trễ chung thấp nhất máy làm được. Mọi kênh "
    "vẫn phát cùng MỘT độ trễ cố định, khung ra đều nhịp.";
constexpr const char* lowLatencyOffHint =
    "TẮT: cho thêm một khung xếp hàng — ít bỏ khung hơn khi máy yếu, đổi lại độ trễ chung cao hơn một chút. Mọi kênh "
    "vẫn phát cùng MỘT độ trễ cố định. (0 ms là không thể: model cần vài ms để nhìn mỗi khung.)";
constexpr const char* learningOnHint =
    "Ra khỏi khung hình rồi bấm “Chụp nền” (1 giây là đủ). Chỗ nào giống y nền đã chụp thì bỏ chắc chắn — mảng "
    "tường, gối, kệ dính người biến mất; biên khử đúng màu nền. Chưa bấm thì chưa có tác dụng. Dời camera / đổi đèn "
    "thì chụp lại.";
constexpr const char* learningOffHint =
    "TẮT: chỉ dựa vào model AI — dùng khi camera di chuyển (cầm tay, cẩu, quay quét) hoặc phía sau là màn LED đang "
    "chạy hình.";
// The %@ is filled in setChannel with the name the rvmFallbackName service returns.
constexpr const char* rvmMissingNotice = "Chưa có model RVM — đang tạm dùng %@ (dễ chớp hơn).";

}  // namespace

// The switch has no stored flag of its own: it is derived from the model file name by exact match.
// A channel holding any third engine name therefore shows as off, and turning the switch on and
// then off leaves appleBackgroundEngine there, not the earlier name.
bool MatteBlock::multiPersonOn(const ChannelSettings& channel) {
    return channel.modelFileName == std::string(ChannelSettings::rvmVisionEngine);
}

MatteBlock::MatteBlock(ChannelWrite write, Services services, QWidget* parent)
    : ChannelBlock(std::move(write), parent), m_services(std::move(services)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    // Makes one switch bound to one bool of ChannelSettings through a member pointer. The inner
    // change captures the field and the new value by copy, so it does not depend on this handler
    // still being on the stack when it is applied.
    const auto addSwitch = [&](const char* title, bool ChannelSettings::*field) {
        auto* toggle = new EffectToggle(translated(title), this);
        connect(toggle, &EffectToggle::toggled, this,
                [this, field](bool on) { edit([field, on](ChannelSettings& c) { c.*field = on; }); });
        layout->addWidget(toggle);
        return toggle;
    };

    m_matte = addSwitch("Bật tách nền", &ChannelSettings::matteEnabled);
    m_rvmNotice = makeAdviceRow(Theme::bad(), QString(), this);
    // The row is made by a shared helper, so its label is fetched by type; setChannel writes to it
    // unchecked, which means the helper's row must contain a QLabel.
    m_rvmNoticeText = m_rvmNotice->findChild<QLabel*>();
    layout->addWidget(m_rvmNotice);
    m_engine = new EffectToggle(translated("Nhiều người / toàn thân (sân khấu)"), this);
    connect(m_engine, &EffectToggle::toggled, this, [this](bool on) {
        // Two engine names stand behind one switch, so addSwitch, which binds a bool, cannot serve
        // here.
        edit([on](ChannelSettings& c) {
            c.modelFileName = std::string(on ? ChannelSettings::rvmVisionEngine : ChannelSettings::appleBackgroundEngine);
        });
    });
    layout->addWidget(m_engine);
    m_antiFlicker = addSwitch("Chống nhấp nháy", &ChannelSettings::antiFlicker);
    // One text covers both states, so it is set once here, unlike the tooltips that setChannel
    // swaps.
    m_antiFlicker->setToolTip(translated(
        "Mảng người tách rời (người trên màn LED, đồ vật chớp qua) phải tồn tại ít nhất 0,1 giây mới hiện. Đồ vật "
        "dính sát người (gối, ghế, thú bông) mà model tự bật lên ở chỗ ảnh đứng yên phải bật liền 0,3 giây mới hiện. "
        "Người, tay, vật cầm tay đang cử động hiện ngay như cũ. Không thêm độ trễ."));
    m_lowLatency = addSwitch("Độ trễ thấp", &ChannelSettings::lowLatency);
    // Adding the supplied widget to this layout reparents it to the block, which then deletes it
    // with its other children.
    if (m_services.latencyLine) layout->addWidget(m_services.latencyLine);

    m_learning = addSwitch("Dùng nền đã chụp (camera đứng yên)", &ChannelSettings::backgroundLearning);
    m_plateRow = new QWidget(this);
    auto* plate = new QHBoxLayout(m_plateRow);
    plate->setContentsMargins(0, 0, 0, 0);
    plate->setSpacing(10);
    m_capture = new ElidedButton(QStringLiteral("⌖ ") + translated("Chụp nền"), m_plateRow);
    QFont font = m_capture->font();
    font.setPointSizeF(11);
    font.setWeight(QFont::DemiBold);
    m_capture->setFont(font);
    connect(m_capture, &QPushButton::clicked, this, [this] {
        // Read at click time from the channel last passed to setChannel, so the capture goes to
        // the source shown now; a channel without a source yields an empty key.
        const std::string key = m_shown.source ? m_shown.source->id() : std::string();
        if (m_services.captureBackground) m_services.captureBackground(key);
        if (m_services.toast) m_services.toast(lookedUp("Đã chụp nền."));
    });
    plate->addWidget(m_capture);
    if (m_services.plateCoverage) plate->addWidget(m_services.plateCoverage);
    plate->addStretch();
    layout->addWidget(m_plateRow);

    m_tuning = new TuningBlock(m_write, this);
    layout->addWidget(m_tuning);

    m_performance = makeAdviceRow(Theme::warn(), QString(), this);
    m_performanceText = m_performance->findChild<QLabel*>();
    layout->addWidget(m_performance);
    m_reset = makeResetRow(
        translated("Đặt lại tách nền"), [this] { edit([](ChannelSettings& c) { c.resetMatte(); }); },
        m_services.toast, this);
    layout->addWidget(m_reset);
    // Gives the switches, tooltips and row visibility a consistent first state from the default
    // m_shown, before a real channel arrives.
    setChannel(m_shown);
}

// Call this again whenever the channel or a service's answer may have changed, since nothing here
// polls the services.
void MatteBlock::setChannel(const ChannelSettings& channel) {
    m_shown = channel;
    m_matte->setOn(channel.matteEnabled);
    const std::optional<std::string> fallback =
        m_services.rvmFallbackName ? m_services.rvmFallbackName() : std::nullopt;
    // The text is replaced only when there is a fallback; otherwise the old text stays in the
    // label, unseen, because the row is hidden just below.
    if (fallback) {
        m_rvmNoticeText->setText(
            translated(rvmMissingNotice, {*fallback}));
    }
    m_rvmNotice->setVisible(fallback.has_value());
    const bool multiPerson = multiPersonOn(channel);
    m_engine->setOn(multiPerson);
    m_engine->setToolTip(translated(multiPerson ? multiPersonOnHint : multiPersonOffHint));
    m_antiFlicker->setOn(channel.antiFlicker);
    m_lowLatency->setOn(channel.lowLatency);
    m_lowLatency->setToolTip(translated(channel.lowLatency ? lowLatencyOnHint : lowLatencyOffHint));
    m_learning->setOn(channel.backgroundLearning);
    m_learning->setToolTip(translated(channel.backgroundLearning ? learningOnHint : learningOffHint));
    // The capture button and coverage widget matter only while the captured background is in use,
    // so the whole row follows that switch.
    m_plateRow->setVisible(channel.backgroundLearning);
    m_tuning->setChannel(channel);
    const std::optional<std::string> warning =
        m_services.performanceWarning ? m_services.performanceWarning() : std::nullopt;
    // Shown as the service words it, without a translation lookup here, so the service must supply
    // text ready for display.
    if (warning) m_performanceText->setText(qs(*warning));
    m_performance->setVisible(warning.has_value());
}

}  // namespace veltrin::ui
