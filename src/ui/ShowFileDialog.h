#pragma once
// The save and open panels of show packages: Qt's own file dialog (never the desktop's, which
// cannot be taught this), in which a ".veltrin" folder is one item that can be chosen and is
// never entered. Return or a double click on a package chooses it; any way into one (the list,
// the sidebar, the path field, history) goes back to the folder holding it and chooses it.
//
// Saving, the place is checked as ShowDocument::save checks it before the panel closes: a
// place inside a package, or an item there that is no show package or holds other things, is
// refused with the reason and the panel stays; an existing show package is replaced only
// after the user agreed.
//
// Threads: GUI thread only; exec() runs modally.

#include <QFileDialog>
#include <filesystem>
#include <functional>
#include <optional>

namespace veltrin::ui {

class ShowFileDialog : public QFileDialog {
    Q_OBJECT
public:
    enum class Purpose { save, open };

    /// The questions the panel asks; tests answer them. Null: message boxes over the panel.
    struct Questions {
        /// Replace the show package of this name? True: replace.
        std::function<bool(const QString& name)> confirmReplace;
        /// Why the chosen place cannot be taken.
        std::function<void(const QString& reason)> refuse;
    };

    ShowFileDialog(QWidget* parent, Purpose purpose, const QString& title, const std::filesystem::path& folder,
                   Questions questions = {});

    /// The package (save: with ".veltrin" appended) or folder chosen; nothing before an accept.
    const std::optional<std::filesystem::path>& chosen() const { return m_chosen; }

    void accept() override;

private:
    /// The dialog's model moved into `path`: out of any package again, choosing it.
    void rootEntered(const QString& path);
    /// Takes `place` as the answer if it may be taken; false keeps the panel open.
    bool choose(const std::filesystem::path& place);
    void finish(const std::filesystem::path& place);
    /// Qt names the save button "Open" while a folder is selected, a package too: a package is
    /// saved over, a plain folder opened.
    void relabelAccept();

    Purpose m_purpose;
    Questions m_questions;
    std::optional<std::filesystem::path> m_chosen;
    bool m_leavingPackage = false;
};

}  // namespace veltrin::ui
