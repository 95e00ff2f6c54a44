#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "varnel_ext_scan_studio/UpdateUIItems.h"

class QCloseEvent;
class QKeyEvent;
class QPushButton;
class QSpinBox;

namespace varnel {
class AppContext;
class GraphicsLayoutWidget;
}  // namespace varnel

namespace scan_studio {

class ScanStudio;

// The segmentation workspace hosted in the main window's tab. It holds no scan
// state of its own: every redraw pulls volumes, curves and control values from
// parentWindow. The side control panel is a separate widget that the main
// window places in its tool-panel stack.
class StrataEditor : public QWidget {
  Q_OBJECT
 public:
  // Reads the root path of the main window's host context: throws
  // std::runtime_error when the main window has none. Neither this widget nor
  // its side panel has a Qt parent afterwards; the caller places them.
  StrataEditor(ScanStudio* parentWindow, varnel::AppContext* app_context = nullptr,
               const QString& theme = QStringLiteral("dark"));
  ~StrataEditor() override;

  ScanStudio* parentWindow;
  varnel::AppContext* app_context;
  QString theme;
  QPointer<QWidget> StrataCtrlPanelWidget;
  // Frame index of the last browse redraw; -1 makes the next one draw.
  int _last_browse_frame_idx = -1;

  // Back to empty views; the widget and its side panel stay.
  virtual void reset_state();
  // Tears the views down; event may be null (then QWidget's handler is not called).
  void closeEvent(QCloseEvent* event) override;

  virtual void _refreshGUI(const UpdateUIItems& updateItems = {}, bool browse_mode = false);
  virtual void onTabChanged(bool autoRange = false, bool roi_update = false);
  virtual void _refreshBrowseFrame();
  void _setFrameIdxFromIndicator(int frame_idx);

  // What the last redraw pulled from the main window.
  const varnel::NdArrayPtr& displayedOct() const { return displayedOct_; }
  const varnel::CurveRecordPtr& displayedCurves() const { return displayedCurves_; }

 protected:
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  varnel::GraphicsLayoutWidget* plot_ = nullptr;
  QSpinBox* spinBox_Interp_step_ = nullptr;
  QPushButton* pushButton_save_ = nullptr;
  varnel::NdArrayPtr displayedOct_;
  varnel::CurveRecordPtr displayedCurves_;
};

}  // namespace scan_studio
