/*
 * A push button that paints a colour swatch on its face and, when clicked, opens a QColorDialog
 * seeded with the current colour. The dialog's live changes go through setColor as unfinished
 * (sigColorChanging) and a confirmed choice as finished (sigColorChanged). A cancel reports the
 * colour saved at opening, as unfinished.
 */
#include "host/gui/ColorButton.h"

#include <QColorDialog>
#include <QPainter>
#include <QStyleOptionButton>

#include "host/core/Guarded.h"

namespace varnel {

Q_LOGGING_CATEGORY(lcColorButton, "varnel.gui.ColorButton")

ColorButton::ColorButton(const QColor& color, QWidget* parent) : QPushButton(parent), color_(color) {
  setMinimumSize(30, 20);
  setToolTip(tr("Click to choose a colour"));
  connect(this, &QPushButton::clicked, this, &ColorButton::openPicker);
}

void ColorButton::setColor(const QColor& color, bool finished) {
  color_ = color;
  update();
  if (finished)
    emit sigColorChanged(this);
  else
    emit sigColorChanging(this);
}

void ColorButton::openPicker() {
  // A closed picker lingers until its deferred deletion; only an open one is reused.
  if (picker_ && picker_->isVisible()) {
    picker_->raise();
    return;
  }
  // Saved so that a cancel can put back the colour from before the live previews.
  beforePicker_ = color_;
  picker_ = new QColorDialog(color_, this);
  // picker_ is a QPointer, so it reads null once the closed dialog has been deleted.
  picker_->setAttribute(Qt::WA_DeleteOnClose);
  picker_->setOption(QColorDialog::ShowAlphaChannel);
  auto report = [this](const QColor& c, bool finished) {
    // Each report runs inside guarded under this file's logging category.
    guarded(lcColorButton(), "Reporting a colour", [&] { setColor(c, finished); });
  };
  connect(picker_, &QColorDialog::currentColorChanged, this, [report](const QColor& c) { report(c, false); });
  connect(picker_, &QColorDialog::colorSelected, this, [report](const QColor& c) { report(c, true); });
  connect(picker_, &QDialog::rejected, this, [this, report] { report(beforePicker_, false); });
  // Window-modal without a nested event loop.
  picker_->open();
}

void ColorButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  QPainter painter(this);
  // The swatch is inset from the edges, so the button's own face, painted first, stays visible
  // around it.
  const QRect swatch = rect().adjusted(6, 6, -7, -7);
  painter.setPen(QPen(palette().color(QPalette::WindowText), 1));
  painter.setBrush(color_);
  painter.drawRect(swatch);
}

}  // namespace varnel
