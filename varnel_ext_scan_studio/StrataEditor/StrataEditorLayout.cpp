// View layout controls: collapsing columns, the B-frame arrangement and cut,
// and the en-face transpose. Each toggle flips its state on every click and
// gives its button the icon (and tool tip) of the new state.
#include <QBoxLayout>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QIcon>
#include <QPushButton>

#include <array>
#include <utility>

#include "host/gui/ColorBarItem.h"
#include "host/gui/CurveEditorPlot.h"
#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/IndicatorPlot.h"
#include "host/gui/ViewBox.h"
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

namespace scan_studio {

namespace {

// One B-frame column: its tool row (the button that collapses the other
// column first), its colour bar and its view.
struct ColumnWidgets {
  std::array<QWidget*, 5> toolRow;  // collapse-other button, second button, low, high, bar strip
  varnel::ColorBarItem* colourBar;
  QWidget* view;
};

// Flips every widget of the column on its own, so two flips restore the
// state before them exactly; then `button`, which collapses this column from
// the other one's tool row, shows what its next click does.
void flipColumn(const ColumnWidgets& column, QPushButton* button) {
  for (QWidget* widget : column.toolRow) widget->setHidden(!widget->isHidden());
  column.colourBar->setVisible(!column.colourBar->isVisible());
  column.view->setHidden(!column.view->isHidden());
  button->setIcon(
      StrataEditor::getIcon(column.toolRow[0]->isHidden() ? QStringLiteral("collapse") : QStringLiteral("expand")));
}

// A remembered camera placement per transpose state. The 3-D camera itself
// is derived from the scene; these are kept as the workspace's record.
struct CameraVectors {
  std::array<double, 3> position;
  std::array<double, 3> focal_point;
  std::array<double, 3> view_up;
};
constexpr CameraVectors kCameraVectors{{762.55, 16.01, 619.85}, {160.41, 141.85, 114.49}, {-0.65, -0.03, 0.76}};
constexpr CameraVectors kTransposedCameraVectors{{557.52, 331.38, 777.95}, {160.41, 141.85, 114.49}, {-0.86, 0.23, 0.45}};

}  // namespace

void StrataEditor::onHideLeft() {
  flipColumn({{ui.pushButton_hide_right, ui.pushButton_layoutdirection, ui.doubleSpinBox_bframeA_cmbar_low,
               ui.doubleSpinBox_bframeA_cmbar_high, gr_wid_bf_a},
              bframeA_cmpbar,
              imgView_bframe_a},
             ui.pushButton_hide_left);
}

void StrataEditor::onHideRight() {
  flipColumn({{ui.pushButton_hide_left, ui.pushButton_bframe_type, ui.doubleSpinBox_bframeB_cmbar_low,
               ui.doubleSpinBox_bframeB_cmbar_high, gr_wid_bf_b},
              bframeB_cmpbar,
              imgView_bframe_b},
             ui.pushButton_hide_right);
}

void StrataEditor::onChangeBframeType() {
  QComboBox* corrector = controlPanel.comboBox_corrector;
  if (bframe_b_type == QLatin1String("Fast")) {
    bframe_b_type = QStringLiteral("Slow");
    ui.pushButton_bframe_type->setIcon(getIcon(QStringLiteral("slow")));
    ui.pushButton_bframe_type->setToolTip(QStringLiteral("Change to Fast Scan View"));
    // Boundaries are corrected in the fast cut only.
    bframe_plot_b->setEnableEditorMenu(false);
    corrector->setCurrentText(QStringLiteral("None"));
    corrector->setEnabled(false);
  } else {
    bframe_b_type = QStringLiteral("Fast");
    ui.pushButton_bframe_type->setIcon(getIcon(QStringLiteral("fast")));
    ui.pushButton_bframe_type->setToolTip(QStringLiteral("Change to Slow Scan View"));
    bframe_plot_b->setEnableEditorMenu(true);
    corrector->setEnabled(true);
  }
  _refreshGUI(UpdateUIItems{.bframeB_oct = true, .bframeA_octa = true, .bframeB_curve = true});
  // The x axis now counts frames instead of columns (or back): the old range means nothing for the new cut.
  bframe_plot_b->vb()->autoRange();
}

void StrataEditor::onChangeBframeLayout() {
  QBoxLayout* columns = ui.horizontalLayout_3;
  if (columns->direction() == QBoxLayout::LeftToRight) {
    columns->setDirection(QBoxLayout::TopToBottom);
    ui.pushButton_layoutdirection->setIcon(getIcon(QStringLiteral("vlayout")));
    ui.pushButton_layoutdirection->setToolTip(QStringLiteral("Change to Horizontal Layout"));
  } else {
    columns->setDirection(QBoxLayout::LeftToRight);
    ui.pushButton_layoutdirection->setIcon(getIcon(QStringLiteral("hlayout")));
    ui.pushButton_layoutdirection->setToolTip(QStringLiteral("Change to Vertical Layout"));
  }
}

void StrataEditor::onTranspose() {
  isTranspose = !isTranspose;
  indicatorDirection = isTranspose ? 0 : 1;
  ui.pushButton_transp->setIcon(getIcon(isTranspose ? QStringLiteral("transpose-on") : QStringLiteral("transpose-off")));
  ui.pushButton_transp->setToolTip(isTranspose ? QStringLiteral("Transpose ON") : QStringLiteral("Transpose OFF"));
  const CameraVectors& vectors = isTranspose ? kTransposedCameraVectors : kCameraVectors;
  default_camera_position = vectors.position;
  default_camera_focal_point = vectors.focal_point;
  default_camera_view_up = vectors.view_up;
  onResetCamera();
  _refreshGUI(
      UpdateUIItems{.enfaceA_img = true, .enfaceA_indicators = true, .enfaceA_interp = true, .enfaceB_img = true});
  enface_plot->getViewBox()->autoRange();
}

}  // namespace scan_studio
