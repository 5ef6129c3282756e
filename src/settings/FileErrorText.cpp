/*
 * Turns a system error number into a short translated reason. Codes that mean the same to the user
 * share one text, such as EACCES and EPERM.
 */
#include "settings/FileErrorText.h"

#include <cerrno>

#include "base/TextFormat.h"
#include "i18n/Localization.h"

namespace veltrin {

std::string describeFileError(int code) {
    const Localization& texts = Localization::shared();
    switch (code) {
    case EACCES:
    case EPERM: return texts.string("không có quyền ghi vào thư mục này");
    case ENOSPC:
    case EDQUOT: return texts.string("ổ đĩa đã hết chỗ trống");
    case EROFS: return texts.string("ổ đĩa chỉ cho phép đọc");
    case ENOENT:
    case ENOTDIR: return texts.string("thư mục chứa show không còn tồn tại");
    case ENAMETOOLONG: return texts.string("tên quá dài");
    // The sentence is translated first and the number put in afterwards, so the lookup key is the
    // same for every code.
    default: return formatText(texts.string("lỗi hệ thống tệp (mã %@)"), {std::to_string(code)});
    }
}

}  // namespace veltrin
