#pragma once

#include <QGraphicsView>

class QGraphicsScene;

namespace varnel {

// The plotting kit's canvas: a graphics view on its own scene, painted in the
// kit's configured background. Plot widgets derive from it; the workbench
// tells plot views from other widgets by this class.
class GraphicsLayoutWidget : public QGraphicsView {
  Q_OBJECT
 public:
  explicit GraphicsLayoutWidget(QWidget* parent = nullptr);
};

}  // namespace varnel
