#pragma once
// What the window sets for the whole application, once, before its first widget shows:
// - the dark appearance: the Fusion style with Theme's palette, so every window, sheet,
//   dialog and message box (Qt's file dialog included) comes up dark like the main window;
// - a visible focus ring: the widget that took the focus from the keyboard (Tab, Backtab,
//   a shortcut) gets an accent outline with a dark inner line drawn around it, kept while a
//   menu or another window comes and goes, and taken away by the next press of the pointer;
//   the scrolling panels around such a widget bring it into view;
// - no setting changed by a passing wheel: a slider or pop-up menu takes the wheel only while
//   it shows that ring, a number field also while clicked into for typing; otherwise the wheel
//   goes on to the scrolling panel around it. Such a control never takes the focus from the
//   wheel alone, and a drag leaves the wheel to the panel;
// - menus whose disabled rows stay reachable from the keyboard, so rows keep their places;
// - the Menu key and Shift+F10 open the focused control's context menu, below it;
// - Tab and Shift+Tab walk the window in screen order (FocusOrder.h);
// - Qt's own texts (the file dialog's columns and places, standard buttons, text field menus)
//   in the window's language, where Qt has a translation for it, following every change.
//
// GUI thread only; calling it again changes nothing.

class QApplication;
class QWidget;

namespace veltrin::ui {

void applyAppAppearance(QApplication& application);

/// Whether `widget` has the focus with the ring shown: the keyboard gave it and the pointer
/// has not taken it back since.
bool hasVisibleFocus(const QWidget* widget);

}  // namespace veltrin::ui
