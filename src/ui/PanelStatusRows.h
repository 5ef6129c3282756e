#pragma once
// The settings panel's read-only rows of live channel figures. Each follows one channel's
// ChannelFigures (the bridge's GUI-side copy) and rebuilds its texts whenever it changes; none
// writes anything.
// - ReceivingFormatRow: "Đang nhận" and the running format ("—" before statistics and while
//   the source is lost).
// - ActiveFormatStatus: "Đang chạy" with a dot telling whether the device accepted the requested
//   format (only while frames arrive), and notes on a measured rate far from the running one, a format forced by another
//   channel and a shared device.
// - LatencyLine: delay and repeated frames; hidden until a delay is measured.
// - PlateCoverageText: how much of the background plate has been learned.
// Hidden rows take no space. Texts are set as plain text.
//
// Threads: GUI thread only; the figures change there.

#include <QFont>
#include <QWidget>
#include <memory>
#include <string>

#include "ui/CoreBridge.h"

class QLabel;
class QVBoxLayout;

namespace veltrin::ui {

/// A filled 6 × 6 circle.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    const QColor& colour() const { return m_colour; }
    void setColour(const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_colour;
};

/// Base of the four rows: holds the figures and calls refresh() on each change.
class StatsView : public QWidget {
    Q_OBJECT
public:
    ~StatsView() override;
    const std::shared_ptr<ChannelFigures>& model() const { return m_model; }
    /// Follows another channel's figures from now on (a panel kept across a selection).
    void setModel(std::shared_ptr<ChannelFigures> model);

protected:
    StatsView(std::shared_ptr<ChannelFigures> model, QWidget* parent);
    /// Called once the subclass is built, then after every publication.
    void observe();
    virtual void refresh() = 0;

private:
    std::shared_ptr<ChannelFigures> m_model;
    QMetaObject::Connection m_observed;
};

class ReceivingFormatRow : public StatsView {
    Q_OBJECT
public:
    explicit ReceivingFormatRow(std::shared_ptr<ChannelFigures> model, QWidget* parent = nullptr);
    QLabel* valueLabel() const { return m_value; }

protected:
    void refresh() override;

private:
    QLabel* m_value;
};

class ActiveFormatStatus : public StatsView {
    Q_OBJECT
public:
    explicit ActiveFormatStatus(std::shared_ptr<ChannelFigures> model, QWidget* parent = nullptr);

    /// A rate as text: whole when within 0.01 of a whole number, else two decimals.
    static std::string rateText(double rate);

    QWidget* statusLine() const { return m_statusLine; }
    StatusDot* dot() const { return m_dot; }
    QLabel* formatLabel() const { return m_format; }
    QLabel* rateNote() const { return m_rateNote; }
    QLabel* overrideNote() const { return m_overrideNote; }
    QLabel* sharingNote() const { return m_sharingNote; }

protected:
    void refresh() override;

private:
    QWidget* m_statusLine;
    StatusDot* m_dot;
    QLabel* m_format;
    QLabel* m_rateNote;
    QLabel* m_overrideNote;
    QLabel* m_sharingNote;
};

/// A row of one monospaced 10 pt text.
class StatsTextLine : public StatsView {
    Q_OBJECT
public:
    QLabel* text() const { return m_text; }

protected:
    StatsTextLine(std::shared_ptr<ChannelFigures> model, QWidget* parent);

private:
    QLabel* m_text;
};

class LatencyLine : public StatsTextLine {
    Q_OBJECT
public:
    explicit LatencyLine(std::shared_ptr<ChannelFigures> model, QWidget* parent = nullptr);

protected:
    void refresh() override;
};

class PlateCoverageText : public StatsTextLine {
    Q_OBJECT
public:
    explicit PlateCoverageText(std::shared_ptr<ChannelFigures> model, QWidget* parent = nullptr);

protected:
    void refresh() override;
};

/// A label in the system font (or its fixed-pitch face) at `pointSize`, plain text.
QLabel* panelLabel(const QString& text, qreal pointSize, QFont::Weight weight, bool monospaced, const QColor& colour,
                   QWidget* parent = nullptr);
/// A tooltip that shows `text` as it is: Qt would otherwise guess rich text in names and
/// details that come from users or the network. Empty stays empty (no tooltip).
QString plainToolTip(const QString& text);
/// Sets the text colour of a label made by panelLabel.
void setLabelColour(QLabel* label, const QColor& colour);

}  // namespace veltrin::ui
