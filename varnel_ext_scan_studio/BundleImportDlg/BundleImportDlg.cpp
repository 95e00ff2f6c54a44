// Makes AUTOUIC generate the form header with this library, and compiles it
// once under the project's warning flags.
#include "ui_BundleImportDlg.h"
