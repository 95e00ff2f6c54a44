#pragma once

#include <QPoint>
#include <QPointF>

#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/PlotItem.h"
#include "host/gui/ViewBox.h"

namespace plotkit_test {

// The viewport position of a data point of a plot shown in view.
inline QPoint toViewport(const varnel::GraphicsLayoutWidget& view, const varnel::PlotItem& plot, QPointF data) {
  varnel::ViewBox* vb = plot.vb();
  return view.mapFromScene(vb->mapToScene(vb->mapFromData(data)));
}

// A plot as the workbench sets its views up: square pixels, row 0 on top, no axes.
inline void setUpImagePlot(varnel::PlotItem& plot) {
  plot.setAspectLocked(true);
  plot.invertY(true);
  plot.hideAxis(QStringLiteral("left"));
  plot.hideAxis(QStringLiteral("bottom"));
}

}  // namespace plotkit_test
