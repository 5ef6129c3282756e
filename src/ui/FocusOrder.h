#pragma once
// The keyboard's walk through a window in the order the screen shows it: the header left to
// right, the cards in grid order, the panel top to bottom. Qt's own focus chain follows the
// order widgets were made, which differs wherever a part of the window is filled or rebuilt
// later (a panel block, the format rows, the chips), so the chain is laid out again from the
// widgets as they stand, each time the keyboard walks it.
//
// GUI thread only.

#include <vector>

class QWidget;

namespace veltrin::ui {

/// The controls Tab stops at inside `root`, in screen order: depth first through the widget
/// tree, a widget's children in its layout's order (a grid row by row), then the children
/// outside any layout from the top and then from the left. Only shown, enabled widgets that
/// take the focus from Tab and pass it to no proxy.
std::vector<QWidget*> tabStopsOnScreen(QWidget* root);

/// Lays Qt's focus chain of `window` along tabStopsOnScreen(window).
void orderTabChainOnScreen(QWidget* window);

}  // namespace veltrin::ui
