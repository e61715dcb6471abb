// The popover card in Qt: a frameless tool window under the mouse, holding a view that draws the
// card and its rows with QPainter and scrolls them with a slim bar of its own. Everything here runs on the
// GUI thread; the C bridge (platform/native_bridge.h) posts to it.
#pragma once

#include <QPainter>
#include <QWidget>
#include <vector>

#include "platform/popover_layout.h"

namespace vt::popover {

// Paints the card over a panel of the given size, and its rows with the content scrolled by
// scroll; hoverIndex is the row under the mouse (-1: none).
void paintCard(QPainter& p, const std::vector<Row>& rows, int hoverIndex, QSizeF size, double scroll = 0);

// The panel on screen, or nullptr (for tests and the benchmark).
QWidget* currentPanel();
// The view inside it, or nullptr.
QWidget* currentView();
// Paints of the current view so far.
int paintCount();

}  // namespace vt::popover
