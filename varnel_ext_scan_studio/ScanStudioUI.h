#pragma once

// The main window's form, generated from ScanStudioUI.ui.
#include "ui_ScanStudioUI.h"
