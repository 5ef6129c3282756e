#pragma once
// What ParameterSlider and ParameterStepper share: the header row (title, the accent dot
// while the value differs from its reference, the readout that a double click turns into a
// typed-entry field) and the reset menu. The subclasses own the value, its range, its
// formatting and how typed text becomes a value.
//
// Typed entry is a two-state machine: readout → (double click or "Gõ giá trị…") → editing →
// (Return: commit, then readout | Escape: readout, value unchanged). The field takes the
// keyboard focus in a queued call, once it is shown, and gives it back when it closes to the
// control's own widget that had it (else focusHome()), shown as keyboard focus only when it was
// so before: after an edit begun with the pointer the wheel stays free for the panel.
//
// The menu's rows never move: a row that does not apply is disabled. The Menu key and
// Shift+F10 open it (AppAppearance).
//
// Titles and hints arrive translated; the controls' own texts are looked up when built.
// GUI thread only.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QVBoxLayout;

namespace veltrin::ui {

class ParameterControl : public QWidget {
    Q_OBJECT
public:
    bool isEditing() const { return m_editing; }
    void beginEditing();
    void cancelEditing();

    /// The reset menu as it stands now (the context menu shows a fresh one each time).
    std::unique_ptr<QMenu> makeResetMenu();

    QLabel* readout() const { return m_readout; }
    QLineEdit* editField() const { return m_field; }
    QWidget* changedDot() const { return m_dot; }

protected:
    struct Metrics {
        int fieldWidth;
        int readoutPadding;  ///< left and right, in pixels
    };
    ParameterControl(const QString& title, const QString& hint, Metrics metrics, QWidget* parent);

    QVBoxLayout* column() const { return m_column; }
    QHBoxLayout* header() const { return m_header; }
    /// Lets `widget` open the reset menu too.
    void attachResetMenu(QWidget* widget);
    /// Redraws the dot and the readout from the current value.
    void refresh();

    virtual QString readoutText() const = 0;
    virtual QString editingText() const = 0;
    virtual bool isChanged() const = 0;
    virtual QString referenceText() const = 0;
    virtual QString lowerText() const = 0;
    virtual QString upperText() const = 0;
    virtual void resetToReference() = 0;
    virtual void setToLower() = 0;
    virtual void setToUpper() = 0;
    /// Writes the value the typed text names, clamped, or nothing when it does not parse.
    virtual void commitTyped(const QString& text) = 0;
    /// Where the focus goes back to after typed entry when nothing of the control had it.
    virtual QWidget* focusHome() const { return nullptr; }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void commitEditing();
    void showResetMenu(QWidget* from, const QPoint& position);
    void giveFocusBack();

    QVBoxLayout* m_column;
    QHBoxLayout* m_header;
    QWidget* m_dot;
    QLabel* m_readout;
    QLineEdit* m_field;
    int m_readoutPadding;
    int m_styledChanged = -1;  ///< the changed state the readout's style shows; -1 before the first
    bool m_editing = false;
    /// The control's widget that had the focus when typed entry began, and whether visibly.
    QPointer<QWidget> m_focusBefore;
    bool m_focusWasVisible = false;
};

}  // namespace veltrin::ui
