#include "ui/ShowFileDialog.h"

#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "settings/ShowDocument.h"
#include "ui/CommandDialogs.h"
#include "ui/UiText.h"

namespace veltrin::ui {
namespace fs = std::filesystem;

namespace {

bool isShowPackageFolder(const fs::path& path) {
    std::error_code ec;
    return ShowDocument::isPackageName(path) && fs::is_directory(path, ec);
}

/// The outermost package that is `path` or holds it.
std::optional<fs::path> showPackageAtOrAbove(const fs::path& path) {
    if (auto above = ShowDocument::enclosingPackage(path)) return above;
    if (isShowPackageFolder(path)) return ShowDocument::normalizedURL(path);
    return std::nullopt;
}

}  // namespace

ShowFileDialog::ShowFileDialog(QWidget* parent, Purpose purpose, const QString& title, const fs::path& folder,
                               Questions questions)
    : QFileDialog(parent, title), m_purpose(purpose), m_questions(std::move(questions)) {
    // Only Qt's own dialog lets us keep packages closed; the desktop's would open them.
    setOption(QFileDialog::DontUseNativeDialog, true);
    if (purpose == Purpose::save) {
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        setOption(QFileDialog::DontConfirmOverwrite, true);  // asked below, about the package itself
    } else {
        setAcceptMode(QFileDialog::AcceptOpen);
        // A package is a folder; files are shown beside them so the user recognises the place.
        setFileMode(QFileDialog::Directory);
        setOption(QFileDialog::ShowDirsOnly, false);
    }
    if (!m_questions.confirmReplace) {
        m_questions.confirmReplace = [this](const QString& name) {
            QMessageBox box(QMessageBox::Warning, windowTitle(),
                            translated("%@ đã có. Thay thế gói show này?", {name.toStdString()}), QMessageBox::NoButton, this);
            box.setTextFormat(Qt::PlainText);
            QPushButton* replace = box.addButton(translated("Thay thế"), QMessageBox::AcceptRole);
            // As when a file is overwritten: Return keeps what is there.
            box.setDefaultButton(box.addButton(translated("Huỷ"), QMessageBox::RejectRole));
            box.exec();
            return box.clickedButton() == replace;
        };
    }
    if (!m_questions.refuse) {
        m_questions.refuse = [this](const QString& reason) {
            QMessageBox box(QMessageBox::Warning, windowTitle(), reason, QMessageBox::NoButton, this);
            box.setTextFormat(Qt::PlainText);
            box.addButton(translated("Đóng"), QMessageBox::AcceptRole);
            box.exec();
        };
    }
    // Every way into a folder ends in the model's new root, the keyboard's and the history's too.
    if (auto* model = findChild<QFileSystemModel*>()) {
        connect(model, &QFileSystemModel::rootPathChanged, this, &ShowFileDialog::rootEntered);
    }
    const auto package = showPackageAtOrAbove(folder);
    setDirectory(qs((package ? package->parent_path() : folder).string()));
    translateFileDialog(*this);
    if (purpose == Purpose::save) {
        // After the dialog's own update of the button, which runs on the same signals.
        auto relabelLater = [this] { QTimer::singleShot(0, this, &ShowFileDialog::relabelAccept); };
        connect(this, &QFileDialog::currentChanged, this, relabelLater);
        if (auto* field = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            connect(field, &QLineEdit::textChanged, this, relabelLater);
        }
    }
}

void ShowFileDialog::relabelAccept() {
    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* button = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr;
    if (!button) return;
    const QStringList files = selectedFiles();
    std::error_code ec;
    const fs::path place = files.isEmpty() ? fs::path() : ShowDocument::normalizedURL(files.front().toStdString());
    const bool plainFolder = !files.isEmpty() && fs::is_directory(place, ec) && !showPackageAtOrAbove(place);
    button->setText(translated(plainFolder ? "Mở" : "Lưu"));
}

void ShowFileDialog::rootEntered(const QString& path) {
    const auto package = showPackageAtOrAbove(fs::path(path.toStdString()));
    if (!package || m_leavingPackage) return;
    m_leavingPackage = true;
    // After the dialog has finished its own step into the folder.
    QTimer::singleShot(0, this, [this, package = *package] {
        setDirectory(qs(package.parent_path().string()));
        selectFile(qs(package.filename().string()));
        m_leavingPackage = false;
        if (isVisible()) (void)choose(package);
    });
}

void ShowFileDialog::accept() {
    const QStringList files = selectedFiles();
    if (files.isEmpty()) return QFileDialog::accept();
    const fs::path place = ShowDocument::normalizedURL(fs::path(files.front().toStdString()));
    std::error_code ec;
    // A plain folder typed or chosen while saving is entered, as the dialog always does.
    if (m_purpose == Purpose::save && !showPackageAtOrAbove(place) && fs::is_directory(place, ec) &&
        !ShowDocument::isPackageName(place)) {
        return QFileDialog::accept();
    }
    if (m_purpose == Purpose::open && !showPackageAtOrAbove(place)) {
        QFileDialog::accept();
        if (result() == QDialog::Accepted) m_chosen = place;
        return;
    }
    (void)choose(place);
}

bool ShowFileDialog::choose(const fs::path& place) {
    if (m_purpose == Purpose::open) {
        finish(showPackageAtOrAbove(place).value_or(place));
        return true;
    }
    const fs::path target = ShowDocument::packageURL(place);
    const ShowDocument::SaveTarget check = ShowDocument::checkSaveTarget(target);
    using Kind = ShowDocument::SaveTarget::Kind;
    if (check.kind == Kind::showPackage && !m_questions.confirmReplace(qs(target.filename().string()))) return false;
    if (check.kind != Kind::absent && check.kind != Kind::showPackage) {
        m_questions.refuse(qs(ShowDocument::refusal(target, check)));
        return false;
    }
    finish(target);
    return true;
}

void ShowFileDialog::finish(const fs::path& place) {
    m_chosen = place;
    QDialog::accept();
}

}  // namespace veltrin::ui
