#pragma once
// What the window sets for the whole application, once, before its first widget shows:
// - the dark appearance: the Fusion style with Theme's palette, so every window, sheet,
//   dialog and message box (Qt's file dialog included) comes up dark like the main window;
// - a visible focus ring: the widget that took the focus from the keyboard (Tab, Backtab,
//   a shortcut) gets a 2-pixel accent outline drawn around it;
// - no setting changed by a passing wheel: a slider, pop-up menu or number field takes the
//   wheel only while it has the focus; otherwise the wheel goes on to the scrolling panel
//   around it. Such a control never takes the focus from the wheel alone;
// - Qt's own texts (the file dialog's columns and places, standard buttons, text field menus)
//   in the window's language, where Qt has a translation for it, following every change.
//
// GUI thread only; calling it again changes nothing.

class QApplication;

namespace veltrin::ui {

void applyAppAppearance(QApplication& application);

}  // namespace veltrin::ui
