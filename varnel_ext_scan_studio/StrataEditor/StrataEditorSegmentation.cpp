// The AI segmentation run with its execution device and cached session.
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

namespace scan_studio {

void StrataEditor::onGPU_changed() { qCDebug(lcStrataEditor, "onGPU_changed: not available yet"); }

void StrataEditor::onSparseCheckBoxChanged() { qCDebug(lcStrataEditor, "onSparseCheckBoxChanged: not available yet"); }

void StrataEditor::on_AISeg() { qCDebug(lcStrataEditor, "on_AISeg: not available yet"); }

QProgressDialog* StrataEditor::_create_progress_dialog(const QString& title, const QString&, bool, std::function<void()>) {
  qCDebug(lcStrataEditor, "_create_progress_dialog(%s): not available yet", qUtf8Printable(title));
  return nullptr;
}

void StrataEditor::_update_progress_dialog(QProgressDialog*, int, const std::optional<QString>&) {
  qCDebug(lcStrataEditor, "_update_progress_dialog: not available yet");
}

}  // namespace scan_studio
