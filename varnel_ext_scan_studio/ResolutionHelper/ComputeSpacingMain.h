#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <functional>
#include <optional>

#include "host/core/NdArray.h"
#include "ui_ComputeSpacingDlg.h"
#include "varnel_ext_scan_studio/DialogSupport.h"

namespace scan_studio {

// What the resolution dialog reads of the main window's scan state, and the
// window's callback that takes the values back on OK.
struct ScanResolution {
  varnel::NdArrayPtr oct_data;  // the displayed OCT volume, (frame, row, column)
  double scan_width_mm = 1;
  double scan_height_mm = 1;
  double resolution_width = 1;
  double resolution_height = 1;
  double resolution_depth = 1;
  std::function<void(const std::array<double, 3>& resolution, const std::array<double, 2>& scan_size)> updateResolution;
};

// The scan resolution calculator: the user confirms the scan size (mm) and
// the axial resolution (mm per pixel) and sees the lateral resolutions that
// follow from the volume's columns and frames; OK hands all of them back.
class ComputeSpacing : public QDialog {
  Q_OBJECT

 public:
  explicit ComputeSpacing(ScanResolution parentWindow, QWidget* parent = nullptr);

  void showHelp();
  // Recomputes both lateral resolutions from the three input boxes. Texts
  // that are no number yet (typing) leave everything as it was.
  void onInputChanged();
  // Hands the values back to the window and closes accepted; does nothing
  // while a scan size is no number.
  void computeSpacing();
  // OK: stays open with a warning unless all three inputs are positive numbers.
  void accept() override;

  Ui_ComputeSpacingDlg ui;
  double resolution_w = 1;
  double resolution_h = 1;
  double resolution_d = 1;
  DialogPrompts prompts = DialogPrompts::standard();

 private:
  ScanResolution parentWindow;
};

// A number as the boxes show it: an integral value without a decimal point
// ("1", "6"), any other in its shortest form that reads back the same, in
// exponent notation below 1e-4 or from 1e16 on ("0.0117", "1e-05").
QString numberText(double value);

// The number a box holds: optional sign, fraction and exponent, blanks
// around allowed; none for anything else (empty, "-", "1e", "1,5").
std::optional<double> readNumber(const QString& text);

// value rounded to 4 decimal places, judged on its exact binary value, a tie to even.
double round4(double value);

}  // namespace scan_studio
