/*
 * Backs the resolution dialog: three input boxes take the scan width, scan height and axial
 * resolution, and two boxes show the lateral resolutions derived from the volume's columns and
 * frames. Each edit reruns onInputChanged, which parses the boxes with readNumber, divides by the
 * axis lengths, rounds with round4 and shows the results through numberText. OK goes to the accept
 * override, which refuses non-positive input. computeSpacing then hands the values to the window's
 * callback and closes the dialog.
 */
#include "varnel_ext_scan_studio/ResolutionHelper/ComputeSpacingMain.h"

#include <QDoubleValidator>
#include <QLocale>
#include <QStyle>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace scan_studio {

namespace {

const QString kInvalidTitle = QStringLiteral("Invalid Input");
const QString kInvalidText = QStringLiteral("Please enter valid positive numbers.");

// Sizes along the volume's first and third axes; 0 when there is no volume.
std::int64_t axisLength(const varnel::NdArrayPtr& volume, int axis) {
  // Anything but a three-dimensional volume counts as no volume, so nothing is divided by its
  // axes.
  return volume && volume->ndim() == 3 ? volume->dim(axis) : 0;
}

// Rejects a missing value, NaN, infinities, zero and negatives.
bool positive(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

}  // namespace

QString numberText(ScanNumber number) {
  const double value = number.value;
  if (std::isnan(value)) return QStringLiteral("nan");
  if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
  if (number.integral) return QString::number(static_cast<qint64>(value));
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string text(buffer, end);  // "-1.2345e-05": shortest digits
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  const int exponent = std::atoi(text.c_str() + e + 1);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits = mantissa;
  if (const auto point = digits.find('.'); point != std::string::npos) digits.erase(point, 1);

  std::string out;
  // Worked example: 0.0117 comes from to_chars as 1.17e-02, giving digits 117 and exponent -2. The
  // middle branch then writes one zero after the point, which gives 0.0117.
  if (exponent < -4 || exponent >= 16) {
    out = digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "");
    const std::string power = std::to_string(std::abs(exponent));
    // The exponent is always signed and has at least two digits, so 1e-5 gives 1e-05.
    out += std::string("e") + (exponent < 0 ? "-" : "+") + (power.size() < 2 ? "0" : "") + power;
  } else if (exponent < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // Pads so that at least one digit follows the point. For 1.0, the digits are 1 and the
    // exponent is 0, so the digits are padded to 10 and shown as 1.0.
    if (digits.size() <= whole) digits.append(whole - digits.size() + 1, '0');
    out = digits.substr(0, whole) + "." + digits.substr(whole);
  }
  return QString::fromStdString((negative ? "-" : "") + out);
}

std::optional<double> readNumber(const QString& text) {
  std::string s = text.trimmed().toStdString();
  // from_chars takes a minus sign but no plus sign.
  if (!s.empty() && s.front() == '+') {
    s.erase(0, 1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Partial parses fail here. For 1,5, from_chars stops at the comma, so end falls short of the
  // end of the text.
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

double round4(double value) {
  if (!std::isfinite(value)) return value;
  char buffer[400];
  // Fixed notation with 4 decimals rounds the exact binary value correctly, and the buffer is
  // large enough for the widest finite double. Reading the text back gives the nearest double, so
  // 0.01171875 becomes 0.0117.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4).ptr;
  double rounded = value;
  std::from_chars(buffer, end, rounded);
  return rounded;
}

ComputeSpacing::ComputeSpacing(ScanResolution window, QWidget* parent) : QDialog(parent), parentWindow(std::move(window)) {
  ui.setupUi(this);
  // Box texts are read in C notation, so the validators are too, whatever the system's locale.
  auto validator = [this] {
    auto* v = new QDoubleValidator(this);
    v->setLocale(QLocale::c());
    return v;
  };
  ui.lineEdit->setValidator(validator());
  // This box is filled before its textChanged is connected, so the initial text recomputes
  // nothing.
  ui.lineEdit->setText(numberText(parentWindow.scan_width_mm));
  connect(ui.lineEdit, &QLineEdit::textChanged, this, &ComputeSpacing::onInputChanged);
  ui.lineEdit_2->setText(numberText(parentWindow.scan_height_mm));
  ui.lineEdit_2->setValidator(validator());
  connect(ui.lineEdit_2, &QLineEdit::textChanged, this, &ComputeSpacing::onInputChanged);
  ui.lineEdit_6->setValidator(validator());
  connect(ui.lineEdit_6, &QLineEdit::textChanged, this, &ComputeSpacing::onInputChanged);
  ui.lineEdit->selectAll();
  // OK reaches computeSpacing through accept(), which checks the inputs first.
  connect(ui.pushButton_help, &QPushButton::clicked, this, &ComputeSpacing::showHelp);
  // Without a "help" icon in the platform's theme the button would be blank.
  if (ui.pushButton_help->icon().isNull())
    ui.pushButton_help->setIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));

  resolution_w = parentWindow.resolution_width;
  ui.lineEdit_5->setText(numberText(resolution_w));
  resolution_h = parentWindow.resolution_height;
  ui.lineEdit_8->setText(numberText(resolution_h));
  resolution_d = parentWindow.resolution_depth;
  // The axial box's textChanged is already connected, so this setText can run onInputChanged. That
  // call then recomputes the lateral resolutions from the scan size boxes.
  ui.lineEdit_6->setText(numberText(resolution_d));
}

void ComputeSpacing::showHelp() {
  prompts.message(this, QMessageBox::Information, QStringLiteral("Help"),
                  QStringLiteral("The axial resolution is defined by the technical design of the OCT device. Please "
                                 "consult the specifications of the OCT device used for the current data acquisition."));
}

void ComputeSpacing::onInputChanged() {
  const auto columns = axisLength(parentWindow.oct_data, 2);
  const auto frames = axisLength(parentWindow.oct_data, 0);
  const auto width = readNumber(ui.lineEdit->text());
  const auto height = readNumber(ui.lineEdit_2->text());
  const auto axial = readNumber(ui.lineEdit_6->text());
  if (!width || !height || !axial) return;  // still typing; OK reports it
  // The axial value is stored as typed, without rounding; only the derived lateral values go
  // through round4.
  resolution_d = *axial;
  // Without columns or frames there is nothing to divide by: the result stays.
  if (columns > 0) resolution_w = round4(*width / static_cast<double>(columns));
  if (frames > 0) resolution_h = round4(*height / static_cast<double>(frames));
  ui.lineEdit_8->setText(numberText(resolution_h));
  ui.lineEdit_5->setText(numberText(resolution_w));
}

void ComputeSpacing::computeSpacing() {
  // Takes the resolutions from the last onInputChanged, so the axial box is not read again here.
  const std::array<ScanNumber, 3> resolution{resolution_w, resolution_h, resolution_d};
  const auto width = readNumber(ui.lineEdit->text());
  const auto height = readNumber(ui.lineEdit_2->text());
  if (!width || !height) return;
  if (parentWindow.updateResolution) parentWindow.updateResolution(resolution, {*width, *height});
  // Calls the base accept, because this class's accept override calls computeSpacing and would
  // loop.
  QDialog::accept();
}

void ComputeSpacing::accept() {
  if (!positive(readNumber(ui.lineEdit->text())) || !positive(readNumber(ui.lineEdit_2->text())) ||
      !positive(readNumber(ui.lineEdit_6->text()))) {
    // The dialog stays open so the user can correct the input.
    prompts.message(this, QMessageBox::Warning, kInvalidTitle, kInvalidText);
    return;
  }
  computeSpacing();
}

}  // namespace scan_studio
