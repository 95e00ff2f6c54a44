// View layout controls: collapsing columns, the B-frame arrangement and cut,
// and the en-face transpose.
#include "varnel_ext_scan_studio/StrataEditor/StrataEditor.h"

namespace scan_studio {

void StrataEditor::onHideLeft() { qCDebug(lcStrataEditor, "onHideLeft: not available yet"); }

void StrataEditor::onHideRight() { qCDebug(lcStrataEditor, "onHideRight: not available yet"); }

void StrataEditor::onTranspose() { qCDebug(lcStrataEditor, "onTranspose: not available yet"); }

void StrataEditor::onChangeBframeType() { qCDebug(lcStrataEditor, "onChangeBframeType: not available yet"); }

void StrataEditor::onChangeBframeLayout() { qCDebug(lcStrataEditor, "onChangeBframeLayout: not available yet"); }

}  // namespace scan_studio
