// Data intake and export of the main window: loading, drops, workspace
// variables and saving. Handlers whose loading roads are not in place yet
// only log that they were asked.
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QKeyEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>

#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"

namespace scan_studio {

namespace {

const QString kDropHighlight = QStringLiteral("background-color: rgba(150,200,150,200);");

bool carriesPathOrText(const QMimeData* mime) { return mime && (mime->hasUrls() || mime->hasText()); }

// The path a drop carries: its first URL, else its text.
QString droppedPath(const QMimeData* mime) {
  if (!mime) return {};
  if (mime->hasUrls() && !mime->urls().isEmpty()) return mime->urls().first().toLocalFile();
  return mime->text().trimmed();
}

void notYetAvailable(const char* handler) { qCDebug(lcScanStudio, "%s: data intake is not available in this build", handler); }

}  // namespace

bool ScanStudio::eventFilter(QObject* obj, QEvent* event) {
  if (event->type() == QEvent::KeyRelease) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Control || key == Qt::Key_Meta) && (_frame_browse_ctrl_active || _frame_browse_timer->isActive()))
      guarded("_finishFrameBrowse", [this] { _finishFrameBrowse(true); });
  } else if (event->type() == QEvent::MouseButtonRelease) {
    // A Ctrl-drag of a frame indicator ends with the full redraw although Ctrl is still down.
    if (_isCtrlBrowseActive() && (_frame_browse_ctrl_active || _frame_browse_timer->isActive()))
      guarded("_finishFrameBrowse", [this] { _finishFrameBrowse(true); });
  }
  if (obj == ui.centralwidget) {
    switch (event->type()) {
      case QEvent::DragEnter: dragEnterEvent(static_cast<QDragEnterEvent*>(event)); return true;
      case QEvent::DragMove: dragMoveEvent(static_cast<QDragMoveEvent*>(event)); return true;
      case QEvent::Drop: dropEvent(static_cast<QDropEvent*>(event)); return true;
      case QEvent::DragLeave: dragLeaveEvent(static_cast<QDragLeaveEvent*>(event)); return true;
      default: break;
    }
  }
  return QMainWindow::eventFilter(obj, event);
}

void ScanStudio::dragEnterEvent(QDragEnterEvent* event) {
  if (!carriesPathOrText(event->mimeData())) {
    event->ignore();
    return;
  }
  _drag_active = true;
  event->acceptProposedAction();
}

void ScanStudio::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void ScanStudio::dragLeaveEvent(QDragLeaveEvent* event) {
  _drag_active = false;
  event->accept();
}

void ScanStudio::dropEvent(QDropEvent* event) {
  _drag_active = false;
  event->acceptProposedAction();
  notYetAvailable("dropEvent");
}

void ScanStudio::load_droped_file(const QString&, const QString&, const QVariantMap&) { notYetAvailable("load_droped_file"); }

void ScanStudio::loadData() { notYetAvailable("loadData"); }

void ScanStudio::_on_OCTFile_changed() {
  const QString path = ui.lineEdit_OCTFilename->text().remove(QLatin1Char('"'));
  {
    const QSignalBlocker block(ui.lineEdit_OCTFilename);
    ui.lineEdit_OCTFilename->setText(path);
  }
  if (!QFileInfo(path).isFile()) {
    ui.statusbar->showMessage(QStringLiteral("File not found"), 5000);
    return;
  }
  notYetAvailable("_on_OCTFile_changed");
}

void ScanStudio::on_openFileDialog(const QString&) { notYetAvailable("on_openFileDialog"); }

void ScanStudio::on_OCTFile_dropEvent(QDropEvent* event) {
  ui.lineEdit_OCTFilename->setText(droppedPath(event->mimeData()));
  ui.lineEdit_OCTFilename->setStyleSheet(QString());
}

void ScanStudio::on_OCTAFile_dropEvent(QDropEvent* event) {
  ui.lineEdit_OCTAFilename->setText(droppedPath(event->mimeData()));
  ui.lineEdit_OCTAFilename->setStyleSheet(QString());
}

void ScanStudio::on_SegFile_dropEvent(QDropEvent* event) {
  ui.lineEdit_SegFilename->setText(droppedPath(event->mimeData()));
  ui.lineEdit_SegFilename->setStyleSheet(QString());
}

namespace {

void highlightIfDroppable(QDragEnterEvent* event, QWidget* field) {
  if (!carriesPathOrText(event->mimeData())) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  field->setStyleSheet(kDropHighlight);
}

}  // namespace

void ScanStudio::on_OCTFile_dragEnterEvent(QDragEnterEvent* event) { highlightIfDroppable(event, ui.lineEdit_OCTFilename); }
void ScanStudio::on_OCTAFile_dragEnterEvent(QDragEnterEvent* event) { highlightIfDroppable(event, ui.lineEdit_OCTAFilename); }
void ScanStudio::on_SegFile_dragEnterEvent(QDragEnterEvent* event) { highlightIfDroppable(event, ui.lineEdit_SegFilename); }
void ScanStudio::on_OCTFile_dragLeaveEvent(QDragLeaveEvent*) { ui.lineEdit_OCTFilename->setStyleSheet(QString()); }
void ScanStudio::on_OCTAFile_dragLeaveEvent(QDragLeaveEvent*) { ui.lineEdit_OCTAFilename->setStyleSheet(QString()); }
void ScanStudio::on_SegFile_dragLeaveEvent(QDragLeaveEvent*) { ui.lineEdit_SegFilename->setStyleSheet(QString()); }

void ScanStudio::on_loadData_dragEnterEvent(QDragEnterEvent* event) {
  if (!carriesPathOrText(event->mimeData())) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  ui.pushButton_loadData->setText(QStringLiteral("Drop Here to Load Data"));
}

void ScanStudio::on_loadData_dragLeaveEvent(QDragLeaveEvent*) { ui.pushButton_loadData->setText(QStringLiteral("Load Data")); }

void ScanStudio::on_loadData_dropEvent(QDropEvent* event) {
  ui.pushButton_loadData->setText(QStringLiteral("Load Data"));
  event->acceptProposedAction();
  notYetAvailable("on_loadData_dropEvent");
}

void ScanStudio::_update_datasource_dropdown() {
  const QSignalBlocker oct(ui.comboBox_OCT), octa(ui.comboBox_OCTA), seg(ui.comboBox_Seg);
  ui.comboBox_OCT->clear();
  ui.comboBox_OCTA->clear();
  ui.comboBox_Seg->clear();
  ui.comboBox_OCT->addItem(QStringLiteral("Select OCT Data"));
  ui.comboBox_OCTA->addItem(QStringLiteral("Select OCTA Data"));
  ui.comboBox_Seg->addItem(QStringLiteral("Select Segmentation Data"));
}

void ScanStudio::_on_OCTData_changed() { notYetAvailable("_on_OCTData_changed"); }
void ScanStudio::_on_OCTAData_changed() { notYetAvailable("_on_OCTAData_changed"); }
void ScanStudio::_on_SegData_changed() { notYetAvailable("_on_SegData_changed"); }
void ScanStudio::on_octNameChanged() { notYetAvailable("on_octNameChanged"); }
void ScanStudio::on_octaNameChanged() { notYetAvailable("on_octaNameChanged"); }
void ScanStudio::on_segNameChanged() { notYetAvailable("on_segNameChanged"); }
void ScanStudio::on_transferData(const QString&) { notYetAvailable("on_transferData"); }
void ScanStudio::on_saveData() { notYetAvailable("on_saveData"); }
void ScanStudio::_on_Load_Settings() { notYetAvailable("_on_Load_Settings"); }

void ScanStudio::updateResolutionDlg() {
  if (!oct_data) {
    ui.statusbar->showMessage(QStringLiteral("No data is loaded"), 5000);
    return;
  }
  notYetAvailable("updateResolutionDlg");
}

void ScanStudio::updateResolution(const std::array<double, 3>& resolution, const std::array<double, 2>& scan_size) {
  resolution_width = resolution[0];
  resolution_height = resolution[1];
  resolution_depth = resolution[2];
  scan_width_mm = scan_size[0];
  scan_height_mm = scan_size[1];
}

}  // namespace scan_studio
