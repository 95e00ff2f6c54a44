// Drops on the main window: its drag feedback and event filter, files and
// folders dropped on it, on the path fields and on the Load Data button.
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "varnel_ext_scan_studio/DataIntake.h"
#include "varnel_ext_scan_studio/ScanStudio.h"
#include "varnel_ext_scan_studio/ScanStudioModule.h"
#include "varnel_ext_scan_studio/StepHold.h"

namespace scan_studio {

namespace {

const QString kDropHighlight = QStringLiteral("background-color: rgba(150,200,150,200);");
const QString kVariablePrefix = QStringLiteral("ws.");

bool carriesPathOrText(const QMimeData* mime) { return mime && (mime->hasUrls() || mime->hasText()); }

void highlightIfDroppable(QDragEnterEvent* event, QWidget* field) {
  if (!carriesPathOrText(event->mimeData())) return;
  field->setStyleSheet(kDropHighlight);
  event->acceptProposedAction();
}

// A drop on a path field only names the file; loading waits for Load Data.
void dropPathInto(QLineEdit* field, QDropEvent* event) {
  const QString path = ScanStudio::_extract_dropped_path(event->mimeData());
  field->setStyleSheet(QString());
  if (!path.isEmpty()) field->setText(path);
}

QString fromFs(const std::filesystem::path& p) { return QFile::decodeName(QByteArray::fromStdString(p.native())); }
std::filesystem::path toFs(const QString& p) { return std::filesystem::path(QFile::encodeName(p).toStdString()); }

// Files of the folder first, then each sub-folder's tree, in the order the
// file system lists them; others, when given, learns the files of no
// ending. Folders that cannot be listed are left out; links to folders are
// not followed.
void scanFolder(const std::filesystem::path& folder, const QStringList& endings, QStringList& found, QStringList* others) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::filesystem::path> subFolders;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      // The walk ends here; what was found so far is kept.
      qCCritical(lcScanStudio, "Error scanning directory: %s: %s", qUtf8Printable(fromFs(folder)), ec.message().c_str());
      break;
    }
    std::error_code probe;
    const bool link = it->is_symlink(probe);
    if (it->is_directory(probe)) {
      if (!link) subFolders.push_back(it->path());
      continue;
    }
    const QString name = fromFs(it->path().filename()).toLower();
    const bool wanted = std::any_of(endings.begin(), endings.end(), [&](const QString& e) { return name.endsWith(e); });
    if (wanted)
      found << fromFs(folder / it->path().filename());
    else if (others)
      *others << fromFs(folder / it->path().filename());
  }
  for (const auto& sub : subFolders) scanFolder(sub, endings, found, others);
}

// The path without the longest of the endings it ends with (in any case).
QString stemOf(const QString& path, const QStringList& endings) {
  qsizetype cut = 0;
  for (const QString& ending : endings)
    if (path.endsWith(ending, Qt::CaseInsensitive)) cut = std::max(cut, ending.size());
  return path.chopped(cut);
}

// The kind of a dropped file. The extension lists give every .mat the OCT
// kind and every .vrn the boundary kind, so what a .mat or .vrn file holds
// decides first: "seg" for boundaries, "group" for a group file (see
// intake::groupFileKind); then the lists, then the fixed table. Throws
// varnel::ReadCancelled when the user stops the look into a file.
QString droppedFileKind(const ScanStudio& window, const QString& path) {
  QString kind = intake::groupFileKind(path);
  if (kind.isEmpty()) kind = window._categorize_dropped_file(path);
  if (kind.isEmpty()) kind = ScanStudio::_generic_file_data_type(path);
  return kind;
}

// The kinds ("oct", "octa", "seg") the user's loader functions read instead of the built-in readers.
QStringList loaderKinds(const std::optional<DataLoaderSettings>& settings) {
  QStringList kinds;
  if (!settings) return kinds;
  const std::pair<const LoaderChoice&, const char*> choices[] = {
      {settings->oct_loader, "oct"}, {settings->octa_loader, "octa"}, {settings->seg_loader, "seg"}};
  for (const auto& [choice, kind] : choices)
    if (choice.module != "default") kinds << QLatin1String(kind);
  return kinds;
}

}  // namespace

// ---------------------------------------------------------------- drag feedback and event filter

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
  _drag_active = true;
  const QMimeData* mime = event->mimeData();
  if (mime && mime->hasUrls()) {
    event->acceptProposedAction();
    ui.statusbar->showMessage(QStringLiteral("Drop files here to load them"), 0);
    return;
  }
  if (mime && mime->hasText() && mime->text().startsWith(kVariablePrefix)) {
    event->acceptProposedAction();
    ui.statusbar->showMessage(QStringLiteral("Drop variable here to load it"), 0);
    return;
  }
  event->ignore();
  _drag_active = false;
}

void ScanStudio::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void ScanStudio::dragLeaveEvent(QDragLeaveEvent* event) {
  if (!_drag_active) return;
  _drag_active = false;
  ui.statusbar->clearMessage();
  event->accept();
}

// ---------------------------------------------------------------- drops on the window

void ScanStudio::dropEvent(QDropEvent* event) {
  // Only a drag this window welcomed is dropped.
  if (!_drag_active) return;
  _drag_active = false;
  const QMimeData* mime = event->mimeData();
  if (mime && mime->hasUrls())
    dropFiles(event);
  else if (mime && mime->hasText())
    dropWorkspaceVariable(event, mime->text());
  else
    event->ignore();
}

void ScanStudio::dropFiles(QDropEvent* event) {
  ui.statusbar->clearMessage();
  // The looks into the files run under the busy state of the load that follows:
  // a close of the window during them stops the drop as one during the load does.
  std::optional<StepHold> hold;
  if (!beginLoad(hold)) {
    event->ignore();
    return;
  }
  WindowDrop drop;
  // A file of no built-in kind dropped itself is read as the File tab reads it in the one field whose
  // loader function the user chose; files found in folders are taken by their ending alone.
  const QStringList byLoader = loaderKinds(data_loader_settings);
  try {
    const auto route = [&](const QString& path, bool inFolder) {
      QString kind = droppedFileKind(*this, path);
      if (kind.isEmpty() && !inFolder && byLoader.size() == 1) kind = byLoader.first();
      // A window drop has no group dialog: a group .mat file is read as its
      // listed kind (its volume); a group .vrn file no reader of a role takes.
      if (kind == QLatin1String("group")) {
        if (path.endsWith(QLatin1String(".vrn"), Qt::CaseInsensitive)) {
          drop.skipped << QFileInfo(path).fileName() +
                              QStringLiteral(" (a group file: drop it on Load Data to pick what to load)");
          return;
        }
        kind = _categorize_dropped_file(path);
      }
      if (kind == QLatin1String("oct"))
        drop.oct << path;
      else if (kind == QLatin1String("octa"))
        (inFolder ? drop.folderOcta : drop.octa) << path;
      else if (kind == QLatin1String("seg"))
        (inFolder ? drop.folderSeg : drop.seg) << path;
      else if (!inFolder && byLoader.size() > 1)
        drop.skipped << QFileInfo(path).fileName() +
                            QStringLiteral(" (loader functions of several kinds could read it: drop it on Load Data to choose)");
      else
        drop.skipped << QFileInfo(path).fileName() + QStringLiteral(" (not a kind of file the window reads)");
    };
    for (const QUrl& url : event->mimeData()->urls()) {
      const QString path = url.toLocalFile();
      if (QFileInfo(path).isDir()) {
        QStringList others;
        for (const QString& found : _scan_directory_for_files(path, &others)) route(found, true);
        for (const QString& other : others) route(other, true);
      } else {
        route(path, false);
      }
    }
  } catch (const varnel::ReadCancelled&) {
    ui.statusbar->showMessage(intake::cancelledNote());
    event->ignore();
    return;
  } catch (const std::exception& e) {
    const QString reason = intake::errorText(e);
    qCCritical(lcScanStudio, "Failed to sort the dropped files: %s", qUtf8Printable(reason));
    dialogs.message(this, QMessageBox::Critical, QStringLiteral("Load Error"),
                    QStringLiteral("Failed to load the dropped files:\n") + reason);
    event->ignore();
    return;
  }
  if (drop.oct.isEmpty() && drop.octa.isEmpty() && drop.seg.isEmpty() && drop.folderOcta.isEmpty() &&
      drop.folderSeg.isEmpty()) {
    const QString skipped = drop.skipped.isEmpty() ? QString() : QStringLiteral("; skipped: ") + drop.skipped.join(QStringLiteral(", "));
    showStatus(QStringLiteral("No supported files found in dropped items"), skipped, 5000);
    return;
  }
  // Its source hears the drop was taken only when the scan loaded.
  bool loaded = false;
  guarded("dropEvent", [&] { loaded = loadWindowDrop(drop, hold); });
  if (loaded)
    event->acceptProposedAction();
  else
    event->ignore();
}

bool ScanStudio::loadWindowDrop(const WindowDrop& drop, std::optional<StepHold>& hold) {
  // One scan: the first OCT file with its own companions (or the OCTA and
  // boundary files dropped with it), else the first OCTA file that can be
  // read, with the boundary files dropped or of its stem.
  struct Scan {
    LoadRequest request;
    QStringList leftOut;  // "name (why)"
    QString kind;         // what the status names: "OCT", "OCTA" or "segmentation"
    qsizetype count = 0;  // files of that kind
  };
  const auto name = [](const QString& path) { return QFileInfo(path).fileName(); };
  const auto taken = [](const std::optional<RoleSource>& source) { return source ? source->file : QString(); };
  const auto leave = [&](Scan& scan, const QStringList& files, const QString& why) {
    for (const QString& file : files) scan.leftOut << name(file) + QStringLiteral(" (") + why + QLatin1Char(')');
  };
  const QStringList octEndings = oct_file_extensions + QStringList{QStringLiteral(".foct"), QStringLiteral(".oct"),
                                                                   QStringLiteral(".ioct"), QStringLiteral(".dcm")};
  const QStringList octaEndings = octa_file_extensions + QStringList{QStringLiteral(".ssada"), QStringLiteral(".octa")};
  const QStringList segEndings = seg_file_extensions + QStringList{QStringLiteral(".json")};
  const auto sameStem = [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; };

  const auto octScan = [&] {
    Scan scan{{}, {}, QStringLiteral("OCT"), drop.oct.size()};
    LoadRequest& request = scan.request;
    const QString oct = drop.oct.first();
    const QString octName = name(oct);
    request.oct = RoleSource{Origin::Drop, oct};
    request.required = ScanRole::OCT;
    const intake::Companions companions = intake::findCompanions(oct, data_extension_pairs, seg_file_extensions);
    if (!drop.octa.isEmpty())
      request.octa = RoleSource{Origin::Drop, drop.octa.first()};
    else if (!companions.octa.isEmpty())
      request.octa = RoleSource{Origin::Companion, companions.octa};
    if (!drop.seg.isEmpty())
      request.seg = RoleSource{Origin::Drop, drop.seg.first()};
    else if (!companions.seg.isEmpty())
      request.seg = RoleSource{Origin::Companion, companions.seg};
    leave(scan, drop.oct.mid(1), QStringLiteral("another scan"));
    leave(scan, drop.octa.mid(1), QStringLiteral("one OCTA file per drop"));
    leave(scan, drop.seg.mid(1), QStringLiteral("one boundary file per drop"));
    // Files of the folders: another scan's, or of this one and passed over.
    const QString octaTaken = taken(request.octa), segTaken = taken(request.seg);
    const QString octStem = stemOf(oct, octEndings);
    for (const QString& file : drop.folderOcta) {
      if (file == octaTaken) continue;
      QString why = QStringLiteral("not of ") + octName;
      if (sameStem(stemOf(file, octaEndings), octStem))
        why = octaTaken.isEmpty() ? QStringLiteral("its ending is not paired with that of ") + octName
                                  : QStringLiteral("another OCTA of %1; took %2").arg(octName, name(octaTaken));
      leave(scan, {file}, why);
    }
    QStringList segOfOct = companions.segPassedOver;
    if (!companions.seg.isEmpty()) segOfOct << companions.seg;
    const auto ofOct = [&](const QString& file) {
      return std::any_of(segOfOct.begin(), segOfOct.end(),
                         [&](const QString& same) { return QFileInfo(same) == QFileInfo(file); });
    };
    for (const QString& file : drop.folderSeg) {
      if (file == segTaken) continue;
      QString why = QStringLiteral("not of ") + octName;
      if (ofOct(file))
        why = segTaken == companions.seg && QFileInfo(file).lastModified() < QFileInfo(segTaken).lastModified()
                  ? QStringLiteral("older than ") + name(segTaken)
                  : QStringLiteral("another boundary file of %1; took %2").arg(octName, name(segTaken));
      leave(scan, {file}, why);
    }
    return scan;
  };

  const QStringList octa = drop.octa + drop.folderOcta;
  // The OCTA file octa[first] (those before it could not be read) with its boundaries.
  const auto octaScan = [&](qsizetype first) {
    Scan scan;
    LoadRequest& request = scan.request;
    // Boundaries found in a folder go with the OCTA taken only when they share its stem.
    const QString octaStem = octa.isEmpty() ? QString() : stemOf(octa[first], octaEndings);
    const auto ofOcta = [&](const QString& file) { return octa.isEmpty() || stemOf(file, segEndings) == octaStem; };
    QStringList seg = drop.seg;
    for (const QString& file : drop.folderSeg)
      if (ofOcta(file)) seg << file;
    if (!octa.isEmpty()) {
      request.octa = RoleSource{Origin::Drop, octa[first]};
      request.required = ScanRole::OCTA;
      scan.kind = QStringLiteral("OCTA");
      scan.count = octa.size();
    }
    if (!seg.isEmpty()) {
      request.seg = RoleSource{Origin::Drop, seg.first()};
      if (!request.required) {
        request.required = ScanRole::Seg;
        scan.kind = QStringLiteral("segmentation");
        scan.count = seg.size();
      }
    }
    leave(scan, octa.mid(first + 1), QStringLiteral("one OCTA file per drop"));
    leave(scan, seg.mid(1), QStringLiteral("one boundary file per drop"));
    for (const QString& file : drop.folderSeg)
      if (!ofOcta(file)) leave(scan, {file}, QStringLiteral("not of ") + name(octa[first]));
    return scan;
  };

  QStringList unreadable;  // OCTA files passed over, with why
  for (qsizetype attempt = 0;; ++attempt) {
    const Scan scan = drop.oct.isEmpty() ? octaScan(attempt) : octScan();
    const LoadRequest& request = scan.request;
    const QStringList leftOut = drop.skipped + unreadable + scan.leftOut;
    const qsizetype count = scan.count;
    const QString& kind = scan.kind;
    QString leftNote;
    if (!leftOut.isEmpty()) leftNote = QStringLiteral("; left out: ") + leftOut.join(QStringLiteral(", "));
    if (count > 1 || !leftNote.isEmpty()) {
      QString first = taken(request.oct);
      for (const QString& file : {taken(request.octa), taken(request.seg)})
        if (first.isEmpty()) first = file;
      leftNote = QStringLiteral("; took ") + name(first) + leftNote;
    }

    const LoadOutcome outcome = loadScan(request, hold);
    // Without an OCT, a damaged OCTA file gives way to the next one dropped.
    if (outcome.result == LoadOutcome::Result::Failed && outcome.unreadable == ScanRole::OCTA && !request.oct &&
        attempt + 1 < octa.size()) {
      // The innermost reason, without the path the file is named by already.
      QString why = outcome.reason.section(QLatin1Char('\n'), -1);
      if (why.startsWith(octa[attempt] + QStringLiteral(": "))) why.remove(0, octa[attempt].size() + 2);
      unreadable << name(octa[attempt]) + QStringLiteral(" (cannot be read: ") + why + QLatin1Char(')');
      continue;
    }
    switch (outcome.result) {
      case LoadOutcome::Result::Failed:
        qCCritical(lcScanStudio, "Loading the dropped files failed: %s", qUtf8Printable(outcome.reason));
        dialogs.message(this, QMessageBox::Critical, QStringLiteral("Load Error"),
                        QStringLiteral("Loading failed.\n") + outcome.reason +
                            (leftOut.isEmpty() ? QString() : QStringLiteral("\nLeft out:\n") + leftOut.join(QLatin1Char('\n'))));
        ui.statusbar->showMessage(QStringLiteral("Nothing loaded: ") + outcome.reason.section(QLatin1Char('\n'), 0, 0) + leftNote);
        return false;
      case LoadOutcome::Result::NothingRead:
      case LoadOutcome::Result::Refused:
        if (!leftNote.isEmpty()) ui.statusbar->showMessage(ui.statusbar->currentMessage() + leftNote);
        return false;
      case LoadOutcome::Result::Declined:
      case LoadOutcome::Result::Cancelled: return false;
      case LoadOutcome::Result::Loaded: break;
    }
    // The scan's resolution is asked of a new OCT alone.
    if (request.oct) updateResolutionDlg();
    QString note = outcome.details;
    if (!outcome.leftOut.isEmpty()) note += QStringLiteral("; not loaded: ") + outcome.leftOut.join(QStringLiteral("; "));
    note += leftNote + curvesMisfitNote();
    if (count > 1) {
      showStatus(QStringLiteral("Loaded 1 of %1 %2 file(s). Additional files ignored.").arg(count).arg(kind), note, 5000);
    } else if (kind == QLatin1String("segmentation")) {
      showStatus(QStringLiteral("Loaded segmentation file via drag-drop"), note, 3000);
    } else {
      showStatus(QStringLiteral("Loaded %1 file via drag-drop").arg(kind), note, 3000);
    }
    qCInfo(lcScanStudio, "Loaded %s via drag-drop", qUtf8Printable(kind));
    return true;
  }
}

// ---------------------------------------------------------------- classification and folder scan

QString ScanStudio::_categorize_dropped_file(const QString& file_path) const {
  const QString path = file_path.toLower();
  const auto matches = [&](const QStringList& endings) {
    for (const QString& ending : endings)
      if (path.endsWith(ending)) return true;
    return false;
  };
  if (matches(oct_file_extensions)) return QStringLiteral("oct");
  if (matches(octa_file_extensions)) return QStringLiteral("octa");
  if (matches(seg_file_extensions)) return QStringLiteral("seg");
  return {};
}

QString ScanStudio::_generic_file_data_type(const QString& file_path) {
  const qsizetype slash = std::max(file_path.lastIndexOf(QLatin1Char('/')), file_path.lastIndexOf(QLatin1Char('\\')));
  const QString name = file_path.mid(slash + 1);
  // Dots that begin the name begin no extension (".json" has none).
  qsizetype start = 0;
  while (start < name.size() && name[start] == QLatin1Char('.')) ++start;
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < start) return {};
  const QString extension = name.mid(dot).toLower();
  if (extension == QLatin1String(".foct") || extension == QLatin1String(".oct") || extension == QLatin1String(".ioct") ||
      extension == QLatin1String(".dcm"))
    return QStringLiteral("oct");
  if (extension == QLatin1String(".ssada") || extension == QLatin1String(".octa")) return QStringLiteral("octa");
  if (extension == QLatin1String(".json")) return QStringLiteral("seg");
  return {};
}

QStringList ScanStudio::_scan_directory_for_files(const QString& directory, QStringList* others) const {
  QStringList found;
  try {
    const QStringList endings = oct_file_extensions + octa_file_extensions + seg_file_extensions +
                                QStringList{QStringLiteral(".dcm"), QStringLiteral(".json")};
    scanFolder(toFs(directory), endings, found, others);
  } catch (const std::exception& e) {
    qCCritical(lcScanStudio, "Error scanning directory: %s", e.what());
  }
  return found;
}

// ---------------------------------------------------------------- dropped files through Load Data

void ScanStudio::load_dropped_volume_files(const QStringList& volume_files, const QString& data_type) {
  if (volume_files.isEmpty()) return;
  WindowDrop drop;
  if (data_type == QLatin1String("OCT"))
    drop.oct = volume_files;
  else if (data_type == QLatin1String("OCTA"))
    drop.octa = volume_files;
  else
    return;
  std::optional<StepHold> hold;
  loadWindowDrop(drop, hold);
}

void ScanStudio::load_dropped_seg_files(const QStringList& seg_files) {
  if (seg_files.isEmpty()) return;
  WindowDrop drop;
  drop.seg = seg_files;
  std::optional<StepHold> hold;
  loadWindowDrop(drop, hold);
}

// ---------------------------------------------------------------- path fields and the Load Data button

QString ScanStudio::_extract_dropped_path(const QMimeData* mime_data) {
  if (!mime_data) return {};
  if (mime_data->hasUrls())
    for (const QUrl& url : mime_data->urls())
      if (const QString local = url.toLocalFile().trimmed(); !local.isEmpty()) return local;
  if (!mime_data->hasText()) return {};
  QString text = mime_data->text();
  text.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
  text = text.trimmed();
  if (text.startsWith(QLatin1String("file://"))) text = QUrl(text).toLocalFile();
  return text.trimmed();
}

void ScanStudio::on_OCTFile_dropEvent(QDropEvent* event) { dropPathInto(ui.lineEdit_OCTFilename, event); }
void ScanStudio::on_OCTAFile_dropEvent(QDropEvent* event) { dropPathInto(ui.lineEdit_OCTAFilename, event); }
void ScanStudio::on_SegFile_dropEvent(QDropEvent* event) { dropPathInto(ui.lineEdit_SegFilename, event); }
void ScanStudio::on_OCTFile_dragEnterEvent(QDragEnterEvent* event) { highlightIfDroppable(event, ui.lineEdit_OCTFilename); }
void ScanStudio::on_OCTAFile_dragEnterEvent(QDragEnterEvent* event) { highlightIfDroppable(event, ui.lineEdit_OCTAFilename); }
void ScanStudio::on_SegFile_dragEnterEvent(QDragEnterEvent* event) { highlightIfDroppable(event, ui.lineEdit_SegFilename); }
void ScanStudio::on_OCTFile_dragLeaveEvent(QDragLeaveEvent*) { ui.lineEdit_OCTFilename->setStyleSheet(QString()); }
void ScanStudio::on_OCTAFile_dragLeaveEvent(QDragLeaveEvent*) { ui.lineEdit_OCTAFilename->setStyleSheet(QString()); }
void ScanStudio::on_SegFile_dragLeaveEvent(QDragLeaveEvent*) { ui.lineEdit_SegFilename->setStyleSheet(QString()); }

void ScanStudio::on_loadData_dragEnterEvent(QDragEnterEvent* event) {
  if (!carriesPathOrText(event->mimeData())) return;
  ui.pushButton_loadData->setText(QStringLiteral("Drop Here to Load Data"));
  event->acceptProposedAction();
}

void ScanStudio::on_loadData_dragLeaveEvent(QDragLeaveEvent*) { ui.pushButton_loadData->setText(QStringLiteral("Load Data")); }

void ScanStudio::on_loadData_dropEvent(QDropEvent* event) {
  ui.pushButton_loadData->setText(QStringLiteral("Load Data"));
  // A workspace variable names no file: it loads as dropped on the window.
  if (const QMimeData* mime = event->mimeData();
      mime && !mime->hasUrls() && mime->hasText() && mime->text().startsWith(kVariablePrefix))
    return dropWorkspaceVariable(event, mime->text());
  const QString path = _extract_dropped_path(event->mimeData());
  if (path.isEmpty()) {
    ui.statusbar->showMessage(QStringLiteral("No valid file path found in dropped data"), 5000);
    return;
  }
  // The look into the file runs under the busy state of the load that follows it (see dropFiles).
  std::optional<StepHold> hold;
  if (!beginLoad(hold)) return;
  QString kind;
  try {
    kind = droppedFileKind(*this, path);
  } catch (const varnel::ReadCancelled&) {
    return ui.statusbar->showMessage(intake::cancelledNote());
  }
  if (kind != QLatin1String("group") && !kind.isEmpty()) {
    load_droped_file(path, kind, std::nullopt, hold);
    return;
  }
  // A box asks the user first; the load after it makes its own busy state.
  hold.reset();
  const QString lower = path.toLower();
  if (kind == QLatin1String("group") || lower.endsWith(QLatin1String(".mat")) || lower.endsWith(QLatin1String(".vrn"))) {
    if (!dialogs.groupImport) {
      qCDebug(lcScanStudio, "on_loadData_dropEvent: no group data import dialog in this build");
      return;
    }
    std::optional<GroupSelection> selection;
    try {
      selection = dialogs.groupImport(*this, path);
    } catch (const varnel::ReadCancelled&) {
      return ui.statusbar->showMessage(intake::cancelledNote());
    }
    if (selection) load_droped_file(path, QStringLiteral("group"), selection);
    return;
  }
  static const QStringList kinds{QStringLiteral("oct"), QStringLiteral("octa"), QStringLiteral("seg")};
  const int choice = dialogs.choose(this, QMessageBox::Warning, QStringLiteral("Select Data Type"),
                                    QStringLiteral("Load file as:"),
                                    {QStringLiteral("OCT"), QStringLiteral("OCTA"), QStringLiteral("Segmentation")},
                                    QMessageBox::ActionRole);
  if (choice >= 0 && choice < kinds.size()) load_droped_file(path, kinds[choice], std::nullopt);
}

}  // namespace scan_studio
