#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

#include "host/gui/GraphicsLayoutWidget.h"
#include "host/gui/PlotKit.h"
#include "host/sdk/AppContext.h"
#include "varnel_ext_scan_studio/ScanStudio.h"

namespace scan_studio {

namespace {
Q_LOGGING_CATEGORY(lcStrataEditor, "varnel_ext_scan_studio.StrataEditor.StrataEditor")
}  // namespace

StrataEditor::StrataEditor(ScanStudio* window, varnel::AppContext* context, const QString& themeName)
    : QWidget(nullptr), parentWindow(window), app_context(context), theme(themeName) {
  if (!parentWindow || !parentWindow->app_context)
    throw std::runtime_error("the main window has no host context to read the root path from");
  const QString rootPath = parentWindow->app_context->root_path();
  if (app_context) {
    if (auto* themes = qobject_cast<varnel::ThemeManager*>(app_context->get_component(QStringLiteral("theme_manager"))))
      theme = themes->current_theme();
  }
  qCDebug(lcStrataEditor, "Workspace created (root %s, theme %s)", qUtf8Printable(rootPath), qUtf8Printable(theme));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  plot_ = new varnel::GraphicsLayoutWidget(this);
  plot_->setObjectName(QStringLiteral("bframeA_plot"));
  layout->addWidget(plot_);

  StrataCtrlPanelWidget = new QWidget();
  StrataCtrlPanelWidget->setObjectName(QStringLiteral("StrataCtrlPanelWidget"));
  auto* panelLayout = new QVBoxLayout(StrataCtrlPanelWidget);
  spinBox_Interp_step_ = new QSpinBox(StrataCtrlPanelWidget);
  spinBox_Interp_step_->setObjectName(QStringLiteral("spinBox_Interp_step"));
  spinBox_Interp_step_->setRange(1, 100);
  spinBox_Interp_step_->setValue(10);
  pushButton_save_ = new QPushButton(QStringLiteral("Save"), StrataCtrlPanelWidget);
  pushButton_save_->setObjectName(QStringLiteral("pushButton_save"));
  panelLayout->addWidget(spinBox_Interp_step_);
  panelLayout->addWidget(pushButton_save_);
  panelLayout->addStretch(1);
  connect(pushButton_save_, &QPushButton::clicked, parentWindow,
          [w = parentWindow] { w->guarded("on_saveData", [w] { w->on_saveData(); }); });
}

StrataEditor::~StrataEditor() {
  // A side panel that was never placed has no owner but us.
  if (StrataCtrlPanelWidget && !StrataCtrlPanelWidget->parent()) delete StrataCtrlPanelWidget.data();
}

void StrataEditor::reset_state() {
  displayedOct_ = nullptr;
  displayedCurves_ = nullptr;
  _last_browse_frame_idx = -1;
  plot_->scene()->clear();
  qCDebug(lcStrataEditor, "StrataEditor state reset complete.");
}

void StrataEditor::closeEvent(QCloseEvent* event) {
  plot_->scene()->clear();
  if (event) QWidget::closeEvent(event);
}

void StrataEditor::_refreshGUI(const UpdateUIItems&, bool) {
  const bool flattened = parentWindow->ui.comboBox_flatten->currentText() != QLatin1String("None");
  displayedOct_ = flattened ? parentWindow->oct_data_flatten : parentWindow->oct_data;
  displayedCurves_ = parentWindow->gCurve_data;
}

void StrataEditor::onTabChanged(bool, bool roi_update) {
  _refreshGUI(roi_update ? UpdateUIItems{.bframeA_curve = true} : UpdateUIItems::all());
}

void StrataEditor::_refreshBrowseFrame() {
  const int frame = parentWindow->ui.spinBox_frameIdx->value() - 1;
  if (frame == _last_browse_frame_idx) return;
  _last_browse_frame_idx = frame;
  _refreshGUI(UpdateUIItems{.bframeA_oct = true,
                            .bframeA_curve = true,
                            .bframeB_oct = true,
                            .bframeA_octa = parentWindow->ui.checkBox_OCTA->isChecked(),
                            .bframeB_curve = true,
                            .enfaceA_indicators = true},
              true);
}

void StrataEditor::_setFrameIdxFromIndicator(int frame_idx) {
  QSpinBox* frame = parentWindow->ui.spinBox_frameIdx;
  if (frame->value() == frame_idx) return;
  if (ScanStudio::_isCtrlBrowseActive()) {
    {
      const QSignalBlocker block(frame);
      frame->setValue(frame_idx);
    }
    parentWindow->_scheduleBrowseRefresh();
  } else {
    frame->setValue(frame_idx);
  }
}

void StrataEditor::keyReleaseEvent(QKeyEvent* event) {
  QSpinBox* frame = parentWindow->ui.spinBox_frameIdx;
  const int step = spinBox_Interp_step_->value();
  switch (event->key()) {
    case Qt::Key_Down: frame->setValue(std::min(frame->value() + 1, frame->maximum())); break;
    case Qt::Key_Up: frame->setValue(std::max(frame->value() - 1, frame->minimum())); break;
    case Qt::Key_Right: frame->setValue(std::min(frame->value() + step, frame->maximum())); break;
    case Qt::Key_Left: frame->setValue(std::max(frame->value() - step, frame->minimum())); break;
    default: break;
  }
}

}  // namespace scan_studio
