// The show panels on the offscreen platform: a package is chosen by every way into it (the
// list's Return key included), a save is never placed inside one, and only a show package is
// replaced, after the user agreed.

#include "ui/ShowFileDialog.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "settings/ShowDocument.h"
#include "support/TempDir.h"

namespace veltrin::ui {
namespace {
namespace fs = std::filesystem;

// The upper limit of each wait. qWaitFor returns as soon as its condition holds, so only a failing
// run takes the full ten seconds.
constexpr int waitMs = 10000;

// Gives each test its own temporary folder with three entries: a real show package, a folder that
// merely carries the package extension, and a plain folder. The questions the dialog would put to
// the user are answered from the fields below and recorded there.
class ShowFileDialogTest : public ::testing::Test {
protected:
    ShowFileDialogTest() {
        ShowDocument::save(AppSettings(), live);
        // Holds a foreign file and nothing a show would have, so the name alone cannot make it
        // pass as a package.
        fs::create_directories(folder() / "Folder.veltrin");
        std::ofstream(folder() / "Folder.veltrin" / "notes.txt") << "mine";
        fs::create_directories(folder() / "Plain");
    }
    // The current show is static state that outlives a fixture; resetting it keeps one test from
    // influencing the next.
    ~ShowFileDialogTest() override { ShowDocument::resetCurrentURLForTesting(); }

    fs::path folder() const { return m_dir.path(); }

    // The callbacks capture the fixture, so the dialog must not outlive it. They read `replace`
    // when the question is asked, not when the dialog is made. A refusal is only recorded and has
    // no answer.
    std::unique_ptr<ShowFileDialog> make(ShowFileDialog::Purpose purpose, const fs::path& start) {
        ShowFileDialog::Questions questions;
        questions.confirmReplace = [this](const QString& name) {
            asked.push_back(name.toStdString());
            return replace;
        };
        questions.refuse = [this](const QString& reason) { refusals.push_back(reason.toStdString()); };
        auto dialog = std::make_unique<ShowFileDialog>(nullptr, purpose, QStringLiteral("Lưu"), start, questions);
        dialog->show();
        return dialog;
    }

    // Sets the whole name at once instead of sending keys. The field is found by its object name,
    // and a failed assertion leaves only this helper, not the calling test.
    static void type(ShowFileDialog& dialog, const QString& text) {
        auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(field, nullptr);
        field->setText(text);
    }

    // A missing button box or button gives an empty string, so the comparison fails with a
    // readable message instead of dereferencing null.
    static QString saveButtonText(const ShowFileDialog& dialog) {
        auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QPushButton* button = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr;
        return button ? button->text() : QString();
    }

    // Normalized by ShowDocument before it is compared with the fixture's paths.
    static fs::path shownFolder(const ShowFileDialog& dialog) {
        return ShowDocument::normalizedURL(dialog.directory().absolutePath().toStdString());
    }

    // Must stay declared before `live`: members are initialized in declaration order, and `live`
    // is built from this folder's path.
    veltrin::test::TempDir m_dir;
    const fs::path live = m_dir.path() / "Live.veltrin";
    bool replace = true;
    std::vector<std::string> asked;
    std::vector<std::string> refusals;
};

TEST_F(ShowFileDialogTest, ReturnOnAPackageChoosesItInsteadOfEnteringIt) {
    // Both purposes must close on the package; they differ only in the replace question, which is
    // asked when saving and not when opening.
    for (const auto purpose : {ShowFileDialog::Purpose::save, ShowFileDialog::Purpose::open}) {
        const bool saving = purpose == ShowFileDialog::Purpose::save;
        SCOPED_TRACE(saving ? "save" : "open");
        asked.clear();
        auto dialog = make(purpose, folder());
        auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
        auto* model = dialog->findChild<QFileSystemModel*>();
        ASSERT_TRUE(list && model);
        // The model lists the folder on its own thread.
        ASSERT_TRUE(QTest::qWaitFor([&] { return model->index(QString::fromStdString(live.string())).isValid(); }, waitMs))
            << "the folder was not listed within " << waitMs << " ms";
        // The index can be made current only once the model knows the path, hence the wait before
        // it. Return then acts on the list's current entry, not on a typed name.
        list->setFocus();
        list->setCurrentIndex(model->index(QString::fromStdString(live.string())));
        QTest::keyClick(list, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isVisible(); }, waitMs))
            << "the package was not chosen within " << waitMs << " ms";
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(dialog->chosen(), live);
        // Entering the package would have changed the shown folder to Live.veltrin, so the parent
        // folder still being shown proves the key chose it.
        EXPECT_EQ(shownFolder(*dialog), folder()) << "the package was entered";
        EXPECT_EQ(asked, saving ? std::vector<std::string>{"Live.veltrin"} : std::vector<std::string>{});
    }
}

TEST_F(ShowFileDialogTest, AnyWayIntoAPackageLeavesItAgainAndADeclinedReplaceStays) {
    replace = false;
    auto dialog = make(ShowFileDialog::Purpose::save, live / "media");  // a start inside one too
    EXPECT_EQ(shownFolder(*dialog), folder());
    // Moving the dialog into a package counts as choosing that package: a start at
    // Live.veltrin/media gives the question for Live.veltrin, not for media. The question may come
    // later from the event loop, so the test waits for it.
    dialog->setDirectory(QString::fromStdString((live / "media").string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !asked.empty(); }, waitMs)) << "no question within " << waitMs << " ms";
    EXPECT_EQ(asked, std::vector<std::string>{"Live.veltrin"});
    EXPECT_EQ(shownFolder(*dialog), folder());
    EXPECT_TRUE(dialog->isVisible()) << "declined: the panel stays";
    EXPECT_FALSE(dialog->chosen());
}

TEST_F(ShowFileDialogTest, SavingChecksThePackageTheTypedNameGives) {
    const Localization& texts = Localization::shared();
    // An empty `chosen` means the dialog must stay open without a result; an empty `refusal` means
    // that no reason may be given.
    struct Case {
        QString typed;
        std::optional<fs::path> chosen;
        std::vector<std::string> asked;
        std::string refusal;
    };
    // "Live" gains the extension and meets the existing package, so it is asked about; a trailing
    // slash gives the same path. "Live.veltrin/Inner" is refused with the name of the outer
    // package. "Folder" becomes Folder.veltrin, which exists but is no package, so it is refused
    // without a question.
    const Case cases[] = {
        {"Concert", folder() / "Concert.veltrin", {}, ""},
        {"Live", live, {"Live.veltrin"}, ""},
        {"Live.veltrin/", live, {"Live.veltrin"}, ""},
        {"Live.veltrin/Inner", std::nullopt, {},
         formatText(texts.string("Không lưu show vào bên trong gói show khác (%@)."), {"Live.veltrin"})},
        {"Folder", std::nullopt, {},
         formatText(texts.string("%@ không phải gói show; Veltrin chỉ thay thế một gói show."), {"Folder.veltrin"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        asked.clear();
        refusals.clear();
        auto dialog = make(ShowFileDialog::Purpose::save, folder());
        type(*dialog, c.typed);
        // The button's text can change after the name is typed, so it is awaited before accepting.
        EXPECT_TRUE(QTest::qWaitFor([&] { return saveButtonText(*dialog) == QStringLiteral("Lưu"); }, waitMs))
            << "the button reads " << saveButtonText(*dialog).toStdString();
        dialog->accept();
        EXPECT_EQ(dialog->chosen(), c.chosen);
        // The dialog closes exactly when something was chosen.
        EXPECT_EQ(dialog->isVisible(), !c.chosen);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(refusals, c.refusal.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refusal});
    }

    // A plain folder is entered, as the panel always does.
    auto dialog = make(ShowFileDialog::Purpose::save, folder());
    // No Plain.veltrin exists, but a folder of the typed name does. The button therefore turns to
    // "Mở", and accepting moves into the folder without choosing anything.
    type(*dialog, "Plain");
    EXPECT_TRUE(QTest::qWaitFor([&] { return saveButtonText(*dialog) == QStringLiteral("Mở"); }, waitMs))
        << "the button reads " << saveButtonText(*dialog).toStdString();
    dialog->accept();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(shownFolder(*dialog), folder() / "Plain");
    EXPECT_FALSE(dialog->chosen());
}

}  // namespace
}  // namespace veltrin::ui
