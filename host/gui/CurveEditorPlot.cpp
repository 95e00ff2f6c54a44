#include "host/gui/CurveEditorPlot.h"

#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMenu>

#include "host/gui/ImageItem.h"
#include "host/gui/ViewBox.h"

namespace varnel {

Q_LOGGING_CATEGORY(lcCurveEditor, "varnel.gui.CurveEditorPlot")

class CurveEditorState {
 public:
  std::vector<NdArray> curves;
  std::vector<CurvePen> pens;
  QString type = QStringLiteral("None");
};

CurveEditorPlot::CurveEditorPlot(bool enableEditorMenu, QObject* parentWindow, QGraphicsItem* parent)
    : PlotItem(parent), parentWindow_(parentWindow), editorMenuEnabled_(enableEditorMenu),
      state_(std::make_unique<CurveEditorState>()) {}

CurveEditorPlot::~CurveEditorPlot() = default;

void CurveEditorPlot::setVolumeData(const NdArrayPtr& volume) { volume_ = volume; }

void CurveEditorPlot::set_added_items(const QList<ImageItem*>& items) {
  for (ImageItem* item : items) {
    if (item && !vb()->hasItem(item)) addItem(item);
  }
}

void CurveEditorPlot::set_added_items(ImageItem* item) { set_added_items(QList<ImageItem*>{item}); }

void CurveEditorPlot::set_curve(const std::vector<NdArray>& curves, const std::vector<CurvePen>& pens) {
  if (curves.size() != pens.size()) {
    qCWarning(lcCurveEditor, "%zu curves with %zu pens refused", curves.size(), pens.size());
    return;
  }
  state_->curves = curves;
  state_->pens = pens;
}

void CurveEditorPlot::setVolumeGCurves(const std::shared_ptr<const CurveRecord>& record) { record_ = record; }

void CurveEditorPlot::set_roi(double, double) {}

void CurveEditorPlot::plot() {}

void CurveEditorPlot::clear() {
  state_->curves.clear();
  state_->pens.clear();
}

void CurveEditorPlot::setEditorType(const QString& type) { state_->type = type; }

QString CurveEditorPlot::editorType() const { return state_->type; }

void CurveEditorPlot::setEnableEditorMenu(bool enabled) { editorMenuEnabled_ = enabled; }

int CurveEditorPlot::curveCount() const { return int(state_->curves.size()); }

NdArray CurveEditorPlot::curve(int idx) const {
  if (idx < 0 || idx >= curveCount()) return NdArray();
  return state_->curves[std::size_t(idx)];
}

void CurveEditorPlot::addMenuEntries(QMenu*) {}

void CurveEditorPlot::keyPressEvent(QKeyEvent* event) { PlotItem::keyPressEvent(event); }

bool CurveEditorPlot::sceneEventFilter(QGraphicsItem*, QEvent*) { return false; }

}  // namespace varnel
