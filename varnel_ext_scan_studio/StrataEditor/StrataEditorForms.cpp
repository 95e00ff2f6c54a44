// Makes AUTOUIC generate both form headers with this library, and compiles
// them once under the project's warning flags.
#include "ui_StrataEditorUI.h"
#include "ui_StrataSideCtrlPanelUI.h"
