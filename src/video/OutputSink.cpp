/*
 * Turns output errors and states into text: translated sentences for people, and fixed
 * untranslated words from word().
 */
#include "video/OutputSink.h"

#include "base/TextFormat.h"
#include "i18n/Localization.h"

namespace veltrin {

// description() reads m_kind and m_payload, so the class must declare both before m_what, as
// members initialise in declaration order.
OutputError::OutputError(Kind kind, std::string payload)
    : m_kind(kind), m_payload(std::move(payload)), m_what(description()) {}

std::string OutputError::description() const {
    std::string_view key;
    switch (m_kind) {
        case Kind::syphonUnavailable: key = "Chia sẻ khung hình qua PipeWire không dùng được: %@"; break;
        case Kind::ndiUnavailable: key = "NDI không dùng được: %@"; break;
        case Kind::createFailed: key = "Không tạo được %@."; break;
    }
    // The payload may itself be translated text, as the source name NDIOutput::start() passes with
    // createFailed.
    return formatText(Localization::shared().string(key), {m_payload});
}

std::string OutputState::text() const {
    const Localization& texts = Localization::shared();
    switch (kind) {
        case Kind::sending: return texts.string("Đang gửi");
        case Kind::waiting: return texts.string("Đang chờ nơi nhận");
        // Leaves the switch for the shared return below, the one text that uses reason.
        case Kind::notSending: break;
    }
    return formatText(texts.string("Không gửi — %@"), {reason});
}

std::string_view OutputState::word() const {
    switch (kind) {
        case Kind::sending: return "sending";
        case Kind::waiting: return "waiting";
        case Kind::notSending: break;
    }
    return "notSending";
}

}  // namespace veltrin
