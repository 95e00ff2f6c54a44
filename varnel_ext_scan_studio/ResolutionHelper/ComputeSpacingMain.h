#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <functional>
#include <optional>

#include "host/core/NdArray.h"
#include "varnel_ext_scan_studio/ScanNumber.h"
#include "ui_ComputeSpacingDlg.h"
#include "varnel_ext_scan_studio/DialogSupport.h"

namespace scan_studio {

// What the resolution dialog reads of the main window's scan state, and the
// window's callback that takes the values back on OK.
struct ScanResolution {
  varnel::NdArrayPtr oct_data;  // the displayed OCT volume, (frame, row, column)
  ScanNumber scan_width_mm;
  ScanNumber scan_height_mm;
  ScanNumber resolution_width;
  ScanNumber resolution_height;
  ScanNumber resolution_depth;
  std::function<void(const std::array<ScanNumber, 3>& resolution, const std::array<double, 2>& scan_size)>
      updateResolution;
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
  ScanNumber resolution_w;
  ScanNumber resolution_h;
  ScanNumber resolution_d;
  DialogPrompts prompts = DialogPrompts::standard();

 private:
  ScanResolution parentWindow;
};

// A number as the boxes show it: an integer without a decimal point ("1",
// "6"), a floating-point number in its shortest form that reads back the
// same, with at least one digit after the point ("1.0", "0.0117"), in
// exponent notation below 1e-4 or from 1e16 on ("1e-05", "1e+16").
QString numberText(ScanNumber number);

// The number a box holds: optional sign, fraction and exponent, blanks
// around allowed; none for anything else (empty, "-", "1e", "1,5").
std::optional<double> readNumber(const QString& text);

// value rounded to 4 decimal places, judged on its exact binary value, a tie to even.
double round4(double value);

}  // namespace scan_studio
