/*
 * Builds the tab order by walking the widget tree: childrenOnScreen() sorts one widget's children,
 * collect() descends through them and appends the stops it meets, and orderTabChainOnScreen()
 * joins neighbouring stops with setTabOrder(). The walk keeps nothing between calls, so a later
 * change of layout needs a new call.
 */
#include "ui/FocusOrder.h"

#include <QGridLayout>
#include <QLayout>
#include <QWidget>
#include <algorithm>

namespace veltrin::ui {
namespace {

void addLayoutWidgets(QLayout* layout, std::vector<QWidget*>& into) {
    std::vector<std::pair<std::pair<int, int>, QLayoutItem*>> items;
    auto* grid = qobject_cast<QGridLayout*>(layout);
    for (int index = 0; index < layout->count(); ++index) {
        // Outside a grid the row stays 0 and the index serves as the column, so the sort leaves
        // the layout's own order.
        int row = 0, column = index, rowSpan = 0, columnSpan = 0;
        // A grid keeps its items in the order they were added, not in its rows.
        if (grid) grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        items.push_back({{row, column}, layout->itemAt(index)});
    }
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [place, item] : items) {
        if (QWidget* widget = item->widget()) {
            into.push_back(widget);
        } else if (QLayout* inner = item->layout()) {
            addLayoutWidgets(inner, into);
        }
    }
}

std::vector<QWidget*> childrenOnScreen(QWidget* parent) {
    std::vector<QWidget*> ordered;
    if (QLayout* layout = parent->layout()) addLayoutWidgets(layout, ordered);
    std::vector<QWidget*> loose;
    for (QObject* child : parent->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        // Windows parented here, such as dialogs, have a focus chain of their own.
        if (!widget || widget->isWindow() || std::find(ordered.begin(), ordered.end(), widget) != ordered.end())
            continue;
        loose.push_back(widget);
    }
    std::stable_sort(loose.begin(), loose.end(), [](QWidget* a, QWidget* b) {
        return std::pair(a->y(), a->x()) < std::pair(b->y(), b->x());
    });
    ordered.insert(ordered.end(), loose.begin(), loose.end());
    return ordered;
}

void collect(QWidget* widget, std::vector<QWidget*>& stops) {
    // isHidden() looks at the widget's own flag, so the walk also works before the window is
    // shown. A hidden widget takes its whole subtree out.
    if (widget->isHidden()) return;
    if ((widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && widget->isEnabled() && !widget->focusProxy())
        stops.push_back(widget);
    for (QWidget* child : childrenOnScreen(widget)) {
        // A widget is followed only from its real parent.
        if (child->parentWidget() == widget) collect(child, stops);
    }
}

}  // namespace

std::vector<QWidget*> tabStopsOnScreen(QWidget* root) {
    std::vector<QWidget*> stops;
    for (QWidget* child : childrenOnScreen(root)) collect(child, stops);
    return stops;
}

void orderTabChainOnScreen(QWidget* window) {
    const std::vector<QWidget*> stops = tabStopsOnScreen(window);
    // Starts at the second stop; with none or one there is no pair to join.
    for (size_t index = 1; index < stops.size(); ++index) QWidget::setTabOrder(stops[index - 1], stops[index]);
}

}  // namespace veltrin::ui
