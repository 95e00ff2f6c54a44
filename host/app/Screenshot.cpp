/*
 * Saves a picture of the visible top-level windows. It collects them, takes the union of their
 * frames as the area and grabs that area from the first window's screen. When the platform returns
 * no pixels, it instead paints each window's own grab onto a black canvas.
 */
#include "host/app/Screenshot.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace varnel {

namespace {

Q_LOGGING_CATEGORY(lcScreenshot, "varnel.app.Screenshot")

QList<QWidget*> visibleWindows() {
  QList<QWidget*> windows;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowType() != Qt::Desktop) windows.append(w);
  // Dialogs and tool windows last, so they land on top of the main windows.
  std::stable_partition(windows.begin(), windows.end(), [](QWidget* w) { return w->windowType() == Qt::Window; });
  return windows;
}

QPixmap composeWindows(const QList<QWidget*>& windows, const QRect& area) {
  QPixmap picture(area.size());
  picture.fill(Qt::black);
  QPainter painter(&picture);
  for (QWidget* w : windows) painter.drawPixmap(w->geometry().topLeft() - area.topLeft(), w->grab());
  return picture;
}

}  // namespace

bool saveScreenshot(const QString& filePath) {
  const QList<QWidget*> windows = visibleWindows();
  if (windows.isEmpty()) {
    qCWarning(lcScreenshot, "No window is shown: nothing to save in %s", qPrintable(filePath));
    return false;
  }
  QRect area;
  for (QWidget* w : windows) area |= w->frameGeometry();
  QScreen* screen = windows.first()->screen();
  // grabWindow takes coordinates relative to the screen, hence the subtraction of the screen's
  // origin; window id 0 reads the screen itself.
  QPixmap picture = screen->grabWindow(0, area.x() - screen->geometry().x(), area.y() - screen->geometry().y(),
                                       area.width(), area.height());
  if (picture.isNull()) picture = composeWindows(windows, area);
  if (!picture.save(filePath, "PNG")) {
    qCWarning(lcScreenshot, "Could not write the screenshot %s", qPrintable(filePath));
    return false;
  }
  qCInfo(lcScreenshot, "Saved a %dx%d screenshot to %s", picture.width(), picture.height(), qPrintable(filePath));
  return true;
}

}  // namespace varnel
