/*
 * Turns a failure kind and its payload into user text, and reads that text back out of a stored
 * exception. The switch in description() picks the wording, and the constructor runs it once to
 * fill what(). The two free functions at the end rethrow the exception and let the catch clauses
 * sort it by type: one hands back the typed error, the other its text.
 */
#include "video/SourceError.h"

#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "i18n/Texts.h"

namespace veltrin {

namespace {

// The key is looked up first and the name put in afterwards, so the key stays the same for every
// device name.
std::string withName(std::string_view key, const std::string& name) {
    return formatText(lookedUp(key), {name});
}

}  // namespace

// description() reads m_kind and m_payload, so m_what must stay declared after both: members are
// initialised in declaration order.
SourceError::SourceError(Kind kind, std::string payload)
    : m_kind(kind), m_payload(std::move(payload)), m_what(description()) {}

std::string SourceError::description() const {
    switch (m_kind) {
        case Kind::deviceNotFound:
            return withName("Không tìm thấy thiết bị \"%@\".", m_payload);
        case Kind::serverNotFound:
            return withName("Không tìm thấy nguồn \"%@\".", m_payload);
        case Kind::inUseByAnotherApp:
            // The message is made of three keys, looked up one by one and joined. Only the first
            // passes through withName, so a "%@" in the later two would not be replaced.
            return withName("%@ đang do app bật trước giữ (thường là Resolume). App nào mở cổng trước thì app "
                            "đó nhận — Veltrin không giành, ",
                            m_payload) +
                   lookedUp("và tự nhận ngay khi cổng được nhả. Cách dùng chung: ") +
                   lookedUp("để Veltrin giữ cổng rồi đưa hình cho chương trình kia qua chia sẻ khung hình (PipeWire) hoặc NDI.");
        case Kind::portHeld:
            return withName("%@ không ra hình: cổng đang do app bật trước giữ (vd Resolume), hoặc chưa có tín "
                            "hiệu vào. ",
                            m_payload) +
                   lookedUp("Veltrin không giành cổng — mở thử mỗi 2 giây và tự nhận ngay khi cổng rảnh.");
        case Kind::cameraNotAuthorized:
            return lookedUp("Chưa có quyền camera");
        case Kind::explained:
            return m_payload;
        case Kind::cannotAddInput:
            return lookedUp("Không thêm được input vào session.");
        case Kind::cannotAddOutput:
            return lookedUp("Không thêm được output vào session.");
        case Kind::runtimeFailure:
            return lookedUp("Capture session gặp lỗi khi đang chạy.");
        case Kind::disconnected:
            return lookedUp("Thiết bị đã bị ngắt kết nối.");
        case Kind::interrupted:
            return lookedUp("Capture session bị gián đoạn.");
        case Kind::ndiUnavailable:
            return lookedUp(Texts::ndiMissing);
        case Kind::syphonUnavailable:
            return lookedUp("Máy này chưa có chia sẻ khung hình qua PipeWire — thiếu libveltrin-framesharing.so; cài lại Veltrin bằng cmake --install.");
        case Kind::formatNotSupported:
            return withName("Nguồn \"%@\" gửi hình theo định dạng không hỗ trợ — Veltrin chỉ đọc được BGRA hoặc BGRx.",
                            m_payload);
    }
    // Reached only by a value outside the enum; without a default case the compiler can warn about
    // a kind that has no text.
    return {};
}

SourceFailure::SourceFailure(std::string library, int code, std::string text)
    : m_library(std::move(library)), m_code(code), m_text(std::move(text)) {}

std::optional<SourceError> sourceError(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so null is answered first.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const SourceError& sourceError) {
        return sourceError;
    } catch (...) {
        return std::nullopt;
    }
}

std::string describeSourceFailure(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const SourceError& sourceError) {
        return sourceError.description();
    } catch (const SourceFailure& failure) {
        return failure.description();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "?";
    }
}

}  // namespace veltrin
